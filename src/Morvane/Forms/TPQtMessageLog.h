#pragma once
// Qt's own messages (its platform plugins, QStandardPaths, ...) go to the program's log, never
// to stderr, which carries only the program's lines. Installed for the object's lifetime: made
// before the application object and deleted after it, on the main thread. A message that comes
// while no log is installed waits (at most 64) until the next message or Flush finds one, also
// after the object went (Qt's reasons for a platform that failed before the log started).
// Criticals and fatals are logged as Warnings, as Errors would be echoed on stderr. Qt may call
// the handler on any thread.
#include <QtGlobal>

namespace Morvane::Forms {

class TPQtMessageLog {
 public:
  TPQtMessageLog();
  ~TPQtMessageLog();
  TPQtMessageLog(const TPQtMessageLog&) = delete;
  TPQtMessageLog& operator=(const TPQtMessageLog&) = delete;

  // Logs what waited for the log; nothing while no log is installed.
  static void Flush();

 private:
  QtMessageHandler previous_;
};

}  // namespace Morvane::Forms
