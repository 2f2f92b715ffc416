// The program's window half on Qt 6 Widgets.
#include "Morvane/Forms/TPQtProgramShell.h"

#include <clocale>
#include <cstdio>

#include "Morvane/ConverterRun.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Platform/Environment.h"

namespace Morvane::Forms {

TPQtProgramShell::TPQtProgramShell() = default;

TPQtProgramShell::~TPQtProgramShell() { Close(); }

bool TPQtProgramShell::Open(const TPDisplayChoice& choice) {
  // Only our own words reach Qt: the program's arguments are the driver's alone.
  const std::string program = Platform::ExecutablePath();
  words_ = {program.empty() ? std::string("morvane") : program, "-platform", choice.platforms};
  argv_.clear();
  for (auto& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(words_.size());
  application_ = std::make_unique<TPQtApplication>(argc_, argv_.data());
  // Qt sets every category from the user's locale; number texts for files stay C.
  std::setlocale(LC_NUMERIC, "C");
  reached_ = QGuiApplication::platformName().toStdString();
  if (WindowReachable(choice, reached_)) {
    bridge_ = std::make_unique<TPQtGuiBridge>();
    return true;
  }
  Close();
  return false;
}

int TPQtProgramShell::Run(const std::vector<std::string>& arguments, const TPConverterTable& table,
                          TPConsoleFront& console) {
  // The driver's run with the application alive; the main window takes over here.
  return RunConverter(arguments, table, console, stdout, stderr);
}

void TPQtProgramShell::Close() {
  bridge_.reset();
  application_.reset();
  reached_.clear();
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace Morvane::Forms
