/*
 * Checks that thread ids match those of the kernel, that long thread names are cut, and that the
 * processor count is at least one.
 */
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "Platform/OsThread.h"

namespace {

TEST(OsThread, IdsAreTheKernelsThreadIds) {
  EXPECT_EQ(CurrentThreadId(), MainThreadId()) << "tests run on the main thread";
  EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(gettid()));
  uint32_t otherId = 0;
  uint32_t otherKernelId = 0;
  TPOsThread thread;
  std::string error;
  ASSERT_TRUE(thread.Start(
      [&] {
        otherId = CurrentThreadId();
        otherKernelId = static_cast<uint32_t>(gettid());
      },
      error));
  // Join also makes the ids written by the other thread visible here; reading them earlier would
  // be a data race.
  thread.Join();
  EXPECT_EQ(otherId, otherKernelId);
  EXPECT_NE(otherId, MainThreadId());
}

TEST(OsThread, SystemNameKeepsTheFirst15Bytes) {
  TPOsThread thread;
  std::string error;
  char name[64] = {};
  ASSERT_TRUE(thread.Start(
      [&] {
        // Linux keeps 15 bytes and a terminating null, and pthread_setname_np rejects a longer
        // name outright, so the name must be cut first.
        SetOsThreadName(CurrentThreadHandle(), "DataBaseIOThread-long");
        pthread_getname_np(pthread_self(), name, sizeof name);
      },
      error));
  thread.Join();
  EXPECT_STREQ(name, "DataBaseIOThrea");
}

TEST(OsThread, AtLeastOneProcessor) { EXPECT_GE(ProcessorCount(), 1u); }

}  // namespace
