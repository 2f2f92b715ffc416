/*
 * Builds Block_V4 bodies byte by byte, wraps them in a record of type 19 and checks what the
 * decoder makes of them: the value, the reason for having none, and the log lines. Five header
 * types are covered: 1 analog, 3 spectrum, 6 digital, 8 characteristic and 11 timed samples. Each
 * has a builder whose defaults form a valid block, and the cases change one detail of it, so a
 * failure points at that detail. Decode is the common path, and BlockV4 adds 16 bytes of framing
 * around the header fields and the data.
 */
#include "Driver/Tarnex/TPTarnexBlockV4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "TarnexTestSupport.h"
#include "support/DeviceRecordSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace std::string_literals;
using Client::TPValue;
using Client::TPValueState;
using Client::TPValueType;
using DeviceRecordTest::BlockTime;
using DeviceRecordTest::BlockV4;
using DeviceRecordTest::Head;
using DeviceRecordTest::LengthPayload;
using DeviceRecordTest::LittleEndian;
using DeviceRecordTest::Record;
using TarnexTest::Reading;
using TarnexTest::ValuePtr;
using Tarnex::TPNoValueReason;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The outcome of one Block_V4 body decoded from a little-endian record.
struct Decoded {
  // Null when the block gives no value; reason then tells why.
  ValuePtr value;
  TPNoValueReason reason = TPNoValueReason::None;
  std::vector<std::string> log;
};

// Bit 0x80 of s0 marks the body as little-endian, which is how the builders write it. With s0 0
// the same bytes count as the device's order. s1 and s2 go into the record head and reach the
// value's state.
Decoded Decode(const std::string& body, bool rawSamples = false, uint8_t s1 = 0, uint8_t s2 = 0, uint8_t s0 = 0x80) {
  // Opened before the record is read, so lines from reading and from decoding both end up in the
  // result.
  TestSupport::ScopedRecordingLog log;
  Reading reading(Record(Head(19, s0, s1, s2), LengthPayload(body)));
  EXPECT_TRUE(reading.ok);
  Decoded decoded;
  decoded.value = reading.Value(rawSamples);
  decoded.reason = reading.reason;
  decoded.log = log.Texts();
  return decoded;
}

std::string Int32s(const std::vector<int32_t>& values) {
  std::string bytes;
  for (const int32_t v : values) bytes += LittleEndian(v);
  return bytes;
}

// The line expected for a malformed digital, characteristic or timed block. A negative
// headerLength or dataLength stands for the real size of the bytes, any other for the length the
// block declares, right or wrong. The last number is the size of the whole body: a header of 24
// and data of 16 bytes give 56.
std::string ShortLine(const BlockV4& block) {
  const std::string body = block.Bytes();
  char line[256];
  std::snprintf(line, sizeof(line),
                "Block_V4 header invalid, header format %d, header type %d, header length %d, data format %d, "
                "data type %d, data length %d, data length %d",
                block.format, block.type,
                static_cast<int>(block.headerLength >= 0 ? block.headerLength : block.fields.size()),
                block.dataFormat, block.dataType,
                static_cast<int>(block.dataLength >= 0 ? block.dataLength : block.data.size()),
                static_cast<int>(body.size()));
  return line;
}

// ---- Analog samples ----

struct Analog {
  // A valid analog block. A stored sample s stands for gain * s + offset, so with these defaults
  // 10 is 4.0 and -4 is -3.0. The interval is resolution plus subResolution / 2^32, in
  // microseconds. The fields lie in the order declared, with three zero bytes after mode, which
  // puts trigger at 20, word at 24 and characteristic at 28.
  uint32_t resolution = 1;
  uint32_t subResolution = 0x80000000;  // 1.5 us
  float gain = 0.5f;
  float offset = -1.0f;
  uint8_t mode = 1;
  int32_t trigger = -1;
  uint32_t word = 0xC0FFEE;
  float characteristic = 7.5f;
  size_t headerLength = 32;  // cut or padded with zeros

  BlockV4 Block(const std::vector<int32_t>& samples) const {
    BlockV4 block;
    block.type = 1;
    block.fields = LittleEndian(resolution) + LittleEndian(subResolution) + LittleEndian(gain) +
                   LittleEndian(offset) + static_cast<char>(mode) + "\0\0\0"s + LittleEndian(trigger) +
                   LittleEndian(word) + LittleEndian(characteristic);
    // Cutting removes fields from the end: 28 bytes drop just the characteristic. Padding leaves
    // the fields whole and moves the data behind them.
    block.fields.resize(headerLength, '\0');
    block.dataType = 2;
    block.data = Int32s(samples);
    return block;
  }
};

// The raw-samples flag changes the coding, 10 instead of 7, and nothing else checked here. The
// stored samples 2, -4, 10, 6 become 0, -3, 4, 2, which gives the last, smallest and largest value
// below. A stored mode byte of 1 reads back as mode 2.
TEST(TarnexBlockV4, AnalogSamples) {
  for (const bool raw : {false, true}) {
    const Analog analog;
    const Decoded decoded = Decode(analog.Block({2, -4, 10, 6}).Bytes(), raw);
    ASSERT_NE(decoded.value, nullptr) << raw;
    EXPECT_EQ(decoded.value->type, TPValueType::BlockTime);
    const Client::TPBlockTimeValue* block = decoded.value->GetBlockTime();
    EXPECT_EQ(block->Coding, raw ? 10 : 7);
    EXPECT_EQ(block->SampleCount, 4u);
    // 1.5 us is 1500 ns, held in 48.16 fixed point, so times 65,536.
    EXPECT_EQ(block->SampleInterval, 1500 * 65536);
    EXPECT_EQ(block->Mode, 2);
    EXPECT_EQ(block->TriggerIndex, -1);
    EXPECT_EQ(block->DeviceWord, 0xC0FFEEu);
    EXPECT_EQ(block->ActualValue, 7.5f);
    EXPECT_EQ(block->LastValue, 2.0f);
    EXPECT_EQ(block->MinValue, -3.0f);
    EXPECT_EQ(block->MaxValue, 4.0f);
    EXPECT_EQ(decoded.value->state & TPValueState::Intermittent, 0u);
    EXPECT_TRUE(decoded.log.empty());
  }
}

