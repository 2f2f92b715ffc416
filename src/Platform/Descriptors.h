#pragma once
// The process's file descriptors: the open-file limit and how many are in use. Any thread.
#include <cstdint>

namespace Platform {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard one; false when it
// stays (the system refused, or it is there already).
bool RaiseOpenFileLimit();
// The soft limit of open descriptors; INT64_MAX when unlimited or unknown.
int64_t OpenFileLimit();
// The descriptors the process holds open now; -1 when they cannot be counted.
int64_t OpenDescriptorCount();

}  // namespace Platform
