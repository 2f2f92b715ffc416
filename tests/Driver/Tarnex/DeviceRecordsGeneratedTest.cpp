// The records of the independent device-record generator (tests/generators/device_records.py),
// which CTest writes into the build folder before these suites run (fixture DeviceRecords):
// every record sized, read and decoded as its manifest says, and SwapBitFields against the
// generator's bit-field table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "TarnexTestSupport.h"
#include "support/MiniJson.h"
#include "support/RecordingLog.h"

namespace {

using Client::TPValue;
using Client::TPValueState;
using Client::TPValueType;
using MiniJson::Value;
using TarnexTest::ValuePtr;

// Decodes the device records listed in a generated manifest and compares the results with what the
// manifest says about them. The first test loads the stream files once and hands each manifest
// entry to CheckRecord, which sizes, reads and decodes the record at its offset, with and without
// the raw-samples flag, and passes the two values to the Expect helpers. One recording log serves
// a whole record and is drained between steps, so the order of calls decides which step a logged
// line is charged to. The second test runs SwapBitFields over all 256 byte values in both
// directions.
constexpr uint32_t kDeviceId = 0x5A5A0001;

// Binary mode keeps line-end translation from changing the bytes. A file that cannot be opened
// gives an empty string, which the tests catch with their ASSERT_FALSE on empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string Generated(const std::string& name) { return std::string(MORVANE_DEVICE_RECORDS_DIR) + "/" + name; }

// Two lower-case digits per byte. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended: 0xC3 gives "c3", not "ffffffc3", which would be cut to "ff" by the
// three-character buffer.
std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex;
}

// Whether `actual` lies within one binary32 step of `expected`.
void ExpectFloatNear(float actual, const Value& expected, const char* what) {
  if (expected.IsNull()) return;  // the compact coding loses the exact value
  // The manifest's number is narrowed to float first, so the tolerance is one step of the rounded
  // value on either side, whatever its magnitude.
  const auto e = static_cast<float>(expected.number);
  EXPECT_GE(actual, std::nextafter(e, -INFINITY)) << what << " expected " << expected.text;
  EXPECT_LE(actual, std::nextafter(e, INFINITY)) << what << " expected " << expected.text;
}

void ExpectTime(int64_t ns, int8_t zone, int8_t daylight, uint8_t reserved, uint8_t flags, const Value& time) {
  EXPECT_EQ(ns, time["ns"].Int());
  EXPECT_EQ(zone, time["zone"].Int());
  EXPECT_EQ(daylight, time["daylight"].Int());
  // A manifest time may leave out "reserved"; the byte is then not compared.
  if (time.Has("reserved")) {
    EXPECT_EQ(reserved, time["reserved"].Int());
  }
  EXPECT_EQ(flags, time["flags"].Int());
}

// Log lines against the manifest's: a manifest line ending in ", " is a prefix.
void ExpectLogs(const std::vector<std::string>& lines, const Value& expected) {
  // Lines starting "Exception in File:" are dropped before the count is compared, so the manifest
  // need not list them.
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (line.rfind("Exception in File:", 0) != 0) kept.push_back(line);
  // Must be fatal: the loop below indexes the manifest's lines by the position in kept. It ends
  // this helper but not the caller, which goes on with its other checks.
  ASSERT_EQ(kept.size(), expected.items.size()) << (kept.empty() ? "" : kept[0]);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string& want = expected[i].text;
    // The size test comes first because size() - 2 would wrap for a text of under two characters.
    // The prefix form leaves the rest of a line, after the ", ", unchecked.
    if (want.size() >= 2 && want.compare(want.size() - 2, 2, ", ") == 0)
      EXPECT_EQ(kept[i].rfind(want, 0), 0u) << kept[i];
    else
      EXPECT_EQ(kept[i], want);
  }
}

// The texts logged since the last call, taken out of the log.
std::vector<std::string> TakeTexts(TestSupport::RecordingLog& log) {
  std::vector<std::string> texts;
  for (const TestSupport::LogEntry& entry : log.Take()) texts.push_back(entry.text);
  return texts;
}

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which == on floats does.
uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }

