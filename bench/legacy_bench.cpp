// The legacy-format library against plain pwrite/pread of the same bytes: writing a file of
// n values (one channel), opening it (which verifies every block), and reading every value
// with the legacy reader's loop. Files lie in $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "MemFile/MemFile.h"

namespace {

constexpr int32_t kHandle = 2;
constexpr int64_t kChannel = 7;
// Both plain benchmarks size their data by this figure: a full chunk is 16,384 * 13 = 212,992
// bytes.
constexpr size_t kBytesPerValue = 13;
constexpr size_t kChunkValues = 16384;

// Falls back to /tmp when TMPDIR is unset or empty. The process id keeps two runs at the same time
// from sharing a file, and `name` keeps the benchmarks of one run apart.
std::string BenchPath(const char* name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvane-legacy-bench-" +
         std::to_string(getpid()) + "-" + name;
}

// Each step runs only if the ones before it returned 1, so the first failure skips the rest and
// makes the result false. The handle is released on either path, so callers acquire it again
// before they open the file.
bool WriteLegacy(const std::string& path, int64_t values) {
  unlink(path.c_str());
  bool done = MemFileAcquireHandle(kHandle) == 1 &&
              MemFileCreateChannel(kHandle, kChannel, "bench", "V", "", 0, 1, 0, 0, 2) == 1 &&
              MemFileCreate(kHandle, path.c_str(), "bench", 45000.0) == 1;
  for (int64_t i = 0; done && i < values; ++i) {
    // Times rise by 1e-8 per value: value 1,000,000 would lie at 45000.01, well below the 45001.0
    // given on closing. A double near 45000 still resolves that step, so no two values share a
    // time.
    done = MemFileWriteValue(kHandle, kChannel, static_cast<float>(i), 45000.0 + i * 1e-8, 1, 1) == 1;
  }
  done = done && MemFileCloseCreated(kHandle, 45001.0) == 1;
  MemFileReleaseHandle(kHandle);
  return done;
}

void BM_LibraryWrite(benchmark::State& state) {
  const std::string path = BenchPath("write.dwk");
  for (auto _ : state) {
    if (!WriteLegacy(path, state.range(0))) state.SkipWithError("write failed");
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The file is written once, outside the timing. Each iteration pairs an open with a close on the
// one handle, which stays acquired throughout.
void BM_LibraryOpenVerify(benchmark::State& state) {
  const std::string path = BenchPath("verify.dwk");
  if (!WriteLegacy(path, state.range(0))) state.SkipWithError("write failed");
  MemFileAcquireHandle(kHandle);
  for (auto _ : state) {
    int32_t count = 0;
    double start = 0, end = 0;
    // Open and read report success as 0, while the calls that create and write report it as 1.
    if (MemFileOpen(kHandle, path.c_str(), &count, &start, &end) != 0) state.SkipWithError("open failed");
    MemFileClose(kHandle);
  }
  MemFileReleaseHandle(kHandle);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LibraryRead(benchmark::State& state) {
  const std::string path = BenchPath("read.dwk");
  if (!WriteLegacy(path, state.range(0))) state.SkipWithError("write failed");
  MemFileAcquireHandle(kHandle);
  int32_t count = 0;
  double start = 0, end = 0;
  // Opened once before the loop, so the cost of opening stays out of the read figure.
  if (MemFileOpen(kHandle, path.c_str(), &count, &start, &end) != 0) state.SkipWithError("open failed");
  for (auto _ : state) {
    // Lies below every time in the file, so that each pass starts at the beginning.
    double asked = -std::numeric_limits<double>::infinity();
    float value;
    double time, step;
    uint8_t byte;
    int64_t given = 0;
    while (MemFileReadValue(kHandle, kChannel, asked, &value, &time, &step, &byte) == 0) {
      ++given;
      // With a step of 0 the next request would be for the same time again, and the loop would not
      // advance.
      if (step == 0) break;
      asked = time + step;
    }
    benchmark::DoNotOptimize(given);
  }
  MemFileClose(kHandle);
  MemFileReleaseHandle(kHandle);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same bytes in chunks of a block's size, with the closing sync.
void BM_PlainPwrite(benchmark::State& state) {
  const std::string path = BenchPath("plain.bin");
  std::vector<uint8_t> chunk(kChunkValues * kBytesPerValue, 0x5A);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    off_t at = 0;
    // 100,000 values make six full chunks (98,304 values) and a last one of 1,696 values, 22,048
    // bytes. `left` then drops to -14,688, so it has to be signed for the loop to end.
    for (int64_t left = state.range(0); left > 0; left -= static_cast<int64_t>(kChunkValues)) {
      const size_t bytes = static_cast<size_t>(std::min<int64_t>(left, kChunkValues)) * kBytesPerValue;
      if (pwrite(fd, chunk.data(), bytes, at) != static_cast<ssize_t>(bytes)) state.SkipWithError("pwrite failed");
      at += static_cast<off_t>(bytes);
    }
    // Inside the timing, so the figure includes getting the data to the device and not just into
    // the page cache.
    fdatasync(fd);
    close(fd);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainPread(benchmark::State& state) {
  const std::string path = BenchPath("plain-read.bin");
  std::vector<uint8_t> chunk(kChunkValues * kBytesPerValue, 0x5A);
  {
    // Prepared outside the timing. Nothing drops the page cache afterwards, so the reads are
    // mostly served from memory.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t left = state.range(0); left > 0; left -= static_cast<int64_t>(kChunkValues)) {
      const size_t bytes = static_cast<size_t>(std::min<int64_t>(left, kChunkValues)) * kBytesPerValue;
      if (write(fd, chunk.data(), bytes) != static_cast<ssize_t>(bytes)) state.SkipWithError("write failed");
    }
    close(fd);
  }
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Moves on by what each read returned, so short reads are harmless; a return of 0 at the end
    // of the file stops the loop.
    off_t at = 0;
    ssize_t got = 0;
    while ((got = pread(fd, chunk.data(), chunk.size(), at)) > 0) at += got;
    close(fd);
    benchmark::DoNotOptimize(at);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The arguments are numbers of values, the same two for each benchmark, so that the rates can be
// compared size by size.
BENCHMARK(BM_LibraryWrite)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOpenVerify)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryRead)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwrite)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPread)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
