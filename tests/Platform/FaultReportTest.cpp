/*
 * Checks how a Linux x86-64 fault becomes report text, without raising a real one. Signal builds
 * the handler's arguments by hand, CaptureFault turns them into a TPFaultRecord, and the append
 * and format functions print from that record into a fixed buffer. The stack dump tests fill the
 * record directly, so they choose its registers and bytes. The last tests use the running process
 * itself: its call chain and its loaded modules.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/FaultReport.h"

namespace {

// Lies far above the stack bounds used in the signal table, so the fault 8 bytes below it counts
// as overflow because of RSP, not because of the bounds.
constexpr uint64_t kStackPointer = 0x7ffd00100000;

std::string Text(const TPFaultText& text) { return std::string(text.Data(), text.Size()); }

// A signal as the kernel would deliver it, with a context that can be edited.
struct Signal {
  Signal(int number, int code, uint64_t address) : signal(number) {
    info.si_signo = number;
    info.si_code = code;
    info.si_addr = reinterpret_cast<void*>(address);
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(kStackPointer);
    // Points into this same object, so a copied Signal would still refer to the fpu of its source;
    // hand it on by reference.
    context.uc_mcontext.fpregs = &fpu;
  }
  int signal;
  siginfo_t info{};
  ucontext_t context{};
  _libc_fpstate fpu{};
};

std::string ErrorTextOf(const Signal& s, TPStackBounds stack = {}) {
  auto record = std::make_unique<TPFaultRecord>();
  CaptureFault(s.signal, s.info, s.context, stack, false, *record);
  char buffer[256];
  TPFaultText text(buffer, sizeof buffer);
  AppendErrorText(text, *record);
  return Text(text);
}

TEST(FaultReport, SignalsGiveTheErrorTextsOfTheirFaults) {
  struct Case {
    int signal;
    int code;
    uint64_t address;
    long trap;
    long error;
    const char* expected;
  };
  // Trap 14 is the x86 page fault, whose error code tells the accesses apart: bit 1 means a write
  // (0x6), bit 4 an instruction fetch (0x15), neither a read (0x4). Trap 13, general protection,
  // supplies no fault address, hence the zero. The signal sent by kill falls back to its number:
  // SIGSEGV is 11, printed as 0x0000000B.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 12, 14, 0x6,
       "Access violation during write memory address 0x000000000000000C. "},
      {SIGSEGV, SEGV_MAPERR, 0x40, 14, 0x4,
       "Access violation during read memory address 0x0000000000000040. "},
      {SIGSEGV, SEGV_ACCERR, 0x5000, 14, 0x15,
       "Access violation during execution memory address 0x0000000000005000. "},
      {SIGSEGV, SI_KERNEL, 0, 13, 0, "Access violation during read memory address 0x0000000000000000. "},
      {SIGSEGV, SEGV_MAPERR, kStackPointer - 8, 14, 0x6, "Stack overflow. "},
      {SIGSEGV, SEGV_ACCERR, 0x7f0000001000, 14, 0x6,
       "Stack overflow. "},  // inside the guard below the stack
      {SIGBUS, BUS_ADRALN, 0x1001, 0, 0, "Datatype misalignment. "},
      {SIGBUS, BUS_ADRERR, 0x1000, 0, 0, "In page error. "},
      {SIGFPE, FPE_INTDIV, 0, 0, 0, "Int divide by zero. "},
      {SIGFPE, FPE_FLTINV, 0, 0, 0, "Float invalid operation. "},
      {SIGFPE, FPE_FLTSUB, 0, 0, 0, "Array bounds exceeded. "},
      {SIGILL, ILL_ILLOPN, 0, 0, 0, "Illegal Instruction. "},
      {SIGILL, ILL_PRVOPC, 0, 0, 0, "Privilege instruction. "},
      {SIGABRT, SI_TKILL, 0, 0, 0, "Abort. "},
      {SIGSEGV, SI_USER, 0, 0, 0, "Unknown Exception 0x0000000B. "},  // sent by kill, not a fault
  };
  const TPStackBounds stack{0x7f0000002000, 0x7f0000800000};
  for (const Case& c : cases) {
    Signal s(c.signal, c.code, c.address);
    s.context.uc_mcontext.gregs[REG_TRAPNO] = c.trap;
    s.context.uc_mcontext.gregs[REG_ERR] = c.error;
    EXPECT_EQ(ErrorTextOf(s, stack), c.expected) << c.signal << "/" << c.code;
  }
}

TEST(FaultReport, CodesWithoutSignalKeepTheirTexts) {
  struct Case {
    uint32_t code;
    const char* expected;
  };
  const Case cases[] = {
      {0x80000003, "Breakpoint. "},
      {0xC0000025, "Noncontinuable exception. "},
      {0xC0000092, "Float stack overflowed or underflowed. "},
      {0xC00000FD, "Stack overflow. "},
      {0, "Unknown Exception 0x00000000. "},
      {0xE06D7363, "Unknown Exception 0xE06D7363. "},
  };
  for (const Case& c : cases) {
    char buffer[128];
    TPFaultText text(buffer, sizeof buffer);
    AppendCodeText(text, c.code);
    EXPECT_EQ(Text(text), c.expected);
  }
}

// Puts an 80-bit value into FXSAVE's register slot `index` (ST(index)).
void SetRegister(_libc_fpstate& fpu, int index, long double value) {
  // An x87 value fills only 10 of the 16 bytes of a long double here; the rest is padding. The
  // first 8 are the significand, the last 2 hold sign and exponent.
  uint8_t bytes[16] = {};
  std::memcpy(bytes, &value, 10);
  std::memcpy(fpu._st[index].significand, bytes, 8);
  std::memcpy(&fpu._st[index].exponent, bytes + 8, 2);
}

TEST(FaultReport, FpuRegistersShowTheStackFromTheTop) {
  struct Case {
    uint8_t abridgedTags;
    uint16_t top;
    long double st0;
    uint16_t expectedTagWord;
    const char* expectedSt0;
    const char* why;
  };
  const long double nan = __builtin_nanl("");
  // FXSAVE keeps one tag bit per physical register, set when in use; the full tag word has two: 00
  // valid, 01 zero, 10 special, 11 empty. So 0x80 marks register 7 alone, whose pair is the top
  // one: 2.5 gives 0x3FFF, zero 0x7FFF, a NaN 0xBFFF. Only the register's contents can decide
  // between these three.
  const Case cases[] = {
      {0x00, 0, 0.0L, 0xFFFF, "Empty", "after FNINIT every register is empty"},
      {0x80, 7, 2.5L, 0x3FFF, "2.500000e+00", "one value pushed after FNINIT lands in physical register 7"},
      {0x80, 7, 0.0L, 0x7FFF, "Zero", "a pushed zero"},
      {0x80, 7, nan, 0xBFFF, "Special", "a pushed NaN"},
  };
  for (const Case& c : cases) {
    Signal s(SIGFPE, FPE_FLTINV, 0);
    s.fpu.ftw = c.abridgedTags;
    // TOP sits in bits 11 to 13 of the status word. With TOP at 7, slot 0 of the save area belongs
    // to tag bit 7, not bit 0.
    s.fpu.swd = static_cast<uint16_t>(c.top << 11);
    SetRegister(s.fpu, 0, c.st0);
    auto record = std::make_unique<TPFaultRecord>();
    CaptureFault(s.signal, s.info, s.context, {}, false, *record);
    EXPECT_EQ(record->tagWord, c.expectedTagWord) << c.why;
    char texts[8][32];
    FormatFpuRegisters(*record, texts);
    EXPECT_STREQ(texts[0], c.expectedSt0) << c.why;
    for (int i = 1; i < 8; ++i) EXPECT_STREQ(texts[i], "Empty") << c.why;
  }
}

TEST(FaultReport, FatalReportLayout) {
  Signal s(SIGSEGV, SEGV_MAPERR, 12);
  s.context.uc_mcontext.gregs[REG_TRAPNO] = 14;
  s.context.uc_mcontext.gregs[REG_ERR] = 0x6;
  // The position in this list gives a register its value, 0x100 + i, so swapped registers show up
  // in the text. RIP is fifth and becomes 0x104, also the expected ExceptionAddress. RSP is absent
  // and keeps kStackPointer.
  const greg_t values[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RIP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (greg_t i = 0; i < static_cast<greg_t>(std::size(values)); ++i)
    s.context.uc_mcontext.gregs[values[i]] = 0x100 + i;
  s.context.uc_mcontext.gregs[REG_EFL] = 0x10246;
  s.fpu.cwd = 0x37f;
  s.fpu.mxcsr = 0x1f80;
  auto record = std::make_unique<TPFaultRecord>();
  CaptureFault(s.signal, s.info, s.context, {}, false, *record);
  record->frameCount = 2;
  record->frames[0] = reinterpret_cast<void*>(0x104);
  record->frames[1] = reinterpret_cast<void*>(0x5555deadbeef);
  char buffer[8192];
  TPFaultText text(buffer, sizeof buffer);
  AppendFatalReport(text, *record, 0x1a2b, "Worker");
  const char* expected =
      "Exception in Thread: 1a2b (Worker), File: Unknown, Func: GlobalUnhandledExceptionFilter, Line: 0\n"
      "Error: Access violation during write memory address 0x000000000000000C. ExceptionAddress: 0x0000000000000104 \n"
      "Reg.:  RAX: 0000000000000100, RBX: 0000000000000101, RCX: 0000000000000102, RDX: 0000000000000103, "
      "RIP: 0000000000000104\n"
      "       EFL: 00010246, RBP: 0000000000000105, RSP: 00007ffd00100000, RSI: 0000000000000106, "
      "RDI: 0000000000000107\n"
      "       R8 : 0000000000000108, R9 : 0000000000000109, R10: 000000000000010a, R11: 000000000000010b, "
      "R12: 000000000000010c\n"
      "       R13: 000000000000010d, R14: 000000000000010e, R15: 000000000000010f\n"
      "       CW : 037f,     STW: 0000,     TAG: ffff,     MXCSR: 00001f80\n"
      "       ST(0): Empty         , ST(1): Empty         , ST(2): Empty         , ST(3): Empty         \n"
      "       ST(4): Empty         , ST(5): Empty         , ST(6): Empty         , ST(7): Empty         \n"
      "Call.: 0000000000000104, 00005555deadbeef\n"
      "Stack: ";
  EXPECT_EQ(Text(text), expected);
}

// The stack dump of `count` copied bytes 0, 1, 2, ... with the given frame and stack pointers.
std::string StackDump(size_t count, uint64_t rbp, uint64_t rsp) {
  auto record = std::make_unique<TPFaultRecord>();
  // Slots 5 and 6 are RBP and RSP in the record's own order, so these indexes must follow any
  // change to it.
  record->registers[5] = rbp;
  record->registers[6] = rsp;
  record->stackCount = count;
  for (size_t i = 0; i < count; ++i) record->stack[i] = static_cast<uint8_t>(i);
  auto buffer = std::make_unique<char[]>(32768);
  TPFaultText text(buffer.get(), 32768);
  AppendFatalReport(text, *record, 1, "x");
  const std::string all = Text(text);
  return all.substr(all.find("\nStack: ") + 8);
}

TEST(FaultReport, StackDumpSeparatesRowsAndHalves) {
  const std::string dump = StackDump(40, 0x1000 + 8, 0x1000);  // RBP - RSP + 64 < 128: 128 bytes allowed
  // A row holds 32 bytes with a space between its halves; further rows are indented by seven
  // spaces, the width of "Stack: ".
  EXPECT_EQ(
      dump,
      "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f, 10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\n"
      "       20,21,22,23,24,25,26,27");
}

TEST(FaultReport, StackDumpLengthFollowsTheFramePointer) {
  struct Case {
    size_t copied;
    uint64_t rbp;
    size_t shown;
    const char* why;
  };
  // A frame pointer at or above RSP gives RBP - RSP + 64 bytes, raised to at least 128 and cut to
  // what was copied: 16 + 64 = 80 becomes 128, 200 + 64 = 264 stays. Below RSP the unsigned
  // difference would wrap to a huge number, so 256 is the limit there.
  const Case cases[] = {
      {2048, 0x0800, 256, "RBP below RSP: at most 256 bytes"},
      {2048, 0x1000 + 16, 128, "a small frame still shows 128 bytes"},
      {2048, 0x1000 + 200, 264, "a larger frame shows RBP - RSP + 64 bytes"},
      {100, 0x1000 + 200, 100, "never more than was copied"},
      {0, 0x1000, 0, "nothing copied: empty"},
  };
  for (const Case& c : cases) {
    const std::string dump = StackDump(c.copied, c.rbp, 0x1000);
    size_t bytes = 0;
    // The inner ++i steps over a pair's second digit so that no byte counts twice. Comparing i + 1
    // with the size handles an empty dump, where size - 1 would wrap.
    for (size_t i = 0; i + 1 < dump.size(); ++i) {
      if (std::isxdigit(static_cast<unsigned char>(dump[i])) &&
          std::isxdigit(static_cast<unsigned char>(dump[i + 1]))) {
        ++bytes;
        ++i;
      }
    }
    EXPECT_EQ(bytes, c.shown) << c.why;
  }
}

// Must stay out of line: its return address has to point into the calling test, so that frames[0]
// is the test and frames[1] the test's caller.
[[gnu::noinline]] int CallChainHere(void** frames) {
  return CaptureCallChain(__builtin_return_address(0), frames, kFaultMaxFrames);
}

TEST(FaultReport, CallChainStartsAtTheRequestedFrame) {
  void* frames[kFaultMaxFrames];
  const int count = CallChainHere(frames);
  ASSERT_GE(count, 2);
  EXPECT_EQ(frames[1], __builtin_return_address(0));  // the chain goes on with this test's caller
}

TEST(FaultReport, ModulesAreFoundByAddress) {
  char path[512];
  uint64_t base = 0;
  const uint64_t code = reinterpret_cast<uintptr_t>(&CallChainHere);
  ASSERT_TRUE(FindModule(code, path, sizeof path, base));
  EXPECT_NE(std::string(path).find("test_platform"), std::string::npos) << path;
  EXPECT_LE(base, code);
  const uint64_t libc = reinterpret_cast<uintptr_t>(&getpid);  // not intercepted by sanitizers
  ASSERT_TRUE(FindModule(libc, path, sizeof path, base));
  EXPECT_NE(std::string(path).find("libc"), std::string::npos) << path;
  // Heap memory belongs to no loaded module, so the lookup must fail rather than settle for the
  // nearest one.
  auto heap = std::make_unique<int>(1);
  EXPECT_FALSE(FindModule(reinterpret_cast<uintptr_t>(heap.get()), path, sizeof path, base));
}

}  // namespace
