// The TDM settings dialog: node to controls, controls to keys through input events, what the
// export then reads and writes, Abort and close, texts in both languages and their fit.
#include "Morvane/Forms/DIAdemSettings.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <optional>

#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/DIAdemExportMain.h"
#include "Morvane/Export/DIAdemSettings.h"
#include "Morvane/Export/FakeReadSource.h"
#include "SettingsDialogTestSupport.h"
#include "support/FakeExportDatabase.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

using namespace SettingsDialogTest;
// Checks the TDM settings dialog along its whole path, from the settings node to the controls,
// back to the node on OK and on into an exported file. Tests fill the node through the fixture,
// operate the dialog by mouse and key events, then compare the stored attributes and often what
// ReadDIAdemConfig makes of them. Intervals are 64-bit nanosecond counts built from the two
// constants here. Loops that open a new dialog for each case clear the shared node first, so
// nothing carries over. The derived export fixture adds a fake data source, runs a conversion with
// the node and parses what a separate reader finds in the file.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;

class DIAdemDialog : public DialogTest {
 protected:
  // Looks the child up anew on each call, since clearing the node drops it, and gives null while
  // there is none.
  Common::TPXMLNode* Parameter() { return node_->GetChild("Parameter"); }
  // Starting from the zero time gives the remaining fields of the time defined values. The
  // attribute is written by the node's own time setter, so the text has the form the program
  // itself reads.
  void SetInterval(int64_t ns) {
    TPUTCTime interval = TPUTCTime::ZeroTime();
    interval.count = ns;
    node_->GetChild("Parameter", true)->SetAttributeTime("Interval", interval);
  }
  // The stored Interval's nanoseconds (none when it does not read as a time).
  std::optional<int64_t> StoredInterval() {
    // A missing Parameter and an unreadable Interval both give an empty optional. That compares
    // unequal to any number, so callers can compare the result directly with the expected
    // nanoseconds.
    TPUTCTime interval;
    if (Parameter() == nullptr || !Parameter()->GetAttributeTime("Interval", interval)) return std::nullopt;
    return interval.count;
  }

  Common::TPXMLConfig config_{{}};
  // Initialised after config_, which is declared first and owns the document this node belongs to.
  Common::TPXMLNode* node_ = config_.GetNode(nullptr, "Converter/DIADEM", true);
};

