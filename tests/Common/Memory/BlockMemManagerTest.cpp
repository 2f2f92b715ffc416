/*
 * Checks the block memory manager through its public calls: blocks are taken, resized and freed,
 * and usable sizes, alignment, refusals and byte counters are compared with tables of cases.
 * Further tests read the leak summary and the logged memory state, drive a collector tick by tick
 * and let containers take their memory from the pools. The tests share the process-wide pools, so
 * counter checks compare with a value read just before instead of with zero. Settings such as the
 * thread's cache and the summary folder outlive a test and are set back at its end. Tests that
 * depend on pool layout or counters are skipped when blocks come from the plain heap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPBlockStore.h"
#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Streams/TPMemoryStream.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace Common;

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; in a
// helper it would leave only the helper and the test would run on.
#define SKIP_WITH_PLAIN_ALLOC() \
  if (kPlainAlloc) GTEST_SKIP() << "blocks come from the C++ heap"


// One request and the usable size that BlockMemSize must report for it.
struct RequestCase {
  int64_t request;
  int64_t usable;  // class size, or the request for a large block
};

TEST(BlockMemManager, ServesRequestsFromTheirClass) {
  SKIP_WITH_PLAIN_ALLOC();
  // The requests sit on both sides of class borders: 12 still fits the first class, while 13 needs
  // the next one and gets 20 usable bytes. 37436 is the last size served by a class; 37437 is a
  // large block and reports exactly what was asked.
  const RequestCase cases[] = {
      {1, 12},     {4, 12},     {12, 12},       {13, 20},         {1020, 1020},
      {1021, 1148}, {37436, 37436}, {37437, 37437}, {100000, 100000},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.request);
    const bool large = c.request > kMaxMemClassSize;
    CollectMemory();  // cells waiting in a batch list would be handed out first
    // A large block belongs to no class, so there is no pool whose counter could be read.
    const int64_t before = large ? 0 : MemClassPool(c.request).AllocatedBytes();
    void* block = BlockMemGetMem(c.request);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(BlockMemSize(block), c.usable);
    EXPECT_EQ(Address(block) % 16, 0u);
    // Writes the whole usable size and not just the request, since a caller may use all that
    // BlockMemSize reports.
    std::memset(block, 0xA5, static_cast<size_t>(c.usable));
    if (!large) {
      EXPECT_GT(MemClassPool(c.request).AllocatedBytes(), before);
      EXPECT_EQ(MemPoolCellSize(c.request), MemClassPool(c.request).CellSize());
    } else {
      // A cell size of 0 tells that no class pool serves the request.
      EXPECT_EQ(MemPoolCellSize(c.request), 0);
    }
    EXPECT_EQ(BlockMemFreeMem(block), 0);
  }
  // Zero and negative requests give null without being treated as a failure of the heap.
  EXPECT_EQ(BlockMemGetMem(0), nullptr);
  EXPECT_EQ(BlockMemGetMem(-5), nullptr);
}

// Walks the classes in ascending order and checks the layout, batch size and cache slot of each
// pool. Slots are numbered from 1 without gaps for classes up to 1020 bytes; slot 0 means that the
// thread's cache does not serve the class.
TEST(BlockMemManager, SizeClassPoolsKeepTheirDataAlignedAndCached) {
  SKIP_WITH_PLAIN_ALLOC();
  int cachedSlots = 0;
  for (int i = 0; i < kMemSizeClassCount; ++i) {
    const int classSize = kMemSizeClasses[i];
    SCOPED_TRACE(classSize);
    const TPStackMemCache& pool = MemClassPool(classSize);
    // A cell holds the header as well as the data, and its size is a multiple of 16, so
    // consecutive cells keep the same alignment.
    EXPECT_GE(pool.CellSize(), classSize + kMemBlockHeaderSize);
    EXPECT_EQ(pool.CellSize() % 16, 0);
    EXPECT_TRUE(pool.AlignedLayout());
    // Small cells move in larger batches: a class of 68 bytes gets 256 cells, one of 348 gets 64,
    // and larger ones get 16.
    const int expectedBatch = classSize <= 68 ? 256 : classSize <= 348 ? 64 : 16;
    EXPECT_EQ(pool.BatchSize(), expectedBatch);
    if (classSize <= 1020)
      EXPECT_EQ(pool.CacheSlot(), ++cachedSlots);
    else
      EXPECT_EQ(pool.CacheSlot(), 0);
  }
  EXPECT_EQ(cachedSlots, 30);
}

// A resize from one requested size to another; stays tells whether the block must keep its
// address.
struct ResizeCase {
  int64_t from;
  int64_t to;
  bool stays;
  int64_t usable;  // usable size afterwards
  const char* why;
};

TEST(BlockMemManager, ResizesWithinOrAcrossClasses) {
  SKIP_WITH_PLAIN_ALLOC();
  // What counts is the usable size, not the first request. 30 bytes get a block of 36, which a
  // resize to 10 leaves alone, whereas 100 bytes sit in a block of 108 and a resize to 60 moves
  // them into the class of 60.
  const ResizeCase cases[] = {
      {20, 16, true, 20, "fits, and small classes never shrink"},
      {20, 20, true, 20, "fits exactly"},
      {20, 21, false, 28, "grows into the next class"},
      {30, 10, true, 36, "small classes never shrink"},
      {100, 60, false, 60, "shrinks into another class"},
      {100, 100, true, 108, "fits its class"},
      {50000, 60000, false, 60000, "large block resized on the heap"},
      {50000, 30000, false, 32764, "large block moves into a class"},
      {1000, 50000, false, 50000, "small block moves to the heap"},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.why);
    auto* block = static_cast<uint8_t*>(BlockMemGetMem(c.from));
    const int64_t oldUsable = BlockMemSize(block);
    // Fills the whole usable size with a pattern in which neighbouring bytes differ, so that data
    // copied to a shifted position would show.
    for (int64_t i = 0; i < oldUsable; ++i) block[i] = static_cast<uint8_t>(i * 7);
    auto* resized = static_cast<uint8_t*>(BlockMemReallocMem(block, c.to));
    ASSERT_NE(resized, nullptr);
    // A large block that is resized may or may not keep its address, so the address is compared
    // only for blocks that start in a class or are expected to stay.
    if (c.stays || c.from <= kMaxMemClassSize) {
      EXPECT_EQ(resized == block, c.stays);
    }
    EXPECT_EQ(BlockMemSize(resized), c.usable);
    // Only the bytes that fit both the old block and the new size must survive: from 20 to 21 that
    // is 20 bytes, from 100 to 60 it is 60.
    const int64_t kept = std::min(oldUsable, c.to);
    for (int64_t i = 0; i < kept; ++i) ASSERT_EQ(resized[i], static_cast<uint8_t>(i * 7)) << i;
    BlockMemFreeMem(resized);
  }
}

TEST(BlockMemManager, ResizeHandlesNullAndZero) {
  void* block = BlockMemReallocMem(nullptr, 40);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(BlockMemSize(block), 40);
  EXPECT_EQ(BlockMemReallocMem(block, 0), nullptr);  // frees the block
  EXPECT_EQ(BlockMemFreeMem(nullptr), 0);
}

// A block size and whether the thread's cache is on, which together choose the path a free takes.
struct DoubleFreeCase {
  int64_t size;
  bool threadCache;
  const char* why;
};

TEST(BlockMemManager, RefusesASecondFreeOfASmallBlock) {
  SKIP_WITH_PLAIN_ALLOC();  // there the address sanitizer reports it
  const DoubleFreeCase cases[] = {
      {1, true, "smallest class, through the thread's cache"},
      {40, false, "cached class, thread's cache off"},
      {40, true, "cached class, through the thread's cache"},
      {2000, true, "class without cache slot: through the batch list"},
  };
  for (const DoubleFreeCase& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    EnableThreadMemCache(c.threadCache);
    // The middle one of three blocks is freed, so two blocks of the same class stay in use while
    // the second free is tried.
    std::vector<void*> live = {BlockMemGetMem(c.size), BlockMemGetMem(c.size), BlockMemGetMem(c.size)};
    void* freed = live[1];
    live.erase(live.begin() + 1);
    EXPECT_EQ(BlockMemFreeMem(freed), 0);
    EXPECT_EQ(BlockMemFreeMem(freed), 1);
    // Resizing a freed block is refused like a second free: it returns null and logs the same
    // message, which makes the count below 2.
    EXPECT_EQ(BlockMemReallocMem(freed, 100000), nullptr);
    EXPECT_EQ(log.Count("FreeToBlock failed"), 2u);

    // More blocks than two batches: none is handed out twice or while still in use.
    std::vector<void*> blocks(600);
    for (void*& block : blocks) block = BlockMemGetMem(c.size);
    // The two blocks still held join the 600 new ones. Sorting brings equal addresses together, so
    // a cell handed out twice, or handed out while still held, shows up as two equal neighbours
    // among the 602.
    blocks.insert(blocks.end(), live.begin(), live.end());
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
    EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](void* block) { return BlockMemFreeMem(block) != 0; }), 0);
    // The count is still 2, so none of the 602 regular frees was mistaken for a second one.
    EXPECT_EQ(log.Count("FreeToBlock failed"), 2u);
    // The cache setting belongs to the thread and would otherwise carry over into the next case
    // and the following tests.
    EnableThreadMemCache(false);
  }
}

// Whether a block is free is kept outside it: a live block frees whatever its data begin with,
// and a second free is refused all the same. Blocks of a cached class with the thread's cache
// on and off, and of a class without cache slot.
TEST(BlockMemManager, FreesABlockWhateverItsDataBeginWith) {
  SKIP_WITH_PLAIN_ALLOC();  // there the address sanitizer reports a second free
  constexpr uint64_t kMarkLike = 0xB7E31C5AF09D6E48;  // a value a pool might mark its free cells with
  const DoubleFreeCase cases[] = {
      {16, true, "16 bytes, through the thread's cache"},
      {16, false, "16 bytes, thread's cache off"},
      {100, true, "100 bytes, through the thread's cache"},
      {100, false, "100 bytes, thread's cache off"},
      {2044, true, "2,044 bytes, class without cache slot: through the batch list"},
  };
  for (const DoubleFreeCase& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    EnableThreadMemCache(c.threadCache);
    void* neighbour = BlockMemGetMem(c.size);  // the block is not the only one of its pool block
    for (int i = 0; i < 4; ++i) {
      auto* block = static_cast<uint64_t*>(BlockMemGetMem(c.size));
      ASSERT_NE(block, nullptr);
      // Four beginnings that bookkeeping inside a cell could confuse with its own: a mark value, a
      // null link, all bits set and the cell's own address.
      const uint64_t data[] = {kMarkLike, 0, ~uint64_t{0}, static_cast<uint64_t>(Address(block))};
      SCOPED_TRACE(data[i]);
      // Covers the first 16 bytes; the smallest size in the table is 16, so both words lie within
      // the block.
      block[0] = data[i];
      block[1] = data[i];
      EXPECT_EQ(BlockMemFreeMem(block), 0);
      EXPECT_EQ(BlockMemFreeMem(block), 1);
      // One log serves all four rounds, so it grows by exactly one entry per round, the one from
      // the second free.
      EXPECT_EQ(log.Count("FreeToBlock failed"), static_cast<size_t>(i + 1));
    }
    EXPECT_EQ(BlockMemFreeMem(neighbour), 0);
    EnableThreadMemCache(false);
  }
}

// Adding a header to such a size would wrap around and ask for a tiny block. Both the allocation
// and the resize must return null, and a refused resize leaves the old block with its owner, who
// still has to free it.
TEST(BlockMemManager, RefusesSizesThatOverflowWithTheHeader) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The largest sizes, down to the last one whose header would not fit in 64 bits.
  const int64_t sizes[] = {kMax, kMax - 1, kMax - 8, kMax - 15};
  auto* small = static_cast<uint8_t*>(BlockMemGetMem(100));
  auto* large = static_cast<uint8_t*>(BlockMemGetMem(50000));
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  std::memset(small, 0x5A, 100);
  std::memset(large, 0xA5, 50000);
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(BlockMemGetMem(size), nullptr);
    EXPECT_EQ(BlockMemReallocMem(small, size), nullptr);
    EXPECT_EQ(BlockMemReallocMem(large, size), nullptr);
  }
  // The old blocks stay as they were.
  EXPECT_EQ(std::count(small, small + 100, 0x5A), 100);
  EXPECT_EQ(std::count(large, large + 50000, 0xA5), 50000);
  EXPECT_EQ(BlockMemSize(large), 50000);
  EXPECT_EQ(BlockMemFreeMem(small), 0);
  EXPECT_EQ(BlockMemFreeMem(large), 0);
}

// A fill level for the pools and whether a summary file is expected at that level.
struct LeakCase {
  int64_t target;  // allocated bytes to reach in the size-class pools
  bool written;
};

TEST(BlockMemManager, LeakSummaryOnlyAboveItsLimit) {
  SKIP_WITH_PLAIN_ALLOC();
  // The file appears only above 196608 bytes, so the first case fills up to that limit at most and
  // the second goes past it.
  const LeakCase cases[] = {{196608, false}, {200000, true}};
  for (const LeakCase& c : cases) {
    SCOPED_TRACE(c.target);
    TestSupport::TempDir folder;
    SetMemoryLeakSummaryFolder("");
    // The call returns the allocated total whether or not it writes a file, so it doubles as the
    // counter here.
    const int64_t base = WriteMemoryLeakSummary();
    ASSERT_LT(base, 196608 - 1024) << "other tests left cells behind";
    SetMemoryLeakSummaryFolder(folder.Root());
    std::vector<void*> blocks;
    const int64_t cell = MemClassPool(12).CellSize();
    // Up to the target but not above it, or just above it.
    int64_t total = base;
    // With a base of 0 and cells of 32 bytes, for example, the first case stops after 6144 blocks
    // at exactly 196608 bytes, and the second after 6250 blocks at 200000.
    while (c.written ? total < c.target : total + cell <= c.target) {
      blocks.push_back(BlockMemGetMem(12));
      total += cell;
    }
    EXPECT_EQ(WriteMemoryLeakSummary(), total);
    std::ifstream file(folder.Path("Allocated.txt"));
    EXPECT_EQ(file.is_open(), c.written);
    if (c.written) {
      std::string line;
      std::getline(file, line);
      // The first line of the file holds the total alone; one line per size class follows, also
      // for classes with nothing allocated.
      EXPECT_EQ(line, std::to_string(total));
      int lines = 0;
      int64_t sum = 0;
      std::string twelve;
      while (std::getline(file, line)) {
        ++lines;
        // The allocated bytes start after the class size, padded to four places, and a blank.
        // Should a five-digit size push them one place to the right, stoll skips the blank left in
        // front.
        sum += std::stoll(line.substr(5));
        if (line.rfind("  12 ", 0) == 0) twelve = line;
      }
      EXPECT_EQ(lines, kMemSizeClassCount);
      EXPECT_EQ(sum, total);
      EXPECT_EQ(twelve, "  12 " + std::to_string(MemClassPool(12).AllocatedBytes()));
    }
    SetMemoryLeakSummaryFolder("");
    for (void* block : blocks) BlockMemFreeMem(block);
  }
}

// The callback below captures nothing and leaves the path it is given here.
std::string refusedSummary;

// A FIFO of the summary's name is neither waited on nor replaced; the folder's setter is told.
TEST(BlockMemManager, LeakSummaryLeavesAFifoOfItsName) {
  SKIP_WITH_PLAIN_ALLOC();
  TestSupport::TempDir folder;
  const std::string fifo = folder.Path("Allocated.txt");
  // Opening a FIFO for writing blocks until a reader comes, and none ever comes here, so a summary
  // written the ordinary way would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SetMemoryLeakSummaryFolder("");
  int64_t total = WriteMemoryLeakSummary();
  std::vector<void*> blocks;
  const int64_t cell = MemClassPool(12).CellSize();
  // Takes the total past 200000 bytes, above the summary's limit, so that the manager does try to
  // write.
  for (; total <= 200000; total += cell) blocks.push_back(BlockMemGetMem(12));
  refusedSummary.clear();
  SetMemoryLeakSummaryFolder(folder.Root(), [](const std::string& path) { refusedSummary = path; });
  // The total is returned even though the file is refused.
  EXPECT_EQ(WriteMemoryLeakSummary(), total);
  SetMemoryLeakSummaryFolder("");
  for (void* block : blocks) BlockMemFreeMem(block);
  EXPECT_EQ(refusedSummary, fifo);
  struct stat node {};
  // lstat looks at the entry itself without following a link, so it would notice if the FIFO had
  // been replaced.
  ASSERT_EQ(lstat(fifo.c_str(), &node), 0);
  EXPECT_TRUE(S_ISFIFO(node.st_mode));
}

// The manager is no process-wide allocator: only what names its allocators lands in the pools.
TEST(BlockMemManager, ContainersWithTheStandardAllocatorUseTheCHeap) {
  SKIP_WITH_PLAIN_ALLOC();
  SetMemoryLeakSummaryFolder("");
  const int64_t before = WriteMemoryLeakSummary();
  {
    // These sizes would all fit a size class, so the counter would move if operator new were
    // served by the pools.
    std::vector<char> plain(1000);
    std::string text(1000, 'x');
    auto* object = new std::map<int, int>{{1, 2}};
    EXPECT_EQ(WriteMemoryLeakSummary(), before) << "operator new stays with the C library";
    delete object;
  }
  std::vector<char, TPAllocator<char>> pooled(1000);
  EXPECT_GT(WriteMemoryLeakSummary(), before) << "an allocator of the manager takes its block from the pools";
}

TEST(BlockMemManager, LogsTheMemoryState) {
  TestSupport::ScopedRecordingLog log;
  void* block = BlockMemGetMem(12);
  // Creates the shared pool of 40-byte cells, so that the log has a BlockMem line for that size.
  GetBlockMemManager(40);
  TPMemoryStream stream;
  stream.SetSize(5000000);
  LogMemoryState();
  BlockMemFreeMem(block);
  const std::vector<std::string> texts = log.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::regex_match(texts[0], std::regex("MemoryState: UsedVirtual: \\d+ MB, PrivateUsage: \\d+ MB, "
                                                    "WorkingSet: \\d+ \\(\\d+\\) MB, PagedPool: 0 KB, NonPagedPool: "
                                                    "0 KB\nFree RAM: \\d+ MB, MemoryLoad: \\d+ %, PageFaults: \\d+, "
                                                    "BlockUsedVirtual: \\d+ MB")))
      << texts[0];
  // Counts the log texts that match a pattern as a whole, wherever they stand. Only the first two
  // texts have a fixed place; a Total line does not count for the pattern of the single lines.
  auto count = [&](const char* pattern) {
    int n = 0;
    for (const std::string& text : texts) n += std::regex_match(text, std::regex(pattern));
    return n;
  };
  std::smatch streams;
  ASSERT_GE(texts.size(), 2u);
  ASSERT_TRUE(std::regex_match(texts[1], streams, std::regex("MemStreams: (\\d+) MB / \\d+ MB \\(Small: \\d+, Big: "
                                                             "\\d+, Huge: \\d+, Global: (\\d+), MaxSize: (\\d+) MB\\)")))
      << texts[1];
  // 5,000,000 bytes are about 4.77 MB, which gives 4 when cut to whole megabytes; other streams
  // may add to it, hence the lower bound.
  EXPECT_GE(std::stoi(streams[1]), 4);  // the 5,000,000 bytes of the stream
  EXPECT_GE(std::stoi(streams[2]), 1);
  EXPECT_GE(std::stoi(streams[3]), 4);
  EXPECT_EQ(count("ProcessHeap   Allocated: *\\d+ k, Committed: *\\d+ k, Uncommitted: *\\d+ k, Total: *\\d+ k, "
                  "Error: 0"),
            1);
  EXPECT_EQ(count("Total WindowsHeap Allocated: \\d+ MB, Committed: \\d+ MB"), 1);
  EXPECT_EQ(count("MemCache: Size: *\\d+, Allocated: *\\d+ k, Committed: *\\d+ k"), kMemSizeClassCount);
  EXPECT_EQ(count("MemCache: Size: 00012, Allocated: *\\d+ k, Committed: *\\d+ k"), 1);
  EXPECT_EQ(count("Total MemCache Allocated: \\d+ MB, Committed: \\d+ MB, FreeLinesCounter: 0"), 1);
  EXPECT_EQ(count("BlockMem: Size: 00040, Allocated: *\\d+ k, Committed: *\\d+ k"), 1);
  EXPECT_EQ(count("Total BlockMem Allocated: \\d+ MB, Committed: \\d+ MB"), 1);
}

TEST(BlockMemManager, UninstallReleasesEverythingAndInstallsAgainOnUse) {
  void* block = BlockMemGetMem(100);
  ASSERT_NE(block, nullptr);
  // The block goes back before the uninstall, so no pointer into the released memory is used
  // afterwards.
  BlockMemFreeMem(block);
  UninstallMemoryManager();
  EXPECT_FALSE(MemoryManagerInstalled());
  EXPECT_FALSE(GlobalBlockStoreExists());
  // No explicit install is needed: the first allocation sets the manager up again.
  block = BlockMemGetMem(100);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(MemoryManagerInstalled());
  BlockMemFreeMem(block);
}

TEST(BlockMemManager, SharedPoolsOfSizesThatShareASlotStayApart) {
  // 1032 / 8 and 3080 / 8 fall on the same slot of the 256, so 3080 takes the next one,
  // which is the first slot of 1040.
  const int sizes[] = {1032, 3080, 1040};
  TPMemoryBlockManager* pools[3];
  for (int i = 0; i < 3; ++i) pools[i] = GetBlockMemManager(sizes[i]);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_NE(pools[i], nullptr);
    EXPECT_EQ(pools[i]->CellSize(), sizes[i]);
    // A second lookup must find the same pool past the occupied slots instead of creating another
    // one.
    EXPECT_EQ(GetBlockMemManager(sizes[i]), pools[i]);
  }
  EXPECT_NE(pools[0], pools[1]);
  EXPECT_NE(pools[1], pools[2]);
}

TEST(MemCollector, BroadcastsTheFlushEvery2000Ticks) {
  int broadcasts = 0;
  TPMemCollector collector([&broadcasts] { ++broadcasts; });
  // Stops one tick short of the period to show that the flush does not come early.
  for (int i = 0; i < 1999; ++i) collector.TimerEvent();
  EXPECT_EQ(broadcasts, 0);
  collector.TimerEvent();
  EXPECT_EQ(broadcasts, 1);
  for (int i = 0; i < 2000; ++i) collector.TimerEvent();
  EXPECT_EQ(broadcasts, 2);
  EXPECT_EQ(collector.TickCount(), 4000u);
}

TEST(MemCollector, TickDrainsHandedOverCells) {
  SKIP_WITH_PLAIN_ALLOC();
  TPMemoryBlockManager& pool = *GetBlockMemManager(32768);
  // Empties the batch list first, so that the tick below has just the one cell of this test to
  // give back.
  pool.DrainBatchList();
  const int64_t before = pool.AllocatedBytes();
  pool.Free(pool.Alloc());
  // A freed cell waiting in the batch list still counts as allocated; only the drain by the
  // collector's tick lowers the counter.
  EXPECT_EQ(pool.AllocatedBytes(), before + 32768);
  TPMemCollector collector;
  collector.TimerEvent();
  EXPECT_EQ(pool.AllocatedBytes(), before);
  EXPECT_EQ(pool.BatchListCells(), 0);
}

TEST(MemCollector, TicksSlowerWithADebuggerOrFewProcessors) {
  struct Case {
    bool debugger;
    unsigned processors;
    int interval;
  } const cases[] = {{false, 8, 1}, {false, 3, 1}, {false, 2, 10}, {false, 1, 10}, {true, 8, 10}};
  for (const Case& c : cases) EXPECT_EQ(MemCollectorInterval(c.debugger, c.processors), c.interval);
}

// Requests are rounded up to cells of 16, 32 or 64 bytes. From 65 bytes on there is no pool, and
// GetManager returns null.
TEST(MemManagerAllocator, PicksThePoolByNodeSize) {
  struct Case {
    size_t bytes;
    int cellSize;  // 0: no pool
  } const cases[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TPStackMemCache* pool = TPMemManagerAllocator<char>::GetManager(c.bytes);
    if (!c.cellSize) {
      EXPECT_EQ(pool, nullptr);
      continue;
    }
    EXPECT_EQ(pool, GetBlockMemManager(c.cellSize));
  }
}

TEST(MemManagerAllocator, ServesContainerNodesFromThePools) {
  using Node = std::pair<const int, int>;
  std::map<int, int, std::less<int>, TPMemManagerAllocator<Node>> map;
  // The node of a map of ints is 40 bytes: it comes from the 64-byte pool.
  TPStackMemCache* pool = TPMemManagerAllocator<char>::GetManager(64);
  const int64_t before = pool->AllocatedBytes();
  for (int i = 0; i < 1000; ++i) map[i] = i * i;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(map[i], i * i);
  const int64_t filled = pool->AllocatedBytes();
  map.clear();
  if (!kPlainAlloc) {
    // Each of the 1000 nodes takes exactly one 64-byte cell, and clearing the map brings the
    // counter back without a drain in between.
    EXPECT_EQ(filled, before + 1000 * 64);
    EXPECT_EQ(pool->AllocatedBytes(), before);
  }

  std::vector<long double, TPAllocator<long double>> sums;
  // Growth moves the data through blocks of many sizes, and the last one must still be aligned for
  // the element type.
  for (int i = 0; i < 10000; ++i) sums.push_back(i);
  EXPECT_EQ(Address(sums.data()) % alignof(long double), 0u);
  EXPECT_EQ(sums[9999], 9999.0L);
}

// A record that needs 16-byte alignment fits cells of a multiple of 16 bytes.
struct SPLongDoubleSum {
  long double sum;
  int64_t count;
};
// The 16 and 8 bytes of the members are padded to 32 for the alignment. A second argument asks for
// a larger cell, and 40 stays 40 for int64_t, whose alignment of 8 needs no multiple of 16.
static_assert(PoolCellSize<SPLongDoubleSum>() == 32);
static_assert(PoolCellSize<SPLongDoubleSum, 64>() == 64);
static_assert(PoolCellSize<int64_t, 40>() == 40);

TEST(PoolCellSize, SixteenByteTypesGetAlignedCells) {
  SKIP_WITH_PLAIN_ALLOC();
  TPMemoryBlockManager& pool = *GetBlockMemManager(PoolCellSize<SPLongDoubleSum, 64>());
  std::vector<void*> cells;
  // Takes many cells so that the alignment is checked along a run of them and not just at the
  // first.
  for (int i = 0; i < 100; ++i) {
    cells.push_back(pool.Alloc());
    EXPECT_EQ(Address(cells.back()) % 16, 0u);
  }
  for (void* cell : cells) pool.Free(cell);
}

}  // namespace
