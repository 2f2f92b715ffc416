/*
 * Packs a time-ordered run of boolean samples into a start state plus the times at which the state
 * flips, and answers queries by unpacking those times again. The sampling constructor merges
 * samples into 16- or 32-bit codes and works out duration and statistics in the same pass, while
 * Read fills the same fields from a stored record. Lookups go through Decode, which repeats Step
 * until it reaches the wanted transition; the tick sum found there becomes a time relative to the
 * owner value. No state is stored per transition: the parity of its number and StartValue give it.
 */
#include "Common/Values/TPBlockBoolValue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Values/TPValue.h"

namespace Client {

namespace {

constexpr const char* kInvalidParameter = "Invalid BoolBlock Constructor Parameter";
constexpr const char* kInvalidDifference = "Invalid BoolBlock time difference";

// IsEqual compares the base struct as raw bytes, and padding has no defined content, so equal
// blocks could differ there. A new field has to keep the struct free of gaps.
static_assert(sizeof(SPBlockBoolValue) == 48, "the compared fields have no padding");

// The fixed puts in Write add up to this: 4+1+1+2+4+4+8+8+4+4+4+8 = 52, the leading 32-bit zero
// included. GetStreamSize builds on it, so a field added to Write changes it too.
constexpr int64_t kRecordFixedBytes = 52;
constexpr int kFixedPointShift = 16;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kAbsoluteTimeBytes = 8;   // coding 1
// The two low bits of a code are marks, which leaves 14 bits of difference in a 16-bit code and 30
// bits in a 32-bit one.
constexpr uint64_t kShortDifferenceMax = 0x3FFF;
constexpr uint64_t kLongDifferenceMax = 0x3FFFFFFF;
constexpr uint32_t kLongCode = 0x2;           // coding 3: a 32-bit code
constexpr uint32_t kIntermittentMark = 0x1;   // coding 3: bit 0 of a code
constexpr size_t kMaxCodeBytesPerSample = 6;  // a pulse pair of a 2- and a 4-byte code

int64_t SaturateUnsigned(unsigned __int128 value) {
  return value > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// A time made from a stored count alone: no offsets, a duration when the
// count is at most 3,650 days, the display mode of a fresh time.
TPUTCTime StandaloneTime(int64_t count) {
  TPUTCTime time;
  time.count = count;
  time.zone = 0;
  time.daylight = 0;
  time.flags = TPUTCTime::FlagValid | (count <= kDurationLimitNs ? TPUTCTime::FlagDuration : 0);
  return time;
}

}  // namespace

// ---- Construction, copy, storage ----

TPBlockBoolValue& TPBlockBoolValue::operator=(const TPBlockBoolValue& other) {
  transitions_ = other.transitions_;  // first: a failed copy leaves this block as it was
  SPBlockBoolValue::operator=(other);
  return *this;
}

TPBlockBoolValue::TPBlockBoolValue(int flagWidth, uint64_t numerator, uint64_t denominator, uint32_t deviceWord,
                                   const int64_t* deviceTime, uint32_t count, const uint64_t* samples,
                                   uint32_t* state) {
  // These checks come first because the code below shifts by flagWidth, divides by denominator and
  // reads the first and last sample.
  if (flagWidth < 0 || flagWidth > kMaxFlagWidth || count == 0 || !samples || denominator == 0)
    throw EPayloadError(kInvalidParameter);
  // The tick length in 1/65536 ns, computed in 128 bits because the shift can push a 64-bit
  // numerator out of range. For 3 / 2 it is 196608 / 2 = 98304, that is 1.5 ns.
  const unsigned __int128 tick = (static_cast<unsigned __int128>(numerator) << kFixedPointShift) / denominator;
  if (tick == 0 || tick > static_cast<unsigned __int128>(INT64_MAX)) throw EPayloadError(kInvalidParameter);

  Coding = 3;
  TickInterval = static_cast<int64_t>(tick);
  DeviceWord = deviceWord;
  DeviceTime = deviceTime ? *deviceTime : 0;
  // A width of 4 gives 0b1111 without bit 0, so 0b1110. Widths 0 and 1 leave no flag bits, and
  // then no sample counts as flagged.
  const uint64_t flagMask = flagWidth > 1 ? ((uint64_t{1} << flagWidth) - 1) & ~uint64_t{1} : 0;
  const auto tickOf = [&](uint32_t i) { return samples[i] >> flagWidth; };
  const auto stateOf = [&](uint32_t i) { return (samples[i] & 1) != 0; };
  const auto flaggedOf = [&](uint32_t i) { return (samples[i] & flagMask) != 0; };

  std::vector<uint8_t> codes;
  codes.reserve(size_t{count} * kMaxCodeBytesPerSample);
  StartValue = stateOf(0);
  // Starting from the opposite of the first state forces sample 0 to be coded as a transition with
  // difference 0, which Step expects to find for coding 3.
  bool running = !stateOf(0);
  uint64_t previousTick = tickOf(0);
  bool previousFlag = false;
  uint64_t trueTicks = 0;
  for (uint32_t i = 0; i < count;) {
    const bool sampleState = stateOf(i);
    const bool flagged = flaggedOf(i);
    // A sample that changes neither state nor flag gets no code. Its time is covered by the
    // difference of the next coded sample or by the span after the loop.
    if (i > 0 && sampleState == running && flagged == previousFlag) {
      ++i;
      continue;
    }
    uint64_t difference = tickOf(i) - previousTick;
    // The end of a flagged stretch without a state change: a one-tick pulse
    // of the opposite state keeps the decoded states alternating.
    const bool pulse = !flagged && previousFlag && sampleState == running;
    // Shortening the first step leaves one tick for the second. With the last transition at tick
    // 100 and the flagged stretch ending at tick 110, the pulse is coded as 9 (tick 109) and the
    // same sample then as 1 (tick 110).
    if (pulse && difference > 1) --difference;
    const bool codeFlag = flagged && !pulse;
    if (difference <= kShortDifferenceMax) {
      const auto code = static_cast<uint16_t>((difference << 2) | (codeFlag ? kIntermittentMark : 0));
      codes.insert(codes.end(), {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)});
    } else if (difference <= kLongDifferenceMax) {
      // A difference of 16384 becomes 0x00010002. Bit 1 lies in the low half, which comes first in
      // little-endian memory, so Step sees it in the first 16 bits and knows to read all 32.
      const auto code = static_cast<uint32_t>((difference << 2) | kLongCode | (codeFlag ? kIntermittentMark : 0));
      uint8_t bytes[4];
      std::memcpy(bytes, &code, sizeof(code));
      codes.insert(codes.end(), bytes, bytes + sizeof(bytes));
    } else {
      if (IsDevelopmentBuild(false))
        LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
                  "Invalid BoolBlock time difference, found ticks: %8.8llX, diff: %8.8llX",
                  static_cast<unsigned long long>(tickOf(i)), static_cast<unsigned long long>(difference));
      // A step back in time between coded samples also ends here as a rule, because the unsigned
      // subtraction wraps to a huge difference.
      throw EPayloadError(kInvalidDifference);
    }
    // At this point running is still the state before the flip, so it is the state that lasted for
    // the whole difference.
    if (running) trueTicks += difference;
    previousTick += difference;
    running = !running;
    previousFlag = codeFlag;
    ++TransitionCount;
    // The repeat happens once: previousFlag is now false, so the second pass cannot be a pulse,
    // and running has flipped, so the sample is not skipped either.
    if (!pulse) ++i;  // a pulse handles the sample again
  }
  if (state && flaggedOf(count - 1)) *state |= static_cast<uint32_t>(TPValueState::Intermittent);
  LastValue = running;
  // The last sample counts as one full tick, so a block of a single sample lasts one tick and the
  // span is not 0 when the mean divides by it.
  const uint64_t span = tickOf(count - 1) - tickOf(0) + 1;
  Duration = SaturateUnsigned((static_cast<unsigned __int128>(span) * tick) >> kFixedPointShift);
  // The stretch after the last transition has no code and is added here. Samples true at tick 0
  // and false at 10 and 15 give 10 true ticks in a span of 16, a mean of 0.625.
  if (running) trueTicks += tickOf(count - 1) - previousTick + 1;
  // With a single transition the state never flips after the start, so both extremes are the start
  // state.
  if (TransitionCount < 2) {
    MinValue = MaxValue = StartValue;
    MeanValue = StartValue ? 1.0f : 0.0f;
  } else {
    MinValue = 0;
    MaxValue = 1;
    MeanValue = static_cast<float>(static_cast<double>(trueTicks) / static_cast<double>(span));
  }
  SampleBytes = static_cast<uint32_t>(codes.size());
  if (!transitions_.SetPlain(codes.data(), SampleBytes)) throw std::bad_alloc();
}

