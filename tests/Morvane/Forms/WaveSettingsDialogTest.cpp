// The WAVE settings dialog: codes shown as the export reads them, the order list's loading,
// the arrows, what OK writes and the export reads back, Abort and close, texts and their fit.
#include "Morvane/Forms/WaveSettings.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "Morvane/Export/WaveExportSettings.h"
#include "SettingsDialogTestSupport.h"

namespace Morvane::Forms {
namespace {

using namespace SettingsDialogTest;

// One child to put into the order list. A null leaves the attribute out, while "" writes it with
// an empty value; the tests treat these as separate inputs.
struct Entry {
  const char* element;
  const char* name;  // null: absent
  const char* id;    // null: absent
};

// The tests prepare the settings directly in the XML tree, run the dialog on node_, and then read
// the tree again, both raw through Written() and through the export's own ReadWaveConfig.
class WaveDialog : public DialogTest {
 protected:
  // Looked up anew on each call, because tests clear node_ and build its children again; a pointer
  // kept from before would be stale.
  Common::TPXMLNode* Parameter() { return node_->GetChild("Parameter"); }
  Common::TPXMLNode* OrderList() { return Parameter() ? Parameter()->GetChild("OrderList") : nullptr; }
  // Creates Parameter and OrderList when they are absent and replaces whatever entries were there.
  // The entries keep the order given, which is the order the dialog is expected to show.
  void SetOrderList(const std::vector<Entry>& entries) {
    Common::TPXMLNode* list = node_->GetChild("Parameter", true)->GetChild("OrderList", true);
    list->InternalClear(false);
    for (const Entry& entry : entries) {
      Common::TPXMLNode* child = list->InternalAddChild(entry.element, false);
      if (entry.name) child->InternalSetAttribute("Name", entry.name, false);
      if (entry.id) child->InternalSetAttribute("ID", entry.id, false);
    }
  }
  // Rows as "name=id".
  static std::vector<std::string> Rows(TTPWaveSettingsDialog& dialog) {
    std::vector<std::string> rows;
    for (int at = 0; at < dialog.treeList->topLevelItemCount(); ++at) {
      const QTreeWidgetItem* row = dialog.treeList->topLevelItem(at);
      // The ID is read from the item's data, not from its text, and as a signed number. An ID with
      // the top bit set therefore appears negative.
      rows.push_back(row->text(0).toStdString() + "=" +
                     std::to_string(row->data(0, TTPWaveSettingsDialog::kIdRole).toLongLong()));
    }
    return rows;
  }
  // The order list's entries as "element[attribute=value,...]".
  std::vector<std::string> Written() {
    std::vector<std::string> entries;
    Common::TPXMLNode* list = OrderList();
    // A marker instead of an empty vector, so that a missing list cannot pass for one without
    // entries.
    if (list == nullptr) return {"<no OrderList>"};
    // Walks all children whatever their element name, so an entry that should have been dropped
    // would show up here.
    for (Common::TPXMLNode* child = list->InternalGetFirstChild(false); child;
         child = list->InternalGetNextChild(child, false)) {
      std::string text = child->GetMyName() + "[";
      for (int32_t at = 0; at < child->InternalGetAttributeCount(false); ++at) {
        text += (at ? "," : "") + child->InternalGetAttributeName(at, false) + "=" +
                child->InternalGetAttributeValue(at, false);
      }
      entries.push_back(text + "]");
    }
    return entries;
  }
  // Clicks with the mouse instead of calling setCurrentItem, since it is a click that enables the
  // arrows. The dialog must be shown first so that the row has a place in the viewport. A failed
  // ASSERT leaves only this helper, not the calling test.
  static void ClickRow(TTPWaveSettingsDialog& dialog, int row) {
    QTreeWidgetItem* item = dialog.treeList->topLevelItem(row);
    ASSERT_NE(item, nullptr);
    // Item views take mouse input on their viewport, and visualItemRect is given in the viewport's
    // coordinates.
    QTest::mouseClick(dialog.treeList->viewport(), Qt::LeftButton, {},
                      dialog.treeList->visualItemRect(item).center());
  }
  void FiveChannels() {
    SetOrderList({{"channel", "Pressure", "00000000000000a1"},
                  {"channel", "Flow", "00000000000000b2"},
                  {"channel", "Temperatur Öl", "00000000000000c3"},
                  {"channel", "Drehzahl", "00000000000000d4"},
                  {"channel", "Vibration X", "00000000000000e5"}});
  }

