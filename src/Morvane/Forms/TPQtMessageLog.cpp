// Qt's messages into the program's log.
#include "Morvane/Forms/TPQtMessageLog.h"

#include <QString>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common/Runtime/TPLog.h"

namespace Morvane::Forms {

namespace {

constexpr size_t kMaxWaiting = 64;

std::mutex waitingLock;
std::vector<std::pair<int, std::string>> waiting;  // guarded by waitingLock
thread_local bool handling = false;                // this thread is inside the handler

int Priority(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return LOG_DEBUG;
    case QtInfoMsg: return LOG_INFO;
    default: return LOG_WARNING;
  }
}

void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A message that logging itself drew from Qt (the log's view is a widget) is dropped.
  if (handling) return;
  handling = true;
  std::string text = "Qt";
  if (context.category != nullptr && std::strcmp(context.category, "default") != 0) {
    text += std::string(" (") + context.category + ")";
  }
  text += ": " + message.toStdString();
  {
    const std::lock_guard hold(waitingLock);
    if (waiting.size() < kMaxWaiting) waiting.emplace_back(Priority(type), std::move(text));
  }
  TPQtMessageLog::Flush();
  handling = false;
}

}  // namespace

TPQtMessageLog::TPQtMessageLog() : previous_(qInstallMessageHandler(Handle)) {}

TPQtMessageLog::~TPQtMessageLog() { qInstallMessageHandler(previous_); }

void TPQtMessageLog::Flush() {
  if (GlobalLog.load() == nullptr) return;
  std::vector<std::pair<int, std::string>> lines;
  {
    const std::lock_guard hold(waitingLock);
    lines.swap(waiting);
  }
  // Qt's own diagnostics go to the log file only: they are not the program's messages.
  for (const auto& [priority, text] : lines) {
    LogString(priority, LOG_CLASS_SYSTEM, text, LOG_FLAG_DEBUG | LOG_FLAG_NOVIEW);
  }
}

}  // namespace Morvane::Forms