// ---- Decoding ----

bool TPBlockBoolValue::Step(SPBoolBlockReadCursor& state) const {
  // Moves the cursor on by one transition and writes it only on success, so after a false return
  // it still describes the last transition decoded.
  const uint32_t next = state.index + 1;  // -1 + 1 is transition 0
  const uint8_t* data = transitions_.Plain();
  const uint64_t end = transitions_.PlainBytes();
  if (Coding == 1) {
    // Coding 1 has fixed slots of 8 bytes, so only the bounds are checked here. The time itself is
    // loaded by the callers from the index, and the tick sum stays 0.
    const uint64_t after = (uint64_t{next} + 1) * kAbsoluteTimeBytes;
    if (after > end) return false;
    state = {next, static_cast<uint32_t>(after), 0, 0};
    return true;
  }
  uint64_t difference = 0;
  uint8_t mark = 0;
  uint64_t position = state.position;
  if (Coding == 2) {
    if (next > 0) {
      if (position >= end) return false;
      const uint8_t first = data[position];
      // The top bits of the first byte give the length, and the mask below removes them again:
      // 0x85 is a difference of 5, and 0x41 0x02 is 0x4102 & 0x3FFF = 258.
      const int length = first >= 0x80 ? 1 : first >= 0x40 ? 2 : 4;
      if (position + length > end) return false;
      for (int i = 0; i < length; ++i) difference = (difference << 8) | data[position + i];
      difference &= length == 1 ? 0x7F : length == 2 ? 0x3FFF : 0x3FFFFFFF;
      position += length;
    }
  } else {
    // Two bytes must be there before the length is known, and four once bit 1 is found set. The
    // 32-bit code is then loaded again from the same position.
    if (position + 2 > end) return false;
    uint32_t code = LoadAt<uint16_t>(data + position);
    if (code & kLongCode) {
      if (position + 4 > end) return false;
      code = LoadAt<uint32_t>(data + position);
      position += 4;
    } else {
      position += 2;
    }
    // A code of 0x0015 is a difference of 5 with the intermittent mark set.
    difference = code >> 2;
    mark = code & kIntermittentMark;
  }
  state = {next, static_cast<uint32_t>(position), state.ticks + difference, mark};
  return true;
}

