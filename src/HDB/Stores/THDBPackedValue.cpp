#include "HDB/Stores/THDBPackedValue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/Prefetch.h"
#include "Common/Memory/TPStackMemCache.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;

namespace {

// A state bit of a value and the bit of the packed state that keeps it.
struct SPStateBit {
  uint64_t state;
  uint32_t packed;
};

constexpr SPStateBit kStateBits[] = {
    {0x100, 0x1},
    {0x200, 0x2},                    // Forced
    {0x1000, 0x4},                   // Invalid
    {0x100000, 0x8},                 // Wirebreak
    {0x200000, 0x10},                // Overrange
    {0x400000, 0x20},                // Underrange
    {0x40000000, 0x40},              // Intermittent
    {0x4, 0x80},                     // NoMean
    {0x20000, 0x200},                // HWFailure
    {0x80000, 0x400},
    {0x800000, 0x800},
    {0x1000000, 0x1000},             // Invalid, the second bit
    {0x2000000, 0x2000},             // Infinite
    {0x4000000, 0x4000},             // NaN
    {0x8000000, 0x8000},             // state class
    {0x10000000, 0x10000},           // state class
    {uint64_t{1} << 33, 0x20000},    // SyncFailed
    {uint64_t{1} << 35, 0x40000},
};

// The state level (top byte of the state) keeps its place in the top byte of the packed state.
constexpr uint64_t kStateLevel = uint64_t{0xFF} << 56;
constexpr int kLevelShift = 32;
// States with any of these bits are held in full form.
constexpr uint64_t kUnpackableState = (uint64_t{0x00FFFFF5} << 32) | 0xA005ECFB;

constexpr uint64_t MappedStateBits() {
  uint64_t bits = kStateLevel;
  for (const SPStateBit& bit : kStateBits) bits |= bit.state;
  return bits;
}
static_assert(MappedStateBits() == ~kUnpackableState, "every packable state bit has its packed bit");

constexpr size_t kWordSize = 4;

// The packed bits of one byte of the state (`byte` 0 is bits 0-7), or the state bits of one
// byte of the packed state, for every value of that byte.
template <typename Result, bool kPack>
constexpr std::array<Result, 256> ByteTable(int byte) {
  std::array<Result, 256> table{};
  for (uint32_t value = 0; value < 256; ++value) {
    for (const SPStateBit& bit : kStateBits) {
      const uint64_t from = kPack ? bit.state : bit.packed;
      const uint64_t to = kPack ? bit.packed : bit.state;
      if (uint64_t{value} << (8 * byte) & from) table[value] |= static_cast<Result>(to);
    }
  }
  return table;
}

constexpr int kPackedStateBytes = 5;  // every mapped state bit lies below bit 40
constexpr int kUnpackedStateBytes = 3;  // every packed bit lies below bit 24
static_assert(MappedStateBits() >> (8 * kPackedStateBytes) == kStateLevel >> (8 * kPackedStateBytes));

constexpr std::array<std::array<uint32_t, 256>, kPackedStateBytes> kPackTables = {
    ByteTable<uint32_t, true>(0), ByteTable<uint32_t, true>(1), ByteTable<uint32_t, true>(2),
    ByteTable<uint32_t, true>(3), ByteTable<uint32_t, true>(4)};
constexpr std::array<std::array<uint64_t, 256>, kUnpackedStateBytes> kUnpackTables = {
    ByteTable<uint64_t, false>(0), ByteTable<uint64_t, false>(1), ByteTable<uint64_t, false>(2)};

uint32_t PackState(uint64_t state) {
  auto packed = static_cast<uint32_t>((state & kStateLevel) >> kLevelShift);
  for (int byte = 0; byte < kPackedStateBytes; ++byte) packed |= kPackTables[byte][state >> (8 * byte) & 0xFF];
  return packed;
}

uint64_t UnpackState(uint32_t packed) {
  uint64_t state = (uint64_t{packed} << kLevelShift) & kStateLevel;
  for (int byte = 0; byte < kUnpackedStateBytes; ++byte) state |= kUnpackTables[byte][packed >> (8 * byte) & 0xFF];
  return state;
}

bool IsCompactType(uint8_t type) {
  switch (static_cast<TPValueType>(type)) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::None:
    case TPValueType::Float24:
    case TPValueType::NoMeanNone:
    case TPValueType::NoPayload:
      return true;
    default:
      return false;
  }
}

