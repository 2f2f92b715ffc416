#pragma once
// The program's main function with its converter table: start-up in its order, one run (with
// the window when a shell is given and a display is reached, else headless), the exit routines
// in reverse order. The process runs at nice 5 from before its first thread, so every thread
// inherits it. Returns the exit code.
#include <string>
#include <vector>

#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/DisplayChoice.h"

namespace Morvane {

// The window half of the program, given by a main function that has one. Called on the main
// thread, in the order Open, LogStarted, then (when Open succeeded) Run and Close.
class TPWindowShell {
 public:
  virtual ~TPWindowShell() = default;
  // Makes the application object on `choice`'s platforms; false, with the object gone again,
  // when the platform reached is not one the window may stay on (`WindowReachable`).
  virtual bool Open(const TPDisplayChoice& choice) = 0;
  // One run of the program with the window; `console` shows a run without one (-v). The exit
  // code.
  virtual int Run(const std::vector<std::string>& arguments, const TPConverterTable& table,
                  TPConsoleFront& console) = 0;
  // The program's log is installed, after Open whatever it answered: what the window half had
  // to log before goes into it.
  virtual void LogStarted() = 0;
  // Deletes the application object.
  virtual void Close() = 0;
  // After Run: a stop signal closed the window (or the help) while no conversion ran.
  virtual bool ClosedByStop() const = 0;
};

int ProgramMain(int argc, char** argv, const TPConverterTable& table, TPWindowShell* shell = nullptr);

}  // namespace Morvane