bool TPBlockBoolValue::Decode(uint32_t n, SPBoolBlockReadCursor* cursor, SPBoolBlockReadCursor& out) const {
  if (n >= TransitionCount || Coding < 1 || Coding > 3) return false;
  SPBoolBlockReadCursor state;
  if (Coding == 1) {
    // For n = 0 this wraps to 0xFFFFFFFF, the same value as a fresh cursor, and Step wraps it back
    // to 0.
    state.index = n - 1;  // random access: step straight to n
  } else if (cursor && cursor->index != kNone && cursor->index <= n) {
    // A cursor can only move forward. One that already stands at n is returned without reading
    // data; one beyond n is ignored and decoding starts over from transition 0. Without a cursor,
    // a sequential reader of codings 2 and 3 would walk from the start for each transition.
    state = *cursor;
  }
  while (state.index != n)
    if (!Step(state)) return false;
  out = state;
  // Reached only after success, so a failed lookup leaves the caller's cursor where it was.
  if (cursor) *cursor = state;
  return true;
}

int64_t TPBlockBoolValue::TicksNs(uint64_t ticks) const {
  // Callers pass the whole tick sum, so rounding down happens once and does not add up. At 98304
  // per tick, 3 ticks are 294912 >> 16 = 4 ns, whereas three single ticks of 1 ns would give 3.
  return SaturateToInt64((static_cast<__int128>(ticks) * TickInterval) >> kFixedPointShift);
}

TPUTCTime TPBlockBoolValue::TransitionTime(const SPBoolBlockReadCursor& decoded, const TPUTCTime& ownerTime) const {
  // Copying the owner's time first keeps its other fields, so only the count changes, even for the
  // absolute times of coding 1.
  TPUTCTime time = ownerTime;
  if (Coding == 1)
    time.count = LoadAt<int64_t>(transitions_.Plain() + uint64_t{decoded.index} * kAbsoluteTimeBytes);
  else
    time.count = SaturateToInt64(__int128{time.count} + TicksNs(decoded.ticks));
  return time;
}

bool TPBlockBoolValue::GetSampleTime(uint32_t n, SPBoolBlockReadCursor* cursor, TPUTCTime& time, bool& state,
                                     const TPValue* owner) const {
  SPBoolBlockReadCursor decoded;
  if (!owner || !Decode(n, cursor, decoded)) return false;
  time = TransitionTime(decoded, owner->GetStamp());
  state = StateOf(n);
  return true;
}

