/*
 * Makes repeatable runs of varied channel values for round trips through the value encodings, and
 * decides whether a decoded value matches its original. A MixedValues object carries time,
 * channel, kind, state, type and the last numbers from one value to the next, so consecutive
 * values are related as in a real recording. Its channel values hold RecordChannel configurations,
 * and decoding those needs a ScopedRecordChannels object alive at that moment. Decoded values go
 * to RoundTripEqual, which uses the value's own equality where that is meaningful and otherwise
 * compares the text lines made by Line.
 */
#pragma once
// Helpers of the value-encoding tests: a channel configuration with a small
// record of its own, a seeded source of mixed values for round trips, a
// comparison of two values field by field, and a one-line text of a value
// that the Python decoder prints the same way.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPChannelConfig.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPMarker.h"
#include "Common/Values/TPValue.h"
#include "support/HexText.h"
#include "support/ValueListSupport.h"

namespace EncodingTest {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;
using ValueList::Values;

// A channel whose record is its size (uint32, 16), its ID and a tag (uint32).
class RecordChannel : public Client::TPChannelConfig {
 public:
  // Covers the whole record, the size field included: 4 bytes of size, 8 of ID and 4 of tag make
  // 16.
  static constexpr uint32_t kRecordSize = 16;

  RecordChannel(int64_t id, uint32_t tag) : id_(id), tag_(tag) {}
  int64_t GetID() const override { return id_; }
  TPUTCTime GetChangeTime() const override { return TPUTCTime::MinTime(); }
  int32_t GetStreamSize(Client::TPTextEncoding) const override { return kRecordSize; }
  // Lays the fields out at offsets 0, 4 and 12 in the machine's byte order; Read must use the same
  // offsets. A short write gives false.
  bool Write(Common::TPMemoryStream& stream, Client::TPTextEncoding) const override {
    uint8_t record[kRecordSize];
    std::memcpy(record, &kRecordSize, 4);
    std::memcpy(record + 4, &id_, 8);
    std::memcpy(record + 12, &tag_, 4);
    return stream.Write(record, kRecordSize) == kRecordSize;
  }
  // With fewer than 16 bytes left it fails before touching the stream or the fields. A wrong size
  // field is noticed only after the record is consumed, so on that failure the ID and tag are
  // already overwritten and the object should be discarded.
  bool Read(Common::TPMemoryStream& stream, Client::TPTextEncoding) override {
    uint8_t record[kRecordSize];
    if (stream.Size() - stream.Position() < kRecordSize) return false;
    stream.Read(record, kRecordSize);
    uint32_t size = 0;
    std::memcpy(&size, record, 4);
    std::memcpy(&id_, record + 4, 8);
    std::memcpy(&tag_, record + 12, 4);
    return size == kRecordSize;
  }
  bool IsEqualConfig(const Client::TPChannelConfig& other) const override {
    // A configuration of another class yields null here and so compares unequal.
    const auto* channel = dynamic_cast<const RecordChannel*>(&other);
    return channel && channel->id_ == id_ && channel->tag_ == tag_;
  }
  std::string GetName() const override { return "record"; }
  std::string GetTypeText() const override { return "Record"; }

  // The zero ID and tag are placeholders that Read replaces. The caller receives a new object.
  static Client::TPChannelConfig* MakeEmpty() { return new RecordChannel(0, 0); }

