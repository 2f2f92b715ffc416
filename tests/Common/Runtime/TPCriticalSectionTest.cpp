/*
 * Exercises TPCriticalSection, a lock that its exclusive owner may enter again and that several
 * readers may share. The tests follow the nesting depth through the results of Lock and Unlock,
 * which are true only for the entry that takes the lock and the exit that frees it, and ask a
 * second thread whether the lock is free. Later tests cover naming, the count of live locks, reuse
 * of their records and the stops on misuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"

namespace {

// Whether another thread could take the lock exclusively right now (and leaves it free).
bool FreeForOthers(TPCriticalSection& lock) {
  // The probe needs a thread of its own: TryLock by the owner succeeds one level deeper and would
  // say nothing about others. The join orders the write of taken before its read, so a plain bool
  // is enough.
  bool taken = false;
  std::thread other([&] {
    taken = lock.TryLock();
    if (taken) lock.Unlock();
  });
  other.join();
  return taken;
}

TEST(TPCriticalSection, OwnerReentersAndOnlyTheLastUnlockReleases) {
  TPCriticalSection lock;
  EXPECT_TRUE(lock.Lock()) << "the first entry takes the lock";
  EXPECT_FALSE(lock.Lock()) << "the owner re-enters";
  EXPECT_TRUE(lock.TryLock()) << "TryLock by the owner holds it one level deeper";
  EXPECT_FALSE(FreeForOthers(lock));
  // The depth is 3 here, from two Lock calls and one TryLock. These two exits bring it to 2 and
  // then 1, so both return false.
  EXPECT_FALSE(lock.Unlock());
  EXPECT_FALSE(lock.Unlock());
  EXPECT_FALSE(FreeForOthers(lock));
  EXPECT_TRUE(lock.Unlock()) << "depth 0 releases";
  EXPECT_TRUE(FreeForOthers(lock));
}

TEST(TPCriticalSection, OwnersSharedEntriesCountAsDepth) {
  struct Case {
    const char* why;
    bool unlockFirst;  // leave the exclusive entry before the shared one
  };
  for (const Case c : {Case{"nested", false}, Case{"exclusive left first", true}}) {
    SCOPED_TRACE(c.why);
    TPCriticalSection lock;
    lock.Lock();
    lock.LockShared();  // must not wait for itself
    if (c.unlockFirst) {
      EXPECT_FALSE(lock.Unlock()) << "the shared entry still holds it";
      EXPECT_FALSE(FreeForOthers(lock));
      lock.UnlockShared();
    } else {
      lock.UnlockShared();
      EXPECT_FALSE(FreeForOthers(lock)) << "the owner's UnlockShared never releases the outer entry";
      EXPECT_TRUE(lock.Unlock());
    }
    EXPECT_TRUE(FreeForOthers(lock));
  }
}

TEST(TPCriticalSection, SharedEntryKeepsWritersOut) {
  TPCriticalSection lock;
  lock.LockShared();
  // The probe asks for exclusive entry, so a single reader is enough to refuse it. The second
  // reader below must get in while this entry is still held; if readers excluded each other, the
  // join would never return.
  EXPECT_FALSE(FreeForOthers(lock));
  bool otherReader = false;
  std::thread reader([&] {
    lock.LockShared();
    otherReader = true;
    lock.UnlockShared();
  });
  reader.join();
  EXPECT_TRUE(otherReader);
  lock.UnlockShared();
  EXPECT_TRUE(FreeForOthers(lock));
}

TEST(TPCriticalSection, StandardGuardsHoldIt) {
  TPCriticalSection lock;
  {
    // Guards are destroyed in reverse order, so the shared entry is left before the exclusive one.
    const std::lock_guard exclusive(lock);
    const std::shared_lock shared(lock);  // the owner's shared entry
    EXPECT_FALSE(FreeForOthers(lock));
  }
  EXPECT_TRUE(FreeForOthers(lock));
  {
    const std::shared_lock shared(lock);
    EXPECT_FALSE(FreeForOthers(lock));
  }
  EXPECT_TRUE(FreeForOthers(lock));
}

TEST(TPCriticalSection, NamedUnnamedUntilSetAndCountedWhileAlive) {
  // Compared against a starting value, because locks outside this test may be alive too.
  const size_t before = CriticalSectionCount();
  {
    TPCriticalSection lock;
    EXPECT_EQ(lock.GetName(), "Unnamed");
    lock.SetName("DataBase /data/x.hds");
    EXPECT_EQ(lock.GetName(), "DataBase /data/x.hds");
    const TPCriticalSection named("IDFactorySem");
    EXPECT_EQ(named.GetName(), "IDFactorySem");
    EXPECT_EQ(CriticalSectionCount(), before + 2);
  }
  EXPECT_EQ(CriticalSectionCount(), before);
}

TEST(TPCriticalSection, RecordsAreReused) {
#ifdef MORVANE_PLAIN_ALLOC
  GTEST_SKIP() << "records are plain allocations in this build";
#endif
  std::vector<std::unique_ptr<TPCriticalSection>> locks;
  // 2000 locks alive at once set the peak. Each later round destroys them before creating as many
  // again, so returned records must cover the demand; without reuse, the 20 rounds would need room
  // for 40,000 more.
  for (int i = 0; i < 2000; ++i) locks.push_back(std::make_unique<TPCriticalSection>());
  const size_t blocks = CriticalSectionPoolBlockCount();
  EXPECT_GT(blocks, 0u);
  for (int round = 0; round < 20; ++round) {
    locks.clear();
    for (int i = 0; i < 2000; ++i) locks.push_back(std::make_unique<TPCriticalSection>());
  }
  EXPECT_EQ(CriticalSectionPoolBlockCount(), blocks);
}

// Checked builds (debug and sanitizers) stop on misuse instead of hanging or corrupting.
TEST(TPCriticalSectionDeathTest, MisuseStopsCheckedBuilds) {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "misuse is checked in debug and sanitizer builds";
#endif
  // This style starts the test binary afresh for each death statement, so the child does not
  // depend on the state of threads at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TPCriticalSection lock;
        lock.Unlock();
      },
      "does not hold the lock");
  // Only an exclusive owner may nest a shared entry; a thread that is merely a reader may not.
  EXPECT_DEATH(
      {
        TPCriticalSection lock;
        lock.LockShared();
        lock.LockShared();
      },
      "not re-entrant");
  EXPECT_DEATH(
      {
        TPCriticalSection lock;
        lock.LockShared();
        lock.Lock();
      },
      "holding the lock shared");
  // The destructor runs at the end of the block with the depth still 1. The expected message
  // includes the name set here.
  EXPECT_DEATH(
      {
        TPCriticalSection lock;
        lock.SetName("Held");
        lock.Lock();
      },
      "\"Held\": destroyed while held");
}

}  // namespace
