#include "Platform/FaultReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Layout of the report of a fatal signal (x86-64). "%16.16x" stands for 16
// hexadecimal digits, lower case; "%16.16X" upper case. Lines end in "\n".
//
//   Exception in Thread: %4.4x (%s), File: Unknown, Func: GlobalUnhandledExceptionFilter, Line: 0
//   Error: <error text>ExceptionAddress: 0x%16.16X<module text>
//   Reg.:  RAX: %16.16x, RBX: %16.16x, RCX: %16.16x, RDX: %16.16x, RIP: %16.16x
//          EFL: %8.8x, RBP: %16.16x, RSP: %16.16x, RSI: %16.16x, RDI: %16.16x
//          R8 : %16.16x, R9 : %16.16x, R10: %16.16x, R11: %16.16x, R12: %16.16x
//          R13: %16.16x, R14: %16.16x, R15: %16.16x
//          CW : %4.4x,     STW: %4.4x,     TAG: %4.4x,     MXCSR: %8.8x
//          ST(0): %-14s, ST(1): %-14s, ST(2): %-14s, ST(3): %-14s
//          ST(4): %-14s, ST(5): %-14s, ST(6): %-14s, ST(7): %-14s
//   Call.: %16.16x, %16.16x, ...       (at most 32 return addresses, the faulting instruction first)
//   Stack: %2.2x,%2.2x, ...            (empty unless stack bytes were copied)
//
// The module text is " (Module <file name> @ %16.16x)" with the module's load
// address, or " ". The error text ends in ". " (the code's text) or in
// "\n       " (an exception's description). Stack bytes: the first "%2.2x", then
// "\n       %2.2x" at every multiple of 32, ", %2.2x" at other multiples of 16
// and ",%2.2x" otherwise; at most 256 bytes when RBP lies below RSP, else at
// most the larger of RBP - RSP + 64 and 128.

