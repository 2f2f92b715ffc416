#include "Common/Streams/TPMemoryStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Platform/OutOfMemory.h"

namespace Common {

namespace {

constexpr char kOutOfMemory[] = "TPMemoryStream: Out of Memory";
// No memory for a buffer of the stream: memory has run out (an armed process ends here).
[[noreturn]] void GrowthFailed() {
  Platform::MemoryRanOut();
  throw EStreamError(kOutOfMemory);
}
// Larger capacities are refused; the growth by half stays inside 64 bits.
constexpr int64_t kMaxCapacity = std::numeric_limits<int64_t>::max() / 2;

// The buffer cache's three sizes, each with its list of free buffers.
constexpr int kBufferKinds = 3;
constexpr int64_t kBufferSizes[kBufferKinds] = {TPMemoryStream::kSmallBufferSize, TPMemoryStream::kBigBufferSize,
                                                TPMemoryStream::kHugeBufferSize};
constexpr int kBigKind = 1;
constexpr int kHugeKind = 2;
// Free buffers of each size that keep their pages: reusing one faults no page in again and
// giving it back costs no system call. 64 KiB buffers always keep theirs; 512 KiB buffers
// beyond these let theirs go; 4 MiB buffers always give theirs back.
constexpr uint32_t kKeptBuffers[kBufferKinds] = {std::numeric_limits<uint32_t>::max(),
                                                 TPMemoryStream::kKeptBigBuffers, 0};

// The end of `count` bytes at `position`; beyond kMaxCapacity when that overflows.
int64_t EndOf(int64_t position, int64_t count) {
  return position > kMaxCapacity - count ? kMaxCapacity + 1 : position + count;
}

int BufferKind(int64_t size) {
  int kind = 0;
  while (kBufferSizes[kind] != size) ++kind;
  return kind;
}

// The first bytes of a free buffer link it to the next one.
void*& NextFree(void* buffer) { return *static_cast<void**>(buffer); }

void PushFree(void*& list, void* buffer) {
  NextFree(buffer) = list;
  list = buffer;
}

void* PopFree(void*& list) {
  void* buffer = list;
  if (buffer) list = NextFree(buffer);
  return buffer;
}

using TPMemStreamList = std::set<TPMemoryStream*, std::less<>, TPMemManagerAllocator<TPMemoryStream*>>;

// Lock order: the registry lock before the pools' locks (the list takes its nodes from a pool).
struct SPMemStreamRegistry {
  TPCriticalSection lock{TPCriticalSection::kDefaultSpinCount};  // stays "Unnamed"
  TPMemStreamList streams;                                         // guarded by lock
  void* keptBuffers[kBufferKinds] = {};                            // guarded by lock; pages kept
  uint32_t keptCount[kBufferKinds] = {};                           // guarded by lock
  void* freeBuffers[kBufferKinds] = {};                            // guarded by lock; pages let go
  uint32_t freshBuffers[kBufferKinds] = {};                        // guarded by lock
  uint64_t freshBytes = 0;                                         // guarded by lock
  int64_t maxSize = 0;                                             // guarded by lock
  std::atomic<uint32_t> global{0};
};

std::mutex registryCreateLock;
std::atomic<SPMemStreamRegistry*> registry{nullptr};
std::atomic<Platform::TPVirtualMemory*> bufferMemory{nullptr};

SPMemStreamRegistry* ExistingRegistry() { return registry.load(std::memory_order_acquire); }

SPMemStreamRegistry& Registry() {
  if (SPMemStreamRegistry* existing = ExistingRegistry()) return *existing;
  std::lock_guard hold(registryCreateLock);
  if (SPMemStreamRegistry* existing = ExistingRegistry()) return *existing;
  auto* created = new SPMemStreamRegistry;
  registry.store(created, std::memory_order_release);
  return *created;
}

Platform::TPVirtualMemory& BufferMemory() {
  Platform::TPVirtualMemory* memory = bufferMemory.load(std::memory_order_acquire);
  return memory ? *memory : Platform::TPVirtualMemory::System();
}

// Holds the lock from construction to destruction, exclusively or shared.
template <auto Enter, auto Leave>
class SPHold {
 public:
  explicit SPHold(TPCriticalSection& lock) : lock_(lock) { (lock_.*Enter)(); }
  ~SPHold() { (lock_.*Leave)(); }
  SPHold(const SPHold&) = delete;
  SPHold& operator=(const SPHold&) = delete;