  Common::TPXMLConfig config_{{}};
  // Must stay below config_: members are initialised in the order of declaration, and this node is
  // taken from that tree.
  Common::TPXMLNode* node_ = config_.GetNode(nullptr, "Converter/WAVE", true);
};

TEST_F(WaveDialog, CodesShowAsTheExportReadsThemAndOkWritesWhatWasShown) {
  struct Case {
    const char* exportType;     // null: absent
    const char* normalization;  // null: absent
    int type;
    int norm;
  };
  // ExportType is accepted from 0 to 2 and Normalization from 0 to 3; a missing, unreadable or
  // out-of-range code counts as 0. Each falls back on its own: "2" with "x" gives int32 and 0,
  // while "x" with "4" gives 0 for both.
  const Case cases[] = {
      {nullptr, nullptr, 0, 0}, {"1", "1", 1, 1},   {"2", "2", 2, 2},   {"0", "3", 0, 3},
      {"7", "9", 0, 0},         {"-3", "-1", 0, 0}, {"x", "4", 0, 0},   {"2", "x", 2, 0},
  };
  const char* const types[] = {"float", "int16", "int32"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exportType ? c.exportType : "-") + " " + (c.normalization ? c.normalization : "-"));
    // Removes the attributes of the previous case, or a null row would find the old codes. The
    // Parameter node is fetched after this because clearing drops the children.
    node_->InternalClear(false);
    Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
    if (c.exportType) parameter->InternalSetAttribute("ExportType", c.exportType, false);
    if (c.normalization) parameter->InternalSetAttribute("Normalization", c.normalization, false);
    TTPWaveSettingsDialog dialog(&Owner(), node_);
    EXPECT_EQ(dialog.ComboBoxDataTyp->currentText().toStdString(), types[c.type]);
    EXPECT_EQ(dialog.ComboBoxNormalization->currentIndex(), c.norm);
    Click(dialog.ButtonOK);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // OK stores the code that was shown, so an unusable "7" is replaced by "0" and an absent one
    // is added.
    EXPECT_EQ(Attribute(parameter, "ExportType"), std::to_string(c.type));
    EXPECT_EQ(Attribute(parameter, "Normalization"), std::to_string(c.norm));
    EXPECT_EQ(Attribute(parameter, "SampleRate"), "<absent>");
    SPWaveConfig read;
    ReadWaveConfig(read, node_);
    // The export keeps one flag for each type, and the comparison of all three makes sure that
    // exactly one is set.
    EXPECT_EQ((std::vector<bool>{read.TypeFloat, read.TypeInt16, read.TypeInt32}),
              (std::vector<bool>{c.type == 0, c.type == 1, c.type == 2}));
    EXPECT_EQ(static_cast<int>(read.Normalization()), c.norm);
  }
}

TEST_F(WaveDialog, EditedListsReachTheirKeys) {
  Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
  // The dialog has no control for the sample rate. The value must come through OK unchanged, still
  // readable by the export.
  parameter->InternalSetAttribute("SampleRate", "44100", false);
  TTPWaveSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  StepList(dialog.ComboBoxDataTyp, 2);
  StepList(dialog.ComboBoxNormalization, 3);
  Click(dialog.ButtonOK);
  EXPECT_EQ(Attribute(parameter, "ExportType"), "2");
  EXPECT_EQ(Attribute(parameter, "Normalization"), "3");
  EXPECT_EQ(Attribute(parameter, "SampleRate"), "44100") << "never written";
  SPWaveConfig read;
  ReadWaveConfig(read, node_);
  EXPECT_TRUE(read.TypeInt32);
  EXPECT_TRUE(read.NormNone);
  EXPECT_EQ(read.SampleRate, 44100);
}

