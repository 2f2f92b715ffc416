#include "Platform/FatalSignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>

#include "Platform/FaultReport.h"
#include "Platform/OutOfMemory.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kMinAltStackSize = 128 * 1024;  // room for the unwinder, also in sanitizer builds
constexpr size_t kReportCapacity = 32 * 1024;
constexpr size_t kNameCapacity = 32;

std::atomic<int> reportDescriptor{-1};
std::atomic<pid_t> reportingThread{0};  // the thread whose report is under way, 0 for none
std::atomic<bool> reportStackBytes{false};
char programName[kNameCapacity];  // the main thread's kernel name; written before any handler runs

// Used only by the reporting thread.
TPFaultRecord faultRecord;
char reportBuffer[kReportCapacity];

// Per thread, plain data so that the handler may read it.
struct ThreadFaultState {
  TPStackBounds stack;
  const char* terminateText;  // set by the terminate handler before it raises SIGABRT
  char terminateBuffer[512];
};
thread_local ThreadFaultState threadState __attribute__((tls_model("initial-exec")));

// The alternate signal stack of one thread, with an inaccessible page below it.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
  }

  bool Install() {
    if (memory_) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const long wanted = sysconf(_SC_SIGSTKSZ);
    size_t usable = wanted > 0 && static_cast<size_t>(wanted) > kMinAltStackSize ? static_cast<size_t>(wanted)
                                                                                 : kMinAltStackSize;
    usable = (usable + page - 1) / page * page;
    void* memory =
        mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = usable;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, usable + page);
      return false;
    }
    memory_ = memory;
    size_ = usable + page;
    return true;
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

thread_local AltStack altStack;

TPStackBounds CurrentStackBounds() {
  TPStackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(low);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

// Reads a kernel thread name ("comm") without its line feed; false when it cannot.
bool ReadKernelName(const char* path, char* name) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = read(fd, name, kNameCapacity - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return false;
  size_t length = static_cast<size_t>(got);
  while (length > 0 && name[length - 1] == '\n') --length;
  name[length] = '\0';
  return length > 0;
}

// The reporting thread's name: "MainThread" for the main thread, its kernel
// name once it has been named, else "Unknown" (an unnamed thread keeps the program's name).
const char* ThreadName(pid_t self, char* buffer) {
  if (self == getpid()) return "MainThread";
  if (!ReadKernelName("/proc/thread-self/comm", buffer)) return "Unknown";
  if (strcmp(buffer, programName) == 0) return "Unknown";
  return buffer;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = gettid();
  pid_t idle = 0;
  if (!reportingThread.compare_exchange_strong(idle, self)) {
    if (idle == self) _exit(kFatalExitCode);  // a fault while reporting: give up the report
    for (;;) pause();                         // the first report ends the process
  }
  faultRecord = TPFaultRecord{};
  CaptureFault(signal, *info, *static_cast<const ucontext_t*>(context), threadState.stack,
               reportStackBytes.load(), faultRecord);
  if (signal == SIGABRT && threadState.terminateText) faultRecord.text = threadState.terminateText;

  TPFaultText text(reportBuffer, sizeof reportBuffer);
  text.Append("GlobalUnhandledExceptionFilter, ");
  text.AppendDecimal(self);
  text.AppendChar('\n');
  char name[kNameCapacity];
  AppendFatalReport(text, faultRecord, static_cast<uint32_t>(self), ThreadName(self, name));
  text.AppendChar('\n');

  PlatformWriteReport(text.Data(), text.Size());
  _exit(kFatalExitCode);
}

// The error text of a terminate: the description of the exception in flight,
// "Unknown Exception 0x00000000. " for an object of another type, or
// "Terminate called. " when none is in flight.
void DescribeTermination(TPFaultText& text) {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    text.Append("Terminate called. ");
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& exception) {
    AppendExceptionDescription(text, exception.what());
  } catch (...) {
    AppendCodeText(text, 0);
  }
}

bool BadAllocInFlight() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Reported through SIGABRT, so that the report carries the thread's registers; memory that ran
// out is reported as such when the process is armed for it.
[[noreturn]] void OnTerminate() {
  if (BadAllocInFlight()) Platform::MemoryRanOut();
  ThreadFaultState& state = threadState;
  TPFaultText text(state.terminateBuffer, sizeof state.terminateBuffer - 1);
  DescribeTermination(text);
  state.terminateBuffer[text.Size()] = '\0';
  state.terminateText = state.terminateBuffer;
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  raise(SIGABRT);
  _exit(kFatalExitCode);
}

}  // namespace

void PlatformInstallFatalSignalHandlers(bool withStackBytes) {
  reportStackBytes.store(withStackBytes);
  if (!ReadKernelName("/proc/self/comm", programName)) programName[0] = '\0';
  void* frame;
  CaptureCallChain(nullptr, &frame, 1);  // loads the unwinder now, outside any handler
  PlatformInstallAltStack();

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags =
      SA_SIGINFO | SA_ONSTACK | SA_NODEFER;  // NODEFER: a fault while reporting ends the process
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
  std::set_terminate(OnTerminate);
}

bool PlatformInstallAltStack() {
  if (!altStack.Install()) return false;
  threadState.stack = CurrentStackBounds();
  return true;
}

void PlatformSetFaultReportDescriptor(int fd) { reportDescriptor.store(fd); }

int PlatformFaultReportDescriptor() { return reportDescriptor.load(); }

void PlatformWriteReport(const char* text, size_t size) {
  const int fd = reportDescriptor.load();
  if (fd >= 0 && fd != STDERR_FILENO) WriteAll(fd, text, size);
  WriteAll(STDERR_FILENO, text, size);
}