 private:
  TPCriticalSection& lock_;
};
using SPExclusive = SPHold<&TPCriticalSection::Lock, &TPCriticalSection::Unlock>;
using SPShared = SPHold<&TPCriticalSection::LockShared, &TPCriticalSection::UnlockShared>;

// A buffer of one of the cache's sizes: the last one given back that kept its
// pages, else one that let them go, else a fresh one from the system; null
// when the system refuses.
void* TakeBuffer(int64_t size) {
  SPMemStreamRegistry& owner = Registry();
  Platform::TPVirtualMemory& memory = BufferMemory();
  const int kind = BufferKind(size);
  SPExclusive hold(owner.lock);
  if (void* buffer = PopFree(owner.keptBuffers[kind])) {
    --owner.keptCount[kind];
    return buffer;
  }
  if (void* buffer = owner.freeBuffers[kind]) {
    // A cached 4 MiB buffer kept only its first page.
    if (kind == kHugeKind && !memory.Commit(buffer, static_cast<size_t>(size))) return nullptr;
    return PopFree(owner.freeBuffers[kind]);
  }
  void* buffer = memory.Reserve(static_cast<size_t>(size));
  if (!buffer) return nullptr;
  if (!memory.Commit(buffer, static_cast<size_t>(size))) {
    memory.Release(buffer, static_cast<size_t>(size));
    return nullptr;
  }
  ++owner.freshBuffers[kind];
  owner.freshBytes += static_cast<uint64_t>(size);
  return buffer;
}

// Puts a buffer on a free list: as it is while fewer than kKeptBuffers of its
// size are kept, else with its pages after the first let go (512 KiB) or given
// back (4 MiB). Without a registry the buffer goes to the system.
void GiveBackBuffer(void* buffer, int64_t size) {
  Platform::TPVirtualMemory& memory = BufferMemory();
  SPMemStreamRegistry* owner = ExistingRegistry();
  if (!owner) {
    memory.Release(buffer, static_cast<size_t>(size));
    return;
  }
  const int kind = BufferKind(size);
  const size_t page = Platform::SystemPageSize();
  void* rest = static_cast<uint8_t*>(buffer) + page;
  const size_t restBytes = static_cast<size_t>(size) - page;
  {
    SPExclusive hold(owner->lock);
    if (owner->keptCount[kind] < kKeptBuffers[kind]) {
      PushFree(owner->keptBuffers[kind], buffer);
      ++owner->keptCount[kind];
      return;
    }
  }
  // Outside the lock, which the system call would hold up; nobody can take the
  // buffer before it is listed.
  if (kind == kBigKind) memory.Reset(rest, restBytes);
  if (kind == kHugeKind) memory.Decommit(rest, restBytes);
  SPExclusive hold(owner->lock);
  PushFree(owner->freeBuffers[kind], buffer);
}

void NoteLargeCapacity(int64_t capacity) {
  SPMemStreamRegistry& owner = Registry();
  SPExclusive hold(owner.lock);
  owner.maxSize = std::max(owner.maxSize, capacity);
}

void CountLargeBlock() { Registry().global.fetch_add(1, std::memory_order_relaxed); }

// The capacity taken for a request: the next step up to 4 MiB; above it the
// request, plus half of it when the stream already holds memory.
int64_t StepCapacity(int64_t request, bool holdsMemory) {
  if (request <= 0) return 0;
  if (request > kMaxCapacity) throw EStreamError(kOutOfMemory);
  if (request <= TPMemoryStream::kBlockCapacity) return TPMemoryStream::kBlockCapacity;
  for (int64_t size : kBufferSizes)
    if (request <= size) return size;
  return holdsMemory ? request + request / 2 : request;
}

// Gives memory of `capacity` bytes back where it came from.
void ReleaseMemory(uint8_t* memory, int64_t capacity) {
  if (!memory) return;
  if (capacity == TPMemoryStream::kBlockCapacity || capacity > TPMemoryStream::kHugeBufferSize)
    BlockMemFreeMem(memory);
  else
    GiveBackBuffer(memory, capacity);
}

}  // namespace

int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, int origin) {
  int64_t from = 0;
  switch (origin) {
    case soBeginning:
      from = 0;
      break;
    case soCurrent:
      from = position;
      break;
    case soEnd:
      from = size;
      break;
    default:
      return position;
  }
  int64_t target = 0;
  return __builtin_add_overflow(from, offset, &target) ? position : target;
}

