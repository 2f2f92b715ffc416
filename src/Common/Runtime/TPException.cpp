#include "Common/Runtime/TPException.h"

#include <new>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPLog.h"
#include "Platform/FatalSignal.h"
#include "Platform/FaultReport.h"
#include "Platform/OutOfMemory.h"

namespace {

constexpr size_t kReportCapacity = 8192;

void WriteReport(const std::string& text) {
  LogStringOrStderr(LOG_EMERGENCY, LOG_CLASS_SYSTEM, text, LOG_FLAG_FLUSH | LOG_FLAG_DEBUG);
}

}  // namespace

void CaptureExceptionContext(TPExceptionContext& context, const void* from) {
  context.frameCount = CaptureCallChain(from, context.frames, TPExceptionContext::kMaxFrames);
}

// Not inlined, so that its return address is the code that makes the exception.
[[gnu::noinline]] TPException::TPException(const std::string& message) : std::runtime_error(message) {
  CaptureExceptionContext(context_, __builtin_return_address(0));
}

void ReportException(const std::exception* object, const char* file, const char* function,
                     int line) noexcept {
  // Memory that ran out where no code handles it: the program ends the run (when it armed that)
  // before the guarded function's failure result sends its caller on without the memory.
  if (dynamic_cast<const std::bad_alloc*>(object)) Platform::MemoryRanOut();
  try {
    std::string text(kReportCapacity, '\0');
    TPFaultText out(text.data(), text.size());
    AppendReportHead(out, file, function, line, 0, nullptr);
    if (object) {
      AppendExceptionDescription(out, object->what());
    } else {
      AppendCodeText(out, 0);
    }
    const auto* ours = dynamic_cast<const TPException*>(object);
    if (ours && ours->Context().frameCount > 0) {
      const TPExceptionContext& context = ours->Context();
      AppendExceptionAddress(out, reinterpret_cast<uintptr_t>(context.frames[0]));
      AppendCallChain(out, context.frames, context.frameCount);
    } else {
      out.TrimTrailingSpace();
    }
    text.resize(out.Size());
    WriteReport(text);
  } catch (...) {
    // Out of memory: the report is lost, the guarded function still returns its failure result.
  }
}

void ReportException(std::exception_ptr error, const char* file, const char* function, int line) noexcept {
  try {
    if (error) std::rethrow_exception(error);
    ReportException(static_cast<const std::exception*>(nullptr), file, function, line);
  } catch (const std::exception& exception) {
    ReportException(&exception, file, function, line);
  } catch (...) {
    ReportException(static_cast<const std::exception*>(nullptr), file, function, line);
  }
}

void InstallGlobalUnhandledExceptionFilter() {
  PlatformInstallFatalSignalHandlers(IsDevelopmentBuild(false));
}