void ExpectBlock(const TPValue& compact, const TPValue& plain, const Value& expected) {
  // Count, interval and duration must not depend on the raw-samples flag; the sample values may,
  // so below they have separate "compact" and "plain" expectations.
  for (const TPValue* value : {&compact, &plain}) {
    EXPECT_EQ(value->GetBlockSampleCount(), expected["count"].UInt());
    EXPECT_EQ(value->GetBlockTime()->SampleInterval, expected["interval"].Int());
    EXPECT_EQ(value->GetBlockDuration(), expected["duration"].Int());
  }
  // Needs a block of at least one sample. Both values are read at this index, as the loop above
  // has compared their counts with the same number.
  const uint32_t last = compact.GetBlockSampleCount() - 1;
  ExpectFloatNear(compact.GetBlockSampleFloat(0, nullptr), expected["first"]["compact"], "first compact");
  ExpectFloatNear(plain.GetBlockSampleFloat(0, nullptr), expected["first"]["plain"], "first plain");
  ExpectFloatNear(compact.GetBlockSampleFloat(last, nullptr), expected["last"]["compact"], "last compact");
  ExpectFloatNear(plain.GetBlockSampleFloat(last, nullptr), expected["last"]["plain"], "last plain");
}

void ExpectLine(const TPValue& compact, const TPValue& plain, uint32_t n, const Value& expected) {
  float magnitude = 0;
  float phase = 0;
  compact.GetSpectrum()->GetMagnitudeAndPhase(n, magnitude, phase);
  ExpectFloatNear(magnitude, expected["magnitude"]["compact"], "magnitude compact");
  ExpectFloatNear(phase, expected["phase"]["compact"], "phase compact");
  plain.GetSpectrum()->GetMagnitudeAndPhase(n, magnitude, phase);
  ExpectFloatNear(magnitude, expected["magnitude"]["plain"], "magnitude plain");
  ExpectFloatNear(phase, expected["phase"]["plain"], "phase plain");
}

void ExpectSpectrum(const TPValue& compact, const TPValue& plain, const Value& expected) {
  for (const TPValue* value : {&compact, &plain}) {
    const Client::TPSpectrumValue* spectrum = value->GetSpectrum();
    EXPECT_EQ(spectrum->LineCount, expected["lines"].UInt());
    // Speed is compared exactly, after rounding the manifest's double to float as the field holds
    // it.
    EXPECT_EQ(spectrum->Speed, static_cast<float>(expected["speed"].number));
    if (expected.Has("times")) {
      EXPECT_EQ(spectrum->StartTime, expected["times"][0].Int());
      EXPECT_EQ(spectrum->EndTime, expected["times"][1].Int());
    }
  }
  ExpectLine(compact, plain, 0, expected["first"]);
  ExpectLine(compact, plain, compact.GetSpectrum()->LineCount - 1, expected["last"]);
}