namespace {

constexpr const char* kIndent = "\n       ";
constexpr uintptr_t kStackOverflowReach = 64 * 1024;  // a fault this close to the stack's end is an overflow
constexpr int kPageFaultTrap = 14;
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;

struct CodeText {
  uint32_t code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {FAULT_DATATYPE_MISALIGNMENT, "Datatype misalignment. "},
    {FAULT_BREAKPOINT, "Breakpoint. "},
    {FAULT_SINGLE_STEP, "Single step. "},
    {FAULT_IN_PAGE_ERROR, "In page error. "},
    {FAULT_ILLEGAL_INSTRUCTION, "Illegal Instruction. "},
    {FAULT_NONCONTINUABLE_EXCEPTION, "Noncontinuable exception. "},
    {FAULT_INVALID_DISPOSITION, "Invalid disposition. "},
    {FAULT_ARRAY_BOUNDS_EXCEEDED, "Array bounds exceeded. "},
    {FAULT_FLT_DENORMAL_OPERAND, "Float denormal operand. "},
    {FAULT_FLT_DIVIDE_BY_ZERO, "Float divide by zero. "},
    {FAULT_FLT_INEXACT_RESULT, "Float inexact result. "},
    {FAULT_FLT_INVALID_OPERATION, "Float invalid operation. "},
    {FAULT_FLT_OVERFLOW, "Float overflow. "},
    {FAULT_FLT_STACK_CHECK, "Float stack overflowed or underflowed. "},
    {FAULT_FLT_UNDERFLOW, "Float underflow. "},
    {FAULT_INT_DIVIDE_BY_ZERO, "Int divide by zero. "},
    {FAULT_INT_OVERFLOW, "Int overflow. "},
    {FAULT_PRIV_INSTRUCTION, "Privilege instruction. "},
    {FAULT_STACK_OVERFLOW, "Stack overflow. "},
};

struct SignalCode {
  int signal;
  int siCode;
  uint32_t code;
};

constexpr SignalCode kSignalCodes[] = {
    {SIGBUS, BUS_ADRALN, FAULT_DATATYPE_MISALIGNMENT}, {SIGBUS, BUS_ADRERR, FAULT_IN_PAGE_ERROR},
    {SIGBUS, BUS_OBJERR, FAULT_IN_PAGE_ERROR},         {SIGFPE, FPE_INTDIV, FAULT_INT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, FAULT_INT_OVERFLOW},          {SIGFPE, FPE_FLTDIV, FAULT_FLT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, FAULT_FLT_OVERFLOW},          {SIGFPE, FPE_FLTUND, FAULT_FLT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, FAULT_FLT_INEXACT_RESULT},    {SIGFPE, FPE_FLTINV, FAULT_FLT_INVALID_OPERATION},
    {SIGFPE, FPE_FLTSUB, FAULT_ARRAY_BOUNDS_EXCEEDED}, {SIGILL, ILL_PRVOPC, FAULT_PRIV_INSTRUCTION},
    {SIGILL, ILL_PRVREG, FAULT_PRIV_INSTRUCTION},      {SIGILL, ILL_ILLOPC, FAULT_ILLEGAL_INSTRUCTION},
    {SIGILL, ILL_ILLOPN, FAULT_ILLEGAL_INSTRUCTION},   {SIGILL, ILL_ILLADR, FAULT_ILLEGAL_INSTRUCTION},
    {SIGILL, ILL_ILLTRP, FAULT_ILLEGAL_INSTRUCTION},   {SIGILL, ILL_COPROC, FAULT_ILLEGAL_INSTRUCTION},
    {SIGILL, ILL_BADSTK, FAULT_ILLEGAL_INSTRUCTION},
};

// Registers in the record's order, with their labels.
constexpr int kRegisterCount = 17;
constexpr const char* kRegisterLabels[kRegisterCount] = {"RAX", "RBX", "RCX", "RDX", "RIP", "RBP",
                                                         "RSP", "RSI", "RDI", "R8 ", "R9 ", "R10",
                                                         "R11", "R12", "R13", "R14", "R15"};
constexpr int kContextRegisters[kRegisterCount] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RIP, REG_RBP,
                                                   REG_RSP, REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10,
                                                   REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
constexpr int kRipIndex = 4;
constexpr int kRbpIndex = 5;
constexpr int kRspIndex = 6;
constexpr int kFlagsSlot = -1;
constexpr int kNoSlot = -2;

// The register lines of the report: indices into the record, kFlagsSlot for EFL.
constexpr int kRegisterLines[4][5] = {
    {0, 1, 2, 3, kRipIndex},
    {kFlagsSlot, kRbpIndex, kRspIndex, 7, 8},
    {9, 10, 11, 12, 13},
    {14, 15, 16, kNoSlot, kNoSlot},
};

const char* CodeTextOf(uint32_t code) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool IsStackOverflow(uint64_t target, uint64_t stackPointer, TPStackBounds stack) {
  if (Distance(target, stackPointer) < kStackOverflowReach) return true;
  return stack.low != 0 && Distance(target, stack.low) < kStackOverflowReach;
}

uint32_t AccessKindOf(const mcontext_t& machine) {
  if (machine.gregs[REG_TRAPNO] != kPageFaultTrap) return FAULT_ACCESS_READ;
  const uint64_t error = static_cast<uint64_t>(machine.gregs[REG_ERR]);
  if (error & kPageFaultFetch) return FAULT_ACCESS_EXECUTE;
  if (error & kPageFaultWrite) return FAULT_ACCESS_WRITE;
  return FAULT_ACCESS_READ;
}

void ClassifySignal(int signal, const siginfo_t& info, const mcontext_t& machine, TPStackBounds stack,
                    TPFaultRecord& record) {
  record.target = reinterpret_cast<uintptr_t>(info.si_addr);
  if (signal == SIGABRT) {
    record.text = "Abort. ";
    return;
  }
  if (info.si_code <= 0) {  // sent by a process, not raised by the processor
    record.code = static_cast<uint32_t>(signal);
    record.target = 0;
    return;
  }
  if (signal == SIGSEGV) {
    if (IsStackOverflow(record.target, static_cast<uint64_t>(machine.gregs[REG_RSP]), stack)) {
      record.code = FAULT_STACK_OVERFLOW;
      return;
    }
    record.code = FAULT_ACCESS_VIOLATION;
    record.accessKind = AccessKindOf(machine);
    return;
  }
  record.code = static_cast<uint32_t>(signal);
  for (const SignalCode& entry : kSignalCodes) {
    if (entry.signal == signal && entry.siCode == info.si_code) record.code = entry.code;
  }
}

void CaptureFpu(const mcontext_t& machine, TPFaultRecord& record) {
  const _libc_fpstate* fpu = machine.fpregs;
  if (!fpu) return;
  record.controlWord = fpu->cwd;
  record.statusWord = fpu->swd;
  record.mxcsr = fpu->mxcsr;
  for (int i = 0; i < 8; ++i) {
    memcpy(record.fpuRegisters[i], fpu->_st[i].significand, 8);
    memcpy(record.fpuRegisters[i] + 8, &fpu->_st[i].exponent, 2);
  }
  record.tagWord = FullTagWord(static_cast<uint8_t>(fpu->ftw), fpu->swd, record.fpuRegisters);
}

// Byte by byte and unchecked: the bytes between the stack pointer and the
// stack's upper end are mapped, but the sanitizer marks parts of them.
__attribute__((no_sanitize_address)) void CopyStackBytes(uintptr_t from, size_t count, uint8_t* to) {
  const volatile uint8_t* source = reinterpret_cast<const volatile uint8_t*>(from);
  for (size_t i = 0; i < count; ++i) to[i] = source[i];
}

// Tag of one 80-bit register: 0 valid, 1 zero, 2 special (NaN, infinity, denormal, unnormal).
int TagOf(const uint8_t value[10]) {
  uint64_t mantissa;
  uint16_t exponent;
  memcpy(&mantissa, value, 8);
  memcpy(&exponent, value + 8, 2);
  exponent &= 0x7FFF;
  if (exponent == 0x7FFF) return 2;
  if (exponent == 0) return mantissa == 0 ? 1 : 2;
  return (mantissa >> 63) ? 0 : 2;
}

int TopOfStack(uint16_t statusWord) { return (statusWord >> 11) & 7; }

void AppendRegisters(TPFaultText& out, const TPFaultRecord& record) {
  for (int line = 0; line < 4; ++line) {
    out.Append(line == 0 ? "\nReg.:  " : kIndent);
    for (int column = 0; column < 5; ++column) {
      const int slot = kRegisterLines[line][column];
      if (slot == kNoSlot) break;
      if (column > 0) out.Append(", ");
      if (slot == kFlagsSlot) {
        out.Append("EFL: ");
        out.AppendHex(record.flags, 8);
        continue;
      }
      out.Append(kRegisterLabels[slot]);
      out.Append(": ");
      out.AppendHex(record.registers[slot], 16);
    }
  }
}

void AppendFpu(TPFaultText& out, const TPFaultRecord& record) {
  out.Append(kIndent);
  out.Append("CW : ");
  out.AppendHex(record.controlWord, 4);
  out.Append(",     STW: ");
  out.AppendHex(record.statusWord, 4);
  out.Append(",     TAG: ");
  out.AppendHex(record.tagWord, 4);
  out.Append(",     MXCSR: ");
  out.AppendHex(record.mxcsr, 8);
  char texts[8][32];
  FormatFpuRegisters(record, texts);
  for (int i = 0; i < 8; ++i) {
    out.Append(i % 4 == 0 ? kIndent : ", ");
    out.Append("ST(");
    out.AppendDecimal(i);
    out.Append("): ");
    out.AppendPadded(texts[i], 14);
  }
}

void AppendStackDump(TPFaultText& out, const TPFaultRecord& record) {
  out.Append("\nStack: ");
  const uint64_t rbp = record.registers[kRbpIndex];
  const uint64_t rsp = record.registers[kRspIndex];
  uint64_t limit = 256;
  if (rbp >= rsp) limit = (rbp - rsp + 64 > 128) ? rbp - rsp + 64 : 128;
  const size_t shown = record.stackCount < limit ? record.stackCount : static_cast<size_t>(limit);
  for (size_t k = 0; k < shown; ++k) {
    if (k > 0) out.Append(k % 32 == 0 ? kIndent : (k % 16 == 0 ? ", " : ","));
    out.AppendHex(record.stack[k], 2);
  }
}

// Reads /proc/self/maps line by line with plain system calls.
class MapsReader {
 public:
  MapsReader() : fd_(open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
  ~MapsReader() {
    if (fd_ >= 0) close(fd_);
  }
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  // The next line without its line feed, terminated by a zero; null at the end.
  // A line longer than the buffer is skipped.
  char* Next() {
    for (;;) {
      char* newline = static_cast<char*>(memchr(buffer_ + start_, '\n', end_ - start_));
      if (newline) {
        char* line = buffer_ + start_;
        *newline = '\0';
        start_ = static_cast<size_t>(newline - buffer_) + 1;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        return line;
      }
      if (!Fill()) return nullptr;
    }
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    if (start_ == 0 && end_ == sizeof buffer_) {  // no line feed in a full buffer
      skipping_ = true;
      end_ = 0;
    }
    memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    ssize_t got;
    do {
      got = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    end_ += static_cast<size_t>(got);
    return true;
  }

  int fd_;
  char buffer_[4608];
  size_t start_ = 0;
  size_t end_ = 0;
  bool skipping_ = false;
};

uint64_t ParseHex(const char*& p) {
  uint64_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

const char* SkipField(const char* p) {
  while (*p == ' ') ++p;
  while (*p && *p != ' ') ++p;
  return p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  const char* path = "";
};

bool ParseMapping(const char* line, Mapping& mapping) {
  const char* p = line;
  mapping.start = ParseHex(p);
  if (*p++ != '-') return false;
  mapping.end = ParseHex(p);
  p = SkipField(p);  // permissions
  while (*p == ' ') ++p;
  mapping.offset = ParseHex(p);
  p = SkipField(p);  // device
  while (*p == ' ') ++p;
  for (mapping.inode = 0; *p >= '0' && *p <= '9'; ++p)
    mapping.inode = mapping.inode * 10 + static_cast<uint64_t>(*p - '0');
  while (*p == ' ') ++p;
  mapping.path = p;
  return true;
}

}  // namespace

void CaptureFault(int signal, const siginfo_t& info, const ucontext_t& context, TPStackBounds stack,
                  bool copyStack, TPFaultRecord& record) {
  const mcontext_t& machine = context.uc_mcontext;
  for (int i = 0; i < kRegisterCount; ++i) {
    record.registers[i] = static_cast<uint64_t>(machine.gregs[kContextRegisters[i]]);
  }
  record.flags = static_cast<uint64_t>(machine.gregs[REG_EFL]);
  record.address = record.registers[kRipIndex];
  ClassifySignal(signal, info, machine, stack, record);
  CaptureFpu(machine, record);
  record.frameCount =
      CaptureCallChain(reinterpret_cast<const void*>(record.address), record.frames, kFaultMaxFrames);
  const uint64_t rsp = record.registers[kRspIndex];
  record.stackCount = 0;
  if (!copyStack || rsp < stack.low || rsp >= stack.high) return;
  record.stackCount = stack.high - rsp < kFaultStackBytes ? stack.high - rsp : kFaultStackBytes;
  CopyStackBytes(rsp, record.stackCount, record.stack);
}

void AppendCodeText(TPFaultText& out, uint32_t code, uint32_t accessKind, uint64_t target) {
  if (code == FAULT_ACCESS_VIOLATION) {
    out.Append("Access violation during ");
    if (accessKind == FAULT_ACCESS_WRITE) {
      out.Append("write");
    } else if (accessKind == FAULT_ACCESS_EXECUTE) {
      out.Append("execution");
    } else {
      out.Append("read");
    }
    out.Append(" memory address 0x");
    out.AppendHex(target, 16, true);
    out.Append(". ");
    return;
  }
  if (const char* text = CodeTextOf(code)) {
    out.Append(text);
    return;
  }
  out.Append("Unknown Exception 0x");
  out.AppendHex(code, 8, true);
  out.Append(". ");
}

void AppendErrorText(TPFaultText& out, const TPFaultRecord& record) {
  if (record.text) {
    out.Append(record.text);
    return;
  }
  AppendCodeText(out, record.code, record.accessKind, record.target);
}

void AppendReportHead(TPFaultText& out, const char* file, const char* function, int line, uint32_t threadId,
                      const char* threadName) {
  out.Append("Exception in");
  if (threadName) {
    out.Append(" Thread: ");
    out.AppendHex(threadId, 4);
    out.Append(" (");
    out.Append(threadName);
    out.Append("), ");
  } else {
    out.AppendChar(' ');
  }
  out.Append("File: ");
  out.Append(file);
  out.Append(", Func: ");
  out.Append(function);
  out.Append(", Line: ");
  out.AppendDecimal(line);
  out.Append("\nError: ");
}

void AppendExceptionAddress(TPFaultText& out, uint64_t address) {
  out.Append("ExceptionAddress: 0x");
  out.AppendHex(address, 16, true);
  char path[512];
  uint64_t base = 0;
  if (!FindModule(address, path, sizeof path, base)) {
    out.AppendChar(' ');
    return;
  }
  const char* slash = strrchr(path, '/');
  out.Append(" (Module ");
  out.Append(slash ? slash + 1 : path);
  out.Append(" @ ");
  out.AppendHex(base, 16);
  out.AppendChar(')');
}

void AppendCallChain(TPFaultText& out, void* const* frames, int count) {
  out.Append("\nCall.: ");
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.Append(", ");
    out.AppendHex(reinterpret_cast<uintptr_t>(frames[i]), 16);
  }
}

void AppendFatalReport(TPFaultText& out, const TPFaultRecord& record, uint32_t threadId,
                       const char* threadName) {
  AppendReportHead(out, "Unknown", "GlobalUnhandledExceptionFilter", 0, threadId, threadName);
  AppendErrorText(out, record);
  AppendExceptionAddress(out, record.address);
  AppendRegisters(out, record);
  AppendFpu(out, record);
  AppendCallChain(out, record.frames, record.frameCount);
  AppendStackDump(out, record);
}

void FormatFpuRegisters(const TPFaultRecord& record, char texts[8][32]) {
  const int top = TopOfStack(record.statusWord);
  for (int i = 0; i < 8; ++i) {
    const int physical = (top + i) & 7;
    const int tag = (record.tagWord >> (2 * physical)) & 3;
    if (tag == 3) {
      strcpy(texts[i], "Empty");
    } else if (tag == 1) {
      strcpy(texts[i], "Zero");
    } else if (tag == 2) {
      strcpy(texts[i], "Special");
    } else {
      long double value = 0;
      memcpy(&value, record.fpuRegisters[i], 10);
      FormatExtendedE(value, texts[i]);
    }
  }
}

uint16_t FullTagWord(uint8_t abridged, uint16_t statusWord, const uint8_t registers[8][10]) {
  const int top = TopOfStack(statusWord);
  uint16_t tags = 0;
  for (int physical = 0; physical < 8; ++physical) {
    const int tag = (abridged >> physical) & 1 ? TagOf(registers[(physical - top) & 7]) : 3;
    tags = static_cast<uint16_t>(tags | (tag << (2 * physical)));
  }
  return tags;
}

int CaptureCallChain(const void* from, void** frames, int capacity) {
  void* all[kFaultMaxFrames * 2];
  const int count = backtrace(all, kFaultMaxFrames * 2);
  int start = 1;  // without this function's own frame
  for (int i = 0; i < count; ++i) {
    if (all[i] == from) {
      start = i;
      break;
    }
  }
  int copied = 0;
  for (int i = start; i < count && copied < capacity; ++i) frames[copied++] = all[i];
  return copied;
}

bool FindModule(uint64_t address, char* path, size_t pathCapacity, uint64_t& base) {
  MapsReader reader;
  uint64_t fileStart = 0;  // start of the latest mapping at file offset 0
  uint64_t fileInode = 0;
  while (char* line = reader.Next()) {
    Mapping mapping;
    if (!ParseMapping(line, mapping)) continue;
    if (mapping.offset == 0) {
      fileStart = mapping.start;
      fileInode = mapping.inode;
    }
    if (address < mapping.start || address >= mapping.end) continue;
    if (mapping.path[0] != '/') return false;
    base = (mapping.inode == fileInode && mapping.inode != 0) ? fileStart : mapping.start - mapping.offset;
    TPFaultText text(path, pathCapacity - 1);
    text.Append(mapping.path);
    path[text.Size()] = '\0';
    return true;
  }
  return false;
}