// Each case goes the full round: node to controls, OK, attributes, then the reader used by the
// export. What is stored must match what was shown, even where the original interval could not be
// shown.
TEST_F(DIAdemDialog, TheNodeShowsWhatTheExportReadsAndOkStoresWhatWasShown) {
  struct Case {
    const char* why;
    const char* mode;           // null: absent
    std::optional<int64_t> ns;  // absent when empty
    const char* text;           // an Interval text instead of ns
    int item;
    int value;
    // Index into kIntervalUnits, from 0 for Microsecond to 4 for Hour.
    size_t unit;
  };
  // The largest unit that gives a whole number within the spin's range is expected. 90 s would be
  // 1.5 minutes and stays 90 Second; 1.5 ms becomes 1500 Microsecond; 2 h becomes 2 Hour.
  // 2,000,000 s exceeds the limit of a million as seconds and is not whole in minutes, so it falls
  // back to 1 Second, as do 500 ns and negative spans. An absent or unreadable interval gives 1
  // Minute instead. The mode is case sensitive: "block" opens as Equidistant.
  const Case cases[] = {
      {"empty node", nullptr, std::nullopt, nullptr, 0, 1, 3},
      {"90 s", "Equidistant", 90 * kSecond, nullptr, 0, 90, 2},
      {"1.5 ms", nullptr, 1'500'000, nullptr, 0, 1500, 0},
      {"2 h", nullptr, 2 * 60 * kMinute, nullptr, 0, 2, 4},
      {"2,000,000 s: no unit fits", nullptr, 2'000'000 * kSecond, nullptr, 0, 1, 2},
      {"500 ns", nullptr, 500, nullptr, 0, 1, 2},
      {"negative", nullptr, -kMinute, nullptr, 0, 1, 2},
      {"no time at all", nullptr, std::nullopt, "soon", 0, 1, 3},
      {"Block", "Block", 90 * kSecond, nullptr, 1, 90, 2},
      {"block in lower case", "block", 3 * kMinute, nullptr, 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    node_->InternalClear(false);
    if (c.mode) node_->GetChild("Parameter", true)->InternalSetAttribute("Mode", c.mode, false);
    if (c.ns) SetInterval(*c.ns);
    if (c.text) node_->GetChild("Parameter", true)->InternalSetAttribute("Interval", c.text, false);
    TTPDIAdemSettingsDialog dialog(&Owner(), node_);
    EXPECT_TRUE(dialog.ModeItems[c.item]->isChecked());
    // This dialog is never shown, so isVisible would be false in either mode. isVisibleTo tells
    // whether the panel would appear along with the dialog.
    EXPECT_EQ(dialog.Panel1->isVisibleTo(&dialog), c.item == 0);
    EXPECT_EQ(dialog.AbNumSpinInterval->value(), c.value);
    EXPECT_EQ(dialog.ComboBoxTimeunit->currentText().toStdString(), kIntervalUnits[c.unit].english);
    Click(dialog.ButtonOK);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The stored interval follows from the controls, not from the old attribute: 1500 x 1,000 ns
    // gives back 1.5 ms, while the 500 ns case ends up as a full second.
    const int64_t shown = c.value * kIntervalUnits[c.unit].nanoseconds;
    EXPECT_EQ(Attribute(Parameter(), "Mode"), c.item == 1 ? "Block" : "Equidistant");
    EXPECT_EQ(StoredInterval(), shown);
    EXPECT_EQ(Attribute(Parameter(), "IntervalValue"), std::to_string(c.value));
    EXPECT_EQ(Attribute(Parameter(), "IntervalUnit"), kIntervalUnits[c.unit].english);
    SPDIAdemConfig read;
    ReadDIAdemConfig(read, node_);
    EXPECT_EQ(read.BlockMode, c.item == 1);
    EXPECT_EQ(read.Interval, shown);
    EXPECT_EQ(read.IntervalValue, c.value);
    EXPECT_EQ(read.IntervalUnit, kIntervalUnits[c.unit].english);
  }
}

// The dialog opens on 90 s, shown as 90 Second, and each case changes the value, the unit or the
// mode from there. The number is kept when the unit changes: one step down turns 90 Second into 90
// Minute, not into 1.5.
TEST_F(DIAdemDialog, EditsReachTheirKeysAndAllValuesStillWritesAllFour) {
  struct Case {
    const char* why;
    bool allValues;
    const char* typed;  // null: the spin untouched
    // Positive steps go down the list towards longer units, negative ones up towards shorter.
    int unitSteps;      // arrow keys on the unit list
    const char* mode;
    int64_t interval;
    int value;
    const char* unit;
  };
  // The hour case types 1,000,000 while the unit is still Second and moves to Hour afterwards, so
  // the limit has to take hold after the typing. 87,600 hours are 3,650 days. The All Values cases
  // expect the interval to be stored although its controls are hidden.
  const Case cases[] = {
      {"untouched", false, nullptr, 0, "Equidistant", 90 * kSecond, 90, "Second"},
      {"value typed", false, "250", 0, "Equidistant", 250 * kSecond, 250, "Second"},
      {"unit down to Minute", false, nullptr, 1, "Equidistant", 90 * kMinute, 90, "Minute"},
      {"unit up to Millisecond", false, "7", -1, "Equidistant", 7'000'000, 7, "Millisecond"},
      {"All Values hides the interval", true, nullptr, 0, "Block", 90 * kSecond, 90, "Second"},
      {"a million minutes", false, "1000000", 1, "Equidistant", 1'000'000 * kMinute, 1'000'000, "Minute"},
      {"hours stop at the longest span stored", false, "1000000", 2, "Equidistant", 87'600 * 60 * kMinute, 87'600,
       "Hour"},
      {"typed before switching to All Values", true, "1000000", 0, "Block", 1'000'000 * kSecond, 1'000'000,
       "Second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    node_->InternalClear(false);
    SetInterval(90 * kSecond);
    TTPDIAdemSettingsDialog dialog(&Owner(), node_);
    dialog.show();
    // The value is typed before the unit and the mode change, as the spin is hidden once All
    // Values is chosen.
    if (c.typed) TypeInto(dialog.AbNumSpinInterval, c.typed);
    StepList(dialog.ComboBoxTimeunit, c.unitSteps);
    if (c.allValues) {
      Click(dialog.ModeItems[1]);
      EXPECT_FALSE(dialog.Panel1->isVisible());
      EXPECT_FALSE(dialog.AbNumSpinInterval->isVisible());
      EXPECT_FALSE(dialog.ComboBoxTimeunit->isVisible());
      EXPECT_FALSE(dialog.LabelPeriod->isVisible());
    }
    Click(dialog.ButtonOK);
    EXPECT_EQ(Attribute(Parameter(), "Mode"), c.mode);
    EXPECT_EQ(StoredInterval(), c.interval);
    EXPECT_EQ(Attribute(Parameter(), "IntervalValue"), std::to_string(c.value));
    EXPECT_EQ(Attribute(Parameter(), "IntervalUnit"), c.unit);
    SPDIAdemConfig read;
    ReadDIAdemConfig(read, node_);
    EXPECT_EQ(read.Interval, c.interval) << "the export reads what was shown";
  }
}

TEST_F(DIAdemDialog, BackToEquidistantShowsTheIntervalAgain) {
  TTPDIAdemSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  Click(dialog.ModeItems[1]);
  EXPECT_FALSE(dialog.Panel1->isVisible());
  Click(dialog.ModeItems[0]);
  EXPECT_TRUE(dialog.Panel1->isVisible());
  // The minimum size serves as the reference: hiding and showing the panel must not leave the
  // dialog at another size.
  EXPECT_EQ(dialog.size(), dialog.minimumSize()) << "the size stays";
}

// The node is empty, so the dialog opens on 1 Minute; the last check relies on that unit.
TEST_F(DIAdemDialog, TheSpinRunsFromOneToAMillionAndPagesByTen) {
  TTPDIAdemSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  QSpinBox* spin = dialog.AbNumSpinInterval;
  ASSERT_EQ(spin->value(), 1);
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_Down);
  QTest::keyClick(spin, Qt::Key_PageDown);
  EXPECT_EQ(spin->value(), 1) << "the spin stops at 1";
  // The typed 0 lies below the range, and Tab ends the editing so that the spin settles on a valid
  // value.
  TypeInto(spin, "0");
  QTest::keyClick(spin, Qt::Key_Tab);
  EXPECT_EQ(spin->value(), 1) << "0 is not taken";
  QTest::keyClick(spin, Qt::Key_PageUp);
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_PageUp);
  EXPECT_EQ(spin->value(), 11);
  // A page step of ten would reach 1,000,005 from here, so the spin must stop at its upper limit.
  TypeInto(spin, "999995");
  QTest::keyClick(spin, Qt::Key_PageUp);
  EXPECT_EQ(spin->value(), 1'000'000);
  Click(dialog.ButtonOK);
  EXPECT_EQ(StoredInterval(), 1'000'000 * kMinute);
}

