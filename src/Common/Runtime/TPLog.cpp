#include "Common/Runtime/TPLog.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Runtime/TPThread.h"
#include "Common/Text/StringUtils.h"
#include "Common/Text/Utf8Convert.h"
#include "Platform/Debugger.h"
#include "Platform/OsThread.h"

std::atomic<TPLog*> GlobalLog{nullptr};
std::atomic<int> LogFileCount{kDefaultLogFileCount};
std::atomic<int> LogTimeStyle{TPUTCTime::StyleLocalMs};

namespace {

// The log's MESSAGES table: key, English, German, French. The English and
// German texts are also the names that lines show.
constexpr int kMessageColumns = 4;
const char* const kLogMessages[] = {
    "LOG_PRIO0",  "Emergency", "Ausnahme",      "Exception",
    "LOG_PRIO1",  "Alert",     "Alarm",         "Alerte",
    "LOG_PRIO2",  "Critical",  "Kritisch",      "Critique",
    "LOG_PRIO3",  "Error",     "Fehler",        "Erreur",
    "LOG_PRIO4",  "Warning",   "Warnung",       "Avertissement",
    "LOG_PRIO5",  "Notice",    "Notiz",         "Notice",
    "LOG_PRIO6",  "Info",      "Information",   "Information",
    "LOG_PRIO7",  "Debug",     "Debug",         "Debug",
    "LOG_CLASS0", "None",      "Keine",         "Néant",
    "LOG_CLASS1", "Security",  "Sicherheit",    "Sécurité",
    "LOG_CLASS2", "System",    "System",        "Système",
    "LOG_CLASS3", "Network",   "Netzwerk",      "Réseau",
    "LOG_CLASS4", "Config",    "Konfiguration", "Configuration",
    "LOG_CLASS5", "User",      "Benutzer",      "Utilisateur",
};
constexpr int kLogMessageRows = static_cast<int>(std::size(kLogMessages)) / kMessageColumns;
constexpr int kFirstClassRow = 8;
constexpr int kKeyedClasses = 6;
// Line names of the classes without a key: English, German.
const char* const kUnkeyedClassNames[][2] = {{"Audit", "Audit"}, {"Device", "Gerät"}};

constexpr int kLevels = 8;  // priorities and classes run from 0 to 7
// Column widths in characters (UTF-8 names are padded by characters, not bytes).
constexpr size_t kPriorityWidth = 11;
constexpr size_t kClassWidth = 13;
constexpr size_t kThreadNameWidth = 22;
constexpr size_t kBlankLimit = 18;  // a blank from this 1-based position on is not used to shorten

const char* LineName(int row, bool german) { return kLogMessages[row * kMessageColumns + 1 + (german ? 1 : 0)]; }

const char* ClassName(int logClass, bool german) {
  if (logClass < kKeyedClasses) return LineName(kFirstClassRow + logClass, german);
  return kUnkeyedClassNames[logClass - kKeyedClasses][german ? 1 : 0];
}

// A UTF-8 character begins at every byte that is no continuation byte.
bool BeginsCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (const char byte : text) count += BeginsCharacter(byte);
  return count;
}

// The byte offset of the character with 0-based `index`; the text's size when it has no such character.
size_t CharacterOffset(std::string_view text, size_t index) {
  size_t count = 0;
  for (size_t offset = 0; offset < text.size(); ++offset) {
    if (BeginsCharacter(text[offset]) && count++ == index) return offset;
  }
  return text.size();
}

// Appends the name and blanks up to `width` characters ("%-*s" by characters).
void AppendPadded(std::string& out, const std::string& name, size_t width) {
  out += name;
  const size_t count = CharacterCount(name);
  if (count < width) out.append(width - count, ' ');
}

// Appends the text with every control character but the line feed made a blank
// and every byte that begins no UTF-8 character made U+FFFD.
void AppendCleanText(std::string& out, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const unsigned char byte = static_cast<unsigned char>(*data);
    if (byte < 0x80) {
      out += byte == '\n' || !IsControlCharacter(byte) ? static_cast<char>(byte) : ' ';
      ++data;
      --left;
      continue;
    }
    const Utf8Char c = DecodeUtf8Char(data, left);
    if (!c.valid) {
      AppendUtf8(out, UNICODE_REPLACEMENT_CHAR);
    } else if (IsControlCharacter(c.codePoint)) {
      out += ' ';
    } else {
      out.append(data, c.length);
    }
    data += c.length;
    left -= c.length;
  }
}

// Formats with the C library's printf rules; a format it cannot apply gives a
// fixed text, so the entry is still logged.
std::string FormatText(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return "Format error while logging";
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::vector<char> large(static_cast<size_t>(length) + 1);
  std::vsnprintf(large.data(), large.size(), format, args);
  return std::string(large.data(), static_cast<size_t>(length));
}

}  // namespace

void LogVPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format,
                va_list args) {
  if (!format || !*format) return;
  TPLog* log = GlobalLog.load(std::memory_order_acquire);
  if (!log) return;
  log->Log(priority, logClass, errorCode, flags, FormatText(format, args));
}

void LogPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(priority, logClass, errorCode, flags, format, args);
  va_end(args);
}

void LogFormatArgs(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(priority, logClass, errorCode, flags, format, args);
  va_end(args);
}

void LogString(int priority, int logClass, const std::string& text, uint32_t flags) {
  TPLog* log = GlobalLog.load(std::memory_order_acquire);
  if (!log) return;
  log->Log(priority, logClass, 0, flags, text);
}