bool IsPackable(const TPValue& value) {
  return value.kind == TPValueKind::Sample && IsCompactType(static_cast<uint8_t>(value.type)) &&
         (value.state & kUnpackableState) == 0;
}

// The compact payload of a value: the bool byte, the 8 bytes of an int64 or double, the float
// word in bytes 4-7, nothing for the payload-free types.
void PackPayload(const TPValue& value, uint8_t* packed) {
  std::memset(packed, 0, sizeof(SPPackedValue::payload));
  switch (value.type) {
    case TPValueType::Bool:
      packed[0] = value.payload[0];
      break;
    case TPValueType::Int64: {
      const int64_t number = value.PayloadInt64();
      std::memcpy(packed, &number, sizeof(number));
      break;
    }
    case TPValueType::Double:
      // The bytes, not the double, so that every NaN keeps its bits.
      std::memcpy(packed, value.payload, sizeof(value.payload));
      break;
    case TPValueType::Float:
    case TPValueType::Float24: {
      const uint32_t word = value.WordB();
      std::memcpy(packed + kWordSize, &word, sizeof(word));
      break;
    }
    default:
      break;
  }
}

// The payload of a rebuilt value; a bool gets its float mirror 1.0 or 0.0.
void UnpackPayload(const SPPackedValue& entry, TPValue& value) {
  uint8_t bytes[sizeof(entry.payload)];
  std::memcpy(bytes, entry.payload, sizeof(bytes));
  if (entry.type == static_cast<uint8_t>(TPValueType::Bool)) {
    const float mirror = bytes[0] != 0 ? 1.0f : 0.0f;
    std::memcpy(bytes + kWordSize, &mirror, sizeof(mirror));
  }
  value.SetPayloadBytes(bytes);
  value.payloadSize = 0;
}

// The entry that keeps `value`: compact, or a full form with a reference or copy.
SPPackedValue PackValue(TPValue* value) {
  SPPackedValue entry{};
  if (!value) return entry;
  entry.timeNs = value->timeNs;
  if (!IsPackable(*value)) {
    entry.value = TPValue::Share(value);
    return entry;
  }
  PackPayload(*value, entry.payload);
  entry.packedState = PackState(value->state);
  entry.type = static_cast<uint8_t>(value->type);
  entry.timeZone = value->timeZone;
  entry.timeDaylight = value->timeDaylight;
  entry.timeFlags = value->timeFlags;
  return entry;
}

}  // namespace

TPPackedValue::TPPackedValue() : SPPackedValue{} {}

TPPackedValue::~TPPackedValue() { ReleaseHeld(); }

TPPackedValue::TPPackedValue(TPPackedValue&& other) noexcept : SPPackedValue(other) {
  static_cast<SPPackedValue&>(other) = SPPackedValue{};
}

TPPackedValue& TPPackedValue::operator=(TPPackedValue&& other) noexcept {
  if (this == &other) return *this;
  ReleaseHeld();
  static_cast<SPPackedValue&>(*this) = other;
  static_cast<SPPackedValue&>(other) = SPPackedValue{};
  return *this;
}

void TPPackedValue::ReleaseHeld() {
  if (type != 0) return;
  TPValue::Release(value);
  value = nullptr;
}

void TPPackedValue::Assign(TPValue* newValue) {
  // Packed before the old value goes, so that assigning the held value again is safe.
  const SPPackedValue entry = PackValue(newValue);
  ReleaseHeld();
  static_cast<SPPackedValue&>(*this) = entry;
}

