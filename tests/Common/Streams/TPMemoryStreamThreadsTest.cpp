#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"

namespace {

using Common::TPMemoryStream;

// Streams come and go on several threads, growing through every capacity step
// and passing cached buffers between threads, while the report walks the list.
// Each stream must get a buffer of its own and keep its bytes.
TEST(MemoryStreamThreads, StreamsShareTheBufferCacheWhileTheReportWalks) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  constexpr int64_t kSizes[] = {1000, 60000, 500000, 4000000, 5000000};
  const int64_t before = Common::MemStreamState().capacityBytes;
  std::atomic<int> running{kThreads};
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      std::vector<uint8_t> chunk(8192, mark);
      for (int round = 0; round < kRounds; ++round) {
        TPMemoryStream stream;
        const int64_t size = kSizes[(round + t) % std::size(kSizes)];
        while (stream.Size() < size) stream.Write(chunk.data(), std::min<int64_t>(8192, size - stream.Size()));
        for (int64_t i = 0; i < size; i += 4093) damaged += stream.Memory()[i] != mark;
      }
      --running;
    });
  }
  int walks = 0;
  while (running > 0) {
    const Common::TPMemStreamState state = Common::MemStreamState();
    EXPECT_GE(state.capacityBytes, before);
    ++walks;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged, 0);
  EXPECT_GT(walks, 0);
  EXPECT_EQ(Common::MemStreamState().capacityBytes, before);
}

}  // namespace
