#pragma once
// The program's window half on Qt 6 Widgets: the application object on the chosen platforms
// whose display answers, Qt's messages into the program's log, number texts back in the C
// locale once Qt has set the user's, the GUI bridge while the application is open (installed
// before the program's log, so that its view exists), the stop signals' watch over every event
// loop, and the run with the window. Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "Morvane/ProgramMain.h"

class QTimer;

namespace Morvane::Forms {

class TPQtApplication;
class TPQtGuiBridge;
class TPQtMessageLog;

class TPQtProgramShell : public TPWindowShell {
 public:
  TPQtProgramShell();
  ~TPQtProgramShell() override;

  bool Open(const TPDisplayChoice& choice) override;
  int Run(const std::vector<std::string>& arguments, const TPConverterTable& table,
          TPConsoleFront& console) override;
  void LogStarted() override;
  void Close() override;
  bool ClosedByStop() const override { return closedByStop_; }

  TPQtApplication* Application() const { return application_.get(); }
  // The platform the application started on; empty while there is none.
  const std::string& Reached() const { return reached_; }

 private:
  // QApplication keeps references to its argument count and vector for its whole life.
  int argc_ = 0;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::unique_ptr<TPQtMessageLog> messages_;  // from before the application to after it
  std::unique_ptr<TPQtApplication> application_;
  std::unique_ptr<TPQtGuiBridge> bridge_;  // while the application is open
  std::unique_ptr<QTimer> stopPoll_;       // while the application is open
  std::string reached_;
  bool closedByStop_ = false;
};

}  // namespace Morvane::Forms