TPUTCTime TPBlockBoolValue::GetTransitionTime(uint32_t n, SPBoolBlockReadCursor* cursor,
                                              const TPUTCTime* ownerTime) const {
  if (!ownerTime || n > TransitionCount) return TPUTCTime::ZeroTime();
  // The end of the block is not a stored transition, so it has to be answered before Decode, which
  // rejects this number.
  if (n == TransitionCount) return ownerTime->PlusNs(Duration);
  SPBoolBlockReadCursor decoded;
  if (!Decode(n, cursor, decoded)) return TPUTCTime::ZeroTime();
  // Unlike TransitionTime, this builds the time from the stored count alone and takes nothing over
  // from the owner.
  if (Coding == 1) return StandaloneTime(LoadAt<int64_t>(transitions_.Plain() + uint64_t{n} * kAbsoluteTimeBytes));
  return ownerTime->PlusNs(TicksNs(decoded.ticks));
}

TPValue* TPBlockBoolValue::MakeValue(uint32_t n, const SPBoolBlockReadCursor& decoded, const TPValue* owner) const {
  // The owner's mark speaks for the block as a whole, so it is removed here and given back only to
  // a transition with its own mark or to the last one.
  uint64_t state = owner->state & ~TPValueState::Intermittent;
  const bool ownerIntermittent = (owner->state & TPValueState::Intermittent) != 0;
  if (decoded.intermittent || (n == TransitionCount - 1 && ownerIntermittent)) state |= TPValueState::Intermittent;
  return TPValue::NewBool(owner->channelId, TransitionTime(decoded, owner->GetStamp()), state, TPValueKind::Sample,
                          StateOf(n));
}

TPValue* TPBlockBoolValue::GetSampleValue(uint32_t n, SPBoolBlockReadCursor* cursor, const TPValue* owner) const {
  SPBoolBlockReadCursor decoded;
  if (!owner || !Decode(n, cursor, decoded)) return nullptr;
  return MakeValue(n, decoded, owner);
}

TPValue* TPBlockBoolValue::GetSampleAtTime(const TPUTCTime& time, const TPValue* owner) const {
  if (!owner) return nullptr;
  // The difference of two 64-bit times can exceed 64 bits, hence the wider type.
  const __int128 d = __int128{time.count} - owner->timeNs;
  if (d < 0 || d > Duration || TransitionCount == 0 || Coding < 1 || Coding > 3) return nullptr;
  // Guards the division that follows. That division gives the ticks fully elapsed: 4 ns at 98304
  // per tick is 262144 / 98304 = 2, so a transition at tick 3 (4.5 ns) is not reached yet.
  if (Coding != 1 && TickInterval <= 0) return nullptr;
  // Codings 2 and 3: the transition before the first whose tick sum passes the target tick.
  const uint64_t target = Coding == 1 ? 0
                                      : static_cast<uint64_t>((static_cast<unsigned __int128>(d) << kFixedPointShift) /
                                                              static_cast<uint64_t>(TickInterval));
  SPBoolBlockReadCursor walk;
  SPBoolBlockReadCursor found;
  bool any = false;
  for (uint32_t k = 0; k < TransitionCount; ++k) {
    SPBoolBlockReadCursor decoded;
    // The walking cursor makes the search one pass over the codes. Data that end early stop it at
    // the last transition found.
    if (!Decode(k, &walk, decoded)) break;
    const bool after = Coding == 1 ? LoadAt<int64_t>(transitions_.Plain() + uint64_t{k} * kAbsoluteTimeBytes) > time.count
                                   : decoded.ticks > target;
    if (after) break;
    found = decoded;
    any = true;
  }
  // Nothing is found when the first transition already lies after the time, which the absolute
  // times of coding 1 allow.
  return any ? MakeValue(found.index, found, owner) : nullptr;
}

// The extreme is the state opposite to the start at transition 1 when there is
// one, else the start state at the owner's time.
TPValue* TPBlockBoolValue::MakeExtreme(bool maximum, const TPValue* owner) const {
  if (!owner || TransitionCount == 0 || Coding < 1 || Coding > 3) return nullptr;
  const bool ownerIntermittent = (owner->state & TPValueState::Intermittent) != 0;
  // A block that starts true has its maximum at transition 0 and its minimum at transition 1. If
  // it never flips, both extremes fall back to transition 0, in line with the constructor's
  // MinValue and MaxValue.
  const bool atTransition1 = (maximum ? !StartValue : StartValue != 0) && TransitionCount >= 2;
  const uint32_t n = atTransition1 ? 1 : 0;
  SPBoolBlockReadCursor decoded;
  if (!Decode(n, nullptr, decoded)) return nullptr;
  uint64_t state = owner->state & ~TPValueState::Intermittent;
  if (decoded.intermittent || (TransitionCount == n + 1 && ownerIntermittent)) state |= TPValueState::Intermittent;
  const TPUTCTime ownerTime = owner->GetStamp();
  const TPUTCTime time = atTransition1 ? GetTransitionTime(1, nullptr, &ownerTime) : ownerTime;
  return TPValue::NewBool(owner->channelId, time, state, maximum ? TPValueKind::Maximum : TPValueKind::Minimum,
                          StateOf(n));
}

