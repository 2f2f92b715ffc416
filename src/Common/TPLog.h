#pragma once
// Log entry points. Every unit logs through these free functions; they format
// the text and hand it to the process's log, `GlobalLog`. Until a log is
// installed (and after it is removed) they do nothing. Callable from any thread.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// Priorities, 0 the highest.
enum : int {
  LOG_EMERGENCY = 0,
  LOG_ALERT = 1,
  LOG_CRITICAL = 2,
  LOG_ERROR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};

// Classes of an entry.
enum : int {
  LOG_CLASS_NONE = 0,
  LOG_CLASS_SECURITY = 1,
  LOG_CLASS_SYSTEM = 2,
  LOG_CLASS_NETWORK = 3,
  LOG_CLASS_CONFIG = 4,
  LOG_CLASS_USER = 5,
  LOG_CLASS_AUDIT = 6,
  LOG_CLASS_DEVICE = 7,
};

// Flags of an entry.
inline constexpr uint32_t LOG_FLAG_DEBUG = 0x04;     // a mark; set by the log for priority 7
inline constexpr uint32_t LOG_FLAG_MSGBOX = 0x08;    // also shown in a message box
inline constexpr uint32_t LOG_FLAG_NOVIEW = 0x10;    // written to the file, not to the log view
inline constexpr uint32_t LOG_FLAG_FLUSH = 0x20;     // flush the log file after the entry
inline constexpr uint32_t LOG_FLAG_DEBUGGER = 0x80;  // also passed to an attached debugger

// The log that the entry points write to. Derived classes write files and
// feed a log view; `Log` may be called from any thread.
class TPLog {
 public:
  virtual ~TPLog() = default;
  virtual void Log(int priority, int logClass, long errorCode, uint32_t flags,
                   const std::string& text) = 0;
};

// Set by the program's start-up and cleared at exit, while no other thread logs.
extern std::atomic<TPLog*> GlobalLog;

void LogPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogVPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format,
                va_list args) __attribute__((format(printf, 5, 0)));
void LogFormat(int priority, int logClass, long errorCode, uint32_t flags, const std::string& format,
               ...);
void LogString(int priority, int logClass, const std::string& text, uint32_t flags);
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
