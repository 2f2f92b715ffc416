#include "Common/ValueStreams/TPValueBuffer.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "Common/Memory/Prefetch.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"

namespace Common {

namespace {

using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

// The MESSAGES table: key, English, German, French.
constexpr int kMessageColumns = 4;
const char* const kMessages[] = {
    "MAX_STAT_VAL_BUF_SIZE",
    "Value Buffer overflow. ID: %16.16llX, Name: %s",
    "Messwerte Zwischenspeicher überlastet. ID: %16.16llX, Name: %s",
    "Mémoire intermédiaire des mesures surchargée. ID: %16.16llX, Name: %s",
    "VAL_BUF_NOT_EMPTY",
    "Value Buffer discards measured values. ID: %16.16llX, Name: %s",
    "Messwerte Zwischenspeicher verwirft Messwerte. ID: %16.16llX, Name: %s",
    "Value Buffer discards measured values. ID: %16.16llX, Name: %s",
};
constexpr int kMessageRows = static_cast<int>(std::size(kMessages)) / kMessageColumns;

constexpr int kLogClassSystem = 2;
constexpr int64_t kBytesPerValue = TPValue::AccountedSize;
constexpr int64_t kHardBytesPerNominal = 32;
constexpr uint8_t kMaxKind = 5;

// Made values of a refused one: its time and channel, its state as a scalar's.
uint64_t ScalarState(const TPValue& value) {
  return (value.state & ~TPValueState::HeapPayload) | TPValueState::ScalarPayload;
}

// Orders of the sorts: -1, 0 or 1 on channel ID, time and kind.
int Compare(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool ChannelOrder(const TPValue* a, const TPValue* b) {
  if (const int order = Compare(a->channelId, b->channelId)) return order < 0;
  if (const int order = Compare(a->timeNs, b->timeNs)) return order < 0;
  return a->kind < b->kind;
}

bool BeforeBySpeed(const TPValue* a, const TPValue* b) {
  const Client::TPSpectrumValue* first = a->GetSpectrum();
  const Client::TPSpectrumValue* second = b->GetSpectrum();
  if (first && second && first->Speed != second->Speed) return first->Speed < second->Speed;
  return EarlierInTime(a, b);
}

// Moves the values of `from` into `into`, both in order: a value of `from` goes before a value of
// `into` only when it sorts before it, so ties keep the values of `into` first. Each value is
// compared only with its neighbours in the merge, whatever `before` answers.
template <class Before>
void MergeInto(TPValueList& into, TPValueList& from, Before before) {
  auto at = into.begin();
  while (!from.empty()) {
    if (at == into.end()) return into.splice(at, from);
    if (before(from.front(), *at))
      into.splice(at, from, from.begin());
    else
      ++at;
  }
}

// The stable list merge sort of the speed order, which is no strict weak order and so no order
// for std::list::sort: bins[i] holds a sorted run of 2^i values taken from the front, a new value
// merging up through the full bins; at the end the runs merge from the shortest up, the longer
// (earlier) run taking the shorter into it.
void MergeSortBySpeed(TPValueList& list) {
  constexpr int kBins = 64;
  TPValueList bins[kBins];
  TPValueList carry;
  int used = 0;
  while (!list.empty()) {
    carry.splice(carry.begin(), list, list.begin());
    int bin = 0;
    for (; bin < used && !bins[bin].empty(); ++bin) {
      MergeInto(bins[bin], carry, BeforeBySpeed);
      carry.swap(bins[bin]);
    }
    carry.swap(bins[bin]);
    if (bin == used) ++used;
  }
  for (int bin = 1; bin < used; ++bin) MergeInto(bins[bin], bins[bin - 1], BeforeBySpeed);
  if (used > 0) list.swap(bins[used - 1]);
}

}  // namespace

bool EarlierInTime(const TPValue* a, const TPValue* b) {
  if (const int order = Compare(a->timeNs, b->timeNs)) return order < 0;
  if (const int order = Compare(a->channelId, b->channelId)) return order < 0;
  return a->kind < b->kind;
}

void RegisterValueBufferMessages() {
  GlobalTranslator().AddStringArray(kMessages, kMessageRows, kMessageColumns - 1);
}

int TypeMaskBit(TPValueType type) {
  switch (type) {
    case TPValueType::Bool: return 0;
    case TPValueType::Int64: return 1;
    case TPValueType::Float: return 2;
    case TPValueType::Double: return 3;
    case TPValueType::Time: return 4;
    case TPValueType::String: return 5;
    case TPValueType::ChannelConfig: return 7;
    case TPValueType::Marker: return 9;
    case TPValueType::None: return 10;
    case TPValueType::BlockTime: return 11;
    case TPValueType::Spectrum: return 12;
    case TPValueType::BlockBool: return 13;
    case TPValueType::Complex: return 14;
    case TPValueType::Utf8String: return 15;
    case TPValueType::ComplexDouble: return 16;
    case TPValueType::Characteristic: return 17;
    case TPValueType::ClassificationCounter: return 18;
    default: return -1;
  }
}

namespace {

// A value's sort key and its place in the list.
struct SPSortKey {
  int64_t first;
  int64_t second;
  uint32_t kind;
  uint32_t index;
  bool operator<(const SPSortKey& other) const {
    if (first != other.first) return first < other.first;
    if (second != other.second) return second < other.second;
    if (kind != other.kind) return kind < other.kind;
    return index < other.index;
  }
};

// `position` moved `distance` places on, or to `end` when the list is shorter.
template <class Iterator>
Iterator FetchPosition(Iterator position, Iterator end, int distance = kValuesFetchedAhead) {
  for (int step = 0; step < distance && position != end; ++step) ++position;
  return position;
}

constexpr int kRadixBits = 11;
constexpr size_t kRadixDigits = size_t{1} << kRadixBits;

// How the fields of the keys pack into one number: each field as its offset from the field's
// lowest value (the times without the low zero bits they all share), first, second and kind
// from the top down.
struct SPKeyLayout {
  SPSortKey low;
  int firstShift = 0;
  int firstBits = 0;
  int secondBits = 0;
  int kindBits = 0;

