#pragma once
// The debugger: whether one (any tracer) is attached, its output, which is the
// process's stderr (a debugger shows it), and stopping in it. Any thread.
#include <string>

namespace Platform {

bool DebuggerAttached();

// Writes the text and a line end to the debugger's output.
void DebuggerOutput(const std::string& text);

// Stops the process in an attached debugger (a breakpoint trap); without one, nothing.
// Answers whether one was attached.
bool BreakIntoDebugger();

}  // namespace Platform