TPValue* TPPackedValue::GetValue(TPValue* scratch) const {
  if (type == 0) return value ? TPValue::Share(value) : nullptr;
  if (!IsCompactType(type) || !scratch) return nullptr;
  if (scratch->HasHeapPayload()) scratch->FreePayload();
  scratch->timeNs = timeNs;
  scratch->timeZone = timeZone;
  scratch->timeDaylight = timeDaylight;
  scratch->timeReserved = 0;
  scratch->timeFlags = timeFlags;
  scratch->SetConversionFlags(0);
  scratch->kind = TPValueKind::Sample;
  scratch->type = static_cast<TPValueType>(type);
  scratch->spare = 0;
  scratch->state = UnpackState(packedState);
  UnpackPayload(*this, *scratch);
  return scratch;
}

int TPPackedValue::GetMemorySize() const {
  if (type != 0 || !value) return 0;
  return value->GetPayloadSize() + TPValue::AccountedSize;
}

// A run: its header, then `capacity` nodes of which the first `used` hold entries.
struct TPPackedValueList::SPRun {
  SPRun* next;
  uint32_t capacity;
  uint32_t used;

  SPNode* Nodes() { return reinterpret_cast<SPNode*>(this + 1); }
};

namespace {

// Runs grow with the list from 16 to 89 nodes (3,576 bytes), in cells that are never zero-filled.
constexpr size_t kFirstRunNodes = 16;
constexpr size_t kLargestRunNodes = 89;
// New nodes are fetched this many nodes ahead (four cache lines).
constexpr uint32_t kNodesFetchedAhead = 6;

}  // namespace

TPPackedValueList::TPPackedValueList() : end_{&end_, &end_} {}

TPPackedValueList::TPPackedValueList(size_t count) : TPPackedValueList() {
  for (size_t i = 0; i < count; ++i) emplace_back();
}

TPPackedValueList::~TPPackedValueList() { clear(); }

TPPackedValueList::SPNode* TPPackedValueList::NewNode() {
  constexpr int kLargestRunCell = Common::MemPoolCellSize(sizeof(SPRun) + kLargestRunNodes * sizeof(SPNode));
  static_assert(kLargestRunCell > 0 && kLargestRunCell <= Common::kNeverZeroedCellSize,
                "the largest run's cell is never zero-filled");
  if (!lastRun_ || lastRun_->used == lastRun_->capacity) {
    const size_t nodes = std::clamp(size_, kFirstRunNodes, kLargestRunNodes);
    void* block = Common::BlockMemGetMem(static_cast<int64_t>(sizeof(SPRun) + nodes * sizeof(SPNode)));
    if (!block) throw std::bad_alloc();
    auto* run = static_cast<SPRun*>(block);
    // The block's class may hold a few nodes more than asked for.
    run->capacity = static_cast<uint32_t>((Common::BlockMemSize(block) - sizeof(SPRun)) / sizeof(SPNode));
    run->used = 0;
    run->next = nullptr;
    (lastRun_ ? lastRun_->next : firstRun_) = run;
    lastRun_ = run;
  }
  SPNode* nodes = lastRun_->Nodes();
  // A run's memory comes back cold from the thread that emptied the list before.
  if (lastRun_->used + kNodesFetchedAhead < lastRun_->capacity)
    Common::Prefetch<Common::TPFetch::Write>(nodes + lastRun_->used + kNodesFetchedAhead);
  return &nodes[lastRun_->used++];
}

TPPackedValueList::iterator TPPackedValueList::emplace(iterator position) {
  SPNode* node = NewNode();
  new (&node->entry) TPPackedValue();
  SPLink* behind = position.link_;
  node->prev = behind->prev;
  node->next = behind;
  behind->prev->next = node;
  behind->prev = node;
  ++size_;
  return iterator(node);
}

void TPPackedValueList::clear() {
  SPRun* run = firstRun_;
  while (run) {
    SPNode* nodes = run->Nodes();
    for (uint32_t i = 0; i < run->used; ++i) nodes[i].entry.~TPPackedValue();
    SPRun* next = run->next;
    Common::BlockMemFreeMem(run);
    run = next;
  }
  firstRun_ = lastRun_ = nullptr;
  end_.prev = end_.next = &end_;
  size_ = 0;
}

void ReleasePackedValueList(TPPackedValueList* list) {
  if (list) list->clear();
}

}  // namespace HDB