TPValue* TPBlockBoolValue::GetMinValue(const TPValue* owner) const { return MakeExtreme(false, owner); }

TPValue* TPBlockBoolValue::GetMaxValue(const TPValue* owner) const { return MakeExtreme(true, owner); }

TPValue* TPBlockBoolValue::GetMeanValue(const TPValue* owner) const {
  if (!owner) return nullptr;
  return TPValue::NewFloat(owner->channelId, owner->GetStamp(), owner->state, TPValueKind::Mean, MeanValue);
}

TPValue* TPBlockBoolValue::GetLastValue(const TPValue* owner) const {
  if (!owner) return nullptr;
  // Duration points just past the block, so one nanosecond less is the last instant inside it.
  const TPUTCTime time = owner->GetStamp().PlusNs(Duration).MinusNs(1);
  return TPValue::NewBool(owner->channelId, time, owner->state, TPValueKind::Sample, LastValue != 0);
}

TPBoolBlockStatistics TPBlockBoolValue::GetStatistics() const { return {MinValue, MaxValue, LastValue, MeanValue}; }

// ---- Equality and the payload record ----

bool TPBlockBoolValue::IsEqual(const TPBlockBoolValue& other) const {
  return IsEqualPayload<SPBlockBoolValue>(*this, other, sizeof(SPBlockBoolValue), transitions_, other.transitions_,
                                          SampleBytes);
}

int64_t TPBlockBoolValue::GetStreamSize() const { return kRecordFixedBytes + SampleBytes; }

bool TPBlockBoolValue::Write(Common::TPMemoryStream& stream) const {
  return WritePayloadRecord(stream, "TPBlockBoolValue::Write", TPRecordFrame::Sized, "TPBlockBool size mismatch, %d;%d",
                            GetStreamSize(), [this](TPPayloadWriter& writer) {
                              // GetStreamSize counts this word, but the callback in Read starts at
                              // Version, so the word belongs to the record's frame.
                              writer.Put(uint32_t{0});
                              writer.Put(kVersion);
                              writer.Put(Coding);
                              writer.Put(Flags);
                              writer.Put(SampleBytes);
                              writer.Put(TransitionCount);
                              writer.Put(Duration);
                              writer.Put(TickInterval);
                              for (const uint8_t field : {MinValue, MaxValue, LastValue, StartValue})
                                writer.Put(field);
                              writer.Put(MeanValue);
                              if (!transitions_.Write(writer)) writer.Fail();
                              writer.Put(DeviceWord);
                              writer.Put(DeviceTime);
                            });
}

bool TPBlockBoolValue::Read(Common::TPMemoryStream& stream) {
  return ReadPayloadRecord(stream, "TPBlockBoolValue::Read", TPRecordFrame::Sized, [this](TPPayloadReader& reader) {
    // The members are filled directly and in the order Write puts them. A false return therefore
    // leaves the block partly overwritten.
    transitions_.Free();
    if (!(reader.Get(Version) && reader.Get(Coding) && reader.Get(Flags) && reader.Get(SampleBytes) &&
          reader.Get(TransitionCount) && reader.Get(Duration) && reader.Get(TickInterval) &&
          reader.Get(MinValue) && reader.Get(MaxValue) && reader.Get(LastValue) && reader.Get(StartValue) &&
          reader.Get(MeanValue)))
      return false;
    // A block with transitions needs a tick to place them.
    if (TransitionCount > 0 && TickInterval <= 0) return false;
    if (!transitions_.ReadPlain(reader, SampleBytes) || !TransitionsFit()) return false;
    DeviceWord = 0;
    DeviceTime = 0;
    // Version 0 records end before these two fields; clearing them first keeps values of an
    // earlier content from surviving.
    if (Version >= 1 && !(reader.Get(DeviceWord) && reader.Get(DeviceTime))) return false;
    Version = std::min(Version, kVersion);
    return true;
  });
}

// Whether the data hold every transition the count announces.
bool TPBlockBoolValue::TransitionsFit() const {
  if (TransitionCount == 0 || Coding < 1 || Coding > 3) return true;
  SPBoolBlockReadCursor decoded;
  // Codes follow one another without gaps, so reaching the last transition proves that the data
  // hold the earlier ones too. Blocks with an unknown coding pass the check above, and Decode
  // refuses them later.
  return Decode(TransitionCount - 1, nullptr, decoded);
}

}  // namespace Client