TEST_F(WaveDialog, TheListHoldsTheFirstChildsNameOnly) {
  struct Case {
    const char* why;
    std::vector<Entry> entries;
    std::vector<std::string> rows;
  };
  // The first child's element name decides which children are listed: after "other", the "channel"
  // in between is skipped. IDs are hexadecimal with or without 0x, so "0x10" is 16 and "ff" is
  // 255. 8000000000000001 has the top bit set and becomes -2^63 + 1 = -9223372036854775807.
  const Case cases[] = {
      {"channels", {{"channel", "b", "00000000000000ff"}, {"channel", "a", "0x10"}}, {"b=255", "a=16"}},
      {"the first child's name rules",
       {{"other", "x", "1"}, {"channel", "skipped", "2"}, {"other", "y", "0x3"}},
       {"x=1", "y=3"}},
      {"empty, missing and unreadable IDs give 0",
       {{"channel", "empty", ""}, {"channel", "missing", nullptr}, {"channel", "bad", "zz"}, {"channel", nullptr, "5"}},
       {"empty=0", "missing=0", "bad=0", "=5"}},
      {"a full 64-bit ID", {{"channel", "big", "8000000000000001"}}, {"big=-9223372036854775807"}},
      {"no entries", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetOrderList(c.entries);
    TTPWaveSettingsDialog dialog(&Owner(), node_);
    EXPECT_EQ(Rows(dialog), c.rows);
    EXPECT_EQ(dialog.treeList->columnCount(), 1);
    EXPECT_FALSE(dialog.treeList->rootIsDecorated());
    // The row order is what gets exported, so a sorted view would destroy it.
    EXPECT_FALSE(dialog.treeList->isSortingEnabled());
    EXPECT_EQ(dialog.treeList->editTriggers(), QAbstractItemView::NoEditTriggers);
  }
}

TEST_F(WaveDialog, ArrowsWaitForAClickAndMoveTheFocusedRow) {
  SetOrderList({{"channel", "a", "1"}, {"channel", "b", "2"}, {"channel", "c", "3"}});
  TTPWaveSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  EXPECT_FALSE(dialog.UpButton->isEnabled());
  EXPECT_FALSE(dialog.DownButton->isEnabled());
  // The button is still disabled, so the click must leave the order alone.
  Click(dialog.UpButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"a=1", "b=2", "c=3"}));

  ClickRow(dialog, 0);
  EXPECT_TRUE(dialog.UpButton->isEnabled());
  EXPECT_TRUE(dialog.DownButton->isEnabled());
  Click(dialog.UpButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"a=1", "b=2", "c=3"})) << "up on the first row";
  // Takes "a" from row 0 to row 1. It remains the current row, so the next click moves it again
  // without a new selection.
  Click(dialog.DownButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"b=2", "a=1", "c=3"}));
  EXPECT_EQ(dialog.treeList->currentItem()->text(0).toStdString(), "a") << "the moved row keeps the focus";
  Click(dialog.DownButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"b=2", "c=3", "a=1"}));
  Click(dialog.DownButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"b=2", "c=3", "a=1"})) << "down on the last row";
  // Two steps carry "a" from row 2 back to row 0 and restore the starting order.
  Click(dialog.UpButton);
  Click(dialog.UpButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(dialog.treeList->currentItem()->text(0).toStdString(), "a");

  ClickRow(dialog, 2);
  // Works on another control between the row click and the arrow. The list still has its current
  // row "c", which the Up button then lifts above "b".
  StepList(dialog.ComboBoxDataTyp, 1);
  EXPECT_TRUE(dialog.UpButton->isEnabled()) << "nothing disables the arrows again";
  Click(dialog.UpButton);
  EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"a=1", "c=3", "b=2"}));

  Click(dialog.ButtonOK);
  EXPECT_EQ(Written(), (std::vector<std::string>{"channel[Name=a,ID=0000000000000001]",
                                                 "channel[Name=c,ID=0000000000000003]",
                                                 "channel[Name=b,ID=0000000000000002]"}));
  SPWaveConfig read;
  ReadWaveConfig(read, node_);
  // The rows a, c, b reach the export as the IDs 1, 3, 2, which ties the order on screen to the
  // order of the channels in the file.
  EXPECT_EQ(read.OrderIds, (std::vector<int64_t>{1, 3, 2}));
  EXPECT_TRUE(read.TypeInt16);
}

