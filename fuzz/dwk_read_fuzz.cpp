// Arbitrary bytes as a legacy file opened through the legacy-format library's operations:
// when the open accepts it, every channel's description is read and every channel walked
// with the legacy reader's loop (each time plus the step given) and with jumps to times
// drawn from the input, then the file is closed. Whatever the bytes, the open answers 0 or
// a code, the loop ends within the values the file holds, and nothing crashes or leaks.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "MemFile/MemFile.h"

namespace {

constexpr int32_t kHandle = 1;
constexpr int kJumps = 64;

[[noreturn]] void Fail() { __builtin_trap(); }

const std::string& FilePath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvane-dwkread-" +
           std::to_string(getpid()) + ".dwk";
  }();
  return path;
}

bool PlaceFile(const uint8_t* data, size_t size) {
  const int fd = open(FilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(fd);
  return done == size;
}

// The answers a read may give: a value, no more, or a documented cause.
void CheckAnswer(int32_t answer) {
  if (answer < 0 || answer > 25 || answer == 11) Fail();
}

// The legacy reader's loop over one channel; at most `bound` values may come.
void Walk(int64_t key, uint64_t bound) {
  double asked = -std::numeric_limits<double>::infinity();
  uint64_t given = 0;
  for (;;) {
    float value = 0;
    double time = 0, step = 0;
    uint8_t state = 0;
    const int32_t answer = MemFileReadValue(kHandle, key, asked, &value, &time, &step, &state);
    CheckAnswer(answer);
    if (answer != 0) return;
    if (++given > bound || !std::isfinite(time)) Fail();
    if (step == 0) return;
    if (!(time + step > time)) Fail();
    asked = time + step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!PlaceFile(data, size)) return 0;
  if (MemFileAcquireHandle(kHandle) != 1) Fail();
  int32_t count = 0;
  double start = 0, end = 0;
  const int32_t opened = MemFileOpen(kHandle, FilePath().c_str(), &count, &start, &end);
  CheckAnswer(opened);
  if (opened == 0) {
    if (count < 0 || !std::isfinite(start) || !(end >= start - 1e300)) Fail();
    // Every value takes at least 13 bytes of the file.
    const uint64_t bound = size / 13 + 1;
    for (int32_t index = 0; index < count; ++index) {
      int32_t low = 0, high = 0;
      char name[256], unit[256], comment[256];
      float smin, smax, tmin, tmax;
      uint8_t digits;
      if (MemFileGetChannelInfo(kHandle, index, &low, &high, name, unit, comment, &smin, &smax, &tmin, &tmax,
                                &digits) != 1) {
        Fail();
      }
      const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                               static_cast<uint32_t>(low));
      Walk(key, bound);
      for (int jump = 0; jump < kJumps; ++jump) {
        double asked = 0;
        const size_t at = (static_cast<size_t>(jump) * 8 + static_cast<size_t>(index)) % (size >= 8 ? size - 7 : 1);
        if (size >= 8) __builtin_memcpy(&asked, data + at, sizeof asked);
        float value;
        double time, step;
        uint8_t state;
        CheckAnswer(MemFileReadValue(kHandle, key, asked, &value, &time, &step, &state));
      }
    }
    if (MemFileClose(kHandle) != 1) Fail();
  }
  if (MemFileReleaseHandle(kHandle) != 1) Fail();
  return 0;
}
