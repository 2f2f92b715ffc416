#pragma once
// The floating-point unit of the calling thread: both the x87 unit and SSE
// (MXCSR). The program runs with every floating-point exception masked, so
// floating-point faults give infinities and NaNs, never a signal.

// Empties the x87 register stack and loads the default control words: all
// exceptions masked, round to nearest, x87 extended precision; flags cleared.
void ResetFpu();

// Clears the exception flags, nothing else.
void ClearFpuExceptions();

// Clears the exception flags and masks all six exceptions (also denormal operand).
void MaskFpuExceptions();

// Clears the exception flags and sets the six exception masks as the default
// control words have them, keeping rounding and precision.
void RestoreFpuExceptionMasks();
