// The program's window half on Qt 6 Widgets.
#include "Morvane/Forms/TPQtProgramShell.h"

#include <clocale>
#include <cstdio>

#include <QTimer>

#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterRun.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/SettingsDialogs.h"
#include "Morvane/Forms/THelpForm.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/ProgramConfig.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Morvane/Forms/TPQtMessageLog.h"
#include "Platform/DisplayServer.h"
#include "Platform/Environment.h"
#include "Platform/StopSignal.h"

namespace Morvane::Forms {

namespace {

constexpr int kStopPollMs = 100;

}  // namespace

TPQtProgramShell::TPQtProgramShell() = default;

TPQtProgramShell::~TPQtProgramShell() { Close(); }

bool TPQtProgramShell::Open(const TPDisplayChoice& choice) {
  // An X display that does not answer is left out before Qt tries it and reports its failure.
  const std::string platforms = AnsweringPlatforms(choice, [](const std::string& platform) {
    return platform != "xcb" || Platform::X11DisplayAnswers(Platform::GetEnvironmentValue("DISPLAY").value_or(""));
  });
  if (platforms.empty()) return false;
  // Only our own words reach Qt: the program's arguments are the driver's alone.
  const std::string program = Platform::ExecutablePath();
  words_ = {program.empty() ? std::string("morvane") : program, "-platform", platforms};
  argv_.clear();
  for (auto& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(words_.size());
  messages_ = std::make_unique<TPQtMessageLog>();
  application_ = std::make_unique<TPQtApplication>(argc_, argv_.data());
  // Qt sets every category from the user's locale; number texts for files stay C.
  std::setlocale(LC_NUMERIC, "C");
  reached_ = QGuiApplication::platformName().toStdString();
  if (WindowReachable(choice, reached_)) {
    bridge_ = std::make_unique<TPQtGuiBridge>();
    // A stop signal ends every event loop, the main window's and each dialog's (also those that
    // open later); a conversion under way stops at its next safe point first, while it pumps.
    stopPoll_ = std::make_unique<QTimer>();
    QObject::connect(stopPoll_.get(), &QTimer::timeout, [] {
      if (Platform::StopRequested()) QCoreApplication::exit(kExitFailed);
    });
    stopPoll_->start(kStopPollMs);
    return true;
  }
  Close();
  return false;
}

int TPQtProgramShell::Run(const std::vector<std::string>& arguments, const TPConverterTable& table,
                          TPConsoleFront& console) {
  const TPCommandLine line = StartRun(arguments, table, stderr);
  TPLanguageDispatcher::Instance().SetLanguage(line.language);
  closedByStop_ = false;
  if (line.help) {
    THelpForm help;
    help.exec();
    closedByStop_ = Platform::StopRequested();
    return closedByStop_ ? kExitFailed : kExitConverted;
  }
  // An invisible run and a refused destination (-d without a value, a folder) run as without a
  // display.
  if (line.runInvisible || line.destinationRefused) return RunConverter(line, table, console, stdout, stderr);
  const bool parameters = !arguments.empty();
  // What a slot throws ends a command-line run with 3; an interactive one shows it.
  if (parameters) application_->SetFaultHandler([](const std::string&) { QCoreApplication::exit(kExitException); });
  const bool sourcesFound = !line.sources.empty();
  QuietMode = line.quietMode || (parameters && !sourcesFound);
  TPQtFileDialogs dialogs;
  TForm1 form(table, dialogs);
  form.SetSettingsDialogFactory(MakeSettingsDialogFactory());
  TPConverterState& state = form.State();
  if (sourcesFound) state.ApplyCommandLine(line);
  TPProgramConfig config;
  if (!config.Load(ConfigPath(line), line, sourcesFound, state, table)) return kExitFailed;
  SetCurrentProgramConfig(&config);
  form.ShowState();
  if (sourcesFound && !ConvertEnabledOrLogged(state)) {
    SetCurrentProgramConfig(nullptr);
    return kExitFailed;
  }
  form.SetCommandLineRun(parameters);
  if (line.smallWindow) form.SetSmallWindow();
  form.show();
  if (sourcesFound) form.StartAutoRun();
  const int code = QApplication::exec();
  closedByStop_ = Platform::StopRequested() && !form.StoppedConversion();
  // FormDestroy: the configuration file written back at every end but a fault's.
  if (code != kExitException) SaveProgramConfig(config, state, parameters, table, stderr);
  SetCurrentProgramConfig(nullptr);
  return code;
}

void TPQtProgramShell::LogStarted() { TPQtMessageLog::Flush(); }

void TPQtProgramShell::Close() {
  stopPoll_.reset();
  bridge_.reset();
  application_.reset();
  messages_.reset();
  reached_.clear();
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace Morvane::Forms
