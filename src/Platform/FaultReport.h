#pragma once
// The content and layout of fault reports: what a fatal signal captures from
// the interrupted thread and how the report text is laid out. Everything here
// is async-signal-safe (no allocation, no locks, no printf) unless it says otherwise.
#include <ucontext.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "Platform/FaultText.h"

// Exception codes of the report's error texts.
enum : uint32_t {
  FAULT_DATATYPE_MISALIGNMENT = 0x80000002,
  FAULT_BREAKPOINT = 0x80000003,
  FAULT_SINGLE_STEP = 0x80000004,
  FAULT_ACCESS_VIOLATION = 0xC0000005,
  FAULT_IN_PAGE_ERROR = 0xC0000006,
  FAULT_ILLEGAL_INSTRUCTION = 0xC000001D,
  FAULT_NONCONTINUABLE_EXCEPTION = 0xC0000025,
  FAULT_INVALID_DISPOSITION = 0xC0000026,
  FAULT_ARRAY_BOUNDS_EXCEEDED = 0xC000008C,
  FAULT_FLT_DENORMAL_OPERAND = 0xC000008D,
  FAULT_FLT_DIVIDE_BY_ZERO = 0xC000008E,
  FAULT_FLT_INEXACT_RESULT = 0xC000008F,
  FAULT_FLT_INVALID_OPERATION = 0xC0000090,
  FAULT_FLT_OVERFLOW = 0xC0000091,
  FAULT_FLT_STACK_CHECK = 0xC0000092,
  FAULT_FLT_UNDERFLOW = 0xC0000093,
  FAULT_INT_DIVIDE_BY_ZERO = 0xC0000094,
  FAULT_INT_OVERFLOW = 0xC0000095,
  FAULT_PRIV_INSTRUCTION = 0xC0000096,
  FAULT_STACK_OVERFLOW = 0xC00000FD,
};

// Access kinds of an access violation.
enum : uint32_t { FAULT_ACCESS_READ = 0, FAULT_ACCESS_WRITE = 1, FAULT_ACCESS_EXECUTE = 8 };

inline constexpr int kFaultMaxFrames = 32;
inline constexpr size_t kFaultStackBytes = 2048;

// The stack a thread runs on, [low, high); both 0 when unknown.
struct TPStackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// One captured fault: what the signal said and the thread's registers.
struct TPFaultRecord {
  uint32_t code = 0;           // one of the codes above, or the signal number of a sent signal
  const char* text = nullptr;  // set: the error text, in place of the code's text
  uint64_t address = 0;        // the faulting instruction
  uint32_t accessKind = FAULT_ACCESS_READ;
  uint64_t target = 0;          // the address whose access failed
  uint64_t registers[17] = {};  // in the order of kFaultRegisterNames
  uint64_t flags = 0;           // EFLAGS
  uint16_t controlWord = 0;
  uint16_t statusWord = 0;
  uint16_t tagWord = 0;  // full x87 tag word, two bits per physical register
  uint32_t mxcsr = 0;
  uint8_t fpuRegisters[8][10] = {};  // ST(0) first, 80-bit extended format
  void* frames[kFaultMaxFrames] = {};
  int frameCount = 0;
  uint8_t stack[kFaultStackBytes] = {};
  size_t stackCount = 0;  // bytes copied from the stack pointer upwards
};

// Fills `record` from a signal: code, access kind and target from the signal
// information (an access near the stack pointer or the stack's lower end is a
// stack overflow), registers from the context, the call chain from the faulting
// instruction and, with copyStack, up to 2048 stack bytes inside `stack`.
void CaptureFault(int signal, const siginfo_t& info, const ucontext_t& context, TPStackBounds stack,
                  bool copyStack, TPFaultRecord& record);

// The error text of an exception code: for an access violation "Access
// violation during read|write|execution memory address 0x%16.16X. " with the
// target, the code's own text, or "Unknown Exception 0x%8.8X. " with the code.
void AppendCodeText(TPFaultText& out, uint32_t code, uint32_t accessKind = FAULT_ACCESS_READ,
                    uint64_t target = 0);

// The error text of `record`: its text when set, else the text of its code.
void AppendErrorText(TPFaultText& out, const TPFaultRecord& record);

// "Exception in" + thread text + "File: %s, Func: %s, Line: %d\nError: ". The
// thread text is " Thread: %4.4x (%s), " when threadName is set, else " ".
void AppendReportHead(TPFaultText& out, const char* file, const char* function, int line, uint32_t threadId,
                      const char* threadName);

// "ExceptionAddress: 0x" + the address as 16 upper-case digits + the module
// text: " (Module %s @ %16.16x)" with the file name and load address of the
// module holding the address, or " " when none does.
void AppendExceptionAddress(TPFaultText& out, uint64_t address);

// "\nCall.: " + the frames as 16 lower-case digits, separated by ", ".
void AppendCallChain(TPFaultText& out, void* const* frames, int count);

// The whole report of a fatal signal (layout in FaultReport.cpp).
void AppendFatalReport(TPFaultText& out, const TPFaultRecord& record, uint32_t threadId,
                       const char* threadName);

// The texts ST(0) to ST(7) of the x87 registers: "Empty", "Zero", "Special" or
// the value as "%Le"; each at most 31 characters.
void FormatFpuRegisters(const TPFaultRecord& record, char texts[8][32]);

// The x87 tag word from FXSAVE's one-bit-per-register form and the registers.
uint16_t FullTagWord(uint8_t abridged, uint16_t statusWord, const uint8_t registers[8][10]);

// The return addresses of the calling thread, starting with the frame that
// holds `from` (all frames above this function when none does). Not safe in a
// signal handler before the first call outside one (that loads the unwinder).
int CaptureCallChain(const void* from, void** frames, int capacity);

// The file and load address of the mapped module that holds `address`.
bool FindModule(uint64_t address, char* path, size_t pathCapacity, uint64_t& base);
