#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "Platform/OsThread.h"
#include "support/ThreadTestSupport.h"

namespace {

// Eight threads mix every kind of entry. Writers change two plain counters that must always
// agree; readers check that they agree and that no writer is inside. A broken lock shows up
// as a failed invariant, a lost update or (under the thread sanitizer) a data race.
TEST(TPCriticalSectionThreads, MixedEntriesKeepTheInvariant) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  TPCriticalSection lock;
  long first = 0;   // guarded by lock
  long second = 0;  // guarded by lock; always equals first
  std::atomic<int> writersInside{0};
  std::atomic<int> readersInside{0};
  std::atomic<int> violations{0};
  std::atomic<long> writes{0};

  auto write = [&](int depth) {
    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++violations;
    ++first;
    if (depth < 2) {
      const bool outer = lock.Lock();  // re-entry by the owner
      if (outer) ++violations;
      lock.LockShared();  // the owner may also enter shared
      if (first != second + 1) ++violations;
      lock.UnlockShared();
      if (lock.Unlock()) ++violations;
    }
    ++second;
    ++writes;
    writersInside.fetch_sub(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((round + t) % 4) {
          case 0:
            if (!lock.Lock()) ++violations;
            write(round % 3);
            if (!lock.Unlock()) ++violations;
            break;
          case 1:
            if (lock.TryLock()) {
              write(2);
              lock.Unlock();
            }
            break;
          default:
            lock.LockShared();
            readersInside.fetch_add(1);
            if (writersInside.load() != 0 || first != second) ++violations;
            readersInside.fetch_sub(1);
            lock.UnlockShared();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
}

// All readers are inside at the same time; a writer gets in only after the last has left.
TEST(TPCriticalSectionThreads, ReadersShareAndAWriterWaitsForAll) {
  constexpr int kReaders = 6;
  TPCriticalSection lock;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<int> insideWhenWriterEntered{-1};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      lock.LockShared();
      ++inside;
      while (!release.load()) std::this_thread::yield();
      --inside;
      lock.UnlockShared();
    });
  }
  while (inside.load() < kReaders) std::this_thread::yield();
  std::atomic<uint32_t> writerId{0};
  std::thread writer([&] {
    writerId = CurrentThreadId();
    lock.Lock();
    insideWhenWriterEntered = inside.load();
    lock.Unlock();
  });
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return writerId != 0; }));
  EXPECT_TRUE(ThreadTest::WaitUntilAsleep(writerId)) << "the writer waits for the readers";
  release = true;
  for (std::thread& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(insideWhenWriterEntered.load(), 0);
}

}  // namespace