TEST(TarnexBlockV4, AnalogFieldsAndForms) {
  struct Case {
    const char* why;
    std::function<void(Analog&)> change;
    std::vector<int32_t> samples;
    std::function<void(const TPValue&)> check;
  };
  const auto blockOf = [](const TPValue& value) { return value.GetBlockTime(); };
  // One change to the default block per case, with the check that shows it. Without a
  // characteristic the largest sample takes its place: 8 gives 0.5 * 8 - 1 = 3.
  const Case cases[] = {
      {"mode byte 0 gives mode 1", [](Analog& a) { a.mode = 0; }, {1, 2},
       [&](const TPValue& v) { EXPECT_EQ(blockOf(v)->Mode, 1); }},
      {"mode byte 200 gives mode 3, which is intermittent", [](Analog& a) { a.mode = 200; }, {1, 2},
       [&](const TPValue& v) {
         EXPECT_EQ(blockOf(v)->Mode, 3);
         EXPECT_NE(v.state & TPValueState::Intermittent, 0u);
       }},
      {"trigger index at the last sample", [](Analog& a) { a.trigger = 2; }, {1, 2, 3},
       [&](const TPValue& v) { EXPECT_EQ(blockOf(v)->TriggerIndex, 2); }},
      {"a header of 28 bytes has no characteristic: the largest sample stands", [](Analog& a) { a.headerLength = 28; },
       {4, 8}, [&](const TPValue& v) { EXPECT_EQ(blockOf(v)->ActualValue, 3.0f); }},
      {"resolution 5,000,000 us: the 48.16 interval of 5 s", [](Analog& a) {
         a.resolution = 5'000'000;
         a.subResolution = 0;
       },
       {1, 2}, [&](const TPValue& v) { EXPECT_EQ(blockOf(v)->SampleInterval, 5'000'000'000ll * 65536); }},
      {"largest resolution and fraction", [](Analog& a) {
         a.resolution = UINT32_MAX;
         a.subResolution = UINT32_MAX;
       },
       {1, 2},
       [&](const TPValue& v) {
         // Worked out in 64 bits: the whole microseconds become nanoseconds and move up 16 bits.
         // The fraction, in units of 2^-32 us, is multiplied by 1000 and moved down 16 bits to
         // reach the same 48.16 scale.
         EXPECT_EQ(blockOf(v)->SampleInterval, static_cast<int64_t>(((uint64_t{UINT32_MAX} * 1000) << 16) +
                                                                    ((uint64_t{UINT32_MAX} * 1000) >> 16)));
       }},
      {"one sample with resolution 0 is its plain value", [](Analog& a) {
         a.resolution = 0;
         a.subResolution = 0;
       },
       {12},
       [&](const TPValue& v) {
         // A single analog sample is returned as a plain Float and not as a block: 0.5 * 12 - 1 =
         // 5. That is also why a missing resolution does no harm here.
         EXPECT_EQ(v.type, TPValueType::Float);
         EXPECT_EQ(v.GetFloat(), 5.0f);
       }},
  };
  for (const Case& c : cases) {
    // A new Analog for each case, so one case's change does not carry into the next.
    Analog analog;
    c.change(analog);
    const Decoded decoded = Decode(analog.Block(c.samples).Bytes());
    ASSERT_NE(decoded.value, nullptr) << c.why;
    c.check(*decoded.value);
  }
}

// The interval is at least 1 ns (65,536 in 48.16): a block of two samples lasts two intervals
// (without resolution and fraction only one sample is valid), and the plain value of a single
// sample lies one interval less 1 ns after the record's time, so on that time itself when the
// interval is 1 ns.
TEST(TarnexBlockV4, AnalogIntervalAtLeastOneNs) {
  struct Case {
    const char* why;
    uint32_t resolution;
    uint32_t subResolution;
    int64_t interval;  // 48.16 ns
  };
  // The fraction counts as subResolution * 1000 / 65,536, rounded down. 4,294,967 gives 65,535,
  // which the floor lifts to 65,536; 4,294,968 gives 65,536 by itself; 4,295,033 is the first to
  // give 65,537.
  const Case cases[] = {
      {"resolution 0, no fraction", 0, 0, 65536},
      {"a fraction of 1/65536 ns and less", 0, 1, 65536},
      {"the largest fraction below 1 ns", 0, 4'294'967, 65536},
      {"the smallest fraction of 1 ns", 0, 4'294'968, 65536},
      {"a fraction just above 1 ns", 0, 4'295'033, 65537},
      {"half a microsecond", 0, 0x80000000, 500 * 65536},
      {"one microsecond", 1, 0, 1000 * 65536},
  };
  const DeviceRecordTest::RecordHead head;
  // The time that the default record head stands for; the expected times below are counted from
  // it.
  const int64_t recordNs = Tarnex::DeviceTimeToNs(head.seconds, head.microseconds);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Analog analog;
    analog.resolution = c.resolution;
    analog.subResolution = c.subResolution;
    // With neither resolution nor fraction a pair of samples is malformed, so that case is tried
    // with a single sample alone.
    if (c.resolution != 0 || c.subResolution != 0) {
      const Decoded pair = Decode(analog.Block({1, 2}).Bytes());
      ASSERT_NE(pair.value, nullptr);
      EXPECT_EQ(pair.value->timeNs, recordNs);
      EXPECT_EQ(pair.value->GetBlockTime()->SampleInterval, c.interval);
      // The product is taken before the shift, so fractions of a nanosecond add up first: twice
      // 65,537 is 131,074, which shifts down to 2 ns.
      EXPECT_EQ(pair.value->GetBlockTime()->Duration, 2 * c.interval >> 16);
    }
    const Decoded single = Decode(analog.Block({12}).Bytes());
    ASSERT_NE(single.value, nullptr);
    EXPECT_EQ(single.value->type, TPValueType::Float);
    // For one microsecond the sample lies 1000 - 1 = 999 ns after the record's time.
    EXPECT_EQ(single.value->timeNs, recordNs + (c.interval >> 16) - 1);
  }
}

// Header lengths of every remainder modulo 4 put the samples at every alignment.
TEST(TarnexBlockV4, AnalogAtEveryAlignment) {
  // The samples begin at 16 + headerLength in the body, here 48 to 51. The values must come out
  // the same each time: 300 gives 149 and -200 gives -101.
  for (const size_t headerLength : {32u, 33u, 34u, 35u}) {
    Analog analog;
    analog.headerLength = headerLength;
    const Decoded decoded = Decode(analog.Block({100, -200, 300}).Bytes());
    ASSERT_NE(decoded.value, nullptr) << headerLength;
    EXPECT_EQ(decoded.value->GetBlockTime()->LastValue, 149.0f) << headerLength;
    EXPECT_EQ(decoded.value->GetBlockTime()->MinValue, -101.0f) << headerLength;
  }
}

TEST(TarnexBlockV4, InvalidAnalogHeadersAreLogged) {
  struct Case {
    const char* why;
    // A case may change the fields before they are encoded, the finished block, or both; see the
    // two calls in the loop.
    std::function<void(Analog&, BlockV4&)> change;
  };
  // The wrapping length is 32 + 0xFFFFFFE0 + 16, which is 16 in 32 bits and would pass for a block
  // that fits its body. With two samples a trigger index of 1 is the last valid one; -1 is
  // accepted too, as the defaults show, but -2 is not.
  const Case cases[] = {
      {"header format 5", [](Analog&, BlockV4& b) { b.format = 5; }},
      {"header of 19 bytes", [](Analog&, BlockV4& b) { b.fields.resize(19); }},
      {"data format 3", [](Analog&, BlockV4& b) { b.dataFormat = 3; }},
      {"data type 3", [](Analog&, BlockV4& b) { b.dataType = 3; }},
      {"data length 0", [](Analog&, BlockV4& b) { b.dataLength = 0; }},
      {"data length not a multiple of 4", [](Analog&, BlockV4& b) { b.data.resize(6); }},
      {"data longer than the body", [](Analog&, BlockV4& b) { b.dataLength = 12; }},
      {"H + L + 16 wraps in 32 bits", [](Analog&, BlockV4& b) { b.dataLength = 0xFFFFFFE0; }},
      {"data above 0x40000 bytes", [](Analog&, BlockV4& b) { b.data.resize(0x40004); }},
      {"trigger index at L / 4", [](Analog& a, BlockV4&) { a.trigger = 2; }},
      {"trigger index -2", [](Analog& a, BlockV4&) { a.trigger = -2; }},
      {"gain NaN", [](Analog& a, BlockV4&) { a.gain = kNaN; }},
      {"offset infinite", [](Analog& a, BlockV4&) { a.offset = -kInfinity; }},
      {"characteristic NaN", [](Analog& a, BlockV4&) { a.characteristic = kNaN; }},
      {"no resolution with two samples", [](Analog& a, BlockV4&) {
         a.resolution = 0;
         a.subResolution = 0;
       }},
  };
  for (const Case& c : cases) {
    Analog analog;
    BlockV4 probe;
    // The change runs twice. This first call is for the Analog fields, which have to be set before
    // Block encodes them; what it does to the probe is discarded.
    c.change(analog, probe);  // the analog fields first
    BlockV4 block = analog.Block({1, 2});
    // The second call is for the encoded block. Its repeated changes to the Analog have no effect
    // any more, because the bytes are already written.
    c.change(analog, block);
    const Decoded decoded = Decode(block.Bytes());
    EXPECT_EQ(decoded.value, nullptr) << c.why;
    EXPECT_EQ(decoded.reason, TPNoValueReason::MalformedBlock) << c.why;
    // Exactly one line, compared by its start, since the numbers after it differ from case to
    // case.
    ASSERT_EQ(decoded.log.size(), 1u) << c.why;
    EXPECT_EQ(decoded.log[0].rfind("Block_V4 header invalid, header format ", 0), 0u) << c.why;
  }
}

// The full text of the analog line, which adds the trigger index, scaling and resolution to the
// lengths. The block is refused because two samples have no interval between them. The last
// number, 56, is the body: 32 of header, 8 of data and 16 of framing.
TEST(TarnexBlockV4, InvalidAnalogLine) {
  Analog analog;
  analog.resolution = 0;
  analog.subResolution = 0;
  analog.gain = 1.0f;
  analog.offset = 0.25f;
  analog.characteristic = 0;
  const Decoded decoded = Decode(analog.Block({1, 2}).Bytes());
  EXPECT_EQ(decoded.value, nullptr);
  EXPECT_EQ(decoded.log, std::vector<std::string>{
                             "Block_V4 header invalid, header format 4, header type 1, header length 32, data "
                             "format 4, data type 2, data length 8, trigger index -1, gain 1.000000, char 0.000000, "
                             "offset 0.250000, resolution 0, sub_resolution 0, data length 56"});
}

// Bodies that are refused before a "header invalid" line is written. They differ from those of the
// logged cases in the lengths of the body itself, in an unknown header type or in the byte order.
TEST(TarnexBlockV4, SilentNone) {
  struct Case {
    const char* why;
    std::string body;
    uint8_t s0;
    TPNoValueReason reason;
  };
  const Analog analog;
  const std::string valid = analog.Block({1, 2}).Bytes();
  // Declares a header of 0xFFFFFFF0 bytes. Adding 16 in 32 bits would give 0 and let the block
  // pass a length check.
  BlockV4 hugeHeader = analog.Block({1, 2});
  hugeHeader.headerLength = 0xFFFFFFF0;
  BlockV4 unknown = analog.Block({1, 2});
  unknown.type = 2;
  // With 24 header bytes and no data the body has 8 + 24 + 8 = 40 bytes, exactly H + 16, so
  // nothing is left for samples.
  BlockV4 noData = analog.Block({});
  noData.fields.resize(24);  // body 40: not longer than H + 16
  const Case cases[] = {
      {"a body of 39 bytes", valid.substr(0, 39), 0x80, TPNoValueReason::MalformedBlock},
      {"header type 2", unknown.Bytes(), 0x80, TPNoValueReason::MalformedBlock},
      {"a header length near 2^32", hugeHeader.Bytes(), 0x80, TPNoValueReason::MalformedBlock},
      {"a body not longer than H + 16", noData.Bytes().substr(0, 40), 0x80, TPNoValueReason::MalformedBlock},
      {"a valid block in the device's order", valid, 0, TPNoValueReason::BigEndianBlock},
  };
  for (const Case& c : cases) {
    const Decoded decoded = Decode(c.body, false, 0, 0, c.s0);
    EXPECT_EQ(decoded.value, nullptr) << c.why;
    EXPECT_EQ(decoded.reason, c.reason) << c.why;
    // The block in the device's order still logs one line, so "silent" holds in full for the
    // little-endian cases.
    const size_t swapLine = c.s0 ? 0 : 1;
    EXPECT_EQ(decoded.log.size(), swapLine) << c.why;
  }
}

// ---- Spectrum ----

struct SpectrumFields {
  // A valid spectrum header. The fields lie in the order declared and each time takes 8 bytes, so
  // word is at 16, the times at 20 and 28, and the last two floats at 36 and 40, as their names
  // say. A shorter headerLength drops fields from the end.
  float step = 0.5f;
  float magnitudeScale = 2.0f;
  float phaseScale = 0.001f;
  float frequency = 25.0f;
  uint32_t word = 77;
  int32_t firstSeconds = 631'152'010;
  int32_t secondSeconds = 100;  // a duration
  float float36 = 0.125f;
  float float40 = 99.0f;
  size_t headerLength = 44;

  std::string Bytes() const {
    std::string bytes = LittleEndian(step) + LittleEndian(magnitudeScale) + LittleEndian(phaseScale) +
                        LittleEndian(frequency) + LittleEndian(word) + BlockTime(firstSeconds, 5) +
                        BlockTime(secondSeconds, 0) + LittleEndian(float36) + LittleEndian(float40);
    bytes.resize(headerLength, '\0');
    return bytes;
  }
};

// Builds a spectrum body of one or two data sections. dataType 4 holds magnitudes and 5 phases.
// Phases passed separately follow as a second section with its own format, type and length, which
// the first section's length does not count. The two lists may differ in size, which one of the
// invalid cases uses.
std::string SpectrumBody(const SpectrumFields& fields, uint16_t dataType, const std::vector<int32_t>& lines,
                         const std::vector<int32_t>& phases = {}) {
  BlockV4 block;
  block.type = 3;
  block.fields = fields.Bytes();
  block.dataType = dataType;
  block.data = Int32s(lines);
  std::string body = block.Bytes();
  if (!phases.empty()) {
    body += LittleEndian<uint16_t>(4) + LittleEndian<uint16_t>(5) +
            LittleEndian(static_cast<uint32_t>(4 * phases.size())) + Int32s(phases);
  }
  return body;
}

// The coding depends on which sections are there and on the raw-samples flag: magnitudes 3 or 11,
// phases 9 or 12, both 10 or 13.
TEST(TarnexBlockV4, Spectra) {
  struct Case {
    const char* why;
    SpectrumFields fields;
    uint16_t dataType;
    std::vector<int32_t> phases;
    uint8_t coding;       // without raw samples
    uint8_t rawCoding;    // with them
    float phaseOffset;    // the float at 36 when passed
  };
  // Headers at the edges of the optional fields: 48 is needed for the float at 36 to count when
  // both sections are there, 40 still holds it, and 16 ends after the frequency.
  SpectrumFields wide;
  wide.headerLength = 48;
  SpectrumFields narrow;
  narrow.headerLength = 40;
  SpectrumFields shortest;
  shortest.headerLength = 16;
  const Case cases[] = {
      {"magnitude only", {}, 4, {}, 3, 11, 0.125f},
      {"phase only", {}, 5, {}, 9, 12, 0.125f},
      {"magnitude and phase, H 44: no float at 36", {}, 4, {7, 8, 9}, 10, 13, 0.0f},
      {"magnitude and phase, H 48: the float at 36", wide, 4, {7, 8, 9}, 10, 13, 0.125f},
      {"magnitude only, H 40", narrow, 4, {}, 3, 11, 0.125f},
      {"magnitude only, H 16", shortest, 4, {}, 3, 11, 0.0f},
  };
  for (const Case& c : cases) {
    for (const bool raw : {false, true}) {
      const Decoded decoded = Decode(SpectrumBody(c.fields, c.dataType, {1, 2, 3}, c.phases), raw);
      ASSERT_NE(decoded.value, nullptr) << c.why;
      EXPECT_EQ(decoded.value->type, TPValueType::Spectrum);
      const Client::TPSpectrumValue* spectrum = decoded.value->GetSpectrum();
      EXPECT_EQ(spectrum->Coding, raw ? c.rawCoding : c.coding) << c.why;
      EXPECT_EQ(spectrum->LineCount, 3u) << c.why;
      EXPECT_EQ(spectrum->FrequencyStep, 0.5f) << c.why;
      // The header's frequency times 60: 25 gives 1500.
      EXPECT_EQ(spectrum->Speed, 1500.0f) << c.why;
      // A field is compared where the header reaches its end: the word ends at 20, the second time
      // at 36 and the float at 40 ends at 44.
      if (c.fields.headerLength >= 20) {
        EXPECT_EQ(spectrum->DeviceWord, 77u) << c.why;
      }
      EXPECT_EQ(spectrum->PhaseOffset, c.phaseOffset) << c.why;
      // Both times are 0 when the header ends before them. The first moves back by 315,360,000 s,
      // from 631,152,010 to 315,792,010, and its 5 us become 5,000 ns. The second, 100, is a
      // duration and is not moved.
      const bool hasTimes = c.fields.headerLength >= 36;
      EXPECT_EQ(spectrum->StartTime, hasTimes ? 315'792'010'000'005'000 : 0) << c.why;
      EXPECT_EQ(spectrum->EndTime, hasTimes ? 100'000'000'000 : 0) << c.why;
      if (c.fields.headerLength >= 44) {
        EXPECT_EQ(spectrum->ActualValue, 99.0f) << c.why;
      }
      EXPECT_TRUE(decoded.log.empty()) << c.why;
    }
  }
}

TEST(TarnexBlockV4, SpectrumLines) {
  const Decoded magnitudes = Decode(SpectrumBody({}, 4, {1, 2, 3}));
  ASSERT_NE(magnitudes.value, nullptr);
  EXPECT_EQ(magnitudes.value->GetSpectrum()->GetMagnitude(2), 6.0f);
  const Decoded both = Decode(SpectrumBody({}, 4, {1, 2, 3}, {1000, 0, -500}));
  ASSERT_NE(both.value, nullptr);
  float magnitude = 0;
  float phase = 0;
  both.value->GetSpectrum()->GetMagnitudeAndPhase(0, magnitude, phase);
  EXPECT_EQ(magnitude, 2.0f);
  // Phases are scaled to radians and returned in degrees: 1000 * 0.001 is 1 radian, or 57.29578
  // degrees. The tolerance allows for float rounding.
  EXPECT_NEAR(phase, 57.29578f, 1e-3);
}

// Unlike the other forms, a malformed spectrum logs nothing; the reason is the one sign of it.
TEST(TarnexBlockV4, InvalidSpectraGiveNoneSilently) {
  struct Case {
    const char* why;
    std::string body;
  };
  SpectrumFields nan;
  nan.step = kNaN;
  SpectrumFields infinite36;
  infinite36.float36 = kInfinity;
  SpectrumFields infinite40;
  infinite40.float40 = -kInfinity;
  SpectrumFields eleven;
  eleven.headerLength = 11;
  std::string wrongSecondType = SpectrumBody({}, 4, {1, 2}, {3, 4});
  // Byte 70 is the low byte of the second section's type: 8 bytes of framing, 44 of header, 8 of
  // framing, two lines of 4 bytes, then the 2-byte format. It turns 5, phase, into 6.
  wrongSecondType[8 + 44 + 8 + 8 + 2] = 6;
  // The largest data allowed is 0x20000 bytes, or 0x8000 lines, so one line more goes over it.
  const Case cases[] = {
      {"phase length differs from the magnitude length", SpectrumBody({}, 4, {1, 2, 3}, {1, 2})},
      {"a second data type other than phase", wrongSecondType},
      {"NaN frequency step", SpectrumBody(nan, 4, {1, 2})},
      {"infinite float at 36", SpectrumBody(infinite36, 5, {1, 2})},
      {"infinite float at 40", SpectrumBody(infinite40, 4, {1, 2})},
      {"a header of 11 bytes", SpectrumBody(eleven, 4, {1, 2})},
      {"data type 6", SpectrumBody({}, 6, {1, 2})},
      {"data above 0x20000 bytes", SpectrumBody({}, 4, std::vector<int32_t>(0x8001, 1))},
  };
  for (const Case& c : cases) {
    const Decoded decoded = Decode(c.body);
    EXPECT_EQ(decoded.value, nullptr) << c.why;
    EXPECT_EQ(decoded.reason, TPNoValueReason::MalformedBlock) << c.why;
    EXPECT_TRUE(decoded.log.empty()) << c.why;
  }
}

// ---- Digital samples ----

struct Digital {
  // A valid digital header. The low bitCount bits of each 64-bit data word are the sample's state
  // and the bits above them its tick. A tick lasts numerator / denominator nanoseconds, 1000 here.
  // The time takes the last 8 of the 24 header bytes.
  int32_t bitCount = 8;
  uint32_t numerator = 1000;
  uint32_t denominator = 1;
  uint32_t word = 5;
  size_t headerLength = 24;

  BlockV4 Block(const std::vector<uint64_t>& words) const {
    BlockV4 block;
    block.type = 6;
    block.fields = LittleEndian(bitCount) + LittleEndian(numerator) + LittleEndian(denominator) +
                   LittleEndian(word) + BlockTime(631'152'001, 0);
    block.fields.resize(headerLength, '\0');
    block.dataType = 7;
    for (const uint64_t w : words) block.data += LittleEndian(w);
    return block;
  }
};

// Three words: level 1 at tick 0, level 0 at tick 10 and level 1 at tick 25. The first word counts
// as a transition too, hence 3, and the block starts and ends on 1.
TEST(TarnexBlockV4, DigitalSamples) {
  const Digital digital;
  const Decoded decoded = Decode(digital.Block({1, (10u << 8) | 0, (25u << 8) | 1}).Bytes());
  ASSERT_NE(decoded.value, nullptr);
  EXPECT_EQ(decoded.value->type, TPValueType::BlockBool);
  const Client::TPBlockBoolValue* block = decoded.value->GetBlockBool();
  EXPECT_EQ(block->TransitionCount, 3u);
  EXPECT_EQ(block->DeviceWord, 5u);
  EXPECT_EQ(block->DeviceTime, 315'792'001'000'000'000);
  EXPECT_EQ(block->TickInterval, 1000 * 65536);
  EXPECT_EQ(block->StartValue, 1);
  EXPECT_EQ(block->LastValue, 1);
}

TEST(TarnexBlockV4, DigitalFormsAndState) {
  // 20 bytes cut the 8-byte time in half, and half a time is not read.
  Digital shortHeader;
  shortHeader.headerLength = 20;
  const Decoded noTime = Decode(shortHeader.Block({1, 0x100}).Bytes());
  ASSERT_NE(noTime.value, nullptr);
  EXPECT_EQ(noTime.value->GetBlockBool()->DeviceTime, 0) << "a header under 24 bytes has no time";

  // One word is returned as a plain Bool, just as one analog sample is returned as a Float.
  const Decoded single = Decode(Digital().Block({1}).Bytes());
  ASSERT_NE(single.value, nullptr);
  EXPECT_EQ(single.value->type, TPValueType::Bool) << "one sample is its last value";
  EXPECT_TRUE(single.value->GetBool());

  // A flagged last sample makes the constructor add Intermittent to the low
  // state word; the level, Recursion and bit 35 stay around it.
  const Decoded flagged = Decode(Digital().Block({0, 0x100 | 0x3}).Bytes(), false, 0x08, 0x20, 0xFF);
  // s0 is 0xFF here: its top bit is the byte order and the other seven, 0x7F, become the top byte
  // of the state. The bits given in s1 and s2 appear as Recursion and bit 35. The last word,
  // 0x103, has bit 1 set beside its level, and that adds Intermittent.
  ASSERT_NE(flagged.value, nullptr);
  EXPECT_EQ(flagged.value->state & ~TPValueState::HeapPayload,
            (0x7Full << 56) | TPValueState::Recursion | (1ull << 35) | TPValueState::Intermittent);
}

TEST(TarnexBlockV4, InvalidDigitalHeadersAreLogged) {
  struct Case {
    const char* why;
    std::function<void(Digital&)> fields;
    std::function<void(BlockV4&)> block;
  };
  // Placeholders for the half of a case that changes nothing: "same" leaves the block alone,
  // "keep" the fields.
  const auto same = [](BlockV4&) {};
  const auto keep = [](Digital&) {};
  const Case cases[] = {
      {"bit count 63", [](Digital& d) { d.bitCount = 63; }, same},
      {"bit count 0", [](Digital& d) { d.bitCount = 0; }, same},
      {"numerator 0", [](Digital& d) { d.numerator = 0; }, same},
      {"denominator 0", [](Digital& d) { d.denominator = 0; }, same},
      {"a header of 11 bytes", [](Digital& d) { d.headerLength = 11; }, same},
      {"data type 2", keep, [](BlockV4& b) { b.dataType = 2; }},
      {"data of 12 bytes", keep, [](BlockV4& b) { b.data.resize(12); }},
      {"data above 0x10000 bytes", keep, [](BlockV4& b) { b.data.resize(0x10008); }},
      {"data beyond the body", keep, [](BlockV4& b) { b.dataLength = 24; }},
  };
  for (const Case& c : cases) {
    Digital digital;
    // Field changes must come before Block encodes the header, block changes after it.
    c.fields(digital);
    BlockV4 block = digital.Block({1, 0x100});
    c.block(block);
    const Decoded decoded = Decode(block.Bytes());
    EXPECT_EQ(decoded.value, nullptr) << c.why;
    EXPECT_EQ(decoded.reason, TPNoValueReason::MalformedBlock) << c.why;
    // The expected line is built from the changed block, so its lengths and types follow each
    // case.
    EXPECT_EQ(decoded.log, std::vector<std::string>{ShortLine(block)}) << c.why;
  }
}

TEST(TarnexBlockV4, DigitalConstructorFailureIsReportedAndDumped) {
  // Two words fit into the dump whole; ten words, 80 bytes, are more than it shows and end in a
  // note of the full size.
  for (const size_t words : {2u, 10u}) {
    // The second tick lies more than any code holds behind the first.
    std::vector<uint64_t> data(words, 1);
    // Tick 2^50 above eight state bits sets bit 58, so the word's last byte in little-endian order
    // is 04, as the dump check below expects.
    data[1] = (uint64_t{1} << 50) << 8;
    const Decoded decoded = Decode(Digital().Block(data).Bytes());
    EXPECT_EQ(decoded.value, nullptr) << words;
    EXPECT_EQ(decoded.reason, TPNoValueReason::MalformedBlock) << words;
    bool reported = false;
    std::string dump;
    for (const std::string& line : decoded.log) {
      // The failure leaves two traces in the log: a report naming the method and a separate dump
      // of the data. Their order is not checked.
      reported = reported || line.find("TPVorkValue::GetValue") != std::string::npos;
      if (line.rfind("Block_V4 digital samples dump: ", 0) == 0) dump = line;
    }
    EXPECT_TRUE(reported) << words;
    // The 8 before "shiftdown" is the header's bit count; the byte count is the full size, even
    // when the bytes shown are cut.
    const std::string head = "Block_V4 digital samples dump: 8 shiftdown " + std::to_string(8 * words) + " bytes, ";
    ASSERT_EQ(dump.rfind(head, 0), 0u) << dump;
    const std::string hex = dump.substr(head.size());
    EXPECT_NE(hex.find("01,00,00,00,00,00,00,00,00,00,00,00,00,00,00,04"), std::string::npos) << hex;
    if (words == 10) {
      EXPECT_EQ(hex.substr(hex.size() - 13), "...(80 bytes)") << hex;
      EXPECT_EQ(std::count(hex.begin(), hex.end(), ','), 62) << "64 bytes shown";
    } else {
      EXPECT_EQ(hex.find("..."), std::string::npos) << hex;
    }
  }
}

// ---- Characteristic ----

BlockV4 CharacteristicBlock(double number, size_t headerLength = 28) {
  // A valid characteristic block: a 4-byte code and three 8-byte times make the 28 header bytes,
  // and the data is one double. A smaller headerLength cuts into the last time.
  BlockV4 block;
  block.type = 8;
  block.fields = LittleEndian<int32_t>(-9) + BlockTime(631'152'000, 1) + BlockTime(200, 0) + BlockTime(-1, 0);
  block.fields.resize(headerLength, '\0');
  block.dataType = 10;
  block.data = LittleEndian(number);
  return block;
}

TEST(TarnexBlockV4, Characteristics) {
  struct Case {
    const char* why;
    double number;
    double expected;
    uint64_t state;
  };
  // Numbers that are not finite are replaced, and the state says so: an infinity becomes the
  // largest double of its sign with Infinite set, a NaN becomes 0 with NaN set.
  const Case cases[] = {
      {"a plain number", 2.5, 2.5, 0},
      {"+infinity", std::numeric_limits<double>::infinity(), DBL_MAX, TPValueState::Infinite},
      {"-infinity", -std::numeric_limits<double>::infinity(), -DBL_MAX, TPValueState::Infinite},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0.0, TPValueState::NaN},
  };
  for (const Case& c : cases) {
    const Decoded decoded = Decode(CharacteristicBlock(c.number).Bytes());
    ASSERT_NE(decoded.value, nullptr) << c.why;
    EXPECT_EQ(decoded.value->type, TPValueType::Characteristic) << c.why;
    const Client::TPCharacteristicValue* value = decoded.value->GetCharacteristic();
    EXPECT_EQ(value->Value, c.expected) << c.why;
    EXPECT_EQ(value->DeviceCode, -9) << c.why;
    // The first time is a date and moves back by 315,360,000 s, with its 1 us as 1,000 ns. The
    // other two, 200 and -1 seconds, are taken as they are.
    EXPECT_EQ(value->DeviceTime1, 315'792'000'000'001'000) << c.why;
    EXPECT_EQ(value->DeviceTime2, 200'000'000'000) << c.why;
    EXPECT_EQ(value->DeviceTime3, -1'000'000'000) << c.why;
    // Masked to the two flags, so a plain number must have neither and other state bits do not
    // matter.
    EXPECT_EQ(decoded.value->state & (TPValueState::Infinite | TPValueState::NaN), c.state) << c.why;
  }
}

TEST(TarnexBlockV4, InvalidCharacteristicsAreLogged) {
  // One byte short of the three times; the data below is one byte short of a double.
  BlockV4 shortHeader = CharacteristicBlock(1.0, 27);
  BlockV4 wrongType = CharacteristicBlock(1.0);
  wrongType.dataType = 9;
  BlockV4 shortData = CharacteristicBlock(1.0);
  shortData.data.resize(7);
  for (const BlockV4& block : {shortHeader, wrongType, shortData}) {
    const Decoded decoded = Decode(block.Bytes());
    EXPECT_EQ(decoded.value, nullptr);
    EXPECT_EQ(decoded.log, std::vector<std::string>{ShortLine(block)});
  }
}

// ---- Timed samples ----

BlockV4 TimedBlock(const std::vector<int32_t>& pairs, size_t headerLength = 40, float gain = 2.0f,
                   uint32_t subResolution = 0x10000000) {
  // A valid block of timed samples. The data is pairs of a position, counted in intervals, and a
  // stored sample s that stands for gain * s + offset. The times lie at 20 and 28 and the
  // characteristic at 36, so a header of 36 bytes is complete but for the characteristic. The
  // default fraction, 1/16 us, makes an interval of 62.5 ns.
  BlockV4 block;
  block.type = 11;
  block.fields = LittleEndian<uint32_t>(0) + LittleEndian(subResolution) + LittleEndian(gain) +
                 LittleEndian(1.0f) + LittleEndian<uint32_t>(31) + BlockTime(631'152'000, 0) +
                 BlockTime(631'152'001, 0) + LittleEndian(42.0f);
  block.fields.resize(headerLength, '\0');
  block.dataType = 12;
  block.data = Int32s(pairs);
  return block;
}

// The pairs are (0, 5), (3, 7) and (9, -1). With gain 2 and offset 1 the samples are 11, 15 and
// -1, which gives the last and largest value below. A header of 36 bytes has no characteristic, so
// the largest sample, 15, stands in for it.
TEST(TarnexBlockV4, TimedSamples) {
  for (const size_t headerLength : {40u, 36u}) {
    const Decoded decoded = Decode(TimedBlock({0, 5, 3, 7, 9, -1}, headerLength).Bytes());
    ASSERT_NE(decoded.value, nullptr) << headerLength;
    EXPECT_EQ(decoded.value->type, TPValueType::BlockTime);
    EXPECT_NE(decoded.value->state & TPValueState::Intermittent, 0u) << "timed samples are always intermittent";
    const Client::TPBlockTimeValue* block = decoded.value->GetBlockTime();
    EXPECT_EQ(block->Coding, 11);
    EXPECT_EQ(block->SampleCount, 3u);
    EXPECT_EQ(block->DeviceWord, 31u);
    // 62.5 ns in 48.16 is 4,096,000.
    EXPECT_EQ(block->SampleInterval, (0x10000000ull * 1000) >> 16);
    EXPECT_EQ(block->LastValue, -1.0f);
    EXPECT_EQ(block->MaxValue, 15.0f);
    EXPECT_EQ(block->ActualValue, headerLength >= 40 ? 42.0f : 15.0f) << headerLength;
  }
}

// Timed samples take the analog interval with its 1 ns floor; the block, 1 s between its two
// device times, is lowered to 65,536 intervals.
TEST(TarnexBlockV4, TimedIntervalAtLeastOneNs) {
  // Resolution and fraction are both 0, which is malformed for two analog samples but valid here,
  // where the positions come with the samples.
  const Decoded decoded = Decode(TimedBlock({0, 5, 3, 7}, 40, 2.0f, 0).Bytes());
  ASSERT_NE(decoded.value, nullptr);
  EXPECT_EQ(decoded.value->GetBlockTime()->SampleInterval, 65536);
  // 65,536 intervals of 1 ns, in place of the 1,000,000,000 ns between the device times.
  EXPECT_EQ(decoded.value->GetBlockTime()->Duration, 65536);
}

// Unlike one analog or digital sample, one timed sample is not reduced to a plain value.
TEST(TarnexBlockV4, OneTimedSampleStaysABlock) {
  const Decoded decoded = Decode(TimedBlock({4, 1}).Bytes());
  ASSERT_NE(decoded.value, nullptr);
  EXPECT_EQ(decoded.value->type, TPValueType::BlockTime);
}

TEST(TarnexBlockV4, InvalidTimedHeadersAreLogged) {
  // Three integers are 12 bytes, one and a half pairs. The header of 35 bytes below cuts the last
  // byte of the second time.
  BlockV4 oddData = TimedBlock({1, 2, 3});
  BlockV4 shortHeader = TimedBlock({1, 2}, 35);
  BlockV4 nanGain = TimedBlock({1, 2}, 40, kNaN);
  BlockV4 wrongType = TimedBlock({1, 2});
  wrongType.dataType = 2;
  for (const BlockV4& block : {oddData, shortHeader, nanGain, wrongType}) {
    const Decoded decoded = Decode(block.Bytes());
    EXPECT_EQ(decoded.value, nullptr);
    // Timed blocks use the short line even for a NaN gain, so the gain itself does not appear in
    // the log.
    EXPECT_EQ(decoded.log, std::vector<std::string>{ShortLine(block)});
  }
}

// Every form decodes twice to equal values, and the stream keeps its bytes.
TEST(TarnexBlockV4, DecodingTwiceGivesEqualValues) {
  // One valid body for each of the five header types.
  const std::vector<std::string> bodies = {
      Analog().Block({1, 2, 3}).Bytes(), SpectrumBody({}, 4, {1, 2}, {3, 4}), Digital().Block({1, 0x200}).Bytes(),
      CharacteristicBlock(3.0).Bytes(), TimedBlock({1, 2, 5, 6}).Bytes(),
  };
  for (const std::string& body : bodies) {
    for (const bool raw : {false, true}) {
      const std::string bytes = Record(Head(19, 0x80), LengthPayload(body));
      Reading reading(bytes);
      ASSERT_TRUE(reading.ok);
      // Both values come from the same Reading, so the second call would show a decoder that used
      // up or changed the record in the first.
      const ValuePtr first = reading.Value(raw);
      const ValuePtr second = reading.Value(raw);
      ASSERT_NE(first, nullptr);
      EXPECT_TRUE(TPValue::IsEqual(first.get(), second.get())) << first->GetDebugText();
      // The stream's memory must still equal the record as built; a decoder that swapped bytes in
      // place would fail here.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reading.stream.Memory()), bytes.size()), bytes);
    }
  }
}

}  // namespace