void LogStringOrStderr(int priority, int logClass, const std::string& text, uint32_t flags) {
  TPLog* log = GlobalLog.load(std::memory_order_acquire);
  if (!log) {
    std::fprintf(stderr, "%s\n", (priority == LOG_WARNING ? WarningLine(text) : text).c_str());
    return;
  }
  log->Log(priority, logClass, 0, flags, text);
}

std::string WarningLine(const std::string& text) {
  const std::string name = GlobalTranslator().Translate("LOG_PRIO" + std::to_string(LOG_WARNING));
  // Before the table is registered (the first steps of a start-up), the English name.
  return (name.empty() ? "Warning" : name) + ": " + text;
}

void LogWarningTo(std::FILE* stream, const std::string& text) {
  LogString(LOG_WARNING, LOG_CLASS_SYSTEM, text, LOG_FLAG_SHOWN);
  // A stream whose write failed once (a reader that has gone) is not written again.
  if (std::ferror(stream) == 0) std::fprintf(stream, "%s\n", EscapeControls(WarningLine(text), kShownControls).c_str());
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, format, args);
  va_end(args);
}

void TPLogEntry::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

TPLog::TPLog(uint64_t sourceID, const std::string& applicationName)
    : sourceID_(sourceID), applicationName_(applicationName.empty() ? "Unnamed Application" : applicationName) {}

void TPLog::Log(int priority, int logClass, long errorCode, uint32_t flags, const std::string& text) {
  if (priority == LOG_DEBUG) flags |= LOG_FLAG_DEBUG;
  std::unique_ptr<TPLogEntry> entry;
  try {
    entry = std::make_unique<TPLogEntry>();
    entry->id = NewID();
    entry->sourceID = sourceID_;
    entry->flags = flags;
    entry->time = TPUTCTime::Now(true);
    entry->priority = priority;
    entry->logClass = logClass;
    entry->errorCode = errorCode;
    entry->text = text;
    if ((flags & LOG_FLAG_DEBUGGER) && Platform::DebuggerAttached()) Platform::DebuggerOutput(text);
  } catch (...) {
    return;  // no memory for the entry: there is nothing to log it into either
  }
  Output(entry.release());
}

size_t TPLog::FormatLine(const TPLogEntry* entry, bool withThread, std::string& line) const {
  line.clear();
  if (!entry || entry->priority < 0 || entry->priority >= kLevels || entry->logClass < 0 ||
      entry->logClass >= kLevels) {
    return 0;
  }
  const bool german = GlobalTranslator().CurrentLanguage() == LANGUAGE_GERMAN;
  line = entry->time.Format(LogTimeStyle.load(std::memory_order_relaxed));
  line += " [";
  AppendPadded(line, LineName(entry->priority, german), kPriorityWidth);
  line += "] [";
  AppendPadded(line, ClassName(entry->logClass, german), kClassWidth);
  line += "] ";
  if (withThread) {
    char id[16];
    std::snprintf(id, sizeof id, "[%4.4x;", CurrentThreadId());
    line += id;
    AppendPadded(line, ShortenThreadName(GetCurrentThreadName()), kThreadNameWidth);
    line += "] ";
  }
  const size_t column = CharacterCount(line);
  AppendCleanText(line, entry->text);
  if (entry->errorCode != 0) {
    char code[48];
    std::snprintf(code, sizeof code, " (ErrorCode: %ld)", entry->errorCode);
    line += code;
  }
  return column;
}

void TPLog::ShowMessageBox(const TPLogEntry& entry) const {
  if (!(entry.flags & LOG_FLAG_MSGBOX)) return;
  try {
    TPMessageBox box;
    box.caption = applicationName_ + " " + GlobalTranslator().Translate("LOG_PRIO" + std::to_string(entry.priority));
    box.text = entry.text;
    switch (entry.priority) {
      case LOG_EMERGENCY:
      case LOG_CRITICAL:
      case LOG_ERROR: box.icon = TPMessageIcon::Error; break;
      case LOG_ALERT:
      case LOG_WARNING: box.icon = TPMessageIcon::Warning; break;
      case LOG_NOTICE:
      case LOG_INFO: box.icon = TPMessageIcon::Information; break;
      default: box.icon = TPMessageIcon::None;
    }
    ShowOrReportMessageBox(box, true);
  } catch (...) {
    // A box that cannot be shown is dropped; the entry is in the log already.
  }
}

void TPLog::Output(TPLogEntry* entry) {
  ShowMessageBox(*entry);
  entry->Release();
}

// Counted in characters, so that a cut never falls inside a UTF-8 sequence.
std::string ShortenThreadName(const std::string& name) {
  const size_t length = CharacterCount(name);
  if (length <= kThreadNameWidth) return name;
  const size_t blank = name.find(' ');
  const size_t position = blank == std::string::npos ? 0 : CharacterCount(std::string_view(name).substr(0, blank)) + 1;
  if (position == 0 || position >= kBlankLimit) return name.substr(0, CharacterOffset(name, kThreadNameWidth));
  const size_t tail = kThreadNameWidth - 1 - position;
  return name.substr(0, blank) + ".." + name.substr(CharacterOffset(name, length - tail));
}

void RegisterLogMessages() {
  GlobalTranslator().AddStringArray(kLogMessages, kLogMessageRows, kMessageColumns - 1);
  int64_t resolution = 0;
  bool precise = false;
  GetTimerResolution(resolution, precise);
  if (precise) LogTimeStyle.store(TPUTCTime::StyleLocalUs, std::memory_order_relaxed);
}
