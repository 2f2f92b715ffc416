#pragma once
// The standard handles 0, 1 and 2 as the program was started with them.

namespace Platform {

// Puts the null device, opened read-only and inherited by children, on each of the handles 0 to
// 2 that is closed, so that no file the program opens takes one of their numbers (the log file
// would get the help text or the progress). A write to such a handle still fails (EBADF) as it
// did while it was closed. Once at start-up, before the program opens any file.
void OpenClosedStandardHandles();

}  // namespace Platform
