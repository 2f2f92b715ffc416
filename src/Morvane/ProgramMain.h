#pragma once
// The program's main function with its converter table: start-up in its order, one headless
// run, the exit routines in reverse order. The process runs at nice 5 from before its first
// thread, so every thread inherits it. Returns the exit code.
#include "Morvane/ConverterTable.h"

namespace Morvane {

int ProgramMain(int argc, char** argv, const TPConverterTable& table);

}  // namespace Morvane
