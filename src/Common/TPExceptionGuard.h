#pragma once
// Reports of exceptions caught by guarded functions, thread bodies and loop steps, and the
// floating-point reset every message thread starts with. Any thread; never throws.
#include <exception>

// Logs one report of `error`: "Exception in File: %s, Func: %s, Line: %d" with the file,
// the function (class, two colons, method) and the line of the handler, then a line
// "Error: %s" with the exception's text; priority 0 (Emergency), class 2 (System). Without
// a log the report goes to standard error.
void ReportException(std::exception_ptr error, const char* file, const char* function, int line) noexcept;

// Reports the exception being handled; for use inside a catch clause.
#define REPORT_CURRENT_EXCEPTION(function) \
  ReportException(std::current_exception(), __FILE__, (function), __LINE__)

// Puts the floating-point unit into the run time's default state (rounding, masks, flags).
void ResetFpu() noexcept;
