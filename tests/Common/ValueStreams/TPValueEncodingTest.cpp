/*
 * Checks two binary encodings of a TPValue, a packed form and a flag-byte form, in which a record
 * may store only what differs from the value before it. Values built by small factories go through
 * one Encode/Decode pair that picks the form, and the bytes are compared with hex written out by
 * hand, with a decoded copy or with the output of a separate decoder. Decoding works in place: one
 * working value is carried from record to record and supplies whatever a record leaves out. It
 * must therefore start as the encoder's previous value, or as an empty value for a first record,
 * and records must be read in the order they were written.
 */
#include "Common/ValueStreams/TPValueEncoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Values/TPMarker.h"
#include "support/EncodingTestSupport.h"
#include "support/HexText.h"
#include "support/Oracle.h"
#include "support/PayloadTestSupport.h"
#include "support/ValueTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using EncodingTest::Codec;
using EncodingTest::Hex;
using EncodingTest::Line;
using EncodingTest::MixedValues;
using EncodingTest::RoundTripEqual;
using EncodingTest::SameValue;
using EncodingTest::StreamHex;
using ValueList::Values;

constexpr int64_t kChannel = 5;
constexpr uint64_t kState = 0x100;
// Offsets are in nanoseconds, so this is one millisecond and 1'500'000 is 1,500 microseconds.
constexpr int64_t kMs = 1'000'000;

// Moves only the count and leaves the zone fields of the stamp alone, so two values differ purely
// by a time step. This relies on Stamp() giving the same time on each call; otherwise a step of
// exactly 1 ms could not be expected in the records.
TPUTCTime At(int64_t offsetNs) {
  TPUTCTime time = ValueTest::Stamp();
  time.count += offsetNs;
  return time;
}

// Like the other factories here, it returns a new value that the caller must hand to a Values
// keeper or pass to TPValue::Release. Channel, state and kind are the same across the factories by
// default, so a record against a previous value needs none of them.
TPValue* Float(float number, int64_t offsetNs = 0) {
  return TPValue::NewFloat(kChannel, At(offsetNs), kState, TPValueKind::Sample, number);
}
TPValue* Double(double number, int64_t offsetNs = 0, uint64_t state = kState) {
  return TPValue::NewDouble(kChannel, At(offsetNs), state, TPValueKind::Sample, number);
}
TPValue* Int(int64_t number, int64_t offsetNs = 0) {
  return TPValue::NewInt64(kChannel, At(offsetNs), kState, TPValueKind::Sample, number);
}
TPValue* Bool(bool flag) { return TPValue::NewBool(kChannel, At(0), kState, TPValueKind::Sample, flag); }
// Builds a float value first and then replaces its number and type, so the time and state fields
// are filled in as usual. The bits are written at offset 4 of the payload and must fit in 24 bits,
// such as 0x3F8000.
TPValue* Float24(uint32_t bits, int64_t offsetNs) {
  TPValue* value = Float(0, offsetNs);
  std::memcpy(value->payload + 4, &bits, 4);
  value->type = TPValueType::Float24;
  return value;
}

template <typename T>
std::string HexOf(T field) {
  // Gives the bytes in memory order, so on a little-endian machine the state 0x100 becomes
  // 0001000000000000. The expected records depend on that order.
  return Hex(&field, sizeof(field));
}

// Goes field by field in the order of the full time in a record: 8 bytes of count and 4 bytes of
// zone data, 12 in all. Both forms use this layout when a time is not stored as a step.
std::string StampHex(const TPValue& value) {
  return HexOf(value.timeNs) + HexOf(value.timeZone) + HexOf(value.timeDaylight) + HexOf(value.timeReserved) +
         HexOf(value.timeFlags);
}

// Passing null as previous makes a first record, which carries all its fields. The optional `full`
// argument is left at its default here, so tests that need it call the encoders directly.
bool Encode(Codec codec, TPValue* value, Common::TPMemoryStream& stream, const TPValue* previous) {
  return codec == Codec::Packed ? Client::PackValue(value, stream, previous)
                                : Client::WriteValueDelta(value, stream, previous);
}