  explicit SPKeyLayout(const std::vector<SPSortKey>& keys) : low(keys.front()) {
    SPSortKey high = low;
    // The low zero bits the offsets from the lowest share are those the offsets from any one
    // key share: the offsets from the first key, taken in the same walk.
    const int64_t firstOfFirst = low.first;
    uint64_t firstBitsUsed = 0;
    for (const SPSortKey& key : keys) {
      low = {std::min(low.first, key.first), std::min(low.second, key.second), std::min(low.kind, key.kind), 0};
      high = {std::max(high.first, key.first), std::max(high.second, key.second), std::max(high.kind, key.kind), 0};
      firstBitsUsed |= Offset(key.first, firstOfFirst);
    }
    firstShift = firstBitsUsed ? std::countr_zero(firstBitsUsed) : 0;
    kindBits = std::bit_width(uint64_t{high.kind} - low.kind);
    secondBits = std::bit_width(Offset(high.second, low.second));
    firstBits = std::bit_width(Offset(high.first, low.first) >> firstShift);
  }
  int Bits() const { return kindBits + secondBits + firstBits; }
  // Offsets from the lowest value, unsigned: the order of the signed fields.
  static uint64_t Offset(int64_t value, int64_t lowest) {
    return static_cast<uint64_t>(value) - static_cast<uint64_t>(lowest);
  }
  // The packed fields of `key`; Bits() must not exceed 64.
  uint64_t Pack(const SPSortKey& key) const {
    // Shifts of 64 are left out: a field of no bits adds nothing.
    const auto place = [](uint64_t value, int shift) { return shift < 64 ? value << shift : 0; };
    return place(Offset(key.first, low.first) >> firstShift, secondBits + kindBits) |
           place(Offset(key.second, low.second), kindBits) | (uint64_t{key.kind} - low.kind);
  }
};

// A key packed into one number and its value.
struct SPPackedKey {
  uint64_t key;
  TPValue* value;
};

// Sorts the keys as their operator< orders them, the keys coming in rising index: the packed
// fields with the index below them, so that every number is unique and its order the keys'
// order, sorted by their top kRadixBits into buckets and each bucket on its own, into
// `packed`; `other` is room of the same size. False when the numbers take more than 64 bits.
bool SortWithIndex(const std::vector<SPSortKey>& keys, const SPKeyLayout& layout, std::vector<uint64_t>& packed,
                   std::vector<uint64_t>& other) {
  const int indexBits = std::bit_width(keys.size() - 1);
  const int bits = layout.Bits() + indexBits;
  if (bits > 64) return false;
  packed.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    packed[i] = layout.Pack(keys[i]) << indexBits | keys[i].index;
  if (bits <= kRadixBits) {
    std::sort(packed.begin(), packed.end());
    return true;
  }
  other.resize(keys.size());
  const int shift = bits - kRadixBits;
  size_t starts[kRadixDigits + 1] = {};
  for (const uint64_t key : packed) ++starts[(key >> shift) + 1];
  for (size_t digit = 1; digit <= kRadixDigits; ++digit) starts[digit] += starts[digit - 1];
  size_t next[kRadixDigits];
  std::copy(starts, starts + kRadixDigits, next);
  for (const uint64_t key : packed) other[next[key >> shift]++] = key;
  for (size_t digit = 0; digit < kRadixDigits; ++digit)
    std::sort(other.begin() + static_cast<ptrdiff_t>(starts[digit]),
              other.begin() + static_cast<ptrdiff_t>(starts[digit + 1]));
  packed.swap(other);
  return true;
}

// Sorts the keys as their operator< orders them, the keys coming in rising index: the packed
// fields sorted by a stable least-significant-digit radix sort of kRadixBits a pass, into
// `sorted`; `values` are the keys' values by index. False when the fields take more than 64
// bits or there is no room for the packed keys.
bool RadixSort(const std::vector<SPSortKey>& keys, const SPKeyLayout& layout, const std::vector<TPValue*>& values,
               std::vector<SPPackedKey>& sorted) {
  const int bits = layout.Bits();
  if (bits > 64) return false;
  std::vector<SPPackedKey>& packed = sorted;
  std::vector<SPPackedKey> other;
  try {
    packed.resize(keys.size());
    other.resize(keys.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) packed[i] = {layout.Pack(keys[i]), values[i]};
  std::vector<size_t> starts(kRadixDigits);
  for (int shift = 0; shift < bits; shift += kRadixBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const SPPackedKey& key : packed) ++starts[(key.key >> shift) & (kRadixDigits - 1)];
    size_t sum = 0;
    for (size_t& start : starts) sum += std::exchange(start, sum);
    for (const SPPackedKey& key : packed) other[starts[(key.key >> shift) & (kRadixDigits - 1)]++] = key;
    packed.swap(other);
  }
  return true;
}

}  // namespace

// The room a buffer's sorts keep from one sort to the next.
struct TPValueSortScratch {
  std::vector<SPSortKey> keys;
  std::vector<TPValue*> values;
  std::vector<TPValueList::iterator> nodes;
  std::vector<uint64_t> packed;
  std::vector<uint64_t> other;
};

void TPValueList::Sort(int mode) { Sort(mode, nullptr); }

void TPValueList::Sort(int mode, TPValueSortScratch* scratch) {
  if (mode == BySpeed) return MergeSortBySpeed(*this);
  const bool byChannel = mode == ByChannel;
  // The values' keys sorted apart from the values, whose cells a list sort would visit at every
  // comparison; the list's own sort when there is no room for them.
  const auto listSort = [&] { sort(byChannel ? ChannelOrder : EarlierInTime); };
  const size_t count = size();
  if (count < 2) return;
  if (count > UINT32_MAX) return listSort();
  TPValueSortScratch local;
  TPValueSortScratch& room = scratch ? *scratch : local;
  std::vector<SPSortKey>& keys = room.keys;
  std::vector<TPValue*>& values = room.values;
  std::vector<iterator>& nodes = room.nodes;  // by position: the sorted values go back into the same nodes
  keys.clear();
  values.clear();
  nodes.clear();
  try {
    keys.reserve(count);
    values.reserve(count);
    nodes.reserve(count);
  } catch (const std::bad_alloc&) {
    return listSort();
  }
  bool inOrder = true;
  auto ahead = FetchPosition(begin(), end());
  for (auto node = begin(); node != end(); ++node) {
    if (ahead != end()) Prefetch<TPFetch::Read>(*ahead++);
    TPValue* value = *node;
    const auto kind = static_cast<uint32_t>(value->kind);
    const auto index = static_cast<uint32_t>(nodes.size());
    const SPSortKey key = byChannel ? SPSortKey{value->channelId, value->timeNs, kind, index}
                                    : SPSortKey{value->timeNs, value->channelId, kind, index};
    if (inOrder && index > 0 && key < keys.back()) inOrder = false;
    keys.push_back(key);
    values.push_back(value);
    nodes.push_back(node);
  }
  if (inOrder) return;
  const auto placeAsSorted = [&](const auto& sorted, const auto& valueOf) {
    for (size_t i = 0; i < count; ++i) {
      if (i + kValuesFetchedAhead < count) Prefetch<TPFetch::Write>(&*nodes[i + kValuesFetchedAhead]);
      *nodes[i] = valueOf(sorted[i]);
    }
  };
  const SPKeyLayout layout(keys);
  try {
    if (SortWithIndex(keys, layout, room.packed, room.other)) {
      const uint64_t indexMask = (uint64_t{1} << std::bit_width(count - 1)) - 1;
      return placeAsSorted(room.packed, [&](uint64_t key) { return values[key & indexMask]; });
    }
  } catch (const std::bad_alloc&) {
  }
  std::vector<SPPackedKey> packed;
  if (RadixSort(keys, layout, values, packed))
    return placeAsSorted(packed, [](const SPPackedKey& key) { return key.value; });
  std::sort(keys.begin(), keys.end());
  placeAsSorted(keys, [&](const SPSortKey& key) { return values[key.index]; });
}

TPValueBuffer::TPValueBuffer() = default;

void TPValueBuffer::SortByChannel() { values_.Sort(TPValueList::ByChannel, &SortScratch()); }

void TPValueBuffer::SortByTime() { values_.Sort(TPValueList::ByTime, &SortScratch()); }

TPValueSortScratch& TPValueBuffer::SortScratch() {
  if (!sortScratch_) sortScratch_ = std::make_unique<TPValueSortScratch>();
  return *sortScratch_;
}

TPValueBuffer::TPValueBuffer(int64_t id, const Client::TPGroupSettings* group) : group_(group), id_(id) {}

void TPValueBuffer::BeginSettingsRun() {
  if (!group_) return;
  heldSettings_ = group_->GetBufferSettings();
  settingsHeld_ = true;
}

const Client::SPGroupSettings& TPValueBuffer::GroupSettingsNow(Client::SPGroupSettings& fetched) const {
  if (settingsHeld_) return heldSettings_;
  if (group_) fetched = group_->GetBufferSettings();
  return fetched;
}

TPValueBuffer::~TPValueBuffer() {
  ClearList();
  ReleaseCurrent();
}

int64_t TPValueBuffer::AccountedBytes(const TPValue& value) { return kBytesPerValue + value.GetPayloadSize(); }

void TPValueBuffer::SetMaxSize(int32_t values) {
  valueLimit_ = std::min(values, MaxValueLimit);
  nominalBytes_ = std::clamp<int64_t>(int64_t{values} * kBytesPerValue, 0, INT32_MAX);
  hardBytes_ = std::min(nominalBytes_ * kHardBytesPerNominal, MaxHardBytes);
}

void TPValueBuffer::AppendValue(TPValue* value) {
  values_.push_back(value);
  ++count_;
  ++added_;
  bytes_ += AccountedBytes(*value);
  Modified = true;
  if (firstTime_ == 0) firstTime_ = value->timeNs;
}

TPValueList::iterator TPValueBuffer::TakeOut(TPValueList::iterator position) {
  if (position == fetched_) fetched_ = values_.end();
  --count_;
  bytes_ -= AccountedBytes(**position);
  return values_.erase(position);
}

bool TPValueBuffer::PassesGate(const TPValue& value, const Client::SPGroupSettings& settings) const {
  if (!settings.storing) return false;
  if (settings.preStartCount != 0) return true;
  const bool valueValid = (value.timeFlags & TPUTCTime::FlagValid) != 0;
  return settings.startTime.IsValid() && valueValid && value.timeNs >= settings.startTime.count;
}

bool TPValueBuffer::Accepts(const TPValue& value, const Client::SPGroupSettings& settings, bool force) {
  const auto kind = static_cast<uint8_t>(value.kind);
  if (kind == 0 || kind > kMaxKind) return false;
  const bool kindWanted = (settings.kindOptions & (1u << (kind - 1))) != 0;
  if (value.kind == TPValueKind::Sample) {
    if (!kindWanted && !(value.state & TPValueState::NoMean) && !force) return false;
  } else if (!kindWanted) {
    return false;
  }
  if (force) return true;
  const int bit = TypeMaskBit(value.type);
  return bit >= 0 && (settings.typeMask & (uint64_t{1} << bit)) != 0;
}

bool TPValueBuffer::Add(TPValue* value, bool force) {
  if (!value) return false;
  return GuardCall("TPValueBuffer::Add", false, [&] {
    if (bytes_ > hardBytes_) {
      if (!overflow_) {
        const std::string name = group_ ? group_->GetGroupName() : std::string();
        LogFormat(LOG_ERROR, kLogClassSystem, 0, 0, GlobalTranslator().Translate("MAX_STAT_VAL_BUF_SIZE"),
                  static_cast<unsigned long long>(id_), name.c_str());
        overflow_ = true;
      }
      TPValue::Release(value);
      return false;
    }
    if (!group_) {
      AppendValue(value);
      return true;
    }
    Client::SPGroupSettings fetched;
    const Client::SPGroupSettings& settings = GroupSettingsNow(fetched);
    if (!force && !PassesGate(*value, settings)) {
      TPValue::Release(value);
      return false;
    }
    if (Accepts(*value, settings, force)) {
      AppendValue(value);
      return true;
    }
    return Convert(value, settings);
  });
}

bool TPValueBuffer::Convert(TPValue* value, const Client::SPGroupSettings& settings) {
  const TPUTCTime time = value->GetStamp();
  const bool samples = (settings.kindOptions & TPKindOptions::Samples) != 0;
  bool added = false;
  const auto addMade = [&](TPValue* made) {
    if (made) added = TPValueBuffer::Add(made, false) || added;
  };
  switch (value->type) {
    case TPValueType::Utf8String:
      if (samples)
        addMade(TPValue::NewText(value->channelId, time, value->state, TPValueKind::Sample, value->GetText()));
      break;
    case TPValueType::Characteristic:
      if (samples)
        addMade(TPValue::NewDouble(value->channelId, time, ScalarState(*value), TPValueKind::Sample,
                                   value->GetDouble()));
      break;
    case TPValueType::BlockTime:
      ConvertBlockTime(*value, settings.kindOptions, addMade);
      break;
    case TPValueType::Spectrum:
      if (samples)
        addMade(TPValue::NewFloat(value->channelId, time, ScalarState(*value), TPValueKind::Sample,
                                  value->GetBlockActualValue()));
      break;
    case TPValueType::BlockBool:
      if (!(settings.typeMask & (uint64_t{1} << TypeMaskBit(TPValueType::Bool)))) break;
      if (samples && !(settings.kindOptions & TPKindOptions::LastValues)) {
        ForEachBlockSample(*value, addMade);
      } else {
        addMade(value->GetBoolBlockLastValue());
      }
      break;
    default:
      break;
  }
  TPValue::Release(value);
  return added;
}

// The block's statistics as the kinds the group stores: its mean (means
// without samples) or its actual value (samples), its extremes, and its last
// sample (last values without samples).
void TPValueBuffer::ConvertBlockTime(const TPValue& value, uint32_t kindOptions,
                                     const std::function<void(TPValue*)>& addMade) {
  const Client::TPBlockTimeValue* block = value.GetBlockTime();
  if (!block) return;
  const Client::TPBlockStatistics statistics = block->GetStatistics();
  const bool samples = (kindOptions & TPKindOptions::Samples) != 0;
  const auto make = [&](TPValueKind kind, float number) {
    addMade(TPValue::NewFloat(value.channelId, value.GetStamp(), ScalarState(value), kind, number));
  };
  if ((kindOptions & TPKindOptions::Means) && !samples) {
    make(TPValueKind::Mean, statistics.mean);
  } else if (samples) {
    make(TPValueKind::Sample, value.GetBlockActualValue());
  }
  if (kindOptions & TPKindOptions::Minima) make(TPValueKind::Minimum, statistics.minimum);
  if (kindOptions & TPKindOptions::Maxima) make(TPValueKind::Maximum, statistics.maximum);
  if ((kindOptions & TPKindOptions::LastValues) && !samples) make(TPValueKind::Last, statistics.last);
}

void TPValueBuffer::ExpandBlocks() {
  fetched_ = values_.end();
  // The walk loads every value: they are fetched ahead, as the sort's walk does. `ahead` stays
  // past `position` (or at the end), so taking out `position` leaves it valid.
  auto ahead = FetchPosition(values_.begin(), values_.end());
  for (auto position = values_.begin(); position != values_.end();) {
    if (ahead != values_.end()) Prefetch<TPFetch::Read>(*ahead++);
    TPValue* block = *position;
    if (block->type != TPValueType::BlockTime && block->type != TPValueType::BlockBool) {
      ++position;
      continue;
    }
    position = TakeOut(position);
    --added_;
    ForEachBlockSample(*block, [&](TPValue* sample) {
      if (!sample) return;
      values_.insert(position, sample);
      ++count_;
      ++added_;
      bytes_ += AccountedBytes(*sample);
    });
    TPValue::Release(block);
  }
}

void ForEachBlockSample(const TPValue& block, const std::function<void(TPValue*)>& take) {
  if (block.type == TPValueType::BlockTime) {
    Client::SPBlockReadCursor cursor;
    const uint32_t count = block.GetBlockSampleCount();
    for (uint32_t n = 0; n < count; ++n) take(block.GetBlockSample(n, &cursor));
    return;
  }
  if (block.type != TPValueType::BlockBool) return;
  Client::SPBoolBlockReadCursor cursor;
  const uint32_t count = block.GetBoolBlockSampleCount();
  for (uint32_t n = 0; n < count; ++n) take(block.GetBoolBlockSample(n, &cursor));
}

bool TPValueBuffer::Append(TPValueBuffer& other, bool atFront) {
  if (overflow_) return false;
  Modified = true;
  count_ += other.count_;
  bytes_ += other.bytes_;
  if (atFront) fetched_ = values_.end();
  values_.splice(atFront ? values_.begin() : values_.end(), other.values_);
  other.fetched_ = other.values_.end();
  other.ReleaseCurrent();
  other.Modified = false;
  other.overflow_ = false;
  other.count_ = 0;
  other.bytes_ = 0;
  other.firstTime_ = 0;
  return true;
}

void TPValueBuffer::ClearList() {
  for (TPValue* value : values_) TPValue::Release(value);
  values_.clear();
  fetched_ = values_.end();
  count_ = 0;
  bytes_ = 0;
  added_ = 0;
  firstTime_ = 0;
  OwnerFlag = false;
  overflow_ = false;
  SecondOwnerFlag = false;
  Modified = false;
}

void TPValueBuffer::Clear() { ClearList(); }

void TPValueBuffer::ReleaseCurrent() {
  if (ownsCurrent_) TPValue::Release(current_);
  current_ = nullptr;
  ownsCurrent_ = false;
}

// An emptied buffer accepts values again.
void TPValueBuffer::ResetWhenEmpty() {
  Modified = false;
  OwnerFlag = false;
  overflow_ = false;
  count_ = 0;
  bytes_ = 0;
  firstTime_ = 0;
}

TPValue* TPValueBuffer::GetNextValue(bool owns) {
  ReleaseCurrent();
  if (values_.empty()) {
    ResetWhenEmpty();
  } else {
    current_ = values_.front();
    FetchAhead(TakeOut(values_.begin()));
  }
  ownsCurrent_ = owns && current_;
  return current_;
}

// Fetches the value one place short of the distance and the node behind it for the next call:
// one step on from the node the call before fetched, or a walk over nodes the calls before
// brought in.
void TPValueBuffer::FetchAhead(TPValueList::iterator position) {
  const auto end = values_.end();
  fetched_ = fetched_ != end ? std::next(fetched_) : FetchPosition(position, end, kValuesFetchedAhead - 1);
  if (fetched_ == end) return;
  // For writing: a take writes the node behind it and releases the value, and both were last
  // written by the thread that filled the buffer.
  Prefetch<TPFetch::Write>(*fetched_);
  if (auto behind = std::next(fetched_); behind != end) Prefetch<TPFetch::Write>(&*behind);
}

TPValue* TPValueBuffer::GetNextValueAtTime(int64_t timeNs) {
  if (values_.empty() || values_.front()->timeNs != timeNs) return nullptr;
  return GetNextValue(false);
}

TPValue* TPValueBuffer::GetNextValueUntil(int64_t timeNs) {
  if (values_.empty() || values_.front()->timeNs > timeNs) return nullptr;
  return GetNextValue(false);
}

TPValue* TPValueBuffer::GetNextChannelValue(int64_t channelId, bool owns) {
  if (values_.empty()) return GetNextValue(owns);
  ReleaseCurrent();
  const auto found =
      std::find_if(values_.begin(), values_.end(), [&](const TPValue* value) { return value->channelId == channelId; });
  if (found == values_.end()) return nullptr;
  current_ = *found;
  TakeOut(found);
  ownsCurrent_ = owns;
  return current_;
}

TPValue* TPValueBuffer::FindChannelValue(int64_t channelId, const TPValue* after) {
  if (values_.empty()) return GetNextValue(false);
  auto position = values_.begin();
  if (after) {
    position = std::find(values_.begin(), values_.end(), after);
    if (position == values_.end()) return nullptr;
    ++position;
  }
  const auto found =
      std::find_if(position, values_.end(), [&](const TPValue* value) { return value->channelId == channelId; });
  return found == values_.end() ? nullptr : *found;
}

bool TPValueBuffer::CopyTo(TPValueBuffer& target, bool move) {
  if (move) OwnerFlag = false;
  if (values_.empty()) return true;
  target.Modified = true;
  if (target.overflow_) return false;
  if (move) {
    Modified = false;
    target.count_ += count_;
    target.bytes_ += bytes_;
    ReleaseCurrent();
    target.values_.splice(target.values_.end(), values_);
    fetched_ = values_.end();
    overflow_ = false;
    count_ = 0;
    bytes_ = 0;
    firstTime_ = 0;
  } else {
    for (TPValue* value : values_) {
      TPValue* copy = TPValue::Share(value);
      if (!copy) continue;
      target.values_.push_back(copy);
      ++target.count_;
      target.bytes_ += AccountedBytes(*copy);
    }
  }
  if (target.bytes_ > target.hardBytes_) target.overflow_ = true;
  return true;
}

}  // namespace Common