TPMemoryStream::TPMemoryStream() {
  SPMemStreamRegistry& owner = Registry();
  SPExclusive hold(owner.lock);
  owner.streams.insert(this);
}

TPMemoryStream::~TPMemoryStream() {
  if (SPMemStreamRegistry* owner = ExistingRegistry()) {
    SPExclusive hold(owner->lock);
    owner->streams.erase(this);
  }
  minCapacity_ = 0;
  // A request of 0 only releases: nothing here throws.
  SetCapacity(0);
}

int64_t TPMemoryStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TPMemoryStream::Write(const void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  Reserve(EndOf(position_, count));
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  Advance(count);
  return count;
}

int64_t TPMemoryStream::Seek(int64_t offset, int origin) {
  position_ = SeekTarget(position_, size_, offset, origin);
  return position_;
}

void TPMemoryStream::SetSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  SetCapacity(size);
  if (size > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  position_ = std::min(position_, size);
}

void TPMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

void TPMemoryStream::SetMinCapacity(uint32_t bytes) {
  if (Capacity() < bytes) SetCapacity(bytes);
  minCapacity_ = bytes;
}

int64_t TPMemoryStream::CopyFromStream(TPStream* source, int64_t count) {
  if (!source || source == static_cast<TPStream*>(this)) return 0;
  if (count == 0) {
    source->Seek(0, soBeginning);
    count = source->Size();
  }
  if (position_ < 0 || count <= 0) return 0;
  const int64_t end = EndOf(position_, count);
  Reserve(end);
  int64_t copied = 0;
  if (auto* memorySource = dynamic_cast<TPMemoryStream*>(source)) {
    const int64_t left = memorySource->position_ < 0 ? 0 : memorySource->size_ - memorySource->position_;
    copied = std::clamp<int64_t>(left, 0, count);
    if (copied > 0) {
      std::memcpy(memory_ + position_, memorySource->memory_ + memorySource->position_, static_cast<size_t>(copied));
      memorySource->position_ += copied;
    }
  } else {
    copied = std::clamp<int64_t>(source->Read(memory_ + position_, count), 0, count);
  }
  Advance(copied);
  // The size covers all `count` bytes even when the source gave fewer: the
  // bytes past those copied read as zero, never as what the memory held before.
  if (end > size_) {
    std::memset(memory_ + size_, 0, static_cast<size_t>(end - size_));
    size_ = end;
  }
  return copied;
}

void TPMemoryStream::SetCapacity(int64_t capacity) {
  uint8_t* memory = Realloc(capacity);
  memory_ = memory;
  capacity_.store(capacity, std::memory_order_relaxed);
}

uint8_t* TPMemoryStream::Realloc(int64_t& capacity) {
  const int64_t current = Capacity();
  if (minCapacity_ && capacity < minCapacity_) capacity = minCapacity_;
  capacity = StepCapacity(capacity, memory_ != nullptr);
  if (capacity == current) return memory_;
  if (capacity == 0) {
    ReleaseMemory(memory_, current);
    return nullptr;
  }
  void* fresh = nullptr;
  if (capacity > kHugeBufferSize) {
    NoteLargeCapacity(capacity);
    if (current > kHugeBufferSize) {
      // Resized in place or moved by the manager, contents kept.
      void* resized = BlockMemReallocMem(memory_, capacity);
      if (!resized) GrowthFailed();
      return static_cast<uint8_t*>(resized);
    }
    fresh = BlockMemGetMem(capacity);
    if (fresh) CountLargeBlock();
  } else {
    fresh = capacity == kBlockCapacity ? BlockMemGetMem(kBlockCapacity) : TakeBuffer(capacity);
  }
  if (!fresh) GrowthFailed();
  if (memory_) {
    std::memcpy(fresh, memory_, static_cast<size_t>(std::min({current, capacity, size_})));
    ReleaseMemory(memory_, current);
  }
  return static_cast<uint8_t*>(fresh);
}