bool Decode(Codec codec, TPValue* working, Common::TPMemoryStream& stream) {
  return codec == Codec::Packed ? Client::UnpackValue(working, stream) : Client::ReadValueDelta(working, stream);
}

// A working value for a run without previous value.
TPValue* EmptyWorking() {
  // Type 0 replaces the type set by NewNone, so the type after decoding can only have come from
  // the record.
  TPValue* value = TPValue::NewNone(0, TPUTCTime(), 0, TPValueKind::Unspecified);
  value->type = static_cast<TPValueType>(0);
  return value;
}

// The decoder's working value before the record: the previous value, or an empty one.
TPValue* WorkingAfter(const TPValue* previous) { return previous ? TPValue::NewCopy(*previous) : EmptyWorking(); }

// Clears the stream before writing, so `bytes` must be a copy and not a view of the same stream's
// memory. The seek back to the start is needed because writing leaves the position at the end.
Common::TPMemoryStream& Load(Common::TPMemoryStream& stream, const std::string& bytes) {
  stream.Clear();
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.Seek(0, Common::soBeginning);
  return stream;
}

struct VectorCase {
  const char* what;
  Codec codec;
  std::function<TPValue*()> previous;  // null: first record
  std::function<TPValue*()> value;
  // Takes the value because records with a full time or state contain fields of that very value;
  // fixed records ignore it through Literal.
  std::function<std::string(const TPValue&)> expected;  // hex of the record
};

std::string Literal(const char* hex, const TPValue&) { return hex; }