// IntervalUnit is stored as display text and so depends on the language, while Interval stays at
// one minute in both passes.
TEST_F(DIAdemDialog, TheUnitTextIsTheShownLanguagesOne) {
  for (const auto& [language, unit] : {std::pair{LANGUAGE_ENGLISH, "Minute"}, std::pair{LANGUAGE_GERMAN, "Minuten"}}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    node_->InternalClear(false);
    TTPDIAdemSettingsDialog dialog(&Owner(), node_);
    EXPECT_EQ(dialog.ComboBoxTimeunit->currentText().toStdString(), unit);
    Click(dialog.ButtonOK);
    EXPECT_EQ(Attribute(Parameter(), "IntervalUnit"), unit);
    EXPECT_EQ(StoredInterval(), kMinute);
  }
}

TEST_F(DIAdemDialog, EnterConfirmsEscapeAbortAndCloseWriteNothing) {
  enum class Leave { Enter, Escape, Abort, Close };
  for (const Leave leave : {Leave::Enter, Leave::Escape, Leave::Abort, Leave::Close}) {
    SCOPED_TRACE(static_cast<int>(leave));
    node_->InternalClear(false);
    Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
    parameter->InternalSetAttribute("Mode", "Equidistant", false);
    // The interval attributes contradict each other on purpose: 90 s against 3 "Stunden". The
    // dialog is expected to go by Interval and open on Second, since one step down the list later
    // gives Minute. The unknown attribute "Other" is there to show that leaving without OK
    // preserves it.
    parameter->InternalSetAttribute("Interval", "PT90S", false);
    parameter->InternalSetAttribute("IntervalValue", "3", false);
    parameter->InternalSetAttribute("IntervalUnit", "Stunden", false);
    parameter->InternalSetAttribute("Other", "kept", false);
    // The bytes are taken before the dialog exists, so the comparison right after construction
    // also covers writes made while reading the node.
    const std::string before = NodeBytes(config_, node_);
    TTPDIAdemSettingsDialog dialog(&Owner(), node_);
    EXPECT_EQ(NodeBytes(config_, node_), before) << "reading writes nothing here";
    dialog.show();
    TypeInto(dialog.AbNumSpinInterval, "45");
    StepList(dialog.ComboBoxTimeunit, 1);
    Click(dialog.ModeItems[1]);
    // Choosing All Values has just hidden the spin. The key events below are sent to it directly
    // and have to reach the dialog from there.
    dialog.AbNumSpinInterval->setFocus();
    switch (leave) {
      case Leave::Enter: QTest::keyClick(dialog.AbNumSpinInterval, Qt::Key_Return); break;
      case Leave::Escape: QTest::keyClick(dialog.AbNumSpinInterval, Qt::Key_Escape); break;
      case Leave::Abort: Click(dialog.ButtonAbort); break;
      case Leave::Close: dialog.close(); break;
    }
    EXPECT_FALSE(dialog.isVisible());
    // Enter counts as OK: the mode becomes Block, and 45 with the unit moved to Minute is stored
    // as 45 minutes although the interval is hidden. The other three ways out must leave the node
    // byte for byte as it was.
    if (leave == Leave::Enter) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(Attribute(parameter, "Mode"), "Block");
      EXPECT_EQ(StoredInterval(), 45 * kMinute);
      EXPECT_EQ(Attribute(parameter, "IntervalUnit"), "Minute");
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
      EXPECT_EQ(NodeBytes(config_, node_), before);
    }
  }
}