void TPMemoryStream::Reserve(int64_t end) {
  if (end > Capacity()) SetCapacity(end);
}

void TPMemoryStream::Advance(int64_t count) {
  const int64_t end = position_ + count;
  if (end > size_) {
    if (position_ > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  position_ = end;
}

void TPMemoryStream::FormatV(const char* format, va_list args) {
  if (position_ < 0) return;
  if (position_ < size_)
    FormatInside(format, args);
  else
    FormatAtEnd(format, args);
}

void TPMemoryStream::FormatInside(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return;
  if (Capacity() - position_ < length) SetCapacity(Capacity() + length);
  // Formatted aside: the NUL must not land on the content after the text.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  std::memcpy(memory_ + position_, text.data(), static_cast<size_t>(length));
  Advance(length);
}

void TPMemoryStream::FormatAtEnd(const char* format, va_list args) {
  // A position beyond the end first fills the gap.
  Reserve(position_);
  Advance(0);
  for (;;) {
    const int64_t room = Capacity() - position_;
    va_list attempt;
    va_copy(attempt, args);
    const int length = std::vsnprintf(room > 0 ? reinterpret_cast<char*>(memory_ + position_) : nullptr,
                                      static_cast<size_t>(room), format, attempt);
    va_end(attempt);
    if (length < 0) return;
    if (length < room) {
      Advance(length);
      return;
    }
    SetCapacity(Capacity() + std::max(length, 1));
  }
}

void StreamPrintf(TPMemoryStream& stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    stream.FormatV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

TPMemStreamState MemStreamState() {
  TPMemStreamState state;
  SPMemStreamRegistry* owner = ExistingRegistry();
  if (!owner) return state;
  SPShared hold(owner->lock);
  for (const TPMemoryStream* stream : owner->streams) state.capacityBytes += stream->Capacity();
  state.freshBytes = owner->freshBytes;
  state.small = owner->freshBuffers[0];
  state.big = owner->freshBuffers[kBigKind];
  state.huge = owner->freshBuffers[kHugeKind];
  state.global = owner->global.load(std::memory_order_relaxed);
  state.maxSize = owner->maxSize;
  return state;
}

void ReleaseMemStreamRegistry() {
  SPMemStreamRegistry* owner = registry.exchange(nullptr, std::memory_order_acq_rel);
  if (!owner) return;
  Platform::TPVirtualMemory& memory = BufferMemory();
  for (int kind = 0; kind < kBufferKinds; ++kind) {
    for (void** list : {&owner->keptBuffers[kind], &owner->freeBuffers[kind]}) {
      while (void* buffer = PopFree(*list)) memory.Release(buffer, static_cast<size_t>(kBufferSizes[kind]));
    }
  }
  delete owner;
}

namespace {

// The streams' line of the memory manager's state report.
void AddMemStreamStateLine(std::vector<std::string>& lines) {
  const TPMemStreamState streams = MemStreamState();
  char text[256];
  std::snprintf(text, sizeof text, "MemStreams: %d MB / %d MB (Small: %u, Big: %u, Huge: %u, Global: %u, MaxSize: %u MB)",
      static_cast<int>(streams.capacityBytes >> 20), static_cast<int>(streams.freshBytes >> 20), streams.small,
      streams.big, streams.huge, streams.global, static_cast<unsigned>(static_cast<uint64_t>(streams.maxSize) >> 20));
  lines.emplace_back(text);
}

// The buffer cache and the stream list live on top of the memory manager: it
// reports them and, at exit, lets them go before its shared pools (the list
// takes its nodes from one).
constexpr TPMemoryUser kMemStreamUser{AddMemStreamStateLine, ReleaseMemStreamRegistry};
[[maybe_unused]] const bool memStreamUserRegistered = (RegisterMemoryUser(&kMemStreamUser), true);

}  // namespace

void SetMemStreamVirtualMemory(Platform::TPVirtualMemory& memory) {
  bufferMemory.store(&memory, std::memory_order_release);
}

}  // namespace Common
