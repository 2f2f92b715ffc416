#include "Platform/StandardHandles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

namespace {

constexpr int kStandardHandles = 3;

bool IsOpen(int handle) { return fcntl(handle, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void OpenClosedStandardHandles() {
  for (int handle = 0; handle < kStandardHandles; ++handle) {
    if (IsOpen(handle)) continue;
    // open answers the lowest free number: this one, as the lower ones are open by now.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != handle) {
      dup2(null, handle);
      close(null);
    }
  }
}

}  // namespace Platform
