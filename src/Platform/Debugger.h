#pragma once
// Whether a debugger (any tracer) is attached to the process.

namespace Platform {

bool DebuggerAttached();

}  // namespace Platform
