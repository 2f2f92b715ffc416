#pragma once
// The store of 256 KiB blocks behind every cell pool: arenas of address space reserved as the
// blocks are needed, whose table finds the record and the state byte of any cell without a
// lock, and the records of all blocks. A record is in one pool's block list (guarded by that
// pool's lock) or in the free-record list (guarded by the free-record lock). Any thread may call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Platform/VirtualMemory.h"

namespace Common {

class TPStackMemCache;

inline constexpr int STACKMEM_BLOCKSIZE = 262144;
// Records of the process's store: 4 GiB of blocks.
inline constexpr int STACKMEM_BLOCKCOUNT = 16384;
// A block's cell states: one byte per 16 bytes of the block (the smallest cell), so that each
// cell has a byte of its own, found from its address. They lie behind the blocks of their arena,
// committed with it, so that the byte of any address in an arena can be read, also in a block
// that was never committed or was decommitted.
inline constexpr int kCellStateGranule = 16;
inline constexpr int kCellStateBytes = STACKMEM_BLOCKSIZE / kCellStateGranule;
// The values of a cell's state byte: free (also never handed out), or handed out. Zero-filled
// memory reads free, and every byte of a block that no pool holds is free.
inline constexpr uint8_t kCellFree = 0;
inline constexpr uint8_t kCellLive = 1;
// Blocks of the store's first arena (16 MiB); each further arena holds as many blocks as all
// arenas before it, so the address space reserved stays within twice the blocks taken.
inline constexpr int kFirstArenaBlocks = 64;
// Arenas a store can have: room for the halved arenas reserved near an address-space limit.
inline constexpr int kMaxArenas = 64;

// The record of one block. Its address range is fixed by its place in its arena.
struct SPMemBlock {
  SPMemBlock* next = nullptr;       // next in the pool's block list or the free-record list
  SPMemBlock* prev = nullptr;       // previous in the pool's block list
  uint8_t* base = nullptr;          // the block's memory; null until first used
  uint8_t* states = nullptr;        // the block's cell states (kCellStateBytes), set with its arena
  void* freeList = nullptr;         // first free cell, cells linked through their first 8 bytes
  uint8_t* unused = nullptr;        // first cell never handed out; the cells behind it follow on
  TPStackMemCache* owner = nullptr; // the pool holding the block; null while free
  uint32_t cells = 0;               // cells in the block
  uint32_t free = 0;                // free cells in the block
  uint8_t countdown = 0;            // trim steps until a given-back block is decommitted
  bool committed = false;           // the block's memory is readable and writable
};

// Lock order: a pool's lock before the free-record lock.
class TPBlockStore {
 public:
  // Steps a given-back block stays committed before the trim decommits it.
  static constexpr uint8_t kGivenBackCountdown = 255;

  // recordCount: the blocks the store can hold. firstArenaBlocks: the blocks of its first arena.
  explicit TPBlockStore(int recordCount = STACKMEM_BLOCKCOUNT,
                        Platform::TPVirtualMemory& memory = Platform::TPVirtualMemory::System(),
                        int firstArenaBlocks = kFirstArenaBlocks);
  ~TPBlockStore();
  TPBlockStore(const TPBlockStore&) = delete;
  TPBlockStore& operator=(const TPBlockStore&) = delete;

  // Address space an arena reserves per block: the block and its cell states.
  static constexpr size_t kReservedBytesPerBlock = STACKMEM_BLOCKSIZE + kCellStateBytes;

  // The record whose block covers `address`, or null outside the arenas. Takes no lock.
  SPMemBlock* BlockOf(const void* address) const;
  // The state byte of the cell that starts at `cell`, or null outside the arenas. Takes no
  // lock; the byte is written by whoever hands the cell out or frees it (plain stores: the
  // cell's owner at the time), and is readable as long as the store exists.
  uint8_t* CellState(const void* cell) const;

  // Why TakeRecord gave no record.
  enum class TPShortage { None, NoRecordLeft, ReserveFailed };
  // Takes the newest record from the free-record list; when it is empty, reserves the next
  // arena (halved while the system refuses it). Null, with the reason, when neither works.
  SPMemBlock* TakeRecord(TPShortage& shortage);
  // Gives the record's block memory: commits it when needed, bringing all its pages in at once
  // when asked to populate; zeroes it when asked and its old contents are still there. False
  // when the system refuses memory.
  bool PrepareBlock(SPMemBlock* record, bool zeroed, bool populate);
  // Puts back a record whose block could not be prepared (behind the given-back ones).
  void ReturnUnused(SPMemBlock* record);
  // Takes a block back from its pool: contents may be discarded, countdown starts; cells still
  // handed out read free from now on.
  void GiveBack(SPMemBlock* record);

  // One collector step: counts given-back blocks down and decommits those at 0 (their cell
  // states stay readable).
  void TrimFreeBlocks();

  // Bytes of block memory ever committed for the first time.
  uint64_t BlockUsedVirtual() const { return blockUsedVirtual_.load(std::memory_order_relaxed); }
  // The arenas reserved so far and the blocks they hold.
  int ArenaCount() const { return arenaCount_.load(std::memory_order_acquire); }
  int ReservedBlocks() const;

 private:
  // A reserved range of `blocks` blocks, their cell states behind them, and the records that
  // describe them, in address order.
  struct SPArena {
    uint8_t* base;
    uint8_t* states;
    SPMemBlock* records;
    size_t blocks;
  };

  // The arena that covers `address` and the address's offset in it; null outside the arenas.
  const SPArena* ArenaOf(const void* address, uintptr_t& offset) const;
  TPShortage AddArenaLocked();
  const SPArena* ArenaOfRecord(const SPMemBlock* record) const;

  Platform::TPVirtualMemory& memory_;
  const int recordCount_;
  const int firstArenaBlocks_;
  SPMemBlock* records_ = nullptr;
  // Entries below arenaCount_ never change; an entry is written under freeLock_ before the
  // count that takes it in is stored (release), so a reader that loads the count (acquire)
  // sees every entry below it.
  SPArena arenas_[kMaxArenas] = {};
  std::atomic<int> arenaCount_{0};
  std::mutex freeLock_;                   // the free-record lock
  SPMemBlock* freeHead_ = nullptr;        // guarded by freeLock_; newest given back first
  SPMemBlock* freeTail_ = nullptr;        // guarded by freeLock_
  int reservedBlocks_ = 0;                // guarded by freeLock_
  std::atomic<uint64_t> blockUsedVirtual_{0};
};

// The process's store, made on first use; released by ReleaseGlobalBlockStore.
TPBlockStore& GlobalBlockStore();
// Releases the process's store (at exit, when no pool uses it any more).
void ReleaseGlobalBlockStore();
// Whether the process's store exists.
bool GlobalBlockStoreExists();

}  // namespace Common