// Opening the dialog on a node without Parameter creates that child, and Abort does not take it
// away again. It stays without attributes, and the node's own attribute is untouched.
TEST_F(DIAdemDialog, AMissingParameterIsTheOnlyChangeOfAnAbort) {
  node_->InternalSetAttribute("Kept", "1", false);
  TTPDIAdemSettingsDialog dialog(&Owner(), node_);
  Click(dialog.ButtonAbort);
  EXPECT_EQ(TestSupport::Dump(node_), "DIADEM [Kept=1]\n  Parameter\n");
}

struct TextRow {
  const char* control;
  const char* english;
  const char* german;
};

// The "?" for any other class matches no expected text, so the comparison fails under the
// control's name rather than on a null pointer.
std::string TextOf(QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  return "?";
}

TEST_F(DIAdemDialog, TextsInBothLanguagesFollowTheDispatcherAndFit) {
  const TextRow rows[] = {
      {"RadioGroupMode.Item0", "Equidistant", "Äquidistant"},
      {"RadioGroupMode.Item1", "All Values", "Alle Werte"},
      {"LabelPeriod", "Interval", "Intervall"},
      {"ButtonOK", "Ok", "Ok"},
      {"ButtonAbort", "Abort", "Abbruch"},
  };
  const std::vector<std::string> unitsEnglish = {"Microsecond", "Millisecond", "Second", "Minute", "Hour"};
  const std::vector<std::string> unitsGerman = {"Mikrosekunden", "Millisekunden", "Sekunden", "Minuten", "Stunden"};
  // A shown owner of fixed size gives the centring check a stable frame to measure against.
  Owner().setFixedSize(700, 500);
  Owner().show();
  SetInterval(90 * kSecond);
  TTPDIAdemSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  ExpectFixedModalCentred(dialog, Owner(), QSize(357, 138));
  ExpectListsWithoutFreeText(dialog);
  // The value 3 stands for a language other than the two with expected texts, for which English is
  // expected. The int casts give the list one element type, which the loop needs.
  for (const int language : {int{LANGUAGE_GERMAN}, int{LANGUAGE_ENGLISH}, 3}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    const bool german = language == LANGUAGE_GERMAN;
    SCOPED_TRACE(language);
    EXPECT_EQ(dialog.windowTitle().toStdString(), german ? "DIAdem Einstellungen" : "DIAdem Settings");
    for (const TextRow& row : rows) {
      SCOPED_TRACE(row.control);
      auto* widget = dialog.findChild<QWidget*>(row.control);
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(TextOf(widget), german ? row.german : row.english);
    }
    std::vector<std::string> units;
    for (int item = 0; item < dialog.ComboBoxTimeunit->count(); ++item)
      units.push_back(dialog.ComboBoxTimeunit->itemText(item).toStdString());
    EXPECT_EQ(units, german ? unitsGerman : unitsEnglish);
    EXPECT_EQ(dialog.ComboBoxTimeunit->currentIndex(), 2) << "the switch keeps the choice";
    EXPECT_EQ(dialog.AbNumSpinInterval->value(), 90);
    // All Values comes first and Equidistant last, so both layouts are checked in each language
    // and the next pass starts with the interval visible again.
    for (const int item : {1, 0}) {
      Click(dialog.ModeItems[item]);
      ExpectNothingClipped(dialog, "mode " + std::to_string(item));
    }
  }
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
  Click(dialog.ButtonOK);
  EXPECT_EQ(Attribute(Parameter(), "IntervalUnit"), "Sekunden") << "the language shown at OK";
}