// The value fields by type; `compact` decoded with the raw-samples flag, `plain` without.
void ExpectPayload(const TPValue& compact, const TPValue& plain, const Value& expected) {
  // Types whose result does not depend on the raw-samples flag are checked on compact alone;
  // floats without exact bits, blocks and spectra use both values.
  switch (compact.type) {
    case TPValueType::Bool:
      EXPECT_EQ(compact.GetBool(), expected["value"].boolean);
      break;
    case TPValueType::Int64:
      // Compared as decimal text so that each digit counts, even above 2^53, where a double can no
      // longer hold every integer.
      EXPECT_EQ(std::to_string(compact.GetInt64()), expected["value"].text);
      break;
    case TPValueType::Float:
      // With "bits" the float must match exactly. Without it the manifest gives one number per
      // decoding, each met within one float step.
      if (expected.Has("bits")) {
        EXPECT_EQ(FloatBits(compact.GetFloat()), expected["bits"].UInt());
      } else {
        ExpectFloatNear(compact.GetFloat(), expected["value"]["compact"], "compact");
        ExpectFloatNear(plain.GetFloat(), expected["value"]["plain"], "plain");
      }
      break;
    case TPValueType::Double:
      EXPECT_EQ(std::bit_cast<uint64_t>(compact.PayloadDouble()), expected["bits"].UInt());
      break;
    case TPValueType::Time: {
      const TPUTCTime time = compact.GetTime();
      ExpectTime(time.count, time.zone, time.daylight, time.reserved, time.flags, expected["value"]);
      break;
    }
    case TPValueType::String:
    case TPValueType::Utf8String:
      // Both string types are compared as hexadecimal UTF-8, so a mismatch in unprintable bytes
      // stays readable in the failure message.
      EXPECT_EQ(Hex(compact.GetText()), expected["utf8"].text);
      break;
    case TPValueType::Complex:
      EXPECT_EQ(FloatBits(compact.FloatA()), expected["bits"][0].UInt());
      EXPECT_EQ(FloatBits(compact.FloatB()), expected["bits"][1].UInt());
      break;
    case TPValueType::None:
      break;
    case TPValueType::BlockTime:
      ExpectBlock(compact, plain, expected);
      break;
    case TPValueType::Spectrum:
      ExpectSpectrum(compact, plain, expected);
      break;
    case TPValueType::BlockBool: {
      const Client::TPBlockBoolValue* block = compact.GetBlockBool();
      EXPECT_EQ(block->TransitionCount, expected["count"].UInt());
      EXPECT_EQ(block->LastValue != 0, expected["last"].boolean);
      EXPECT_EQ(block->Duration, expected["duration"].Int());
      EXPECT_EQ(block->TickInterval, expected["tick_interval"].Int());
      break;
    }
    case TPValueType::Characteristic: {
      const Client::TPCharacteristicValue* characteristic = compact.GetCharacteristic();
      EXPECT_EQ(std::bit_cast<uint64_t>(characteristic->Value), expected["bits"].UInt());
      EXPECT_EQ(characteristic->DeviceCode, expected["field"].Int());
      EXPECT_EQ(characteristic->DeviceTime1, expected["times"][0].Int());
      EXPECT_EQ(characteristic->DeviceTime2, expected["times"][1].Int());
      EXPECT_EQ(characteristic->DeviceTime3, expected["times"][2].Int());
      break;
    }
    default:
      // A type without a case fails here instead of passing unchecked; a new value type needs its
      // own branch above.
      ADD_FAILURE() << "unexpected value type " << int{static_cast<uint8_t>(compact.type)};
  }
}

// The state word as the manifest gives it.
void ExpectState(const TPValue& value, const Value& expected) {
  // HeapPayload is masked out on both sides, so a difference in that bit alone does not fail.
  EXPECT_EQ(value.state & ~TPValueState::HeapPayload, expected.UInt() & ~TPValueState::HeapPayload) << expected.text;
}

void CheckRecord(const Value& entry, Common::TPMemoryStream& stream) {
  const int64_t offset = entry["offset"].Int();
  // Collects what is logged from here on. Each TakeTexts empties it, so the next comparison sees
  // just the lines logged since.
  TestSupport::ScopedRecordingLog log;
  stream.Seek(offset, Common::soBeginning);
  EXPECT_EQ(Tarnex::GetValueRecordSize(stream), entry["size"].UInt());
  // Sizing must leave the stream where it was, since the read below starts from the current
  // position.
  EXPECT_EQ(stream.Position(), offset);
  ExpectLogs(TakeTexts(log), entry["size_logs"]);

  Tarnex::TPVorkValue record;
  const bool read = Tarnex::ReadValueRecord(record, stream);
  EXPECT_EQ(read, entry["read"].boolean);
  EXPECT_EQ(stream.Position() - offset, entry["consumed"].Int());
  const Value& result = entry["result"];
  // A record that fails to read has no decoded fields to compare, so its log lines are checked and
  // the rest is skipped.
  if (!read) {
    ExpectLogs(TakeTexts(log), entry["logs"]);
    EXPECT_EQ(result["kind"].text, "unread");
    return;
  }
  EXPECT_EQ(record.channel, entry["channel"].UInt());
  EXPECT_EQ(record.time.seconds, entry["seconds"].Int());
  EXPECT_EQ(record.type, entry["code"].UInt());
  TPUTCTime stamp;
  Tarnex::DeviceTimeToUTCTime(stamp, record.time);
  ExpectTime(stamp.count, stamp.zone, stamp.daylight, stamp.reserved, stamp.flags, entry["time"]);

  Tarnex::TPNoValueReason compactReason = Tarnex::TPNoValueReason::None;
  Tarnex::TPNoValueReason plainReason = Tarnex::TPNoValueReason::None;
  const ValuePtr compact(record.GetValue(kDeviceId, true, &compactReason));
  // Taken before the second decoding, so these lines are those of the read and of one GetValue.
  // The two later decodings log into the same place, and their lines are thrown away.
  ExpectLogs(TakeTexts(log), entry["logs"]);
  const ValuePtr plain(record.GetValue(kDeviceId, false, &plainReason));
  // A third decoding with the first one's flag, for the repeat check below; it also passes no
  // place for the reason.
  const ValuePtr again(record.GetValue(kDeviceId, true, nullptr));
  log.Take();
  EXPECT_EQ(compactReason, plainReason);
  // A record may read well and still give no value. Both decodings must then return null, and the
  // reason is compared by its text.
  if (result["kind"].text == "none") {
    EXPECT_EQ(compact, nullptr);
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(Tarnex::NoValueReasonText(compactReason), result["reason"].text);
    return;
  }
  // These assertions are fatal because everything below dereferences both values.
  ASSERT_EQ(result["kind"].text, "value");
  ASSERT_NE(compact, nullptr) << Tarnex::NoValueReasonText(compactReason);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(TarnexTest::SameValue(compact.get(), again.get())) << "decoding twice";
  // The device id fills the upper 32 bits and the record's channel the lower: channel 0x12 gives
  // 0x5A5A000100000012.
  EXPECT_EQ(static_cast<uint64_t>(compact->channelId), (uint64_t{kDeviceId} << 32) | record.channel);
  EXPECT_EQ(static_cast<int>(compact->type), result["type"].Int());
  EXPECT_EQ(plain->type, compact->type);
  ExpectState(*compact, result["state"]);
  // The value has a manifest time of its own, apart from the record's time checked above.
  ExpectTime(compact->timeNs, compact->timeZone, compact->timeDaylight, compact->timeReserved, compact->timeFlags,
             result["time"]);
  ExpectPayload(*compact, *plain, result);
}

