/*
 * Turns a caught exception into one report, sent to the global log or, when there is none, to
 * standard error. The reporter nests two handlers because it is noexcept: an exception leaving it
 * would end the program.
 */
#include "Common/TPExceptionGuard.h"

#include <cctype>
#include <cfenv>
#include <cstdio>
#include <string>

#include "Common/TPLog.h"

namespace {

// The error text of a caught object; trailing white space removed.
std::string ErrorText(std::exception_ptr error) {
  std::string text;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Unknown Exception 0x00000000.";
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

void ReportException(std::exception_ptr error, const char* file, const char* function, int line) noexcept {
  try {
    std::string text;
    try {
      text = ErrorText(error);
    } catch (...) {
      // Building the text failed, so a fixed word lets file, function and line still be reported.
      text = "Exception";
    }
    if (GlobalLog.load(std::memory_order_acquire)) {
      LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, LOG_FLAG_FLUSH | LOG_FLAG_DEBUG,
                "Exception in File: %s, Func: %s, Line: %d\nError: %s", file, function, line, text.c_str());
      return;
    }
    std::fprintf(stderr, "Exception in File: %s, Func: %s, Line: %d\nError: %s\n", file, function, line,
                 text.c_str());
  } catch (...) {
  }
}

// Acts on the calling thread only, as each thread has its own floating-point environment.
void ResetFpu() noexcept { std::fesetenv(FE_DFL_ENV); }
