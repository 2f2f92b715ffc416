/*
 * Turns printf-style arguments into text and hands it to the log in `GlobalLog`. The variadic
 * entry points only collect their arguments for `LogVPrintf`, which looks up the log and has
 * `FormatText` build the text; `LogString` skips the formatting.
 */
#include "Common/TPLog.h"

#include <cstdio>
#include <vector>

std::atomic<TPLog*> GlobalLog{nullptr};

namespace {

// Formats with the C library's printf rules; a format it cannot apply gives a
// fixed text, so the entry is still logged.
std::string FormatText(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // A long text is formatted twice and a pass uses up its argument list, so the first pass works
  // on a copy.
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return "Format error while logging";
  // The length excludes the terminator: 511 characters fit in `small`, 512 need a vector of 513.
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
  // Checked before formatting, so an entry without a log costs no formatting.
  if (!log) return;
  log->Log(priority, logClass, errorCode, flags, FormatText(format, args));
}

void LogPrintf(int priority, int logClass, long errorCode, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(priority, logClass, errorCode, flags, format, args);
  va_end(args);
}

void LogFormat(int priority, int logClass, long errorCode, uint32_t flags, const std::string& format,
               ...) {
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  LogVPrintf(priority, logClass, errorCode, flags, format.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
}

// The text is not a format: percent signs stay as they are, and an empty text is still passed on.
void LogString(int priority, int logClass, const std::string& text, uint32_t flags) {
  TPLog* log = GlobalLog.load(std::memory_order_acquire);
  if (!log) return;
  log->Log(priority, logClass, 0, flags, text);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, format, args);
  va_end(args);
}
