/*
 * Checks that a waiting writer closes the lock to new readers, by trying shared access from
 * short-lived threads while the main thread keeps its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/RawRWLock.h"

namespace {

// With a reader inside and a writer waiting, a new reader must queue behind the writer.
TEST(RawRWLockThreads, AWaitingWriterGoesBeforeNewReaders) {
  TPRawRWLock lock;
  lock.LockShared();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.LockExclusive();
    writerIn = true;
    lock.UnlockExclusive();
  });
  bool newReaderRefused = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A try that succeeds means that the writer is not queued yet, so it is repeated for up to 20
  // seconds.
  while (!newReaderRefused && std::chrono::steady_clock::now() < end) {
    std::thread reader([&] {
      if (lock.TryLockShared()) {
        lock.UnlockShared();
      } else {
        newReaderRefused = true;
      }
    });
    reader.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(newReaderRefused);
  EXPECT_FALSE(writerIn);
  // The writer can enter after this release, which must come before the join.
  lock.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerIn);
}

}  // namespace
