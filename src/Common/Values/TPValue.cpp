/*
 * Creates, shares, copies, compares and frees the pooled value records and merges their state
 * words. The HeapPayload bit steers most of it: it tells whether the eight payload bytes are a
 * number or an owned pointer, and the type then tells how that pointer is copied, compared and
 * freed. Makers fill a fresh cell through Make; a deep copy takes over the plain fields first and
 * then replaces the borrowed pointer with a payload of its own. The last release frees the payload
 * before the cell. At the end, a replaceable function pointer supplies new channel configurations.
 */
#include "Common/Values/TPValue.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Values/TPValuePayloads.h"

namespace Client {

namespace {

constexpr size_t kWordSize = 4;
constexpr size_t kTimeStampSize = 12;
// Bits a copy with a new state keeps from its source.
constexpr uint64_t kSourceBitsOfNewState = TPValueState::HeapPayload | 0xC0;

// Cells must go back to the pool they came from, so Allocate and Deallocate both reach it through
// this function.
Common::TPMemoryBlockManager& ValuePool() {
  return *Common::GetBlockMemManager(Common::PoolCellSize<TPValue, TPValue::CellSize>());
}

// A heap buffer of `size` bytes; at least one byte, so that an empty text
// still owns a buffer.
void* AllocateBuffer(uint32_t size) { return Common::MemGetMem(size == 0 ? 1 : size); }

// The types whose payload is a plain MemGetMem buffer. CopyHeapPayload and FreePayload both rely
// on this list: a buffer type missing here would be copied without its payload and its buffer
// would not be freed.
bool IsBufferType(TPValueType type) {
  return type == TPValueType::Time || type == TPValueType::String || type == TPValueType::Utf8String;
}

// Writes the count to bytes 0-7 and the four one-byte fields to bytes 8-11, in the order
// TimeFromBytes reads them. Copying field by field keeps padding and further fields of TPUTCTime
// out, so equal times give equal bytes for the memcmp in IsEqualPayload.
void TimeToBytes(const TPUTCTime& time, uint8_t* bytes) {
  std::memcpy(bytes, &time.count, sizeof(time.count));
  bytes[8] = static_cast<uint8_t>(time.zone);
  bytes[9] = static_cast<uint8_t>(time.daylight);
  bytes[10] = time.reserved;
  bytes[11] = time.flags;
}

// A T stored at `offset` of the payload bytes.
template <typename T>
T PayloadAt(const uint8_t* payload, size_t offset) {
  T value{};
  // Copying the bytes avoids reading the byte array through a pointer of another type, which the
  // language does not allow.
  std::memcpy(&value, payload + offset, sizeof(value));
  return value;
}

TPUTCTime TimeFromBytes(const uint8_t* bytes) {
  TPUTCTime time;
  std::memcpy(&time.count, bytes, sizeof(time.count));
  time.zone = static_cast<int8_t>(bytes[8]);
  time.daylight = static_cast<int8_t>(bytes[9]);
  time.reserved = bytes[10];
  time.flags = bytes[11];
  return time;
}

}  // namespace

// ---- Payload words ----

uint32_t TPValue::WordA() const { return PayloadAt<uint32_t>(payload, 0); }
uint32_t TPValue::WordB() const { return PayloadAt<uint32_t>(payload, kWordSize); }
int64_t TPValue::PayloadInt64() const { return PayloadAt<int64_t>(payload, 0); }
double TPValue::PayloadDouble() const { return PayloadAt<double>(payload, 0); }
float TPValue::FloatA() const { return PayloadAt<float>(payload, 0); }
float TPValue::FloatB() const { return PayloadAt<float>(payload, kWordSize); }

// Does not look at the state: for an inline number the result is just its bits. Test
// HasHeapPayload before following the pointer.
void* TPValue::HeapPointer() const { return PayloadAt<void*>(payload, 0); }

void TPValue::SetPayloadBytes(const void* bytes) { std::memcpy(payload, bytes, sizeof(payload)); }

// Overwrites the payload without freeing an earlier one and leaves the state alone; the caller
// must see to the HeapPayload bit. The memset clears the bytes behind a pointer shorter than 8
// bytes.
void TPValue::SetHeapPayload(void* pointer, uint32_t size) {
  std::memset(payload, 0, sizeof(payload));
  std::memcpy(payload, &pointer, sizeof(pointer));
  payloadSize = size;
}

// The view points into the value's own buffer, so it is valid only while the value keeps its
// payload. For a type 16 text it includes the terminating NUL.
std::string_view TPValue::HeapBytes() const {
  const auto* bytes = static_cast<const char*>(HeapPointer());
  if (!HasHeapPayload() || !bytes) return {};
  return {bytes, payloadSize};
}

uint8_t TPValue::ConversionFlags() const {
  // atomic_ref needs a non-const object, hence the cast; nothing is written. Relaxed order is
  // enough because the flags do not announce any other data.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(conversionFlags)).load(std::memory_order_relaxed);
}

void TPValue::SetConversionFlags(uint8_t flags) {
  std::atomic_ref<uint8_t>(conversionFlags).store(flags, std::memory_order_relaxed);
}

void TPValue::ClearConversionFlags() {
  std::atomic_ref<uint8_t> flags(conversionFlags);
  // The load first spares shared values a write when there is nothing to clear.
  if (flags.load(std::memory_order_relaxed) != 0) flags.fetch_and(0, std::memory_order_relaxed);
}

TPUTCTime TPValue::GetStamp() const {
  TPUTCTime time;
  time.count = timeNs;
  time.zone = timeZone;
  time.daylight = timeDaylight;
  time.reserved = timeReserved;
  time.flags = timeFlags;
  return time;
}

void TPValue::SetStamp(const TPUTCTime& time) {
  timeNs = time.count;
  timeZone = time.zone;
  timeDaylight = time.daylight;
  timeReserved = time.reserved;
  timeFlags = time.flags;
}

// ---- Cells and makers ----

TPValue* TPValue::Allocate() {
  void* cell = ValuePool().Alloc();
  // The new object's plain fields are still indeterminate, the state included. Every caller must
  // set them before anything tests HasHeapPayload.
  return cell ? new (cell) TPValue : nullptr;
}

// Does not look at the payload, so an owned one must be freed before.
void TPValue::Deallocate(TPValue* value) {
  value->~TPValue();
  ValuePool().Free(value);
}

TPValue* TPValue::Make(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                       TPValueType type) {
  TPValue* value = Allocate();
  if (!value) return nullptr;
  value->SetStamp(time);
  value->conversionFlags = 0;
  value->kind = kind;
  value->type = type;
  value->spare = 0;
  value->channelId = channelId;
  value->state = state;
  // Zeroing first gives the bytes a maker does not write a fixed value. IsEqualInline needs this
  // where it compares all eight bytes.
  std::memset(value->payload, 0, sizeof(value->payload));
  value->payloadSize = 0;
  // Relaxed is enough: no other thread knows the value yet.
  value->refCount.store(1, std::memory_order_relaxed);
  return value;
}

TPValue* TPValue::MakeHeapBuffer(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                                 TPValueType type, const void* bytes, uint32_t size) {
  // The buffer comes first, so a failure here leaves nothing to undo; if the cell then fails, only
  // the buffer has to be given back.
  void* buffer = AllocateBuffer(size);
  if (!buffer) return nullptr;
  const uint64_t heapState = (state & ~TPValueState::ScalarPayload) | TPValueState::HeapPayload | TPValueState::NoMean;
  TPValue* value = Make(channelId, time, heapState, kind, type);
  if (!value) {
    Common::MemFreeMem(buffer);
    return nullptr;
  }
  // An empty text may come with a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(buffer, bytes, size);
  value->SetHeapPayload(buffer, size);
  return value;
}

// offset + size must not exceed the 8 payload bytes. A float goes to offset 4 and leaves word A
// zero; the 8-byte numbers start at 0.
TPValue* TPValue::MakeNumber(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                             TPValueType type, const void* bytes, size_t size, size_t offset) {
  const uint64_t scalarState = (state & ~TPValueState::HeapPayload) | TPValueState::ScalarPayload;
  TPValue* value = Make(channelId, time, scalarState, kind, type);
  if (value) std::memcpy(value->payload + offset, bytes, size);
  return value;
}

TPValue* TPValue::NewInt64(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                           int64_t number) {
  return MakeNumber(channelId, time, state, kind, TPValueType::Int64, &number, sizeof(number), 0);
}

TPValue* TPValue::NewFloat(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, float number) {
  return MakeNumber(channelId, time, state, kind, TPValueType::Float, &number, sizeof(number), kWordSize);
}

TPValue* TPValue::NewDouble(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                            double number) {
  return MakeNumber(channelId, time, state, kind, TPValueType::Double, &number, sizeof(number), 0);
}

TPValue* TPValue::NewComplex(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, float real,
                             float imaginary) {
  const float pair[2] = {real, imaginary};
  return MakeNumber(channelId, time, state, kind, TPValueType::Complex, pair, sizeof(pair), 0);
}

TPValue* TPValue::NewBool(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, bool flag) {
  const uint64_t plainState = state & ~(TPValueState::HeapPayload | TPValueState::ScalarPayload);
  TPValue* value = Make(channelId, time, plainState, kind, TPValueType::Bool);
  if (!value) return nullptr;
  // The bool is kept twice: as byte 0, which IsEqualInline compares, and as the float 1.0 or 0.0
  // in word B, where NewFloat also puts its number.
  const float mirror = flag ? 1.0f : 0.0f;
  value->payload[0] = flag ? 1 : 0;
  std::memcpy(value->payload + kWordSize, &mirror, sizeof(mirror));
  return value;
}

TPValue* TPValue::NewNone(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind) {
  const uint64_t plainState = state & ~(TPValueState::HeapPayload | TPValueState::ScalarPayload);
  return Make(channelId, time, plainState, kind, TPValueType::None);
}

TPValue* TPValue::NewText(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                          std::string_view text) {
  return MakeHeapBuffer(channelId, time, state, kind, TPValueType::String, text.data(),
                        static_cast<uint32_t>(text.size()));
}

TPValue* TPValue::NewWideText(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                              std::u16string_view text) {
  // The local string lives until MakeHeapBuffer has copied it. The size counts the NUL: "abc" is
  // stored as 4 bytes.
  const std::string utf8 = WideToUtf8(text.data(), text.size());
  // c_str() supplies the terminating NUL that the payload keeps.
  return MakeHeapBuffer(channelId, time, state, kind, TPValueType::Utf8String, utf8.c_str(),
                        static_cast<uint32_t>(utf8.size() + 1));
}

TPValue* TPValue::NewTime(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                          const TPUTCTime& payloadTime) {
  uint8_t bytes[kTimeStampSize];
  TimeToBytes(payloadTime, bytes);
  return MakeHeapBuffer(channelId, time, state, kind, TPValueType::Time, bytes, kTimeStampSize);
}

TPValue* TPValue::NewChannelConfig(TPChannelConfig* channel) {
  if (!channel) return nullptr;
  TPValue* value = Make(channel->GetID(), channel->GetChangeTime(), TPValueState::HeapPayload | TPValueState::NoMean,
                        TPValueKind::Sample, TPValueType::ChannelConfig);
  if (!value) {
    channel->ReleaseReference();
    return nullptr;
  }
  // This size is a snapshot from the making of the value. GetPayloadSize asks the channel again,
  // while IsEqualPayload compares the snapshots.
  value->SetHeapPayload(channel, static_cast<uint32_t>(channel->GetStreamSize(TPTextEncoding::Cp1252)));
  return value;
}

TPValue* TPValue::NewCopy(const TPValue& source) {
  TPValue* value = Allocate();
  if (!value) return nullptr;
  // The assignment below frees the target's old payload if its state says there is one. In a fresh
  // cell that bit is random, so without this line a garbage pointer could be freed.
  value->state = 0;
  *value = source;
  // Assignment leaves the count alone, so it is set here.
  value->refCount.store(1, std::memory_order_relaxed);
  return value;
}

TPValue* TPValue::NewCopy(const TPValue& source, const TPUTCTime& time) {
  TPValue* value = NewCopy(source);
  if (value) value->SetStamp(time);
  return value;
}

TPValue* TPValue::NewCopy(const TPValue& source, int64_t newTimeNs, uint64_t newState) {
  TPValue* value = NewCopy(source);
  if (!value) return nullptr;
  value->timeNs = newTimeNs;
  // HeapPayload must follow the source, because the payload was copied from there: a wrong bit
  // would leak a buffer or treat a number as a pointer. With newState 0x1100 and source state 0x5
  // the result is 0x1101; bit 2 of the source is not kept.
  value->state = (newState & ~kSourceBitsOfNewState) | (source.state & kSourceBitsOfNewState);
  return value;
}

// ---- Sharing, copying, releasing ----

void TPValue::Release(TPValue* value) {
  if (!value) return;
  // A count of 1 means a sole holder: nobody else can change it.
  if (value->refCount.load(std::memory_order_acquire) != 1 &&
      value->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  // Only the last holder gets here. The acquire order on both ways pairs with the release in the
  // other holders' decrements, so their use of the payload has ended before it is freed.
  if (value->HasHeapPayload()) value->FreePayload();
  Deallocate(value);
}

TPValue* TPValue::Share(TPValue* value) {
  if (!value) return nullptr;
  if (value->HasHeapPayload()) {
    // fetch_add returns the count before the addition: 240 becomes 241 and the value is shared; at
    // 241 the value is cloned instead, and CloneAndRelease gives back the reference just added. If
    // the clone fails, the result is null and the caller still has its own reference.
    if (value->refCount.fetch_add(1, std::memory_order_relaxed) < MaxSharedCount) return value;
    return CloneAndRelease(value);
  }
  // An inline value is as small as its cell, so it is copied rather than counted.
  TPValue* copy = Allocate();
  if (!copy) return nullptr;
  copy->CopyFields(*value);
  copy->refCount.store(1, std::memory_order_relaxed);
  return copy;
}

TPValue* TPValue::CloneAndRelease(TPValue* value) {
  if (!value) return nullptr;
  TPValue* copy = Allocate();
  if (copy) {
    copy->SetStamp(value->GetStamp());
    if (value->HasHeapPayload()) {
      // As in NewCopy, the assignment must not find a random HeapPayload bit.
      copy->state = 0;
      *copy = *value;
    } else {
      copy->CopyFields(*value);
    }
    copy->refCount.store(1, std::memory_order_relaxed);
  }
  // Must come after the copying, since this may be the last reference and free the source.
  Release(value);
  return copy;
}

// A shallow copy without the count. With a heap payload both values then name the same pointer, so
// CopyHeapPayload must follow before either is released. The source's flags are loaded atomically
// because encoders may clear them meanwhile.
void TPValue::CopyFields(const TPValue& source) {
  SetStamp(source.GetStamp());
  conversionFlags = source.ConversionFlags();
  kind = source.kind;
  type = source.type;
  spare = source.spare;
  channelId = source.channelId;
  state = source.state;
  std::memcpy(payload, source.payload, sizeof(payload));
  payloadSize = source.payloadSize;
}

TPValue& TPValue::operator=(const TPValue& source) {
  if (this == &source) return *this;
  // Must come before CopyFields, which overwrites the pointer and the type needed to free it. The
  // self test above keeps a value from freeing the payload it is about to copy.
  if (HasHeapPayload()) FreePayload();
  CopyFields(source);
  if (HasHeapPayload() && HeapPointer()) CopyHeapPayload();
  return *this;
}

// The copied pointer still names the source's payload: take a reference or a
// copy of it. Only payloads FreePayload knows how to free are copied; a heap
// bit on another type leaves no pointer behind.
void TPValue::CopyHeapPayload() {
  assert(type != TPValueType::DeviceBlock);
  // A channel configuration is shared, not cloned: the pointer already copied stays and gains a
  // reference, which FreePayload later releases.
  if (type == TPValueType::ChannelConfig) {
    static_cast<TPChannelConfig*>(HeapPointer())->AddReference();
    return;
  }
  if (IsPayloadObjectType(type)) {
    void* copy = CopyPayloadObject(type, HeapPointer());
    // When the copy fails, the value keeps its HeapPayload bit with a null pointer and size 0.
    // Code that follows the pointer must therefore test it as well as the bit.
    SetHeapPayload(copy, copy ? payloadSize : 0);
    return;
  }
  if (!IsBufferType(type)) {
    SetHeapPayload(nullptr, 0);
    return;
  }
  void* buffer = AllocateBuffer(payloadSize);
  if (buffer) std::memcpy(buffer, HeapPointer(), payloadSize);
  SetHeapPayload(buffer, buffer ? payloadSize : 0);
}

void TPValue::FreePayload() {
  assert(type != TPValueType::DeviceBlock);
  void* pointer = HeapPointer();
  if (pointer) {
    if (IsBufferType(type))
      Common::MemFreeMem(pointer);
    else if (type == TPValueType::ChannelConfig)
      static_cast<TPChannelConfig*>(pointer)->ReleaseReference();
    else if (IsPayloadObjectType(type))
      DeletePayloadObject(type, pointer);
  }
  // The state still says HeapPayload afterwards. The null pointer makes a later call, such as the
  // one in Release, free nothing twice.
  std::memset(payload, 0, sizeof(payload));
  payloadSize = 0;
}

// ---- Accessors and comparison ----

TPChannelConfig* TPValue::GetChannelConfig() const {
  if (type != TPValueType::ChannelConfig || !HasHeapPayload()) return nullptr;
  return static_cast<TPChannelConfig*>(HeapPointer());
}

TPUTCTime TPValue::GetTime() const {
  const auto* bytes = static_cast<const uint8_t*>(HeapPointer());
  // The pointer is followed only after type, state bit and size are checked; a payload below 12
  // bytes gives a fresh time.
  if (type != TPValueType::Time || !HasHeapPayload() || !bytes || payloadSize < kTimeStampSize) return {};
  return TimeFromBytes(bytes);
}

int TPValue::GetPayloadSize() const {
  if (const TPChannelConfig* channel = GetChannelConfig()) return channel->GetStreamSize(TPTextEncoding::Cp1252);
  if (IsPayloadObjectType(type) && HasHeapPayload() && HeapPointer())
    return static_cast<int>(std::min<int64_t>(PayloadObjectSize(type, HeapPointer()), INT_MAX));
  return HasHeapPayload() ? static_cast<int>(payloadSize) : 0;
}

// Expects equal types and states, which IsEqual has checked; so the channel of the other value is
// not null either. A null pointer on either side counts as unequal.
bool TPValue::IsEqualPayload(const TPValue& other) const {
  if (!HeapPointer() || !other.HeapPointer() || payloadSize != other.payloadSize) return false;
  if (type == TPValueType::ChannelConfig) return GetChannelConfig()->IsEqualConfig(*other.GetChannelConfig());
  if (IsPayloadObjectType(type)) return IsEqualPayloadObject(type, HeapPointer(), other.HeapPointer());
  return std::memcmp(HeapPointer(), other.HeapPointer(), payloadSize) == 0;
}

bool TPValue::IsEqualInline(const TPValue& other) const {
  switch (type) {
    case TPValueType::Bool:
      return payload[0] == other.payload[0];
    case TPValueType::Int64:
    case TPValueType::Double:
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      // Compares bits, not numbers: 0.0 and -0.0 differ, and two NaNs with the same bits are
      // equal.
      return std::memcmp(payload, other.payload, sizeof(payload)) == 0;
    case TPValueType::Float:
      return WordB() == other.WordB();
    case TPValueType::Float24:
      // The top byte of word B does not count: 0x01ABCDEF equals 0x02ABCDEF.
      return (WordB() & 0xFFFFFF) == (other.WordB() & 0xFFFFFF);
    default:
      return false;
  }
}

bool TPValue::IsEqual(const TPValue* a, const TPValue* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->ConversionFlags() != b->ConversionFlags() || a->type != b->type || a->kind != b->kind ||
      a->channelId != b->channelId || a->state != b->state)
    return false;
  if (a->timeNs != b->timeNs || a->timeZone != b->timeZone || a->timeDaylight != b->timeDaylight ||
      a->timeReserved != b->timeReserved || a->timeFlags != b->timeFlags)
    return false;
  return a->HasHeapPayload() ? a->IsEqualPayload(*b) : a->IsEqualInline(*b);
}

// ---- State merge ----

namespace {

constexpr uint32_t kDecoderFlag = 0x10;            // bit 4
constexpr uint32_t kOfflineLow = 0x2000;
constexpr uint32_t kIncompleteLow = 0x20000000;
constexpr uint32_t kIntermittentLow = 0x40000000;
constexpr uint32_t kOfflineEnded = 0x80000000;     // bit 31
constexpr uint32_t kStateClassMask = 0x18000000;   // bits 27 and 28
constexpr uint32_t kSlowPathLowBits = 0x78002010;  // bit 4, Offline, class, Incomplete, Intermittent
constexpr uint32_t kLevelMask = 0xFF000000;        // top byte of the high word
// Leaves out the low byte, so that HeapPayload and NoMean of a merged value do not spread, and the
// class bits 27 and 28, which are chosen by comparison instead.
constexpr uint32_t kMergedLowBits = 0xE7FFFF00;    // what a value adds to the low word
constexpr uint32_t kKeptLowBits = 0xBFFFFFEF;      // the low word loses bit 4 and Intermittent
// Leaves out the level byte: a level is a number to compare, and OR would mix two levels into a
// third.
constexpr uint32_t kMergedHighBits = 0x00FFFFFF;

}  // namespace

// Values must be merged in time order, because Intermittent and the end of Offline depend on what
// came before.
void MergeValueState(uint64_t& accumulated, uint64_t value) {
  auto low = static_cast<uint32_t>(accumulated);
  auto high = static_cast<uint32_t>(accumulated >> 32);
  const auto vLow = static_cast<uint32_t>(value);
  const auto vHigh = static_cast<uint32_t>(value >> 32);

  // Short way for the case where neither side has a bit that needs special handling; it gives the
  // same result as the steps below.
  if (((low | vLow) & kSlowPathLowBits) == 0 && ((high | vHigh) & kLevelMask) == 0) {
    low = (low & kKeptLowBits) | (vLow & kMergedLowBits);
    high |= vHigh & kMergedHighBits;
    accumulated = (uint64_t{high} << 32) | low;
    return;
  }
  // Must run before the merge, which may drop Intermittent. Accumulated 0x40000000 and value 0x100
  // give 0x20000100: the earlier Intermittent remains as Incomplete.
  if (low & kIntermittentLow) low |= kIncompleteLow;
  // Bit 4 is in the result only if this value has it and the accumulated state is neither
  // Intermittent nor Offline; otherwise the merge removes it.
  if ((vLow & kDecoderFlag) && !(low & (kIntermittentLow | kOfflineLow)))
    low |= (vLow & kMergedLowBits) | kDecoderFlag;
  else
    low = (low & kKeptLowBits) | (vLow & kMergedLowBits);
  high |= vHigh & kMergedHighBits;
  // Offline may come from either side here. Accumulated 0x2000 and value 0x100 give 0x80002100,
  // Offline that has ended; a further value 0x2000 clears bit 31 again, as Offline is back.
  if (low & kOfflineLow) {
    if (!(vLow & kOfflineLow))
      low |= kOfflineEnded;
    else if (!(vLow & kOfflineEnded))
      low &= ~kOfflineEnded;
  }
  const uint32_t classA = low & kStateClassMask;
  const uint32_t classV = vLow & kStateClassMask;
  // The class decides first, the level only between equal classes, and both are taken from the
  // same value. A higher class with level 1 thus replaces a lower class with level 5. The merge
  // above has not touched either in the accumulated state.
  if (classV > classA || (classV == classA && (vHigh & kLevelMask) > (high & kLevelMask))) {
    low = (low & ~kStateClassMask) | classV;
    high = (high & ~kLevelMask) | (vHigh & kLevelMask);
  }
  accumulated = (uint64_t{high} << 32) | low;
}

// ---- Channel configuration maker ----

namespace {

std::atomic<TPChannelConfigMaker> channelConfigMaker{nullptr};

}  // namespace

void SetChannelConfigMaker(TPChannelConfigMaker maker) { channelConfigMaker.store(maker); }

TPChannelConfig* NewChannelConfig() {
  // Loaded once, so that the test and the call use the same pointer even if another thread sets a
  // new maker in between. Until one is set the result is null.
  const TPChannelConfigMaker maker = channelConfigMaker.load();
  return maker ? maker() : nullptr;
}

}  // namespace Client