 private:
  int64_t id_;
  uint32_t tag_;
};

// Installs RecordChannel as the decoders' channel maker for the scope.
class ScopedRecordChannels {
 public:
  ScopedRecordChannels() { Client::SetChannelConfigMaker(&RecordChannel::MakeEmpty); }
  // Clears the maker instead of bringing back an earlier one, so two of these scopes must not
  // overlap: the end of the inner one would leave the outer one without a maker. Copying is
  // deleted for the same reason.
  ~ScopedRecordChannels() { Client::SetChannelConfigMaker(nullptr); }
  ScopedRecordChannels(const ScopedRecordChannels&) = delete;
  ScopedRecordChannels& operator=(const ScopedRecordChannels&) = delete;
};

inline std::string Hex(const void* data, size_t size) { return TestSupport::HexOfBytes(data, size); }

// Takes the stream from its first byte to its size, wherever the position stands.
inline std::string StreamHex(const Common::TPMemoryStream& stream) {
  return Hex(stream.Memory(), static_cast<size_t>(stream.Size()));
}

// The leading x keeps the payload column from being empty: a value without a buffer prints as a
// lone x.
inline std::string HeapHex(const TPValue& value) {
  const void* pointer = value.HeapPointer();
  return "x" + (pointer ? Hex(pointer, value.payloadSize) : std::string());
}

// The value as one line: ID, state, kind, type, the time stamp's five
// fields and the payload by type (docs/value-encodings.md).
inline std::string Line(const TPValue& value) {
  // The widest head has 131 characters: 20 for each of the two signed 64-bit numbers, 16 for the
  // state, 11 for each of six ints and 9 spaces. With the closing zero it fits; a further field
  // needs this sum done again.
  char head[160];
  std::snprintf(head, sizeof(head), "%" PRId64 " %016" PRIx64 " %d %d %" PRId64 " %d %d %d %d ", value.channelId,
                value.state, static_cast<int>(value.kind), static_cast<int>(value.type), value.timeNs,
                value.timeZone, value.timeDaylight, value.timeReserved, value.timeFlags);
  // The dash stays for types without a case below, such as markers and blocks; their lines show
  // the head fields and nothing of the payload.
  char payload[64] = "-";
  switch (value.type) {
    case TPValueType::Bool:
      std::snprintf(payload, sizeof(payload), "%d", value.payload[0] ? 1 : 0);
      break;
    case TPValueType::Int64:
      std::snprintf(payload, sizeof(payload), "%" PRId64, value.PayloadInt64());
      break;
    case TPValueType::Float:
      // Floating-point numbers are printed as their bits, so NaNs, signed zeros and last-bit
      // differences survive the text. For example 1.5f prints as 3fc00000.
      std::snprintf(payload, sizeof(payload), "%08x", value.WordB());
      break;
    case TPValueType::Double:
      std::snprintf(payload, sizeof(payload), "%016" PRIx64, static_cast<uint64_t>(value.PayloadInt64()));
      break;
    case TPValueType::Complex:
    // Shares the form of Complex, as the values of this type made here are complex values of two
    // floats with the type changed.
    case TPValueType::ComplexDouble:
      std::snprintf(payload, sizeof(payload), "%08x,%08x", value.WordA(), value.WordB());
      break;
    case TPValueType::Float24:
      std::snprintf(payload, sizeof(payload), "%06x", value.WordB() & 0xFFFFFF);
      break;
    case TPValueType::Time:
    case TPValueType::String:
    case TPValueType::Utf8String:
      return head + HeapHex(value);
    default:
      break;
  }
  return head + std::string(payload);
}

// Equal in every field the encodings carry; payload objects by their own
// equality. For the types IsEqual calls unequal by definition (0, 11, 253,
// 254, and texts without buffer).
inline bool SameValue(const TPValue& a, const TPValue& b) {
  if (Line(a) != Line(b)) return false;
  // Line prints a bool from payload[0] alone, so the second word has to be compared separately.
  if (a.type == TPValueType::Bool) return a.WordB() == b.WordB();
  // The line holds only a dash for a configuration, so its content is compared here. A missing
  // configuration on either side counts as unequal, even when both are missing.
  if (a.type == TPValueType::ChannelConfig) {
    const Client::TPChannelConfig* channelA = a.GetChannelConfig();
    const Client::TPChannelConfig* channelB = b.GetChannelConfig();
    return channelA && channelB && channelA->IsEqualConfig(*channelB);
  }
  return true;
}

// IsEqual where it means something; field by field for the types it calls
// unequal by definition and for texts without buffer.
inline bool RoundTripEqual(const TPValue& decoded, const TPValue& original) {
  // Judged on the original; if the decoded value has a buffer with bytes in it, the lines differ
  // and the comparison fails.
  const bool noBuffer = original.HasHeapPayload() && !original.HeapPointer();
  if (original.type == static_cast<TPValueType>(0)) return SameValue(decoded, original);
  switch (original.type) {
    case TPValueType::None:
    case TPValueType::NoMeanNone:
    case TPValueType::NoPayload:
      return SameValue(decoded, original);
    default:
      // A buffer of size zero is treated like no buffer, so both go through the text lines.
      if (noBuffer || (original.HasHeapPayload() && original.payloadSize == 0)) return SameValue(decoded, original);
      return TPValue::IsEqual(&decoded, &original);
  }
}

// Selects which value types MixedValues may draw: Packed gets all those of Delta and some more.
enum class Codec { Delta, Packed };

// A seeded run of values of one channel group: mostly small steps in time and
// value, with changes of channel, kind, state, type and zone, steps back in
// time and long jumps, so that every record form of both encodings shows up.
class MixedValues {
 public:
  // Scalar values only, or also channels and payload objects (markers, often
  // repeating the one before, blocks, spectra, characteristics).
  MixedValues(uint64_t seed, Codec codec, bool scalarOnly) : random_(seed) {
    time_ = TPUTCTime::FromPartsZone(2024, 3, 30, 23, 0, 0, 0, 0, 0, 60, 0, true);
    // The order and number of entries decide which type a given draw picks, so adding or moving
    // one changes the run that a seed produces. Float must stay in the list, because type_ starts
    // with it before any draw.
    types_ = {TPValueType::Bool, TPValueType::Int64,      TPValueType::Float,      TPValueType::Double,
              TPValueType::Time, TPValueType::String,     TPValueType::None,       TPValueType::Utf8String,
              TPValueType::NoMeanNone, TPValueType::NoPayload};
    if (!scalarOnly)
      types_.insert(types_.end(), {TPValueType::ChannelConfig, TPValueType::Marker, TPValueType::BlockTime,
                                   TPValueType::Spectrum});
    // Delta runs end with 10 scalar types, or 14 with objects. Packed runs reach 14 and 20.
    if (codec != Codec::Packed) return;
    types_.insert(types_.end(), {static_cast<TPValueType>(0), TPValueType::Complex, TPValueType::Float24,
                                 TPValueType::ComplexDouble});
    if (!scalarOnly) types_.insert(types_.end(), {TPValueType::BlockBool, TPValueType::Characteristic});
  }

