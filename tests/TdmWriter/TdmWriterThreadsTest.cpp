// Calls from several threads at once: the registry serialises them, and each thread's pair
// comes out whole.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TdmWriter/TdmWriter.h"
#include "TdmWriterTestSupport.h"
#include "support/TempDir.h"

namespace {

// Assertions wait until the threads have ended. Inside a thread each unexpected answer is merely
// counted, so one bad call does not stop the rest.
TEST(TdmWriterThreads, FourThreadsWriteTheirOwnPairs) {
  TestSupport::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kAppends = 200;
  // Sized up front with one element per thread, so the threads share no element and need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      DDCFileHandle file;
      DDCChannelGroupHandle group;
      DDCChannelHandle channel;
      const std::string path = dir.Path("t" + std::to_string(t) + ".tdm");
      failures[t] += DDC_CreateFile(path.c_str(), "TDM", "n", "", "", "", &file) != 0;
      failures[t] += DDC_AddChannelGroup(file, "g", "", &group) != 0;
      failures[t] += DDC_AddChannel(group, DDC_Int32, "c", "", "", &channel) != 0;
      for (int32_t n = 0; n < kAppends; ++n) {
        // The ranges cannot overlap: thread 2 writes 2000 to 2199, so a value that strayed into
        // another thread's file would be noticed.
        const int32_t value = t * 1000 + n;
        failures[t] += DDC_AppendDataValues(channel, &value, 1) != 0;
        int32_t type = 0;
        failures[t] += DDC_GetDataType(channel, &type) != 0 || type != DDC_Int32;
      }
      failures[t] += DDC_SaveFile(file) != 0;
      failures[t] += DDC_CloseFile(file) != 0;
      // Closing again must be refused, as the first close made the handle invalid.
      failures[t] += DDC_CloseFile(file) != DDC_InvalidFileHandle;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    const auto tdx = TdmTest::ReadAll(dir.Path("t" + std::to_string(t) + ".tdx"));
    ASSERT_TRUE(tdx.has_value());
    ASSERT_EQ(tdx->size(), kAppends * 4u);
    for (int n = 0; n < kAppends; ++n) EXPECT_EQ(TdmTest::ValueAt<int32_t>(*tdx, 4 * n), t * 1000 + n);
  }
}

}  // namespace
