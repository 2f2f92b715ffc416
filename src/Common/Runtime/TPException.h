#pragma once
// Exceptions the program throws, the report of any exception that a guarded
// function catches, and the guard itself. No exception leaves a guarded
// function: it is reported once to the log and the function returns its
// failure result. Everything here may be used from any thread.
//
// Report texts (the error text is the exception's description, see
// AppendExceptionDescription, or "Unknown Exception 0x00000000. " for an
// object that is no std::exception):
//  - a TPException, which records where it was made, gets the long form
//      "Exception in File: %s, Func: %s, Line: %d\nError: %sExceptionAddress: 0x%16.16X%s\nCall.: %s"
//    with the address of the code that made it, the module text
//    (" (Module %s @ %16.16x)" or " ") and the recorded call chain
//    ("%16.16x" each, separated by ", "); registers are not known for it;
//  - anything else, with nothing recorded, gets the short form
//      "Exception in File: %s, Func: %s, Line: %d\nError: %s"
//    with the error text stripped of trailing white space.
#include <cxxabi.h>

#include <exception>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// Where an exception was made: the return addresses from that code outwards.
struct TPExceptionContext {
  static constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames] = {};
  int frameCount = 0;
};

// Records the calling thread's call chain from the frame that holds `from`.
void CaptureExceptionContext(TPExceptionContext& context, const void* from);

// Base of the exceptions the program throws; records where it was made.
class TPException : public std::runtime_error {
 public:
  explicit TPException(const std::string& message);

  const TPExceptionContext& Context() const noexcept { return context_; }

 private:
  TPExceptionContext context_;
};

// Reports an exception caught in `function` (written "Class::Method") at
// file and line: to the log with priority 0 (Emergency), class 2 (System),
// flags LOG_FLAG_FLUSH | LOG_FLAG_DEBUG, logged literally; without a log to
// stderr. object: the caught exception, null when it is no std::exception.
void ReportException(const std::exception* object, const char* file, const char* function, int line) noexcept;

// The same for a caught exception held as an exception_ptr.
void ReportException(std::exception_ptr error, const char* file, const char* function, int line) noexcept;

// Reports the exception being handled; for use inside a catch clause.
#define REPORT_CURRENT_EXCEPTION(function) \
  ReportException(std::current_exception(), __FILE__, (function), __LINE__)

// Where a call was written, from the compiler's builtins (clang 14 with the
// GCC 12 library, which builds the fuzz targets, has no std::source_location).
struct TPSourceLocation {
  static constexpr TPSourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
    return {file, line};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr int line() const noexcept { return lineNumber; }

  const char* file;
  int lineNumber;
};

// Runs `body` and returns its result; when anything is thrown out of it, the
// exception is reported (with the file and line of this call) and `failure`
// is returned instead. Thread cancellation passes through.
template <typename Body, typename Result = std::invoke_result_t<Body&>>
Result GuardCall(const char* function, std::type_identity_t<Result> failure, Body&& body,
                 const TPSourceLocation& where = TPSourceLocation::current()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& exception) {
    ReportException(&exception, where.file_name(), function, where.line());
  } catch (...) {
    ReportException(nullptr, where.file_name(), function, where.line());
  }
  return failure;
}

// The same for a body without a result.
template <typename Body>
void GuardCall(const char* function, Body&& body,
               const TPSourceLocation& where = TPSourceLocation::current()) {
  GuardCall(
      function, 0,
      [&body] {
        body();
        return 0;
      },
      where);
}

// Installs the reports of fatal signals and of std::terminate (with raw stack
// bytes in development builds). Called once at start-up, on the main thread.
void InstallGlobalUnhandledExceptionFilter();
