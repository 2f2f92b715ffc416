// Memory that runs out where no code handles it: a process armed with its line ends with that
// line and exit 1 wherever the shortage shows (a pool without blocks, a std::bad_alloc that
// reaches a guard or std::terminate); unarmed, each caller gets its failure result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Common/Memory/TPBlockStore.h"
#include "Common/Memory/TPStackMemCache.h"
#include "Common/Runtime/TPException.h"
#include "Platform/OutOfMemory.h"
#include "support/RecordingLog.h"

namespace {

constexpr char kLine[] = "Out of memory while testing. The run ends here.";

// The pool of a store of one block, asked for one cell more than the block holds. A pool of its
// own each time, its cells freed again: every call meets the shortage afresh.
void* ExhaustAPool() {
  Common::TPBlockStore store(1);
  Common::TPStackMemCache pool(32768, 0, false, &store);
  std::vector<void*> cells;
  for (int i = 0; i < Common::STACKMEM_BLOCKSIZE / 32768; ++i) cells.push_back(pool.Alloc());
  void* const more = pool.Alloc();
  for (void* cell : cells) pool.Free(cell);
  return more;
}

bool GuardAShortage() {
  return GuardCall("OutOfMemoryEnd::Guarded", false, []() -> bool { throw std::bad_alloc(); });
}

[[noreturn]] void TerminateInAShortage() {
  try {
    throw std::bad_alloc();
  } catch (...) {
    std::terminate();
  }
}

struct Shortage {
  const char* where;
  std::function<void()> run;
  bool plainAlloc;  // whether the case holds where the pools are plain new and delete
};

const Shortage kShortages[] = {
    {"a pool without a block to take", [] { ExhaustAPool(); }, false},
    {"a std::bad_alloc that reaches a guard", [] { GuardAShortage(); }, true},
    {"std::terminate with a std::bad_alloc in flight", [] { TerminateInAShortage(); }, true},
};

TEST(OutOfMemoryEndDeathTest, AnArmedProcessEndsWithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Shortage& shortage : kShortages) {
    if (Common::kPlainAlloc && !shortage.plainAlloc) continue;
    SCOPED_TRACE(shortage.where);
    EXPECT_EXIT(
        {
          InstallGlobalUnhandledExceptionFilter();
          Platform::SetOutOfMemoryLine(kLine);
          shortage.run();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(Platform::kOutOfMemoryExitCode), std::string(kLine) + "\n");
  }
}

TEST(OutOfMemoryEnd, AnUnarmedProcessGoesOnWithTheFailureResult) {
  TestSupport::ScopedRecordingLog log;
  Platform::SetOutOfMemoryLine("");
  EXPECT_EQ(Platform::OutOfMemoryLine(), "");
  EXPECT_FALSE(GuardAShortage());
  EXPECT_EQ(log.CountContaining("Func: OutOfMemoryEnd::Guarded"), 1u);
  if (!Common::kPlainAlloc) {
    EXPECT_EQ(ExhaustAPool(), nullptr);
    EXPECT_EQ(log.Count("AllocFromBlock: Out of memory, size: 32768"), 1u);
  }
}

// An activity's line is kept whole up to the capacity, cut there beyond it.
TEST(OutOfMemoryEnd, KeepsTheLineItWasGiven) {
  Platform::SetOutOfMemoryLine(kLine);
  EXPECT_EQ(Platform::OutOfMemoryLine(), kLine);
  const std::string longLine(Platform::kOutOfMemoryLineCapacity + 10, 'x');
  Platform::SetOutOfMemoryLine(longLine);
  EXPECT_EQ(Platform::OutOfMemoryLine(), longLine.substr(0, Platform::kOutOfMemoryLineCapacity));
  Platform::SetOutOfMemoryLine("");
  EXPECT_EQ(Platform::OutOfMemoryLine(), "");
}

}  // namespace