// The records the format gives for these values, each decoded back, and
// refused when its last byte is missing.
TEST(TPValueEncoding, RecordsOfTheFormat) {
  using std::placeholders::_1;
  const auto lit = [](const char* hex) { return std::bind(Literal, hex, _1); };
  // Field order of a first flag-byte record: flags, channel, state, kind, type, time. A bool adds
  // no payload bytes: 0xd3 is 0xc3 plus 0x10, and that bit alone holds true.
  const auto firstRecord = [](const char* flags) {
    return [flags](const TPValue& v) {
      return flags + HexOf(v.channelId) + HexOf(v.state) + "01" + "01" + StampHex(v);
    };
  };
  // These two bit patterns show which reference the encoder takes after a NaN. Three bytes,
  // 563412, are enough only if the top byte equals that of the reference: 00 for reference 0 and
  // FF for -FLT_MAX, whose bits are 0xFF7FFFFF. With the other reference the top byte would differ
  // and the record could not have this form.
  const float denormal = std::bit_cast<float>(0x00123456u);
  const float hugeNegative = std::bit_cast<float>(0xFF123456u);
  // In the packed rows the header also picks the form of the time step. 4,095 ms is 0xFFF, split
  // between the low half of 0x5f and the byte ff; 65,535 ms takes two bytes after 0x4c; 65,536 ms
  // is 65,536,000 us, 0x03E80000, in four bytes after 0x4a. 1,500 us is 0x05DC after 0x60, and
  // 2,097,153 us is 0x200001 in three bytes after 0x4b. One millisecond back is -1,000,000 ns in
  // five bytes after 0x49.
  const VectorCase cases[] = {
      {"first false bool", Codec::Delta, nullptr, [] { return Bool(false); }, firstRecord("c3")},
      {"first true bool", Codec::Delta, nullptr, [] { return Bool(true); }, firstRecord("d3")},
      {"same float 1 ms later", Codec::Packed, [] { return Float(2.5f); }, [] { return Float(2.5f, kMs); },
       lit("5001")},
      {"1 ms back, packed", Codec::Packed, [] { return Float(2.5f); }, [] { return Float(2.5f, -kMs); },
       lit("49c0bdf0ffff")},
      {"1 ms back, flag byte", Codec::Delta, [] { return Float(2.5f); }, [] { return Float(2.5f, -kMs); },
       [](const TPValue& v) { return "10" + StampHex(v) + "000020"; }},
      {"4,095 ms", Codec::Packed, [] { return Float(1); }, [] { return Float(1, 4'095 * kMs); }, lit("5fff")},
      {"65,535 ms", Codec::Packed, [] { return Float(1); }, [] { return Float(1, 65'535 * kMs); }, lit("4cffff")},
      {"65,536 ms", Codec::Packed, [] { return Float(1); }, [] { return Float(1, 65'536 * kMs); },
       lit("4a0000e803")},
      {"1,500 us", Codec::Packed, [] { return Float(1); }, [] { return Float(1, 1'500'000); }, lit("60dc05")},
      {"2,097,153 us", Codec::Packed, [] { return Float(1); }, [] { return Float(1, 2'097'153'000); },
       lit("4b010020")},
      {"other zone, packed", Codec::Packed, [] { return Float(1); },
       [] {
         // A step cannot express a changed zone field, so the full 12-byte time is written even
         // though the value is just 1 ms later. The packed header 0x44 also brings the state and
         // the type byte 03 along.
         TPValue* v = Float(1, kMs);
         v->timeDaylight = 0;
         return v;
       },
       [](const TPValue& v) { return "44" + HexOf(v.state) + StampHex(v) + "03"; }},
      {"other zone, flag byte", Codec::Delta, [] { return Float(1); },
       [] {
         // The flag-byte form writes the float again even when it is unchanged: 1.0 is 0x3F800000,
         // and its three low bytes 000080 follow the time because the top byte is the same as
         // before. In the rows below, an integer step of 1 takes one byte, while -40,000 after 0
         // takes four, 0xFFFF63C0. The double 0.5 is stored as the four-byte float 0x3F000000,
         // which is the number itself and not its difference from 0.25.
         TPValue* v = Float(1, kMs);
         v->timeDaylight = 0;
         return v;
       },
       [](const TPValue& v) { return "10" + StampHex(v) + "000080"; }},
      {"integer 1,000 after 999, packed", Codec::Packed, [] { return Int(999); }, [] { return Int(1'000, kMs); },
       lit("d00101")},
      {"integer 1,000 after 999, flag byte", Codec::Delta, [] { return Int(999); }, [] { return Int(1'000, kMs); },
       lit("34010001")},
      {"integer -40,000 after 0", Codec::Packed, [] { return Int(0); }, [] { return Int(-40'000, kMs); },
       lit("5001c063ffff")},
      {"double 0.5 after 0.25, packed", Codec::Packed, [] { return Double(0.25); }, [] { return Double(0.5, kMs); },
       lit("50010000003f")},
      {"double 0.5 after 0.25, flag byte", Codec::Delta, [] { return Double(0.25); },
       [] { return Double(0.5, kMs); }, lit("240100" "0000003f")},
      {"double after an unusable NaN: reference 0", Codec::Delta,
       [] { return Double(std::nan(""), 0, kState | TPValueState::NaN); },
       [=] { return Double(denormal, kMs, kState | TPValueState::NaN); }, lit("340100563412")},
      {"double after a usable NaN: reference -FLT_MAX", Codec::Delta, [] { return Double(std::nan("")); },
       [=] { return Double(hugeNegative, kMs); }, lit("340100563412")},
      {"24-bit float, far step, other third byte", Codec::Packed, [] { return Float24(0x3F8000, 0); },
       [] { return Float24(0x400100, kMs); }, lit("1001000140")},
      {"24-bit float, far step, same third byte", Codec::Packed, [] { return Float24(0x3F8000, 0); },
       [] { return Float24(0x3F0000, kMs); }, lit("90010000")},
      {"24-bit float, near step", Codec::Packed, [] { return Float24(0x3F8000, 0); },
       [] { return Float24(0x3F8005, kMs); }, lit("d00105")},
      {"24-bit float, no step", Codec::Packed, [] { return Float24(0x3F8000, 0); },
       [] { return Float24(0x3F8000, kMs); }, lit("5001")},
  };
  // The 24-bit rows above show four sizes in the top two header bits: 0x10 is followed by three
  // bytes, 0x90 by the two low bytes when the third is unchanged, 0xd0 by a one-byte step
  // (0x3F8005 - 0x3F8000 = 5), and 0x50 by no value at all.
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Values keep;
    TPValue* previous = c.previous ? keep(c.previous()) : nullptr;
    TPValue* value = keep(c.value());
    Common::TPMemoryStream stream;
    ASSERT_TRUE(Encode(c.codec, value, stream, previous));
    const std::string record = StreamHex(stream);
    EXPECT_EQ(record, c.expected(*value));

    // Copied out because Load clears the stream before it writes; the same bytes are used again
    // below, cut short.
    std::string bytes(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    // A copy of the previous value, since decoding changes it in place and the original is needed
    // once more for the short record.
    TPValue* working = keep(WorkingAfter(previous));
    ASSERT_TRUE(Decode(c.codec, working, Load(stream, bytes)));
    // Equality of the values alone would not show a decoder that leaves bytes unread, which would
    // shift each record after it.
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_TRUE(SameValue(*working, *value)) << Line(*working) << "\n" << Line(*value);

    TPValue* shortWorking = keep(WorkingAfter(previous));
    bytes.pop_back();
    EXPECT_FALSE(Decode(c.codec, shortWorking, Load(stream, bytes)));
  }
}

// Each encoding refuses the types it cannot hold, writing nothing.
TEST(TPValueEncoding, EncodersRefuseTypesTheyCannotHold) {
  struct Case {
    Codec codec;
    int type;
  };
  // Type 6 is refused by both encoders although the flag-byte decoder reads it, as RawDeviceBlocks
  // shows: raw blocks can be read but not written.
  const Case cases[] = {{Codec::Delta, 0},   {Codec::Delta, 9},    {Codec::Delta, 14},   {Codec::Delta, 15},
                        {Codec::Delta, 17},  {Codec::Delta, 18},   {Codec::Delta, 19},   {Codec::Delta, 20},
                        {Codec::Delta, 6},   {Codec::Packed, 6},   {Codec::Packed, 9},   {Codec::Packed, 20},
                        {Codec::Packed, 21}, {Codec::Packed, 252}, {Codec::Packed, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Values keep;
    TPValue* value = keep(TPValue::NewNone(kChannel, At(0), 0, TPValueKind::Sample));
    value->type = static_cast<TPValueType>(c.type);
    Common::TPMemoryStream stream;
    EXPECT_FALSE(Encode(c.codec, value, stream, nullptr));
    // An empty stream means the type is checked before the first byte goes out, so a caller can
    // carry on with the same stream after a refusal.
    EXPECT_EQ(stream.Size(), 0);
  }
}

// Encoders clear the conversion flags of what they write; the flag-byte form
// refuses a previous value that still has them.
TEST(TPValueEncoding, ConversionFlags) {
  Values keep;
  TPValue* previous = keep(Float(1));
  TPValue* value = keep(Float(2, kMs));
  Common::TPMemoryStream stream;
  // The flags are cleared on the caller's own value, not on a copy, so encoding has a visible side
  // effect on its argument.
  value->SetConversionFlags(1);
  ASSERT_TRUE(Client::PackValue(value, stream, previous));
  EXPECT_EQ(value->ConversionFlags(), 0);
  previous->SetConversionFlags(1);
  const int64_t size = stream.Size();
  // After a converted block the decoder takes a record without type byte as another raw block, so
  // a delta against such a value could be misread. The stream already holds the packed record,
  // hence the comparison with its earlier size. With `full` set to true the previous value no
  // longer matters and the write succeeds.
  EXPECT_FALSE(Client::WriteValueDelta(value, stream, previous));
  EXPECT_EQ(stream.Size(), size);
  EXPECT_TRUE(Client::WriteValueDelta(value, stream, previous, true));
}

// `full` writes the whole record although a previous value is given.
TEST(TPValueEncoding, FullRecordDespitePrevious) {
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    Values keep;
    TPValue* previous = keep(Float(1));
    TPValue* value = keep(Float(1, kMs));
    Common::TPMemoryStream withPrevious;
    Common::TPMemoryStream alone;
    Common::TPMemoryStream full;
    ASSERT_TRUE(Encode(codec, value, alone, nullptr));
    ASSERT_TRUE(codec == Codec::Packed ? Client::PackValue(value, full, previous, true)
                                       : Client::WriteValueDelta(value, full, previous, true));
    // The third stream guards the test itself: had the previous value made no difference to the
    // size, equal bytes for `full` and `alone` would prove nothing.
    ASSERT_TRUE(Encode(codec, value, withPrevious, previous));
    EXPECT_EQ(StreamHex(full), StreamHex(alone));
    EXPECT_LT(withPrevious.Size(), full.Size());
  }
}

// 8-bit texts are Windows-1252 in the stream: the size counts the stored
// bytes, characters outside the code page become "?", the payload size is
// that of the UTF-8 text in memory.
TEST(TPValueEncoding, EightBitTextsAreWindows1252) {
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    Values keep;
    // The text is an a-umlaut, a euro sign and a capital omega, 2 + 3 + 2 = 7 bytes of UTF-8.
    TPValue* value = keep(TPValue::NewText(kChannel, At(0), 0, TPValueKind::Sample, "\xc3\xa4\xe2\x82\xac\xce\xa9"));
    Common::TPMemoryStream stream;
    ASSERT_TRUE(Encode(codec, value, stream, nullptr));
    // The last 14 hex digits are 7 bytes: the four-byte length 3, then e4, 80 and 3f, the last
    // being the "?" for the omega.
    EXPECT_EQ(StreamHex(stream).substr(stream.Size() * 2 - 14), "03000000e4803f");
    TPValue* working = keep(EmptyWorking());
    stream.Seek(0, Common::soBeginning);
    ASSERT_TRUE(Decode(codec, working, stream));
    EXPECT_EQ(working->GetText(), "\xc3\xa4\xe2\x82\xac?");
    // Two bytes, three bytes and the one-byte "?" make 6, not the 3 bytes stored.
    EXPECT_EQ(working->GetPayloadSize(), 6);
  }
}

// Decoders refuse what they cannot read and never read past the data.
TEST(TPValueEncoding, DecodersRefuseBadRecords) {
  // A packed first record up to its type: header 00, channel, state and the 12-byte time. Each
  // case adds type and then kind; the flag-byte form has these two the other way round, as in
  // "010f" for type 15.
  const std::string head = "00" + HexOf(int64_t{5}) + HexOf(uint64_t{0}) + std::string(16, '0') + "00000080";
  struct Case {
    const char* what;
    Codec codec;
    std::string record;
    bool ok;
  };
  // The skip length counts its own four bytes: 8 covers the length and the four data bytes, 9 runs
  // one past the end, and 3 or 0 could not even cover the length itself. A text size counts just
  // the text, so 0 is a valid empty text and 5 with four bytes present is refused.
  const Case cases[] = {
      {"empty", Codec::Packed, "", false},
      {"empty", Codec::Delta, "", false},
      {"flag byte: type 15", Codec::Delta, "c3" + std::string(16, '0') + std::string(16, '0') + "010f" + std::string(24, '0'), false},
      {"skipped type 9", Codec::Packed, head + "0901" + "08000000aabbccdd", true},
      {"skip length 3", Codec::Packed, head + "0901" + "03000000", false},
      {"skip length 0", Codec::Packed, head + "0901" + "00000000", false},
      {"skip length past the end", Codec::Packed, head + "0901" + "09000000aabbccdd", false},
      {"text size past the end", Codec::Packed, head + "0701" + "05000000aabbccdd", false},
      {"text size 0", Codec::Packed, head + "0701" + "00000000", true},
      {"channel without record", Codec::Packed, head + "0801", false},
  };
  EncodingTest::ScopedRecordChannels channels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values keep;
    const std::string bytes = TestSupport::BytesFromHex(c.record);
    Common::TPMemoryStream stream;
    TPValue* working = keep(EmptyWorking());
    EXPECT_EQ(Decode(c.codec, working, Load(stream, bytes)), c.ok);
    if (c.ok) {
      EXPECT_EQ(stream.Position(), stream.Size());
    }
  }
}

// Stored raw device blocks (flag-byte form only) become block-time values
// marked as converted; a record without type byte after one is one too.
TEST(TPValueEncoding, RawDeviceBlocks) {
  PayloadTest::DeviceHeader header;
  header.count = 3;
  const int16_t samples[] = {1, 2, 3};
  const std::string data(reinterpret_cast<const char*>(samples), sizeof(samples));
  const std::string raw = std::string(16, '\x77') + PayloadTest::DeviceRecord(header, data);
  // The four-byte size in front of a raw block does not include itself.
  const std::string sized = HexOf(static_cast<uint32_t>(raw.size())) + Hex(raw.data(), raw.size());
  // The temporary keeper lives until the end of this statement, long enough for StampHex to read
  // the value.
  const std::string first = "c3" + HexOf(kChannel) + HexOf(kState) + "0106" + StampHex(*Values()(Float(0)));
  struct Case {
    const char* what;
    std::string records;
    bool ok;
    TPValueType type;
  };
  // In the second case the working value already has type BlockTime when the record "04" + "0100"
  // arrives, so its type alone does not say that raw bytes follow. An empty block has nothing to
  // convert and stays a DeviceBlock with no samples.
  const Case cases[] = {
      {"a raw block", first + sized, true, TPValueType::BlockTime},
      {"then one without type byte, 1 ms later", first + sized + "04" + "0100" + sized, true, TPValueType::BlockTime},
      {"an empty raw block", first + "00000000", true, TPValueType::DeviceBlock},
      {"a raw block of no device record", first + "04000000" + "01020304", false, TPValueType::DeviceBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values keep;
    Common::TPMemoryStream stream;
    Load(stream, TestSupport::BytesFromHex(c.records));
    TPValue* working = keep(EmptyWorking());
    bool ok = true;
    while (ok && stream.Position() < stream.Size()) ok = Client::ReadValueDelta(working, stream);
    EXPECT_EQ(ok, c.ok);
    // After a refused record the working value is not examined, so the type given in that case is
    // never compared.
    if (!c.ok) continue;
    EXPECT_EQ(working->type, c.type);
    EXPECT_EQ(working->ConversionFlags(), c.type == TPValueType::BlockTime ? 1 : 0);
    EXPECT_EQ(working->GetBlockSampleCount(), c.type == TPValueType::BlockTime ? 3u : 0u);
  }
}

// A marker equal to the one before is only flagged: 0x10 in the flag byte,
// 0x80 in the packed header; the decoder keeps its marker.
TEST(TPValueEncoding, RepeatedMarker) {
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    SCOPED_TRACE(codec == Codec::Packed ? "packed" : "flag byte");
    Values keep;
    const auto marker = [&](const char* text, int64_t offset) {
      auto* payload = new Client::TPMarker;
      payload->Text = text;
      // The same LastChange in each marker keeps the first two payloads equal although their
      // values are 1 ms apart; a change here would make the second record carry the marker again.
      payload->LastChange = At(0);
      TPValue* value = keep(TPValue::NewNone(kChannel, At(offset), kState, TPValueKind::Sample));
      value->type = TPValueType::Marker;
      // The heap bit and the payload pointer have to be set together, since the bit is what marks
      // the payload as an owned pointer.
      value->state |= TPValueState::HeapPayload;
      value->SetHeapPayload(payload, static_cast<uint32_t>(payload->GetStreamSize(Client::TPTextEncoding::Cp1252)));
      return value;
    };
    TPValue* values[] = {marker("start", 0), marker("start", kMs), marker("stop", 2 * kMs)};
    Common::TPMemoryStream stream;
    std::vector<int64_t> sizes;
    for (int i = 0; i < 3; ++i) {
      const int64_t before = stream.Size();
      // Each value is written against the one before it, so the third record has to carry the new
      // text "stop" after a record that only flagged a repeat.
      ASSERT_TRUE(Encode(codec, values[i], stream, i ? values[i - 1] : nullptr));
      sizes.push_back(stream.Size() - before);
    }
    // Packed, this is the header and one byte for 1 ms; the flag-byte form needs its flag byte and
    // a two-byte step.
    EXPECT_EQ(sizes[1], codec == Codec::Packed ? 2 : 3) << "header and time only";
    const uint8_t reuseBit = codec == Codec::Packed ? 0x80 : 0x10;
    // The second record begins where the first one ends, so sizes[0] is the offset of its header.
    EXPECT_EQ(stream.Memory()[sizes[0]] & reuseBit, reuseBit);
    stream.Seek(0, Common::soBeginning);
    TPValue* working = keep(EmptyWorking());
    for (const TPValue* original : values) {
      ASSERT_TRUE(Decode(codec, working, stream));
      EXPECT_TRUE(TPValue::IsEqual(working, original));
    }
  }
}

// A marker record whose texts are UTF-8 (frames that say so) reads back with
// the encoding given; the default reads the same bytes as Windows-1252.
TEST(TPValueEncoding, MarkerTextsInTheEncodingGiven) {
  Values keep;
  auto* payload = new Client::TPMarker;
  payload->Text = "\u03A9 \u00E4";
  payload->LastChange = At(0);
  TPValue* value = keep(TPValue::NewNone(kChannel, At(0), kState, TPValueKind::Sample));
  value->type = TPValueType::Marker;
  value->state |= TPValueState::HeapPayload;
  value->SetHeapPayload(payload, static_cast<uint32_t>(payload->GetStreamSize(Client::TPTextEncoding::Cp1252)));
  Common::TPMemoryStream plain;
  ASSERT_TRUE(Client::WriteValueDelta(value, plain, nullptr));
  // The same record with the marker written in UTF-8 behind the fixed fields.
  constexpr int64_t kFixedBytes = 1 + 8 + 8 + 1 + 1 + 12;
  Common::TPMemoryStream utf8;
  utf8.Write(plain.Memory(), kFixedBytes);
  ASSERT_TRUE(payload->Write(utf8, Client::TPTextEncoding::Utf8));
  const struct {
    const char* name;
    Common::TPMemoryStream* stream;
    bool utf8;
    // The omega has no Windows-1252 code and comes back as "?". Its UTF-8 bytes CE A9 read as
    // Windows-1252 give two characters instead, and C3 A4 does the same for the a-umlaut.
    std::string text;
  } cases[] = {
      {"8-bit record, default", &plain, false, "? \u00E4"},
      {"UTF-8 record, UTF-8", &utf8, true, "\u03A9 \u00E4"},
      {"UTF-8 record, default", &utf8, false, "\u00CE\u00A9 \u00C3\u00A4"},
  };
  for (const auto& read : cases) {
    SCOPED_TRACE(read.name);
    read.stream->Seek(0, Common::soBeginning);
    TPValue* working = keep(EmptyWorking());
    const bool decoded = read.utf8 ? Client::ReadValueDelta(working, *read.stream, Client::TPTextEncoding::Utf8)
                                   : Client::ReadValueDelta(working, *read.stream);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(read.stream->Position(), read.stream->Size());
    ASSERT_NE(working->GetMarker(), nullptr);
    EXPECT_EQ(working->GetMarker()->Text, read.text);
  }
}

// A decoded value owns a heap payload exactly when its type has one, whatever
// the record's state says: otherwise a number would be freed as a pointer.
TEST(TPValueEncoding, HeapBitFollowsTheType) {
  Values keep;
  TPValue* text = keep(TPValue::NewText(kChannel, At(0), 0, TPValueKind::Sample, "abc"));
  TPValue* number = keep(Int(0x123456789, kMs));
  // The number claims a heap payload it does not have, and the text record below has its bit
  // removed, so both records contradict their type. The two states differ, so the second record
  // carries the wrong bit.
  number->state |= TPValueState::HeapPayload;
  constexpr int kStateOffset = 9;  // behind the flag byte or header and the channel ID
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    Common::TPMemoryStream stream;
    ASSERT_TRUE(Encode(codec, text, stream, nullptr));
    ASSERT_TRUE(Encode(codec, number, stream, text));
    // Only the first state byte is changed, which is the low one in the stream and holds the heap
    // bit.
    stream.Memory()[kStateOffset] &= ~TPValueState::HeapPayload;
    stream.Seek(0, Common::soBeginning);
    TPValue* working = keep(EmptyWorking());
    ASSERT_TRUE(Decode(codec, working, stream));
    EXPECT_TRUE(working->HasHeapPayload());
    EXPECT_EQ(working->GetText(), "abc");
    ASSERT_TRUE(Decode(codec, working, stream));
    EXPECT_FALSE(working->HasHeapPayload());
    EXPECT_EQ(working->PayloadInt64(), 0x123456789);
  }
}

// A record that turns a number into a text and then runs short (in its
// fields, or before the text) leaves a value that releases without freeing
// the number as a pointer.
TEST(TPValueEncoding, FailedRecordLeavesNothingToFree) {
  // Flags 0x42 without 0x04 announce a full 12-byte time, but just two bytes follow the type, so
  // this record ends inside its fields. The packed one has its full time and the type 07 and ends
  // where the text size should start.
  const std::string toText = HexOf(uint8_t{0x42}) + HexOf(uint64_t{0x101}) + "07" + "0000";
  const std::string packedToText = HexOf(uint8_t{0x04}) + HexOf(uint64_t{0x101}) + std::string(24, '0') + "07";
  const std::pair<Codec, std::string> cases[] = {{Codec::Delta, toText}, {Codec::Packed, packedToText}};
  for (const auto& [codec, record] : cases) {
    TPValue* working = Int(0x7FFFFFFFFFFF0);
    Common::TPMemoryStream stream;
    EXPECT_FALSE(Decode(codec, working, Load(stream, TestSupport::BytesFromHex(record))));
    // This call is the real check: the number 0x7FFFFFFFFFFF0 would be freed as an address if the
    // failed decode had left the value marked as owning a heap payload.
    TPValue::Release(working);
  }
}

// 100,000 seeded mixed values through each encoding and back.
TEST(TPValueEncoding, MixedValuesRoundTrip) {
  constexpr int kCount = 100'000;
  EncodingTest::ScopedRecordChannels channels;
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    SCOPED_TRACE(codec == Codec::Packed ? "packed" : "flag byte");
    MixedValues source(codec == Codec::Packed ? 11 : 12, codec, false);
    std::vector<TPValue*> originals;
    Common::TPMemoryStream stream;
    for (int i = 0; i < kCount; ++i) {
      TPValue* value = source.Next();
      // The encoder reads the previous value, so the originals must stay alive while the run is
      // written; they are also needed for the comparison below.
      ASSERT_TRUE(Encode(codec, value, stream, originals.empty() ? nullptr : originals.back())) << Line(*value);
      originals.push_back(value);
    }
    stream.Seek(0, Common::soBeginning);
    TPValue* working = EmptyWorking();
    // The counter goes up for each mismatch, but just the first four are printed. As decoding
    // builds on the working value, one wrong field can carry over into many later records.
    int mismatches = 0;
    for (const TPValue* original : originals) {
      // Stops at the first refused record, because the position of the next one is then unknown.
      ASSERT_TRUE(Decode(codec, working, stream)) << Line(*original);
      if (!RoundTripEqual(*working, *original) && ++mismatches < 5)
        ADD_FAILURE() << "decoded  " << Line(*working) << "\noriginal " << Line(*original);
    }
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_EQ(mismatches, 0);
    TPValue::Release(working);
    for (TPValue* value : originals) TPValue::Release(value);
  }
}

// An independent decoder written from the format description reads a dumped
// run of scalar values as they were written.
TEST(TPValueEncoding, PythonDecoderAgrees) {
  constexpr int kCount = 4'000;
  for (const Codec codec : {Codec::Delta, Codec::Packed}) {
    SCOPED_TRACE(codec == Codec::Packed ? "packed" : "flag byte");
    MixedValues source(21, codec, true);
    Common::TPMemoryStream stream;
    std::string expected;
    TPValue* previous = nullptr;
    for (int i = 0; i < kCount; ++i) {
      TPValue* value = source.Next();
      ASSERT_TRUE(Encode(codec, value, stream, previous));
      expected += Line(*value) + "\n";
      // Released only after the next value has been encoded against it; in the first round this
      // passes null.
      TPValue::Release(previous);
      previous = value;
    }
    TPValue::Release(previous);
    // The script gets the form's name and the records as hex, and must print one line per value
    // exactly as Line does, so a change to that text needs the same change in the script.
    const auto result = TestSupport::RunOracle("value_records.py", {codec == Codec::Packed ? "packed" : "delta"},
                                               StreamHex(stream));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, expected);
  }
}

}  // namespace
