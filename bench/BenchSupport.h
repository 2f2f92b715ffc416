#pragma once
// Helpers of the benchmark programs that write files, and frames that decode given bytes as a
// load does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/Streams/TPMemoryStream.h"
#include "HDB/File/THDBFileSignature.h"
#include "Platform/FileSystem.h"
#include "support/FrameFromBytes.h"

namespace BenchSupport {

using TestSupport::FrameFromBytes;
using TestSupport::ValueFrameHeader;

// A memory stream that lives for the whole run, as the streams of open databases do in the
// program: without it the registry entry of each frame's payload stream would take a block of
// the memory cache and give it back again at every frame.
inline Common::TPMemoryStream residentStream;

// A file of the benchmark in the temporary folder ($TMPDIR or /tmp).
inline std::string BenchPath(const char* name) {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder ? folder : "/tmp") + "/morvane-bench-" + name;
}

// Files that the benchmarks append to start over at this size.
inline constexpr int64_t kRestartBytes = 64 << 20;

// Writes `bytes` with plain positional writes, one behind the other at multiples of 16 as
// frames are placed, behind a 32-byte signature's room; rates of writes and bytes.
inline void PlainPwrites(benchmark::State& state, const std::string& bytes, const char* name) {
  const auto size = static_cast<int64_t>(bytes.size());
  const std::string path = BenchPath(name);
  Platform::RemoveFile(path);
  const int handle = Platform::OpenFile(path, {.read = true, .write = true, .createMissing = true});
  int64_t offset = HDB::kFileSignatureSize;
  for (auto _ : state) {
    if (offset > kRestartBytes) {
      Platform::SetFileSize(handle, 0);
      offset = HDB::kFileSignatureSize;
    }
    benchmark::DoNotOptimize(Platform::WriteFileAt(handle, offset, bytes.data(), size));
    offset += (size + 15) / 16 * 16;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  Platform::CloseFile(handle);
  Platform::RemoveFile(path);
}

}  // namespace BenchSupport