// "Microsecor", "Mikroseku": every unit, in both languages, whichever language the dialog
// was made in and whichever unit it opened with, shows whole.
TEST_F(DIAdemDialog, EveryUnitShowsWholeInBothLanguages) {
  // The three intervals open on different units: 1,500,000 ns as 1500 Microsecond, 1,500,000,000
  // ns as 1500 Millisecond and 90 s as 90 Second.
  for (const int64_t interval : {int64_t{1'500'000}, int64_t{1'500'000'000}, 90 * kSecond}) {
    for (const int made : {int{LANGUAGE_ENGLISH}, int{LANGUAGE_GERMAN}}) {
      SCOPED_TRACE("interval " + std::to_string(interval) + " ns, made in " + std::to_string(made));
      TPLanguageDispatcher::Instance().SetLanguage(made);
      node_->InternalClear(false);
      SetInterval(interval);
      TTPDIAdemSettingsDialog dialog(&Owner(), node_);
      dialog.show();
      ExpectListsWholeInBothLanguages(dialog, made, {dialog.ComboBoxTimeunit});
    }
  }
}

// The dialog's OK, then a whole export over a fake database into the built library, read back
// by the independent reader.
class DIAdemDialogExport : public DIAdemDialog {
 protected:
  void SetUp() override {
    DIAdemDialog::SetUp();
    RegisterAsciiExportMessages();
    // Both ends share the fields set by FromParts and differ by 600 s in the count. Each channel
    // gets a sample every 7 s from 0 to 595, which makes 86, so the samples do not line up with
    // the intervals the tests choose.
    start_ = TPUTCTime::FromParts(2024, 2, 29, 12, 0, 0, 0, 0, 0, true);
    end_ = start_;
    end_.count += 600 * kSecond;
    reader_.AddChannel(1, "a", Client::TPValueType::Double);
    reader_.AddChannel(2, "b", Client::TPValueType::Float);
    for (int second = 0; second < 600; second += 7) {
      reader_.items.push_back({1, start_.count + second * kSecond, static_cast<double>(second)});
      reader_.items.push_back({2, start_.count + second * kSecond, static_cast<double>(-second)});
    }
  }
  // Runs the conversion with the settings in node_ and returns the parsed reader output. The
  // context gets a default configuration, so the choices made in the dialog can come from the node
  // alone.
  MiniJson::Value Export() {
    TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
    TPDIAdemContext context(library, SPDIAdemConfig{});
    // A simulated clock: each wait advances it by 1,000,000 ns and nowNs reads it, so elapsed time
    // moves on without real sleeping. The lambdas hold it by reference, so it has to live until
    // the conversion returns.
    int64_t clock = 0;
    SPDIAdemExportSeams seams{reader_, library, {}, {}, {}, 60 * kSecond, [](uint64_t, uint64_t) {}};
    seams.configWaits.waitsPerChannel = 3;
    seams.configWaits.wait = [](uint16_t) {};
    seams.wait = [&clock](uint16_t) { clock += 1'000'000; };
    seams.nowNs = [&clock] { return clock; };
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed conversion is
    // recorded and the reader still runs.
    EXPECT_TRUE(ConvertToDIAdem(tdm_, 7, start_, end_, node_, seams, context));
    const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm_, "--exact"});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return MiniJson::Parser(read.output).Parse();
  }

  TestSupport::TempDir dir_;
  // Needs dir_ to be constructed already, so it must stay declared after it.
  std::string tdm_ = dir_.Path("out.tdm");
  ExportTest::FakeReadSource reader_;
  TPUTCTime start_, end_;
};

