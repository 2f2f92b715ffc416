// The text-export settings dialog: node to controls, controls to keys, the consistency rules
// over every combination, the escaped texts, and Abort and close leaving the node alone.
#include "Morvane/Forms/AsciiSettingsDialog.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <functional>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Text/FormatSettings.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Forms/AsciiSettingsTestSupport.h"
#include "support/TimeTestSupport.h"

namespace Morvane::Forms {
namespace {

using namespace AsciiSettingsTest;

// Time counts in these tests are in nanoseconds: the "1500 us" row uses 1'500'000 and the "500 ns"
// row uses 500. So 90 * kSecond is an interval of a minute and a half.
constexpr int64_t kSecond = 1'000'000'000;

// GoogleTest builds a new fixture for each test, so no widget or format state passes from one test
// to the next through it. Members are constructed in declaration order and destroyed in reverse,
// which keeps the application object alive around everything else; Qt needs one before a widget is
// created.
class AsciiSettingsDialogTest : public ::testing::Test {
 protected:
  GuiApplication application_;
  // Pins the formats so that results don't depend on the machine's locale. The empty-node row
  // expects "," as the decimal text, so a change to the separators here has to be checked against
  // that row.
  TimeTest::ScopedFormatSettings formats_{{"%d.%m.%Y", "%H:%M:%S", ",", "AM", "PM"}};
};

// Gives the check state as text so that boxes fit in the same string map as edits and indexes. It
// says nothing about visibility or enabling: a hidden but checked box still yields "1".
std::string Flag(QAbstractButton* box) { return box->isChecked() ? "1" : "0"; }

// What the dialog shows, control by control.
std::map<std::string, std::string> Shown(TTPAsciiSettingsDialog& d) {
  // Radio groups are reported by button id and combo boxes by index, so expected values such as
  // "2" are positions, not captions. The type group is tested with isHidden(), because isVisible()
  // would be false for a dialog that has not been shown yet.
  std::map<std::string, std::string> shown = {
      {"FileType", std::to_string(d.FiletypeButtons->checkedId())},
      {"FileTypeGroup", d.RadioGroupFiletype->isHidden() ? "hidden" : "shown"},
      {"Mode", std::to_string(d.ModeButtons->checkedId())},
      {"State", Flag(d.CheckBoxState)},
      {"OnlyChanges", Flag(d.CheckBoxOnlyChanges)},
      {"Mean", Flag(d.CheckBoxMean)},
      {"MinMax", Flag(d.CheckBoxMinMax)},
      {"StartValue", Flag(d.CheckBoxStartValue)},
      {"PreCalc", Flag(d.CheckBoxPreCalcValues)},
      {"Timebase", std::to_string(d.ComboBoxTimebase->currentIndex())},
      {"Timebases", std::to_string(d.ComboBoxTimebase->count())},
      {"Interval", std::to_string(d.AbNumSpinInterval->value())},
      {"Unit", std::to_string(d.ComboBoxTimeunit->currentIndex())},
      {"Header", Flag(d.CheckBoxHeader)},
      {"Comment", Flag(d.CheckBoxComment)},
      {"Location", Flag(d.CheckBoxLocation)},
      {"Range", Flag(d.CheckBoxRange)},
      {"Date", Flag(d.CheckBoxDate)},
      {"OneColumn", Flag(d.CheckBoxDatetime)},
      {"Time", Flag(d.CheckBoxTime)},
      {"Accuracy", std::to_string(d.ComboBoxTimeAccuracy->currentIndex())},
      {"Zone", std::to_string(d.ComboBoxTimezone->currentIndex())},
      {"Subtime", Flag(d.CheckBoxSubtime)},
      {"FixDigits", Flag(d.CheckBoxFixDigits)},
      {"Digits", std::to_string(d.AbNumSpinDigits->value())},
      {"Decimal", d.EditDecimal->text().toStdString()},
      {"Column", d.EditColumn->text().toStdString()},
      {"Line", d.EditLine->text().toStdString()},
      {"NumberPrefix", d.EditNumberPrefix->text().toStdString()},
      {"NumberSuffix", d.EditNumberSuffix->text().toStdString()},
      {"TextPrefix", d.EditTextPrefix->text().toStdString()},
      {"TextSuffix", d.EditTextSuffix->text().toStdString()},
      {"TimePrefix", d.EditTimePrefix->text().toStdString()},
      {"TimeSuffix", d.EditTimeSuffix->text().toStdString()},
      {"CustomExt", Flag(d.CheckBoxExt)},
      {"Ext", d.EditExt->text().toStdString()},
      {"FormatPage", d.PageControl->isTabVisible(TTPAsciiSettingsDialog::kFormatPage) ? "shown" : "hidden"},
      {"ExtPage", d.PageControl->isTabVisible(TTPAsciiSettingsDialog::kExtFormatPage) ? "shown" : "hidden"},
      {"Page", std::to_string(d.PageControl->currentIndex())},
  };
  return shown;
}

// Gets the stored text of an interval by writing it to a scratch node as a time and reading the
// same attribute back as a string. The tests therefore don't hard-code the time format, and
// negative or sub-microsecond counts go through the same route.
std::string IntervalText(int64_t count) {
  TPUTCTime time;
  time.count = count;
  time.ValidateWithZone(TPUTCTime::ZeroTime());
  SettingsDocument scratch;
  scratch.node->SetAttributeTime("Interval", time);
  std::string text;
  scratch.node->GetAttribute("Interval", text);
  return text;
}

// Every field of the record the export reads, as text.
std::string Described(const SPAsciiConfig& c) {
  // Builds a text for equality checks: first the flags as a run of 0 and 1 in the order listed,
  // then the strings, then the two numbers. A field added to the record must be added here too, or
  // the round-trip tests won't notice when it changes.
  std::string text;
  for (const bool flag : {c.TypeCsv, c.TypeAscii, c.TypeXml, c.ModeBlock, c.ModeEquidistant, c.ModeAdaptive,
                          c.UsePreCalcValues, c.StartValue, c.ValueState, c.OnlyChanges, c.MeanValue,
                          c.MinMaxValues, c.Header, c.Comment, c.Location, c.Range, c.Date, c.Time,
                          c.DateTimeOneColumn, c.AccuracyMilli, c.AccuracyMicro, c.SeparateSubSec, c.ZoneUtc,
                          c.ZoneLocal, c.ZoneSource, c.FractionalDigitsFixed, c.DecimalNotDot, c.DecimalSingleChar,
                          c.HasNumberAffix, c.HasTextAffix, c.TimebaseAbsolute, c.TimebaseFile,
                          c.TimebaseSection}) {
    text += flag ? '1' : '0';
  }
  // A bar goes before each string so that empty values still hold their place. The values may
  // contain bars themselves, as a "|" column separator does, so the result is for comparing and
  // not for splitting.
  for (const std::string* value : {&c.DecimalSeparator, &c.ColumnSeparator, &c.LineSeparator, &c.NumberPrefix,
                                   &c.NumberSuffix, &c.TextPrefix, &c.TextSuffix, &c.TimePrefix, &c.TimeSuffix,
                                   &c.FileExt}) {
    text += "|" + *value;
  }
  return text + "|" + std::to_string(c.FractionalDigits) + "|" + std::to_string(c.Interval);
}

// Reads the node as the export would and flattens the result. The file type comes from the three
// flags, of which callers set exactly one, and not from the node's FileType. Both time arguments
// are zero, so two results differ only through the node or the flags.
std::string ReadAsText(Common::TPXMLNode* node, bool csv, bool ascii, bool xml) {
  SPAsciiConfig config;
  ReadAsciiConfig(config, node, csv, ascii, xml, TPUTCTime::ZeroTime(), TPUTCTime::ZeroTime());
  return Described(config);
}

// ---- Node to controls ----

struct NodeRow {
  // Label for the failure trace; it has no influence on the dialog.
  const char* name;
  Attributes attributes;
  // 0, 1 or 2 opens the dialog for CSV, ASCII or XML whatever the node stores, and the type group
  // is hidden. With -1 the type is taken from the node and the group is shown.
  int fileType;
  // When false, the timebase list has two entries instead of three, and a stored "Section" falls
  // back to index 0.
  bool allowSection;
  // Holds just the controls a row cares about; the rest of what Shown reports is not compared for
  // that row.
  std::map<std::string, std::string> expected;
};

TEST_F(AsciiSettingsDialogTest, NodeToControls) {
  // The defaults for a node with nothing in it, with one entry for each key that Shown returns. A
  // control added to Shown needs its default here, or no row will cover it.
  const std::map<std::string, std::string> emptyNode = {
      {"FileType", "0"},     {"FileTypeGroup", "hidden"}, {"Mode", "0"},        {"State", "0"},
      {"OnlyChanges", "0"},  {"Mean", "0"},               {"MinMax", "0"},      {"StartValue", "0"},
      {"PreCalc", "0"},      {"Timebase", "0"},           {"Timebases", "3"},   {"Interval", "1"},
      {"Unit", "3"},         {"Header", "1"},             {"Comment", "0"},     {"Location", "0"},
      {"Range", "0"},        {"Date", "1"},               {"OneColumn", "0"},   {"Time", "1"},
      {"Accuracy", "0"},     {"Zone", "1"},               {"Subtime", "1"},     {"FixDigits", "0"},
      {"Digits", "2"},       {"Decimal", ","},            {"Column", "\\t"},    {"Line", "\\n"},
      {"NumberPrefix", ""},  {"NumberSuffix", ""},        {"TextPrefix", ""},   {"TextSuffix", ""},
      {"TimePrefix", ""},    {"TimeSuffix", ""},          {"CustomExt", "0"},   {"Ext", "txt"},
      {"FormatPage", "shown"}, {"ExtPage", "hidden"},     {"Page", "0"},
  };
  // An interval is shown in the largest unit that divides it evenly: 7200 s becomes 2 with unit 4
  // (hours), 90 s stays 90 with unit 2 (seconds), and 1500 us stays in unit 0. A count that is
  // negative, below a microsecond or above 1,000,000 falls back to 1 second, while unreadable text
  // keeps the empty-node default. Digits are limited to 0 through 15, so 25 becomes 15. Keywords
  // match by exact case: "block" and "xml" count as unknown. SeparateDateTime is the inverse of
  // the one-column box.
  const NodeRow rows[] = {
      {"empty node", {}, 0, true, emptyNode},
      {"90 s", {{"Parameter/Interval", IntervalText(90 * kSecond)}}, 1, true, {{"Interval", "90"}, {"Unit", "2"}}},
      {"2 h", {{"Parameter/Interval", IntervalText(7200 * kSecond)}}, 1, true, {{"Interval", "2"}, {"Unit", "4"}}},
      {"1500 us", {{"Parameter/Interval", IntervalText(1'500'000)}}, 1, true, {{"Interval", "1500"}, {"Unit", "0"}}},
      {"500 ns", {{"Parameter/Interval", IntervalText(500)}}, 1, true, {{"Interval", "1"}, {"Unit", "2"}}},
      {"negative", {{"Parameter/Interval", IntervalText(-90 * kSecond)}}, 1, true, {{"Interval", "1"}, {"Unit", "2"}}},
      {"1,000,001 min", {{"Parameter/Interval", IntervalText(1'000'001LL * 60 * kSecond)}}, 1, true,
       {{"Interval", "1"}, {"Unit", "2"}}},
      {"unparsable interval", {{"Parameter/Interval", "soon"}}, 1, true, {{"Interval", "1"}, {"Unit", "3"}}},
      {"digits 25", {{"Format/FractionalDigits", "25"}}, 1, true, {{"Digits", "15"}}},
      {"digits -4", {{"Format/FractionalDigits", "-4"}}, 1, true, {{"Digits", "0"}}},
      {"digits no number", {{"Format/FractionalDigits", "x"}}, 1, true, {{"Digits", "2"}}},
      {"extension with dot", {{"ExtFormat/FileExt", ".dat"}, {"ExtFormat/CustomExt", "true"}}, 1, true,
       {{"Ext", ".dat"}, {"CustomExt", "1"}, {"ExtPage", "shown"}}},
      {"xml", {}, 2, true, {{"FileType", "2"}, {"FormatPage", "hidden"}, {"ExtPage", "hidden"}}},
      {"node XML", {{"FileType", "XML"}}, -1, true, {{"FileType", "2"}, {"FileTypeGroup", "shown"}}},
      {"node ASCII", {{"FileType", "ASCII"}}, -1, true, {{"FileType", "1"}, {"ExtPage", "shown"}}},
      {"node xml", {{"FileType", "xml"}}, -1, true, {{"FileType", "0"}}},
      {"node without type", {}, -1, true, {{"FileType", "0"}}},
      {"section not allowed", {{"Parameter/Timebase", "Section"}}, 0, false, {{"Timebase", "0"}, {"Timebases", "2"}}},
      {"section allowed", {{"Parameter/Timebase", "Section"}}, 0, true, {{"Timebase", "2"}, {"Timebases", "3"}}},
      {"file not allowed section", {{"Parameter/Timebase", "File"}}, 0, false, {{"Timebase", "1"}, {"Timebases", "2"}}},
      {"stored texts",
       {{"Parameter/Mode", "Block"}, {"Parameter/ValueState", "true"}, {"Format/TimeAccuracy", "MicroSecond"},
        {"Format/Timezone", "Local"}, {"Format/SeparateDateTime", "false"}, {"Format/SeparateSubSec", "false"},
        {"ExtFormat/LineSeparator", "\r\n"}, {"ExtFormat/DecimalSeparator", "."}, {"ExtFormat/TextPrefix", "C:\\new"}},
       1, true,
       {{"Mode", "1"}, {"State", "1"}, {"Accuracy", "2"}, {"Zone", "0"}, {"OneColumn", "1"}, {"Subtime", "0"},
        {"Line", "\\r\\n"}, {"Decimal", "."}, {"TextPrefix", "C:\\\\new"}}},
      {"unknown texts", {{"Parameter/Mode", "block"}, {"Format/Timezone", "utc"}, {"Parameter/Timebase", "file"}},
       1, true, {{"Mode", "0"}, {"Zone", "1"}, {"Timebase", "0"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SettingsDocument settings(row.attributes);
    // The last argument selects the build kind; false stands for a release build. The dialog is
    // never shown here, because the controls must already hold the node's values after
    // construction.
    TTPAsciiSettingsDialog dialog(nullptr, settings.node, row.fileType, row.allowSection, false);
    const auto shown = Shown(dialog);
    // at() throws for a control name that Shown doesn't know, so a misspelled key fails the test
    // instead of being skipped.
    for (const auto& [control, value] : row.expected) EXPECT_EQ(shown.at(control), value) << control;
    EXPECT_EQ(settings.node->GetChild("FileType") != nullptr, row.attributes.count("FileType") != 0)
        << "reading creates no FileType child";
  }
}

TEST_F(AsciiSettingsDialogTest, AnUntouchedOkKeepsWhatTheExportReads) {
  // The export of an untouched node reads after Ok what it read before (the digits are the
  // one value the dialog limits).
  const Attributes nodes[] = {
      {},
      {{"Parameter/Interval", IntervalText(90 * kSecond)}, {"Format/SeparateSubSec", "false"},
       {"ExtFormat/ColumnSeparator", "\\n|\x01\x1f"}, {"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", ".dat"},
       {"Format/FractionalDigits", "15"}, {"Parameter/Mode", "Adaptive"}, {"FileType", "XML"}},
      {{"Format/TimeAccuracy", "MicroSecond"}, {"Format/SeparateSubSec", "true"}, {"Parameter/Timebase", "Section"}},
  };
  // Runs each node through each file type, nine dialogs in total. A node stored as XML is also
  // opened as CSV and ASCII, so the type passed in has to win over the stored one.
  for (const auto& attributes : nodes) {
    for (const int type : {0, 1, 2}) {
      SettingsDocument settings(attributes);
      // Must be read before the click, since Ok writes into this same node and the earlier reading
      // would be lost.
      const std::string before = ReadAsText(settings.node, type == 0, type == 1, type == 2);
      TTPAsciiSettingsDialog dialog(nullptr, settings.node, type, true, false);
      dialog.show();
      Click(dialog.ButtonOK);
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(ReadAsText(settings.node, type == 0, type == 1, type == 2), before) << type;
      // Indexed by the type passed to the constructor. For the second node opened as type 0, the
      // stored "XML" must have become "CSV" after Ok.
      const char* const types[] = {"CSV", "ASCII", "XML"};
      EXPECT_EQ(settings.Attribute("FileType"), types[type]);
    }
  }
}

TEST_F(AsciiSettingsDialogTest, LimitedDigitsAndTheDottedExtensionAreWrittenAsShown) {
  // Two values that the dialog treats differently: 25 digits are limited on loading, so Ok writes
  // 15, whereas the dot of ".dat" is kept in both the edit and the node.
  SettingsDocument settings({{"Format/FractionalDigits", "25"}, {"ExtFormat/FileExt", ".dat"},
                             {"ExtFormat/CustomExt", "true"}});
  TTPAsciiSettingsDialog dialog(nullptr, settings.node, 1, true, false);
  dialog.show();
  Click(dialog.ButtonOK);
  EXPECT_EQ(settings.Attribute("Format/FractionalDigits"), "15");
  EXPECT_EQ(settings.Attribute("ExtFormat/FileExt"), ".dat");
  SPAsciiConfig config;
  ReadAsciiConfig(config, settings.node, false, true, false, TPUTCTime::ZeroTime(), TPUTCTime::ZeroTime());
  // The leading dot is dropped when the export reads the node, not when the dialog writes it:
  // ".dat" is stored and "dat" is read.
  EXPECT_EQ(config.FileExt, "dat");
}

TEST_F(AsciiSettingsDialogTest, XmlHidesTwoPagesYetOkWritesTheirKeys) {
  // The stored values differ from the defaults ("txt", header on, tab), so if Ok wrote defaults
  // for the hidden pages, the checks below would fail.
  SettingsDocument settings({{"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", "log"},
                             {"Format/Header", "false"}, {"ExtFormat/ColumnSeparator", "|"}});
  TTPAsciiSettingsDialog dialog(nullptr, settings.node, 2, true, false);
  dialog.show();
  EXPECT_FALSE(dialog.PageControl->isTabVisible(TTPAsciiSettingsDialog::kFormatPage));
  EXPECT_FALSE(dialog.PageControl->isTabVisible(TTPAsciiSettingsDialog::kExtFormatPage));
  Click(dialog.ButtonOK);
  EXPECT_EQ(settings.Attribute("ExtFormat/CustomExt"), "true");
  EXPECT_EQ(settings.Attribute("ExtFormat/FileExt"), "log");
  EXPECT_EQ(settings.Attribute("Format/Header"), "false");
  EXPECT_EQ(settings.Attribute("ExtFormat/ColumnSeparator"), "|");
  // This key and TimeAccuracy were not in the node. Ok writes them with their defaults even though
  // their pages are hidden.
  EXPECT_EQ(settings.Attribute("ExtFormat/LineSeparator"), "\n");
  EXPECT_EQ(settings.Attribute("Format/TimeAccuracy"), "Second");
  EXPECT_EQ(settings.Attribute("FileType"), "XML");
}

// ---- Controls to keys ----

// Every key the dialog writes, as stored in the base node (what the dialog shows for it).
const Attributes& BaseNode() {
  // Built on the first call and then shared. The values keep the edited controls usable: ASCII
  // shows all three pages, Equidistant shows the interval controls, Date and Time together enable
  // the one-column box, MilliSecond enables the sub-second box, and the fixed-digits and
  // custom-extension flags enable their edits. Each value also differs from what the
  // ControlsToKeys rows write for its key, so an edit without effect can't pass.
  static const Attributes base = {
      {"FileType", "ASCII"},
      {"Parameter/Mode", "Equidistant"},
      {"Parameter/UsePreCalcValues", "true"},
      {"Parameter/StartValue", "true"},
      {"Parameter/ValueState", "false"},
      {"Parameter/OnlyChanges", "true"},
      {"Parameter/MeanValue", "false"},
      {"Parameter/MinMaxValues", "true"},
      {"Parameter/Timebase", "File"},
      {"Parameter/Interval", IntervalText(90 * kSecond)},
      {"Format/Header", "true"},
      {"Format/Comment", "true"},
      {"Format/Location", "false"},
      {"Format/Range", "true"},
      {"Format/Date", "true"},
      {"Format/SeparateDateTime", "false"},
      {"Format/Time", "true"},
      {"Format/TimeAccuracy", "MilliSecond"},
      {"Format/Timezone", "UTC"},
      {"Format/SeparateSubSec", "false"},
      {"Format/FractionalDigitsFixed", "true"},
      {"Format/FractionalDigits", "5"},
      {"ExtFormat/DecimalSeparator", ","},
      {"ExtFormat/ColumnSeparator", ";"},
      {"ExtFormat/LineSeparator", "\r\n"},
      {"ExtFormat/NumberPrefix", "<"},
      {"ExtFormat/NumberSuffix", ">"},
      {"ExtFormat/TextPrefix", "'"},
      {"ExtFormat/TextSuffix", "'"},
      {"ExtFormat/TimePrefix", "["},
      {"ExtFormat/TimeSuffix", "]"},
      {"ExtFormat/CustomExt", "true"},
      {"ExtFormat/FileExt", ".dat"},
  };
  return base;
}

using Dialog = TTPAsciiSettingsDialog;

struct EditRow {
  // The one key the edit is expected to change, as section and attribute name.
  const char* key;
  // Tab to open before the edit: 0 for the mode page, 1 for the format page, 2 for the extended
  // format page.
  int page;
  // Works the control through mouse and key input instead of setters, so the dialog reacts as it
  // does for a user.
  std::function<void(Dialog&)> edit;
  // The text expected in the node, after escapes have been turned into characters, so it can
  // differ from what was typed.
  std::string written;
};

TEST_F(AsciiSettingsDialogTest, ControlsToKeys) {
  // Page keys move the interval by 10, so 90 s becomes 100 s or 80 s. A new unit keeps the number
  // and changes the length: 90 s becomes 90 h, or 90 us, which is a count of 90'000. Typing 99
  // digits leaves 9, since the second keystroke would pass the limit of 15. In the edits a doubled
  // backslash stands for one backslash, so two backslashes and an n are stored as a backslash and
  // an n, while an unknown escape such as backslash x is stored as typed.
  const EditRow rows[] = {
      {"FileType", 0, [](Dialog& d) { Click(d.FiletypeButtons->button(2)); }, "XML"},
      {"FileType", 0, [](Dialog& d) { Click(d.FiletypeButtons->button(0)); }, "CSV"},
      {"Parameter/Mode", 0, [](Dialog& d) { Click(d.ModeButtons->button(1)); }, "Block"},
      {"Parameter/Mode", 0, [](Dialog& d) { Click(d.ModeButtons->button(2)); }, "Adaptive"},
      {"Parameter/UsePreCalcValues", 0, [](Dialog& d) { Click(d.CheckBoxPreCalcValues); }, "false"},
      {"Parameter/StartValue", 0, [](Dialog& d) { Click(d.CheckBoxStartValue); }, "false"},
      {"Parameter/ValueState", 0, [](Dialog& d) { Click(d.CheckBoxState); }, "true"},
      {"Parameter/OnlyChanges", 0, [](Dialog& d) { Click(d.CheckBoxOnlyChanges); }, "false"},
      {"Parameter/MeanValue", 0, [](Dialog& d) { Click(d.CheckBoxMean); }, "true"},
      {"Parameter/MinMaxValues", 0, [](Dialog& d) { Click(d.CheckBoxMinMax); }, "false"},
      {"Parameter/Timebase", 0, [](Dialog& d) { Choose(d.ComboBoxTimebase, 2); }, "Section"},
      {"Parameter/Timebase", 0, [](Dialog& d) { Choose(d.ComboBoxTimebase, 0); }, "Absolute"},
      {"Parameter/Interval", 0, [](Dialog& d) { Type(d.AbNumSpinInterval, "45"); }, IntervalText(45 * kSecond)},
      {"Parameter/Interval", 0, [](Dialog& d) { QTest::keyClick(d.AbNumSpinInterval, Qt::Key_PageUp); },
       IntervalText(100 * kSecond)},
      {"Parameter/Interval", 0, [](Dialog& d) { QTest::keyClick(d.AbNumSpinInterval, Qt::Key_PageDown); },
       IntervalText(80 * kSecond)},
      {"Parameter/Interval", 0, [](Dialog& d) { Choose(d.ComboBoxTimeunit, 4); }, IntervalText(90 * 3600 * kSecond)},
      {"Parameter/Interval", 0, [](Dialog& d) { Choose(d.ComboBoxTimeunit, 0); }, IntervalText(90'000)},
      {"Parameter/Interval", 0,
       [](Dialog& d) {
         // The largest number with the largest unit gives 3.6e18 ns, which still fits in a signed
         // 64-bit count (about 9.2e18).
         Type(d.AbNumSpinInterval, "1000000");
         Choose(d.ComboBoxTimeunit, 4);
       },
       IntervalText(1'000'000LL * 3600 * kSecond)},
      {"Format/Header", 1, [](Dialog& d) { Click(d.CheckBoxHeader); }, "false"},
      {"Format/Comment", 1, [](Dialog& d) { Click(d.CheckBoxComment); }, "false"},
      {"Format/Location", 1, [](Dialog& d) { Click(d.CheckBoxLocation); }, "true"},
      {"Format/Range", 1, [](Dialog& d) { Click(d.CheckBoxRange); }, "false"},
      {"Format/Date", 1, [](Dialog& d) { Click(d.CheckBoxDate); }, "false"},
      {"Format/SeparateDateTime", 1, [](Dialog& d) { Click(d.CheckBoxDatetime); }, "true"},
      {"Format/Time", 1, [](Dialog& d) { Click(d.CheckBoxTime); }, "false"},
      {"Format/TimeAccuracy", 1, [](Dialog& d) { Choose(d.ComboBoxTimeAccuracy, 2); }, "MicroSecond"},
      {"Format/TimeAccuracy", 1, [](Dialog& d) { Choose(d.ComboBoxTimeAccuracy, 0); }, "Second"},
      {"Format/Timezone", 1, [](Dialog& d) { Choose(d.ComboBoxTimezone, 0); }, "Local"},
      {"Format/Timezone", 1, [](Dialog& d) { Choose(d.ComboBoxTimezone, 1); }, "Source"},
      {"Format/SeparateSubSec", 1, [](Dialog& d) { Click(d.CheckBoxSubtime); }, "true"},
      {"Format/FractionalDigitsFixed", 1, [](Dialog& d) { Click(d.CheckBoxFixDigits); }, "false"},
      {"Format/FractionalDigits", 1, [](Dialog& d) { Type(d.AbNumSpinDigits, "12"); }, "12"},
      {"Format/FractionalDigits", 1, [](Dialog& d) { Type(d.AbNumSpinDigits, "99"); }, "9"},
      {"ExtFormat/DecimalSeparator", 2, [](Dialog& d) { Type(d.EditDecimal, "."); }, "."},
      {"ExtFormat/ColumnSeparator", 2, [](Dialog& d) { Type(d.EditColumn, "\\t"); }, "\t"},
      {"ExtFormat/LineSeparator", 2, [](Dialog& d) { Type(d.EditLine, ";\\r\\n"); }, ";\r\n"},
      {"ExtFormat/NumberPrefix", 2, [](Dialog& d) { Type(d.EditNumberPrefix, "\\x"); }, "\\x"},
      {"ExtFormat/NumberSuffix", 2, [](Dialog& d) { Type(d.EditNumberSuffix, "\\\\n"); }, "\\n"},
      {"ExtFormat/TextPrefix", 2, [](Dialog& d) { Type(d.EditTextPrefix, "\\a\\b"); }, "\a\b"},
      {"ExtFormat/TextSuffix", 2, [](Dialog& d) { Type(d.EditTextSuffix, "\\v\\f"); }, "\v\f"},
      {"ExtFormat/TimePrefix", 2, [](Dialog& d) { Type(d.EditTimePrefix, "ä"); }, "ä"},
      {"ExtFormat/TimeSuffix", 2, [](Dialog& d) { Type(d.EditTimeSuffix, ""); }, ""},
      {"ExtFormat/CustomExt", 2, [](Dialog& d) { Click(d.CheckBoxExt); }, "false"},
      {"ExtFormat/FileExt", 2, [](Dialog& d) { Type(d.EditExt, "csv2"); }, "csv2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " -> " + row.written);
    SettingsDocument settings(BaseNode());
    // With -1 the type comes from the base node and the type buttons are shown, which the FileType
    // rows need. The development build is on because the row for UsePreCalcValues has to click a
    // box that is hidden otherwise.
    Dialog dialog(nullptr, settings.node, -1, true, true);
    dialog.show();
    // The page comes first, because the edit sends its input to widgets on that page.
    OpenPage(dialog.PageControl, row.page);
    row.edit(dialog);
    Click(dialog.ButtonOK);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Goes through the whole base node and not just the edited key, so an edit that also changes
    // some other key fails. This also shows that controls hidden by an edit, such as the interval
    // after choosing Block, keep writing their values.
    for (const auto& [key, value] : BaseNode()) {
      const std::string expected = key == row.key ? row.written : value;
      // Intervals are compared by parsed count and not by text, so two spellings of the same time
      // are equal. The expected text goes through a reference node to be parsed in the same way.
      if (key == "Parameter/Interval") {
        TPUTCTime written;
        TPUTCTime wanted;
        SettingsDocument reference({{"Parameter/Interval", expected}});
        // Without a successful read the count would mean nothing, so a failure here ends the test
        // and the remaining rows don't run.
        ASSERT_TRUE(settings.node->GetChild("Parameter")->GetAttributeTime("Interval", written));
        ASSERT_TRUE(reference.node->GetChild("Parameter")->GetAttributeTime("Interval", wanted));
        EXPECT_EQ(written.count, wanted.count);
        continue;
      }
      EXPECT_EQ(settings.Attribute(key), expected) << key;
    }
    // The plain-text export reads the written node as it reads the node of the shown values.
    Attributes shown = BaseNode();
    // Replaces the edited key in a copy of the base, which gives the node that the written one
    // should be equivalent to.
    shown[row.key] = row.written;
    SettingsDocument reference(shown);
    EXPECT_EQ(ReadAsText(settings.node, false, true, false), ReadAsText(reference.node, false, true, false));
  }
}

TEST_F(AsciiSettingsDialogTest, TheDefaultBuildKindIsTheProgramsOwn) {
  SettingsDocument settings;
  // Leaves out the build-kind argument, which is the point of this test; the other tests pass it
  // explicitly.
  Dialog dialog(nullptr, settings.node, 1, true);
  // The box also needs the Equidistant mode, and an empty node gives that, so its visibility here
  // depends on the build kind alone.
  EXPECT_EQ(!dialog.CheckBoxPreCalcValues->isHidden(), IsDevelopmentBuild(false));
  EXPECT_EQ(AsciiSettingsDevelopmentBuild(), IsDevelopmentBuild(false));
}

TEST_F(AsciiSettingsDialogTest, EnterConfirmsFromAnEditAndTheSpinsStayInRange) {
  SettingsDocument settings(BaseNode());
  Dialog dialog(nullptr, settings.node, 1, true, false);
  dialog.show();
  Type(dialog.AbNumSpinInterval, "5");
  // A full page step from 5 would go below the range, so the value has to stop at the lower limit.
  QTest::keyClick(dialog.AbNumSpinInterval, Qt::Key_PageDown);
  EXPECT_EQ(dialog.AbNumSpinInterval->value(), 1) << "the page step stops at 1";
  Type(dialog.AbNumSpinInterval, "0");
  EXPECT_EQ(dialog.AbNumSpinInterval->value(), 1) << "no zero interval";
  // One more than the maximum. The check asks only for the upper bound and not for a particular
  // number, since what remains depends on which keystrokes the spin box accepts.
  Type(dialog.AbNumSpinInterval, "1000001");
  EXPECT_LE(dialog.AbNumSpinInterval->value(), 1'000'000);
  // Puts back a known number, because the previous check left the value open. The base node's unit
  // is seconds, so the interval written at the end must be exactly kSecond.
  Type(dialog.AbNumSpinInterval, "1");
  OpenPage(dialog.PageControl, 2);
  Type(dialog.EditExt, "out");
  // Return inside the edit must act like a click on Ok, and the text just typed must already be
  // part of what is written.
  QTest::keyClick(dialog.EditExt, Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(settings.Attribute("ExtFormat/FileExt"), "out");
  TPUTCTime interval;
  ASSERT_TRUE(settings.node->GetChild("Parameter")->GetAttributeTime("Interval", interval));
  EXPECT_EQ(interval.count, kSecond);
}

// ---- Rules ----

struct Combination {
  // Type 0, 1, 2 is CSV, ASCII, XML; mode 0, 1, 2 is Equidistant, Block, Adaptive. These are both
  // the button ids and the positions in the text arrays of the as-loaded test.
  int type, mode;
  bool date, time;
  // Accuracy 0, 1, 2 is second, millisecond, microsecond; zone 0, 1, 2 is Local, Source, UTC. Both
  // are combo box indexes.
  int accuracy, zone;
};

// The dependent controls' state the rules give for a combination.
void ExpectRules(Dialog& d, const Combination& c, bool development, bool checkedKnown) {
  const bool equidistant = c.mode == 0;
  EXPECT_EQ(d.PageControl->isTabVisible(Dialog::kFormatPage), c.type != 2);
  EXPECT_EQ(d.PageControl->isTabVisible(Dialog::kExtFormatPage), c.type == 1);
  // isHidden() reports a widget's own state, so these checks hold for a dialog that isn't shown
  // and for controls on a page that isn't current. The element type is spelled out because the
  // pointers have different widget classes.
  for (QWidget* w : std::initializer_list<QWidget*>{d.LabelPeriod, d.AbNumSpinInterval, d.ComboBoxTimeunit,
                                                    d.CheckBoxStartValue, d.CheckBoxMean, d.CheckBoxMinMax}) {
    EXPECT_EQ(!w->isHidden(), equidistant) << w->objectName().toStdString();
  }
  // This box disappears in Block mode alone, unlike the controls above, which need Equidistant.
  EXPECT_EQ(!d.CheckBoxOnlyChanges->isHidden(), c.mode != 1);
  EXPECT_EQ(!d.CheckBoxPreCalcValues->isHidden(), equidistant && development);
  EXPECT_FALSE(d.CheckBoxState->isHidden());
  EXPECT_EQ(d.CheckBoxDatetime->isEnabled(), c.date && c.time);
  EXPECT_EQ(d.ComboBoxTimezone->isEnabled(), c.date);
  EXPECT_EQ(d.ComboBoxTimeAccuracy->isEnabled(), c.time);
  // There must be a time with a fraction to separate. CSV with microseconds is the exception: type
  // 0 with accuracy 2 disables the box, while type 1 with accuracy 2 leaves it enabled.
  EXPECT_EQ(d.CheckBoxSubtime->isEnabled(), c.time && c.accuracy > 0 && (c.type != 0 || c.accuracy == 1));
  // The forced check mark doesn't depend on the time flag: the box is checked for CSV with
  // microseconds even while Time is off and the box is disabled anyway.
  if (c.type == 0 && c.accuracy == 2) {
    EXPECT_TRUE(d.CheckBoxSubtime->isChecked());
  } else if (checkedKnown) {
    // Holds only when the node was loaded with SeparateSubSec "false". After a series of clicks
    // the box may still be checked from an earlier CSV and microsecond state, so that caller
    // passes false for checkedKnown.
    EXPECT_FALSE(d.CheckBoxSubtime->isChecked());
  }
}

std::vector<Combination> EveryCombination() {
  std::vector<Combination> all;
  // Yields 3 * 3 * 2 * 2 * 3 * 3 = 324 entries, with the zone changing fastest.
  for (int type = 0; type < 3; ++type)
    for (int mode = 0; mode < 3; ++mode)
      for (const bool date : {false, true})
        for (const bool time : {false, true})
          for (int accuracy = 0; accuracy < 3; ++accuracy)
            for (int zone = 0; zone < 3; ++zone) all.push_back({type, mode, date, time, accuracy, zone});
  return all;
}

std::string Describe(const Combination& c) {
  return "type " + std::to_string(c.type) + " mode " + std::to_string(c.mode) + " date " + std::to_string(c.date) +
         " time " + std::to_string(c.time) + " accuracy " + std::to_string(c.accuracy) + " zone " +
         std::to_string(c.zone);
}

TEST_F(AsciiSettingsDialogTest, RulesOverEveryCombinationAsLoaded) {
  // The order of the texts in these four arrays must match the button ids and combo indexes, since
  // the combination's numbers index them directly.
  const char* const types[] = {"CSV", "ASCII", "XML"};
  const char* const modes[] = {"Equidistant", "Block", "Adaptive"};
  const char* const accuracies[] = {"Second", "MilliSecond", "MicroSecond"};
  const char* const zones[] = {"Local", "Source", "UTC"};
  int count = 0;
  for (const Combination& c : EveryCombination()) {
    SCOPED_TRACE(Describe(c));
    // Alternates the build kind to cover both without doubling the run: entry 0 is development,
    // entry 1 is release. A given combination sees one kind here; the as-clicked test runs both.
    const bool development = (count++ % 2) == 0;
    SettingsDocument settings({{"FileType", types[c.type]},
                               {"Parameter/Mode", modes[c.mode]},
                               {"Format/Date", c.date ? "true" : "false"},
                               {"Format/Time", c.time ? "true" : "false"},
                               {"Format/TimeAccuracy", accuracies[c.accuracy]},
                               {"Format/Timezone", zones[c.zone]},
                               {"Format/SeparateSubSec", "false"}});
    Dialog dialog(nullptr, settings.node, -1, true, development);
    ExpectRules(dialog, c, development, true);
  }
  // Guards against a shortened list, which would otherwise pass with fewer checks.
  EXPECT_EQ(count, 324);
}

TEST_F(AsciiSettingsDialogTest, RulesOverEveryCombinationAsClicked) {
  for (const bool development : {false, true}) {
    // One node and one dialog serve all combinations of a build kind, so each starts from the
    // state the previous one left. That tests the rules on changes and not just on a fresh load.
    SettingsDocument settings;
    Dialog dialog(nullptr, settings.node, -1, true, development);
    dialog.show();
    for (const Combination& c : EveryCombination()) {
      SCOPED_TRACE(Describe(c) + (development ? " development" : " release"));
      // The Format page needs a text type; accuracy and zone need Time and Date checked.
      Click(dialog.FiletypeButtons->button(1));
      OpenPage(dialog.PageControl, Dialog::kFormatPage);
      // Both boxes are checked before the combos are used, because a combo is disabled while its
      // box is off. The boxes the combination wants off are cleared after the choices are made.
      if (!dialog.CheckBoxDate->isChecked()) Click(dialog.CheckBoxDate);
      if (!dialog.CheckBoxTime->isChecked()) Click(dialog.CheckBoxTime);
      Choose(dialog.ComboBoxTimeAccuracy, c.accuracy);
      Choose(dialog.ComboBoxTimezone, c.zone);
      if (!c.date) Click(dialog.CheckBoxDate);
      if (!c.time) Click(dialog.CheckBoxTime);
      OpenPage(dialog.PageControl, Dialog::kModePage);
      // The wanted type is clicked after the format page is finished, since XML hides that page.
      Click(dialog.FiletypeButtons->button(c.type));
      Click(dialog.ModeButtons->button(c.mode));
      // Makes sure the clicks really reached the combination; otherwise ExpectRules would judge a
      // state the dialog isn't in.
      ASSERT_EQ(dialog.ComboBoxTimeAccuracy->currentIndex(), c.accuracy);
      ASSERT_EQ(dialog.ComboBoxTimezone->currentIndex(), c.zone);
      ASSERT_EQ(dialog.CheckBoxDate->isChecked(), c.date);
      ASSERT_EQ(dialog.CheckBoxTime->isChecked(), c.time);
      ExpectRules(dialog, c, development, false);
    }
  }
}

TEST_F(AsciiSettingsDialogTest, CsvWithMicrosecondsForcesTheSubSecondBox) {
  SettingsDocument settings({{"Format/SeparateSubSec", "false"}, {"Format/TimeAccuracy", "MilliSecond"}});
  Dialog dialog(nullptr, settings.node, 0, true, false);
  dialog.show();
  OpenPage(dialog.PageControl, Dialog::kFormatPage);
  EXPECT_TRUE(dialog.CheckBoxSubtime->isEnabled());
  EXPECT_FALSE(dialog.CheckBoxSubtime->isChecked());
  // Moves from milliseconds to microseconds under CSV, which must check the box and lock it at the
  // same time.
  Choose(dialog.ComboBoxTimeAccuracy, 2);
  EXPECT_TRUE(dialog.CheckBoxSubtime->isChecked());
  EXPECT_FALSE(dialog.CheckBoxSubtime->isEnabled());
  // Going back unlocks the box but doesn't restore the unchecked state from the node. That is why
  // Ok writes "true" at the end although "false" was stored.
  Choose(dialog.ComboBoxTimeAccuracy, 1);
  EXPECT_TRUE(dialog.CheckBoxSubtime->isEnabled());
  EXPECT_TRUE(dialog.CheckBoxSubtime->isChecked()) << "stays checked";
  // The header is on by default, so this click turns it off and its dependent boxes must be
  // disabled; the next click on it enables them again.
  Click(dialog.CheckBoxHeader);
  EXPECT_FALSE(dialog.CheckBoxComment->isEnabled());
  EXPECT_FALSE(dialog.CheckBoxRange->isEnabled());
  Click(dialog.CheckBoxHeader);
  EXPECT_TRUE(dialog.CheckBoxLocation->isEnabled());
  // Fixed digits are off by default, so the number can't be edited until the box is checked.
  EXPECT_FALSE(dialog.AbNumSpinDigits->isEnabled());
  Click(dialog.CheckBoxFixDigits);
  EXPECT_TRUE(dialog.AbNumSpinDigits->isEnabled());
  Click(dialog.ButtonOK);
  EXPECT_EQ(settings.Attribute("Format/SeparateSubSec"), "true");
  EXPECT_EQ(settings.Attribute("Format/FractionalDigitsFixed"), "true");
}

TEST_F(AsciiSettingsDialogTest, TheExtensionEditFollowsItsBox) {
  SettingsDocument settings;
  Dialog dialog(nullptr, settings.node, 1, true, false);
  dialog.show();
  OpenPage(dialog.PageControl, Dialog::kExtFormatPage);
  // The box starts unchecked for an empty node. The edit has to become enabled by the click before
  // the extension can be typed.
  EXPECT_FALSE(dialog.EditExt->isEnabled());
  Click(dialog.CheckBoxExt);
  EXPECT_TRUE(dialog.EditExt->isEnabled());
  Type(dialog.EditExt, ".dat");
  Click(dialog.ButtonOK);
  EXPECT_EQ(settings.Attribute("ExtFormat/CustomExt"), "true");
  EXPECT_EQ(settings.Attribute("ExtFormat/FileExt"), ".dat");
}

// ---- Escapes ----

TEST_F(AsciiSettingsDialogTest, EscapesShownAndTyped) {
  struct Row {
    std::string stored;
    std::string shown;
  };
  // The stored text holds the real characters, the shown text their two-character escapes. The
  // last row has a backslash before an n that is not an escape, so it must be shown doubled to
  // come back as a backslash and not as a line feed.
  const Row rows[] = {
      {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"}, {"\a", "\\a"}, {"\b", "\\b"},
      {"\v", "\\v"}, {"\f", "\\f"}, {"\r\n", "\\r\\n"}, {"C:\\new", "C:\\\\new"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    // Each row tests both directions in one dialog: the line separator is loaded and left alone,
    // while the column separator is typed in its escaped form. Both must end up as the stored
    // characters.
    SettingsDocument settings({{"ExtFormat/LineSeparator", row.stored}});
    Dialog dialog(nullptr, settings.node, 1, true, false);
    EXPECT_EQ(dialog.EditLine->text().toStdString(), row.shown);
    dialog.show();
    OpenPage(dialog.PageControl, Dialog::kExtFormatPage);
    Type(dialog.EditColumn, QString::fromStdString(row.shown));
    Click(dialog.ButtonOK);
    EXPECT_EQ(settings.Attribute("ExtFormat/ColumnSeparator"), row.stored) << "typed";
    EXPECT_EQ(settings.Attribute("ExtFormat/LineSeparator"), row.stored) << "untouched";
  }
}

TEST_F(AsciiSettingsDialogTest, EveryControlCharacterSurvivesAnUntouchedOk) {
  std::string controls;
  // Runs from 1 to 31, so the null character is not included.
  for (char c = 1; c < 32; ++c) controls += c;
  // Adds 0x7f and plain backslashes that could be mistaken for escapes. The text ends in a single
  // backslash, so with the key name appended it meets a letter that starts no known escape, such
  // as the D of DecimalSeparator.
  controls += "\x7f\\\\n C:\\new\\";
  const char* const keys[] = {"DecimalSeparator", "ColumnSeparator", "LineSeparator", "NumberPrefix", "NumberSuffix",
                              "TextPrefix",       "TextSuffix",      "TimePrefix",    "TimeSuffix"};
  Attributes attributes;
  // The key name at the end makes the nine values distinct, so two edits swapped on loading or
  // writing would be noticed.
  for (const char* key : keys) attributes[std::string("ExtFormat/") + key] = controls + key;
  for (const int type : {0, 1, 2}) {
    SettingsDocument settings(attributes);
    Dialog dialog(nullptr, settings.node, type, true, false);
    dialog.show();
    Click(dialog.ButtonOK);
    for (const char* key : keys) EXPECT_EQ(settings.Attribute(std::string("ExtFormat/") + key), controls + key) << key;
  }
}

// ---- Abort and close ----

TEST_F(AsciiSettingsDialogTest, AbortEscapeAndCloseLeaveTheNodeAsItWas) {
  // The third node holds values this dialog can't show as stored: 500 ns is shown as 1 second, 25
  // digits as 15, and "Section" is not allowed here. If leaving the dialog wrote the controls
  // back, this node would change even without an edit.
  const Attributes nodes[] = {{}, BaseNode(), {{"Parameter/Interval", IntervalText(500)},
                                               {"Format/FractionalDigits", "25"},
                                               {"Parameter/Timebase", "Section"},
                                               {"ExtFormat/ColumnSeparator", "C:\\new"}}};
  // The three ways out are the Abort button, the Escape key pressed inside an edit, and closing
  // the window.
  const std::function<void(Dialog&)> leaves[] = {
      [](Dialog& d) { Click(d.ButtonAbort); },
      [](Dialog& d) { QTest::keyClick(d.EditExt, Qt::Key_Escape); },
      [](Dialog& d) { d.close(); },
  };
  int way = 0;
  for (const auto& leave : leaves) {
    for (const auto& attributes : nodes) {
      SCOPED_TRACE("way " + std::to_string(way));
      SettingsDocument settings(attributes);
      SettingsDocument reference(attributes);
      // Adds the three sections to the reference where they are missing, because the node under
      // test may gain them as empty children when the dialog opens. Attributes must still be
      // identical.
      for (const char* child : {"Parameter", "Format", "ExtFormat"}) reference.node->GetChild(child, true);
      Dialog dialog(nullptr, settings.node, -1, false, true);
      dialog.show();
      Click(dialog.FiletypeButtons->button(2));
      Click(dialog.ModeButtons->button(2));
      Click(dialog.CheckBoxState);
      Type(dialog.AbNumSpinInterval, "7");
      // Switches from XML back to ASCII, since the extended format page used next is hidden for
      // XML.
      Click(dialog.FiletypeButtons->button(1));
      OpenPage(dialog.PageControl, Dialog::kExtFormatPage);
      Type(dialog.EditLine, "x");
      Click(dialog.CheckBoxExt);
      Type(dialog.EditExt, "zz");
      leave(dialog);
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
      // Rejected is also the result of a QDialog that was never finished, so this check is what
      // shows that the dialog really closed.
      EXPECT_FALSE(dialog.isVisible());
      // Compares the nodes as a whole, so a changed attribute or an added child fails, whether or
      // not an edit above touched it.
      EXPECT_EQ(Dump(settings.node), Dump(reference.node));
    }
    ++way;
  }
}

}  // namespace
}  // namespace Morvane::Forms