  // A new value (count 1) that the caller releases.
  TPValue* Next() {
    // Step, PickType and Make all draw from the same engine, so their order is part of what a seed
    // means.
    Step();
    const TPValueType type = PickType();
    TPValue* value = Make(type);
    // The heap flag comes from the value just made, since it must agree with the payload really
    // held, while every other bit comes from the running state. This also gives channel values
    // their state, as their factory takes none.
    value->state = (value->state & Client::TPValueState::HeapPayload) | (state_ & ~Client::TPValueState::HeapPayload);
    return value;
  }

 private:
  // The limit must not be zero. A plain modulo of the engine's output is used; the results of the
  // standard distributions may differ between libraries.
  uint64_t Below(uint64_t limit) { return random_() % limit; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

  // Moves the time, or in one case of ten the zone, then changes the other stamp fields
  // independently with small chances. Several fields can therefore change between two neighbouring
  // values.
  void Step() {
    // Nanoseconds: among them no step at all, 65'535 ms and 65'536 ms on either side of the 16-bit
    // limit, and 1.5 ms, which is no whole number of milliseconds.
    static constexpr int64_t kSteps[] = {0, 1'000'000, 4'095'000'000, 65'535'000'000, 65'536'000'000, 1'500'000,
                                         2'097'153'000};
    switch (Below(10)) {
      case 0:
        time_.count += kSteps[Below(std::size(kSteps))];
        break;
      case 1:
        time_.count += static_cast<int64_t>(Below(70'000)) * 1'000'000;
        break;
      case 2:
        time_.count += static_cast<int64_t>(Below(20'000'000)) * 1'000;
        break;
      case 3:
        // Gives -2^39 to 2^39 - 1 ns, about 550 seconds either way, and mostly no whole
        // microseconds.
        time_.count += static_cast<int64_t>(Below(1ULL << 40)) - (int64_t{1} << 39);
        break;
      case 4:
        // Jumps about 73 minutes ahead or 37 minutes back.
        time_.count += Chance(50) ? (int64_t{1} << 42) : -(int64_t{1} << 41);
        break;
      case 5:
        time_.count -= static_cast<int64_t>(Below(3'000)) * 1'000'000;
        break;
      case 6:
        time_.zone = static_cast<int8_t>(Below(3) * 6);
        time_.daylight = static_cast<int8_t>(Below(2) * 6);
        break;
      default:
        // Three draws in ten land here and advance the time by 1 to 4000 whole milliseconds.
        time_.count += static_cast<int64_t>(1 + Below(4'000)) * 1'000'000;
        break;
    }
    if (Chance(3)) time_.flags ^= TPUTCTime::FlagDuration;
    if (Chance(10)) channel_ = kChannels[Below(std::size(kChannels))];
    if (Chance(10)) kind_ = static_cast<TPValueKind>(Below(6));
    // Upper and lower half of the state change separately. Both masks leave out bit 0, which
    // therefore keeps the zero it has in the starting value 0x100.
    if (Chance(5)) state_ ^= random_() & 0xFFFFFFFF00000000ULL;
    if (Chance(8)) state_ ^= random_() & 0xFFFFFFFEULL;
  }

  TPValueType PickType() {
    // Types come in runs: a new draw happens for 12 values in 100, about every eighth, and may
    // pick the same type again.
    if (Chance(12)) type_ = types_[Below(types_.size())];
    return type_;
  }

  float NextFloat() {
    switch (Below(6)) {
      case 0:
        // Any bit pattern may come up, NaNs and infinities included. Such a number can persist
        // through the additions of the default case until a later draw replaces its bits.
        floatNumber_ = std::bit_cast<float>(static_cast<uint32_t>(random_()));
        break;
      case 1:
        // Adds 0 to 199 to the bits, so as a rule only the lowest mantissa bits differ from the
        // number before. The unsigned sum may wrap.
        floatNumber_ = std::bit_cast<float>(std::bit_cast<uint32_t>(floatNumber_) + static_cast<uint32_t>(Below(200)));
        break;
      case 2:
        break;
      default:
        floatNumber_ += static_cast<float>(Below(1'000)) / 1'024.0f - 0.5f;
        break;
    }
    return floatNumber_;
  }

  double NextDouble() {
    switch (Below(6)) {
      case 0:
        doubleNumber_ = std::bit_cast<double>(random_());
        break;
      case 1:
        // Passing through float leaves a double whose value a float can hold exactly.
        doubleNumber_ = static_cast<float>(doubleNumber_) + static_cast<float>(Below(64));
        break;
      case 2:
        break;
      case 3:
        // Flips bits among the lowest 40 only, so the sign, the exponent and the top 12 mantissa
        // bits stay as they were.
        doubleNumber_ = std::bit_cast<double>(std::bit_cast<uint64_t>(doubleNumber_) ^ Below(1ULL << 40));
        break;
      default:
        doubleNumber_ += static_cast<double>(Below(1'000'000)) * 1e-7;
        break;
    }
    return doubleNumber_;
  }

  // Adds a step drawn from one of four spans, each lowered by 50, so small steps back occur too.
  // With span 100 the step is -50 to 49.
  int64_t NextInt() {
    static constexpr int64_t kSpans[] = {100, 30'000, 1LL << 31, 1LL << 62};
    // Wraps around at the ends of the range.
    const uint64_t step = Below(static_cast<uint64_t>(kSpans[Below(4)])) - static_cast<uint64_t>(kSpans[0] / 2);
    // The sum is unsigned because signed overflow would be undefined. From 0, a draw of 10 gives a
    // step of 2^64 - 40, which converts back to -40.
    integer_ = static_cast<int64_t>(static_cast<uint64_t>(integer_) + step);
    if (Chance(3)) integer_ = static_cast<int64_t>(random_());
    return integer_;
  }

  // Joins 0 to 11 pieces of UTF-8, so the byte length can exceed 11. The pieces in kWide have no
  // place in Windows-1252 and are left out when cp1252Only is set.
  std::string NextText(bool cp1252Only) {
    static const char* const kPieces[] = {"a", "Z", "0", " ", "ä", "€", "Œ", "ß", "ÿ", "\x7f", "\xc2\x81"};
    static const char* const kWide[] = {"Ω", "😀", "中"};
    std::string text;
    const uint64_t length = Below(12);
    for (uint64_t i = 0; i < length; ++i) {
      if (!cp1252Only && Chance(20))
        text += kWide[Below(std::size(kWide))];
      else
        text += kPieces[Below(std::size(kPieces))];
    }
    return text;
  }

  TPValue* Make(TPValueType type) {
    const uint64_t state = state_;
    switch (type) {
      case TPValueType::Bool:
        return TPValue::NewBool(channel_, time_, state, kind_, Chance(50));
      case TPValueType::Int64:
        return TPValue::NewInt64(channel_, time_, state, kind_, NextInt());
      case TPValueType::Float:
        return TPValue::NewFloat(channel_, time_, state, kind_, NextFloat());
      case TPValueType::Double:
        return TPValue::NewDouble(channel_, time_, state, kind_, NextDouble());
      case TPValueType::Time:
        return TPValue::NewTime(channel_, time_, state, kind_, TPUTCTime::FromParts(2001, 2, 3, 4, 5, 6, 7, 8, 9, true));
      case TPValueType::String:
        return TPValue::NewText(channel_, time_, state, kind_, NextText(true));
      case TPValueType::Utf8String: {
        const std::string text = NextText(false);
        // The size counts the closing zero, so even an empty text passes one byte. The value is
        // made as an ordinary text and gets its UTF-8 type afterwards.
        TPValue* value = TPValue::NewText(channel_, time_, state, kind_, {text.c_str(), text.size() + 1});
        value->type = TPValueType::Utf8String;
        return value;
      }
      case TPValueType::ChannelConfig: {
        // The factory takes neither stamp nor kind, so both are set afterwards. The random tag
        // makes successive configurations of one channel differ.
        TPValue* value = TPValue::NewChannelConfig(new RecordChannel(channel_, static_cast<uint32_t>(random_())));
        value->SetStamp(time_);
        value->kind = kind_;
        return value;
      }
      case TPValueType::Complex:
        return TPValue::NewComplex(channel_, time_, state, kind_, NextFloat(), NextFloat());
      case TPValueType::ComplexDouble: {
        TPValue* value = TPValue::NewComplex(channel_, time_, state, kind_, static_cast<float>(Below(1'000)) / 8,
                                             -static_cast<float>(Below(1'000)));
        value->type = TPValueType::ComplexDouble;
        return value;
      }
      case TPValueType::Float24: {
        TPValue* value = TPValue::NewFloat(channel_, time_, state, kind_, 0);
        // Half the time a fresh 24-bit number, otherwise the last one plus 0 to 299, wrapping at
        // 24 bits: 0xFFFFFF plus 1 becomes 0.
        float24_ = Chance(50) ? static_cast<uint32_t>(random_() & 0xFFFFFF) : (float24_ + Below(300)) & 0xFFFFFF;
        const uint32_t word = float24_;
        std::memcpy(value->payload + 4, &word, 4);
        value->type = TPValueType::Float24;
        return value;
      }
      case TPValueType::Marker:
        return WithKind(NextMarker());
      case TPValueType::BlockTime:
        return WithKind(NextBlockTime());
      case TPValueType::Spectrum:
        return WithKind(ValueList::SpectrumValue(channel_, time_, static_cast<float>(Below(100'000)) / 8));
      case TPValueType::BlockBool: {
        std::vector<std::pair<uint64_t, int>> samples;
        uint64_t tick = 0;
        // Ticks never decrease, but a step of 0 is possible, so two samples may share a tick.
        for (uint64_t n = 1 + Below(12); n > 0; --n) samples.emplace_back(tick += Below(5'000), Chance(50) ? 1 : 0);
        return WithKind(ValueList::BlockBoolValue(channel_, time_, 1'000 * (1 + static_cast<int64_t>(Below(1'000))),
                                                  samples));
      }
      case TPValueType::Characteristic: {
        // Continues the same running number as the Double values, so the two types influence each
        // other's sequence.
        const double number = NextDouble();
        const auto deviceTime = static_cast<int64_t>(random_());
        return WithKind(TPValue::NewCharacteristic(
            channel_, time_, state,
            new Client::TPCharacteristicValue(&number, static_cast<int32_t>(Below(1'000)), &deviceTime, nullptr,
                                              &deviceTime)));
      }
      // Types without a payload, type 0 among them, are made as None and then relabelled.
      default: {
        TPValue* value = TPValue::NewNone(channel_, time_, state, kind_);
        value->type = type;
        return value;
      }
    }
  }

  TPValue* WithKind(TPValue* value) {
    value->kind = kind_;
    return value;
  }

  // A marker value: half of the time a copy of the marker made last.
  TPValue* NextMarker() {
    Client::TPMarker* marker = nullptr;
    // The first marker is always a new one, as there is nothing to repeat yet. A repeated marker
    // has the same content, though the stamp around it may have moved.
    if (lastMarker_ && Chance(50)) {
      marker = new Client::TPMarker(*lastMarker_);
    } else {
      marker = new Client::TPMarker;
      marker->ID = static_cast<int64_t>(random_());
      marker->Info = NextText(true);
      marker->Text = NextText(true);
      marker->Prio = static_cast<uint8_t>(Below(5));
      // Keeps a separate copy, so a later repeat does not depend on a value that the caller may
      // have released.
      lastMarker_ = std::make_unique<Client::TPMarker>(*marker);
    }
    TPValue* value = TPValue::NewNone(channel_, time_, state_, kind_);
    value->type = TPValueType::Marker;
    // The value started as None, so the flag is set by hand; Next keeps it when it merges in the
    // running state.
    value->state |= Client::TPValueState::HeapPayload;
    value->SetHeapPayload(marker, static_cast<uint32_t>(marker->GetStreamSize(Client::TPTextEncoding::Cp1252)));
    return value;
  }

  // Up to 16 samples of the codings the sample constructor makes.
  TPValue* NextBlockTime() {
    std::vector<int32_t> raw(1 + Below(16));
    // Samples range from -30'000 to 29'999.
    for (int32_t& sample : raw) sample = static_cast<int32_t>(Below(60'000)) - 30'000;
    const uint8_t coding = Chance(50) ? 7 : 10;
    // 1 to 1000 ms in nanoseconds; even the largest, shifted left by 16 bits below, is about
    // 6.6e13 and fits in 64 bits.
    const int64_t spacing = (1 + static_cast<int64_t>(Below(1'000))) * 1'000'000;
    const auto count = static_cast<uint32_t>(raw.size());
    return TPValue::NewBlockTime(channel_, time_, state_,
                                 new Client::TPBlockTimeValue(coding, 0, nullptr, 0, -1, count, spacing << 16, 0.5f,
                                                              1.0f, raw.data()));
  }

  // The first two IDs differ only in the lower 32 bits, the third also in the upper ones, and the
  // last is negative.
  static constexpr int64_t kChannels[] = {0x100000001, 0x100000002, 0x200000001, -7};

  // The single source of chance: one additional draw anywhere shifts everything that follows for
  // the same seed.
  std::mt19937_64 random_;
  std::vector<TPValueType> types_;
  std::unique_ptr<Client::TPMarker> lastMarker_;
  TPUTCTime time_;
  int64_t channel_ = kChannels[0];
  TPValueKind kind_ = TPValueKind::Sample;
  uint64_t state_ = 0x100;
  TPValueType type_ = TPValueType::Float;
  float floatNumber_ = 1.5f;
  double doubleNumber_ = 0.25;
  int64_t integer_ = 0;
  uint32_t float24_ = 0x3F8000;
};

}  // namespace EncodingTest
