#pragma once
// The debugger: whether one (any tracer) is attached, and its output, which is
// the process's stderr (a debugger shows it). Any thread.
#include <string>

namespace Platform {

bool DebuggerAttached();

// Writes the text and a line end to the debugger's output.
void DebuggerOutput(const std::string& text);

}  // namespace Platform