TEST(DeviceRecordsGenerated, EveryRecordAsTheManifestSays) {
  const std::string text = ReadFile(Generated("manifest.json"));
  ASSERT_FALSE(text.empty()) << "no manifest: run ctest -R Generator.device_records first";
  const Value manifest = MiniJson::Parse(text);
  std::map<std::string, std::unique_ptr<Common::TPMemoryStream>> streams;
  for (const auto& [name, size] : manifest["streams"].members) {
    const std::string bytes = ReadFile(Generated(name));
    // A stream file of another length than the manifest states stops the test here, before its
    // offsets are used on the wrong bytes.
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), size.Int()) << name;
    streams[name] = std::make_unique<Common::TPMemoryStream>();
    TarnexTest::Load(*streams[name], bytes);
  }
  size_t values = 0;
  for (const Value& entry : manifest["records"].items) {
    SCOPED_TRACE(entry["name"].text);
    // The records of a stream share one loaded copy; CheckRecord seeks to the entry's offset
    // first, so their order does not matter. A stream name that was not loaded makes at() throw.
    CheckRecord(entry, *streams.at(entry["stream"].text));
    values += entry["result"]["kind"].text == "value";
  }
  // Keeps the test from passing on an empty or nearly empty record list, where the loop would have
  // compared little.
  EXPECT_GT(values, 100u) << "the manifest holds values of every kind";
}

TEST(DeviceRecordsGenerated, SwapBitFieldsAsTheTable) {
  const std::string text = ReadFile(Generated("swaptable.json"));
  ASSERT_FALSE(text.empty()) << "no table: run ctest -R Generator.device_records first";
  const Value table = MiniJson::Parse(text);
  ASSERT_FALSE(table.items.empty());
  for (const Value& entry : table.items) {
    std::vector<int> widths;
    for (const Value& width : entry["widths"].items) widths.push_back(static_cast<int>(width.Int()));
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
    // would never end.
    for (unsigned byte = 0; byte < 256; ++byte) {
      // The swap works in place, so each direction gets its own copy of the input byte.
      auto fromDevice = static_cast<uint8_t>(byte);
      auto toDevice = static_cast<uint8_t>(byte);
      ASSERT_TRUE(SwapBitFields(false, &fromDevice, 8, widths));
      ASSERT_TRUE(SwapBitFields(true, &toDevice, 8, widths));
      // Both columns of the table are indexed by the input byte.
      EXPECT_EQ(fromDevice, entry["from_device"][byte].UInt()) << byte;
      EXPECT_EQ(toDevice, entry["to_device"][byte].UInt()) << byte;
    }
  }
}

}  // namespace
