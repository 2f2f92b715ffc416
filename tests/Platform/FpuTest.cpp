/*
 * Checks the reset, flag clearing and exception masking of the floating-point environment in both
 * units of an x86 processor, x87 and SSE. Each test puts the environment into an unusual state,
 * calls the function under test and reads back rounding mode, flags and masks. That state belongs
 * to the thread and would carry over into the next test, so the fixture restores the defaults.
 */
#include <fenv.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>

#include "Platform/Fpu.h"

namespace {

// Bits 7 to 12 of MXCSR mask the six SSE exceptions; the x87 control word has its six masks in
// bits 0 to 5.
constexpr uint32_t kMxcsrMasks = 0x1F80;
constexpr uint16_t kX87Masks = 0x3F;

uint16_t X87ControlWord() {
  fenv_t environment;
  fegetenv(&environment);
  return environment.__control_word;
}

uint16_t X87StatusWord() {
  fenv_t environment;
  fegetenv(&environment);
  return environment.__status_word;
}

// Leaves every test with the default environment.
class Fpu : public ::testing::Test {
 protected:
  void TearDown() override { fesetenv(FE_DFL_ENV); }
};

TEST_F(Fpu, ResetRestoresDefaultsAndEmptiesTheRegisterStack) {
  fesetround(FE_DOWNWARD);
  feenableexcept(FE_DIVBYZERO);
  feraiseexcept(FE_OVERFLOW);
  volatile long double pushed = 2.0L;
  asm volatile("fldt %0" : : "m"(pushed));  // one register in use
  ResetFpu();
  EXPECT_EQ(fegetround(), FE_TONEAREST);
  EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
  EXPECT_EQ(X87ControlWord(), 0x037F);
  EXPECT_EQ(_mm_getcsr(), 0x1F80u);
  EXPECT_EQ((X87StatusWord() >> 11) & 7, 0);  // top of stack back at 0: the stack is empty
}

TEST_F(Fpu, ClearRemovesOnlyTheFlags) {
  // Flags raised in the x87 unit alone, in SSE alone, in both, and in neither.
  const struct {
    bool x87;
    bool sse;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& flags : cases) {
    SCOPED_TRACE(testing::Message() << "x87 " << flags.x87 << ", SSE " << flags.sse);
    feclearexcept(FE_ALL_EXCEPT);
    fesetround(FE_UPWARD);
    if (flags.x87) {
      // The long double type puts this division on the x87 unit, the double below goes to SSE;
      // volatile keeps both from being folded at compile time.
      volatile long double zero = 0.0L;
      volatile long double result = 1.0L / zero;
      (void)result;
      ASSERT_NE(X87StatusWord() & FE_DIVBYZERO, 0);
    }
    if (flags.sse) {
      volatile double zero = 0.0;
      volatile double result = 1.0 / zero;
      (void)result;
      ASSERT_NE(_mm_getcsr() & FE_DIVBYZERO, 0u);
    }
    ClearFpuExceptions();
    EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
    // Beyond the six flags, 0x80FF covers the stack fault, error summary and busy bits, which
    // fetestexcept does not report.
    EXPECT_EQ(X87StatusWord() & 0x80FF, 0);
    EXPECT_EQ(fegetround(), FE_UPWARD);
  }
}

TEST_F(Fpu, MaskAndRestoreBracketAComputation) {
  fesetround(FE_TOWARDZERO);
  feenableexcept(FE_DIVBYZERO | FE_INVALID);
  MaskFpuExceptions();
  EXPECT_EQ(X87ControlWord() & kX87Masks, kX87Masks);
  EXPECT_EQ(_mm_getcsr() & kMxcsrMasks, kMxcsrMasks);
  volatile double zero = 0.0;
  volatile double infinite = 1.0 / zero;  // masked: no trap
  EXPECT_TRUE(__builtin_isinf(infinite));
  // Changes the masks between the two calls, so that the zero below shows Restore setting the
  // default rather than the traps enabled before Mask.
  feenableexcept(FE_OVERFLOW);
  RestoreFpuExceptionMasks();
  EXPECT_EQ(fegetexcept(), 0);  // the default masks all six
  EXPECT_EQ(_mm_getcsr() & kMxcsrMasks, kMxcsrMasks);
  EXPECT_EQ(fegetround(), FE_TOWARDZERO);
  EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
}

}  // namespace
