#include "Platform/Fpu.h"

#include <cstdint>

namespace {

constexpr uint16_t kDefaultControlWord = 0x037F;  // all masked, 64-bit precision, round to nearest
constexpr uint16_t kControlMasks = 0x003F;
constexpr uint32_t kDefaultMxcsr = 0x1F80;  // all masked, round to nearest
constexpr uint32_t kMxcsrMasks = 0x1F80;
constexpr uint32_t kMxcsrFlags = 0x003F;
constexpr uint16_t kStatusFlags = 0x80FF;  // exception flags, stack fault, summary and busy

uint16_t ControlWord() {
  uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void SetControlWord(uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

uint32_t Mxcsr() {
  uint32_t word;
  asm volatile("stmxcsr %0" : "=m"(word));
  return word;
}

void SetMxcsr(uint32_t word) { asm volatile("ldmxcsr %0" : : "m"(word)); }

uint16_t StatusWord() {
  uint16_t word;
  asm volatile("fnstsw %0" : "=a"(word));
  return word;
}

// Clears only flags that are set: reading the status words is cheap, FNCLEX and LDMXCSR are not.
void ClearFlags() {
  if (StatusWord() & kStatusFlags) asm volatile("fnclex");
  const uint32_t mxcsr = Mxcsr();
  if (mxcsr & kMxcsrFlags) SetMxcsr(mxcsr & ~kMxcsrFlags);
}

}  // namespace

void ResetFpu() {
  asm volatile("fninit");
  SetControlWord(kDefaultControlWord);
  SetMxcsr(kDefaultMxcsr);
}

void ClearFpuExceptions() { ClearFlags(); }

void MaskFpuExceptions() {
  ClearFlags();
  SetControlWord(ControlWord() | kControlMasks);
  SetMxcsr(Mxcsr() | kMxcsrMasks);
}

void RestoreFpuExceptionMasks() {
  ClearFlags();
  SetControlWord(
      static_cast<uint16_t>((ControlWord() & ~kControlMasks) | (kDefaultControlWord & kControlMasks)));
  SetMxcsr((Mxcsr() & ~kMxcsrMasks) | (kDefaultMxcsr & kMxcsrMasks));
}
