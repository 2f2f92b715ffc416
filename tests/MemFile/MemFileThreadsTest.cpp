/*
 * Checks that two handles can work at the same time in two threads. The prober thread acquires,
 * opens, closes and releases handle 1 on a file that was finished before it starts, while the main
 * thread writes ten files and reads each back through handle 2. The prober reports through an
 * atomic counter, which is checked after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MemFile/MemFile.h"
#include "MemFileTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace MemFileTest;

// Handle 1 opens and closes a file in a loop (the window's time-range probe)
// while handle 2 writes and reads another (a conversion).
TEST(MemFileThreads, HandleOneProbesWhileHandleTwoConverts) {
  TestSupport::TempDir dir;
  const std::string probe = dir.Path("probe.dwk");
  ASSERT_TRUE(WriteFile(probe, {Plan(1, "a", {{1, 45000.1, 1}, {2, 45000.2, 1}})}, 45000, 45001, 1));
  std::atomic<int> probeFailures{0};
  std::thread prober([&] {
    for (int i = 0; i < 300; ++i) {
      int32_t count = 0;
      double start = 0, end = 0;
      // The chain stops at its first failed step, so one round adds at most one failure. The
      // release stands outside it, so the next round can acquire the handle again.
      const bool ok = MemFileAcquireHandle(1) == 1 && MemFileOpen(1, probe.c_str(), &count, &start, &end) == 0 &&
                      count == 1 && start == 45000.0 && MemFileClose(1) == 1;
      if (!ok) ++probeFailures;
      MemFileReleaseHandle(1);
    }
  });
  for (int round = 0; round < 10; ++round) {
    std::vector<Value> values;
    for (int i = 0; i < 5000; ++i) values.push_back({static_cast<float>(i), 45000 + i * 1e-6, 1});
    const std::string path = dir.Path("convert" + std::to_string(round) + ".dwk");
    ASSERT_TRUE(WriteFile(path, {Plan(7, "b", values)}));
    ASSERT_EQ(MemFileAcquireHandle(2), 1);
    int32_t count = 0;
    double start = 0, end = 0;
    ASSERT_EQ(MemFileOpen(2, path.c_str(), &count, &start, &end), 0);
    EXPECT_EQ(ReadChannel(2, 7, 0).size(), values.size());
    EXPECT_EQ(MemFileClose(2), 1);
    EXPECT_EQ(MemFileReleaseHandle(2), 1);
  }
  prober.join();
  EXPECT_EQ(probeFailures.load(), 0);
}

}  // namespace