TEST_F(WaveDialog, OkRewritesTheListAsShown) {
  struct Case {
    const char* why;
    std::vector<Entry> entries;
    std::vector<std::string> written;
    std::vector<int64_t> read;
  };
  // OK writes the rows from scratch in one form: element "channel", then Name, then the ID as 16
  // lower-case hex digits. "0xFF" becomes 00000000000000ff, read back as 255, and "Ab" becomes
  // 171. A child the list did not show, such as "dropped", is lost on OK, and the unreadable "zz"
  // is stored as 0.
  const Case cases[] = {
      {"ID before Name, prefixed and upper-case IDs",
       {{"channel", "b", "0xFF"}, {"channel", "a", "00000000000000Ab"}},
       {"channel[Name=b,ID=00000000000000ff]", "channel[Name=a,ID=00000000000000ab]"},
       {255, 171}},
      {"another first name and unreadable IDs",
       {{"entry", nullptr, "zz"}, {"channel", "dropped", "2"}, {"entry", "ü", "8000000000000001"}},
       {"channel[Name=,ID=0000000000000000]", "channel[Name=ü,ID=8000000000000001]"},
       {0, static_cast<int64_t>(0x8000000000000001ULL)}},
      {"an empty list", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    node_->InternalClear(false);
    SetOrderList(c.entries);
    // An attribute on the list node itself, to show that OK empties the whole node and not just
    // its children.
    OrderList()->InternalSetAttribute("stale", "1", false);
    TTPWaveSettingsDialog dialog(&Owner(), node_);
    Click(dialog.ButtonOK);
    EXPECT_EQ(Written(), c.written);
    EXPECT_EQ(OrderList()->InternalGetAttributeCount(false), 0) << "the list is cleared first";
    SPWaveConfig read;
    ReadWaveConfig(read, node_);
    EXPECT_EQ(read.OrderIds, c.read);
  }
}

TEST_F(WaveDialog, EnterConfirmsEscapeAbortAndCloseWriteNothing) {
  enum class Leave { Enter, Escape, Abort, Close };
  for (const Leave leave : {Leave::Enter, Leave::Escape, Leave::Abort, Leave::Close}) {
    SCOPED_TRACE(static_cast<int>(leave));
    node_->InternalClear(false);
    FiveChannels();
    Common::TPXMLNode* parameter = Parameter();
    // A code the dialog cannot show as it is. It appears as the first type, but the stored "7"
    // must survive each way out except Enter.
    parameter->InternalSetAttribute("ExportType", "7", false);
    parameter->InternalSetAttribute("SampleRate", "1000", false);
    // Taken before the dialog exists, so the later comparison covers the constructor as well as
    // the edits.
    const std::string before = NodeBytes(config_, node_);
    TTPWaveSettingsDialog dialog(&Owner(), node_);
    EXPECT_EQ(NodeBytes(config_, node_), before) << "reading writes nothing here";
    dialog.show();
    // Both lists and the row order are changed before leaving, so a write made at the moment of an
    // edit would show in the bytes.
    StepList(dialog.ComboBoxNormalization, 2);
    ClickRow(dialog, 1);
    Click(dialog.UpButton);
    StepList(dialog.ComboBoxDataTyp, 1);
    switch (leave) {
      // The key goes to the list box that was just used, as it would for a user, and has to get
      // from there to the dialog.
      case Leave::Enter: QTest::keyClick(dialog.ComboBoxDataTyp, Qt::Key_Return); break;
      case Leave::Escape: QTest::keyClick(dialog.ComboBoxDataTyp, Qt::Key_Escape); break;
      case Leave::Abort: Click(dialog.ButtonAbort); break;
      case Leave::Close: dialog.close(); break;
    }
    EXPECT_FALSE(dialog.isVisible());
    if (leave == Leave::Enter) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(Attribute(parameter, "ExportType"), "1");
      EXPECT_EQ(Attribute(parameter, "Normalization"), "2");
      // "Flow" was on row 1 and moved up once, so it now stands before "Pressure".
      EXPECT_EQ(Written().front(), "channel[Name=Flow,ID=00000000000000b2]");
    } else {
      // Closing the window counts as a rejection here, just like Escape and Abort.
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
      EXPECT_EQ(NodeBytes(config_, node_), before);
    }
  }
}

TEST_F(WaveDialog, AMissingParameterAndOrderListAreTheOnlyChangeOfAnAbort) {
  node_->InternalSetAttribute("Kept", "1", false);
  TTPWaveSettingsDialog dialog(&Owner(), node_);
  EXPECT_TRUE(Rows(dialog).empty());
  Click(dialog.ButtonAbort);
  // The two empty nodes appear although nothing was confirmed. No ExportType or Normalization is
  // added, and the attribute already on the node stays.
  EXPECT_EQ(TestSupport::Dump(node_), "WAVE [Kept=1]\n  Parameter\n    OrderList\n");
}

// The control is given by its object name, which findChild uses, so renaming a control in the
// dialog breaks the lookup.
struct TextRow {
  const char* control;
  const char* english;
  const char* german;
};

// "Gültigkeitsbereich (pro Kanal)" cut after a switch from English: every item of both lists,
// in both languages, whichever language the dialog was made in and whichever item it opened with.
TEST_F(WaveDialog, EveryListItemShowsWholeInBothLanguages) {
  for (const char* normalization : {"0", "2"}) {
    for (const int made : {int{LANGUAGE_ENGLISH}, int{LANGUAGE_GERMAN}}) {
      SCOPED_TRACE(std::string("normalization ") + normalization + ", made in " + std::to_string(made));
      // Set before the dialog is built, so its first layout is made with this language's texts.
      TPLanguageDispatcher::Instance().SetLanguage(made);
      node_->InternalClear(false);
      node_->GetChild("Parameter", true)->InternalSetAttribute("Normalization", normalization, false);
      TTPWaveSettingsDialog dialog(&Owner(), node_);
      dialog.show();
      ExpectListsWholeInBothLanguages(dialog, made, {dialog.ComboBoxDataTyp, dialog.ComboBoxNormalization});
    }
  }
}

