// A generated database exported to CSV from the window equals the program's command-line export
// to the same path byte for byte, apart from the file header's export-time line.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/ProgramConfig.h"
#include "support/HeadlessEnvironment.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

// Answers the window's file dialogs without showing any. The source is read when the open dialog
// is asked for, so it has to be set before the open button is clicked; the save dialog's answer is
// empty.
class OneSourceDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override { return {source}; }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override { return {}; }
  std::string source;
};

// Binary mode keeps line ends as stored, which a byte comparison needs. A file that cannot be
// opened yields an empty string, not an error, so callers check for that themselves.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The text without its "Export time" line; how many it had in `count`.
std::string WithoutExportTime(const std::string& text, int& count) {
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  count = 0;
  while (std::getline(lines, line)) {
    if (line.find("Export time") != std::string::npos) {
      ++count;
      continue;
    }
    // getline drops the newline and this puts one back, so a last line without one gains it:
    // "a\nExport time x\nb" becomes "a\nb\n" with a count of 1. A carriage return stays part of
    // its line.
    kept += line + "\n";
  }
  return kept;
}

TEST(Form1Export, ACsvExportFromTheWindowEqualsTheCommandLines) {
  TestSupport::TempDir dir;
  const auto fixture = TestSupport::RunProgram({MORVANE_TEXT_EXPORT_FIXTURE, dir.Root(), "--only", "means"});
  ASSERT_EQ(fixture.exitCode, 0) << fixture.output;
  const std::string source = dir.Path("means.hds");
  // Neither run is given this path: the command passes no destination and the save dialog answers
  // with nothing, so both have to arrive at means.csv from means.hds.
  const std::string dest = dir.Path("means.csv");
  const std::string home = dir.Path("home");
  std::filesystem::create_directories(home + "/reg");
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // the program starts.
  std::ofstream(dir.Path("ascii.xml")) << "<ASCII><FileType>CSV</FileType></ASCII>\n";
  const std::string config = dir.Path("Morvane.xml");

  // The program without a display: its ASCII settings taken into the configuration it saves.
  std::vector<std::string> command = {"env"};
  for (const std::string& word : TestSupport::UnsetDisplayArguments()) command.push_back(word);
  for (const std::string& variable : {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                      "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                                      "KELDRUN_REGISTRY_DIR=" + home + "/reg"}) {
    command.push_back(variable);
  }
  // env takes the first word that is neither an option nor NAME=value as the program, so these
  // words must come last.
  for (const std::string& word : {std::string(MORVANE_PROGRAM), source, std::string("-a"), dir.Path("ascii.xml"),
                                  std::string("-c"), config}) {
    command.push_back(word);
  }
  const auto run = TestSupport::RunProgram(command);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string commandLine = Contents(dest);
  ASSERT_FALSE(commandLine.empty());
  // Without this, a window that wrote nothing would pass on the command line's leftover file.
  std::filesystem::remove(dest);

  // The window with the configuration that run saved.
  int argc = 1;
  char name[8] = "test";
  char* argv[2] = {name, nullptr};
  TPQtApplication application(argc, argv);
  // The texts the program registers at its start.
  RegisterMorvaneMessages();
  RegisterAsciiExportMessages();
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  const TPConverterTable table = BuiltConverterTable();
  OneSourceDialogs dialogs;
  dialogs.source = source;
  TForm1 form(table, dialogs);
  TPProgramConfig settings;
  settings.Load(config, TPCommandLine{}, false, form.State(), table);
  SetCurrentProgramConfig(&settings);
  // Load received the form's state, not its controls; the CSV button is checked only after this
  // call.
  form.ShowState();
  form.ButtonOpenSource->click();
  ASSERT_TRUE(form.RadioButtonCSV->isChecked());
  EXPECT_TRUE(form.ButtonConvertClick());
  SetCurrentProgramConfig(nullptr);
  const std::string window = Contents(dest);

  int timeLines = 0;
  int windowTimeLines = 0;
  const std::string expected = WithoutExportTime(commandLine, timeLines);
  EXPECT_EQ(timeLines, 1);
  EXPECT_EQ(WithoutExportTime(window, windowTimeLines), expected);
  EXPECT_EQ(windowTimeLines, 1);
  // The subtraction is unsigned: a window file one byte shorter wraps to a huge number and still
  // fails. This also catches a missing final newline, which the filtered texts hide.
  EXPECT_EQ(window.size() - commandLine.size(), 0u) << "the same length: the time line differs in its digits only";
}

}  // namespace
}  // namespace Morvane::Forms
