/*
 * Reads and raises the process's soft descriptor limit, and counts open descriptors by listing the
 * kernel's folder of them.
 */
#include "Platform/Descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

namespace Platform {

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
  // An unprivileged process may raise its soft limit as far as the hard one.
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int64_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

int64_t OpenDescriptorCount() {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(folder)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing adds its own, so 4 are
    // counted and 3 returned.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  // The listing's own descriptor is not the caller's.
  return count - 1;
}

}  // namespace Platform