TEST_F(WaveDialog, TextsInBothLanguagesFollowTheDispatcherAndFit) {
  const TextRow labels[] = {
      {"LabelExportDataTyp", "Export datatype", "Datentyp Export"},
      {"LabelNormalize", "Normalization", "Normalisierung"},
      {"ButtonOK", "Ok", "Ok"},
      {"ButtonAbort", "Abort", "Abbruch"},
  };
  const std::vector<std::string> typesEnglish = {"float", "int16", "int32"};
  const std::vector<std::string> typesGerman = {"Float", "Int16", "Int32"};
  // Compared exactly, including the inner spaces and the trailing one of the third entry.
  const std::vector<std::string> normEnglish = {"scope (per channel)", "min/max ( per channel )",
                                                "min/max ( all channels ) ", "none"};
  const std::vector<std::string> normGerman = {"Gültigkeitsbereich (pro Kanal)", "Min/Max ( pro Kanal )",
                                               "Min/Max ( alle Kanäle ) ", "Keine"};
  auto items = [](QComboBox* box) {
    std::vector<std::string> texts;
    for (int item = 0; item < box->count(); ++item) texts.push_back(box->itemText(item).toStdString());
    return texts;
  };
  // The owner is larger than the 561 by 445 dialog and has a fixed size, which gives the centring
  // check a stable reference.
  Owner().setFixedSize(900, 700);
  Owner().show();
  FiveChannels();
  Parameter()->InternalSetAttribute("Normalization", "2", false);
  TTPWaveSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  ExpectFixedModalCentred(dialog, Owner(), QSize(561, 445));
  ExpectListsWithoutFreeText(dialog);
  // German comes before English, so the dialog has to switch in both directions while open. For
  // any value but German, such as 3, the English texts are expected. The int casts give the list a
  // single element type.
  for (const int language : {int{LANGUAGE_GERMAN}, int{LANGUAGE_ENGLISH}, 3}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    const bool german = language == LANGUAGE_GERMAN;
    SCOPED_TRACE(language);
    EXPECT_EQ(dialog.windowTitle().toStdString(), german ? "Wave Einstellungen" : "Wave Settings");
    for (const TextRow& row : labels) {
      SCOPED_TRACE(row.control);
      auto* widget = dialog.findChild<QWidget*>(row.control);
      ASSERT_NE(widget, nullptr);
      const std::string shown = qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text().toStdString()
                                                              : qobject_cast<QPushButton*>(widget)->text().toStdString();
      EXPECT_EQ(shown, german ? row.german : row.english);
    }
    EXPECT_EQ(items(dialog.ComboBoxDataTyp), german ? typesGerman : typesEnglish);
    EXPECT_EQ(items(dialog.ComboBoxNormalization), german ? normGerman : normEnglish);
    // Replacing the item texts must not reset the selection to the first entry.
    EXPECT_EQ(dialog.ComboBoxNormalization->currentIndex(), 2) << "the switch keeps the choice";
    EXPECT_EQ(dialog.OrderGroup->title().toStdString(), german ? "Kanalreihenfolge" : "Channel order");
    // This tooltip, those of the arrows and the column header are the same in each language.
    EXPECT_EQ(dialog.OrderGroup->toolTip().toStdString(), "Name and ID");
    EXPECT_EQ(dialog.UpButton->toolTip().toStdString(), "move the selected list-item");
    EXPECT_EQ(dialog.DownButton->toolTip().toStdString(), "move the selected list-item");
    EXPECT_EQ(dialog.treeList->headerItem()->text(0).toStdString(), "Name");
    EXPECT_EQ(dialog.treeList->topLevelItemCount(), 5);
    ExpectNothingClipped(dialog, "language " + std::to_string(language));
    for (int row = 0; row < 5; ++row) {
      // A row scrolled partly out of the viewport would fail here, so the list must have room for
      // all five channels at once.
      const QRect shown = dialog.treeList->visualItemRect(dialog.treeList->topLevelItem(row));
      EXPECT_TRUE(dialog.treeList->viewport()->rect().contains(shown)) << "row " << row << " in view";
    }
  }
}

}  // namespace
}  // namespace Morvane::Forms
