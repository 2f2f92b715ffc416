#pragma once
// The log: its entries, the base log class and the entry points. Every unit
// logs through the free functions below; they format the text and hand it to
// the process's log, `GlobalLog`. Until a log is installed (and after it is
// removed) they do nothing. Callable from any thread.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Common/Time/UTCTime.h"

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
inline constexpr uint32_t LOG_FLAG_SHOWN = 0x40;     // already shown to the user: not echoed again
inline constexpr uint32_t LOG_FLAG_DEBUGGER = 0x80;  // also passed to an attached debugger

// Log settings of the process. Kept files, the current one included (rotation
// needs more than 1); the time style of a line's time (TPUTCTime styles 3 and 4).
inline constexpr int kDefaultLogFileCount = 3;
extern std::atomic<int> LogFileCount;
extern std::atomic<int> LogTimeStyle;

// One log entry: made by TPLog::Log and handed to the output with one reference;
// the last Release frees it. Its fields are fixed once it is handed on; the count
// is atomic, so any thread may release.
class TPLogEntry {
 public:
  uint64_t id = 0;
  uint64_t sourceID = 0;
  TPUTCTime time;  // invalid until set
  uint32_t flags = 0;
  long errorCode = 0;  // 0: none
  int priority = 0;
  int logClass = 0;
  std::string text;

  // Drops one reference; the last one deletes the entry, which lives on the heap.
  void Release();

 private:
  std::atomic<int32_t> refCount_{1};
};

// The log the entry points write to. Log turns a call into an entry and hands it
// to Output, which here only shows the message box an entry asks for; derived
// logs write files and feed a view. Log and FormatLine keep no state but the
// entry and may be called from any thread; a derived Output serialises its own.
class TPLog {
 public:
  // An empty application name becomes "Unnamed Application".
  explicit TPLog(uint64_t sourceID = 0, const std::string& applicationName = {});
  virtual ~TPLog() = default;
  TPLog(const TPLog&) = delete;
  TPLog& operator=(const TPLog&) = delete;

  // Priority 7 adds LOG_FLAG_DEBUG; LOG_FLAG_DEBUGGER also writes the text to
  // an attached debugger.
  virtual void Log(int priority, int logClass, long errorCode, uint32_t flags, const std::string& text);

  // The entry's line, "%s [%-11s] [%-13s] [%4.4x;%-22s] %s (ErrorCode: %ld)":
  // time, priority, class, the calling thread's ID and name (only withThread),
  // text, and the code part only for a code other than 0; names are padded by
  // characters. The names are German when the catalogue's language is German,
  // else English. In the text, every control character but the line feed
  // becomes a blank and bytes that are no UTF-8 become U+FFFD. Returns the
  // column (in characters) where the text starts; a null entry or a priority
  // or class outside 0 to 7 gives an empty line and 0.
  virtual size_t FormatLine(const TPLogEntry* entry, bool withThread, std::string& line) const;

  // Shows the entry in a message box when it has LOG_FLAG_MSGBOX, captioned with
  // the application name and the translated priority. Never throws.
  void ShowMessageBox(const TPLogEntry& entry) const;

  uint64_t SourceID() const { return sourceID_; }
  const std::string& ApplicationName() const { return applicationName_; }

 protected:
  // Takes over the log's reference to the entry: shows its box, then releases it.
  virtual void Output(TPLogEntry* entry);

 private:
  const uint64_t sourceID_;
  const std::string applicationName_;
};

// A thread name fitted to 22 characters: a longer name whose first blank lies at
// 1-based position p with 0 < p < 18 keeps the part before the blank, "..", and
// its last 21 - p characters; any other longer name is cut to 22. Positions and
// lengths count UTF-8 characters, not bytes.
std::string ShortenThreadName(const std::string& name);

// Start-up: registers the log's MESSAGES table (LOG_PRIO0-7, LOG_CLASS0-5) and
// switches the line time to microseconds when the clock is precise.
void RegisterLogMessages();

// Set by the program's start-up and cleared at exit, while no other thread logs.
extern std::atomic<TPLog*> GlobalLog;

void LogPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogVPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format,
                va_list args) __attribute__((format(printf, 5, 0)));
// LogPrintf with a format held in a string object; the arguments follow printf's rules.
void LogFormatArgs(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...);
template <typename... Args>
void LogFormat(int priority, int logClass, long errorCode, uint32_t flags, const std::string& format,
               Args... args) {
  LogFormatArgs(priority, logClass, errorCode, flags, format.c_str(), args...);
}
void LogString(int priority, int logClass, const std::string& text, uint32_t flags);
// LogString while a log is installed; before (start-up) or after it, the text as one line on stderr
// (a Warning as its WarningLine).
void LogStringOrStderr(int priority, int logClass, const std::string& text, uint32_t flags);
// The line that shows the Warning `text` to a user: the priority's name in the current language
// ("Warning", German "Warnung"; "Warning" before the log's table is registered), ": " and the
// text. Every Warning written for a user on a stream or a console is this line.
std::string WarningLine(const std::string& text);
// Logs `text` as a Warning of class System and writes its WarningLine to `stream`.
void LogWarningTo(std::FILE* stream, const std::string& text);
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