// The values of a channel's properties named wf_*.
std::map<std::string, std::string> WaveformProperties(const MiniJson::Value& channel) {
  std::map<std::string, std::string> found;
  for (const MiniJson::Value& attribute : channel["attributes"].items) {
    const std::string& name = attribute["name"].text;
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    if (name.rfind("wf_", 0) == 0) found[name] = attribute["value"].text;
  }
  return found;
}

// The counts equal the interval steps lying strictly between the start and the end 600 s later.
// Steps of 90 s fall on 90 to 540, which is 6; steps of 2 minutes on 120 to 480, which is 4; steps
// of 1.5 s on 1.5 to 598.5, which is 399.
TEST_F(DIAdemDialogExport, EachValueChannelCarriesTheShownIncrementAndUnit) {
  struct Case {
    int language;
    const char* typed;
    int unitSteps;  // from Second
    const char* increment;
    const char* unit;
    size_t rows;
  };
  const Case cases[] = {
      {LANGUAGE_ENGLISH, "90", 0, "90", "Second", 6},
      {LANGUAGE_GERMAN, "2", 1, "2", "Minuten", 4},
      {LANGUAGE_ENGLISH, "1500", -1, "1500", "Millisecond", 399},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    TPLanguageDispatcher::Instance().SetLanguage(c.language);
    node_->InternalClear(false);
    // One second opens as 1 Second, the position from which unitSteps counts.
    SetInterval(kSecond);
    TTPDIAdemSettingsDialog dialog(&Owner(), node_);
    dialog.show();
    TypeInto(dialog.AbNumSpinInterval, c.typed);
    StepList(dialog.ComboBoxTimeunit, c.unitSteps);
    Click(dialog.ButtonOK);
    // The export runs in English even for the German case. "Minuten" in the file must therefore
    // come from the text stored at OK and not from the current language.
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    const MiniJson::Value pair = Export();
    // A reference into pair, which has to stay alive as long as the channels are used.
    const MiniJson::Value& channels = pair["groups"][0]["channels"];
    ASSERT_EQ(channels.items.size(), 2u);
    for (const MiniJson::Value& channel : channels.items) {
      const auto properties = WaveformProperties(channel);
      // Stops before the at() calls below, which throw when the key is missing.
      ASSERT_TRUE(properties.count("wf_increment")) << channel["name"].text;
      EXPECT_EQ(properties.at("wf_increment"), c.increment);
      EXPECT_EQ(properties.at("wf_xunit_string"), c.unit);
      EXPECT_EQ(channel["values"].items.size(), c.rows) << "the grid is the shown interval";
    }
  }
}

TEST_F(DIAdemDialogExport, AllValuesWritesNoWaveformProperty) {
  SetInterval(kSecond);
  TTPDIAdemSettingsDialog dialog(&Owner(), node_);
  dialog.show();
  Click(dialog.ModeItems[1]);
  Click(dialog.ButtonOK);
  const MiniJson::Value pair = Export();
  size_t channels = 0;
  for (const MiniJson::Value& group : pair["groups"].items) {
    for (const MiniJson::Value& channel : group["channels"].items) {
      ++channels;
      EXPECT_TRUE(WaveformProperties(channel).empty()) << channel["name"].text;
    }
  }
  // Without this count the test would pass on a file with no channels, because the loops would
  // check nothing. It is a lower bound over the channels of all groups, so it does not depend on
  // how they are grouped.
  EXPECT_GE(channels, 2u);
}

}  // namespace
}  // namespace Morvane::Forms
