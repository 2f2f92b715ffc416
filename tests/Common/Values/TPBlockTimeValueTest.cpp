/*
 * Tests a block of time-spaced samples against an independent oracle, in both directions. Stored
 * records made by the oracle are read into a block and compared sample by sample, and blocks built
 * by the constructors are written out and parsed back by the oracle. ExpectSamples serves both
 * directions, and ExpectWrittenRecordParses adds the comparison of the record's fields. Samples
 * take their time and channel from an owner value, so most tests first create one. The later tests
 * fix the details: ties between extremes, range ends, state bits, and records that must be refused
 * or accepted while empty.
 */
#include "Common/Values/TPBlockTimeValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "support/PayloadTestSupport.h"

namespace {

using Client::SPBlockReadCursor;
using Client::TPBlockStatistics;
using Client::TPBlockTimeValue;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using PayloadTest::OracleRecord;
using PayloadTest::ReadRecord;
using PayloadTest::Owners;
using PayloadTest::RunPayloadOracle;

// Block intervals count 1/65536 ns. 3 * kUnitsPerNs / 2 is 98,304 units, or 1.5 ns for each
// sample.
constexpr int64_t kUnitsPerNs = 65536;
// Size of a version 2 record without its sample data: 72 bytes stand before the data and 5 after
// it, as the cuts in StoredEmptyBlocksAreRead show.
constexpr int64_t kRecordFixedBytes = 77;

// The arguments go to the oracle as text, in the order coding, seed, count, version. Tests that
// need two different records of the same shape change only the seed.
OracleRecord Generate(int coding, int seed, int count, int version = 2) {
  return RunPayloadOracle(
      {"block", std::to_string(coding), std::to_string(seed), std::to_string(count), std::to_string(version)});
}

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 count as different, and a NaN
// equals itself when its bits agree.
uint32_t BitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// Every "sample" row of the oracle read back through GetSample with one cursor.
void ExpectSamples(const TPBlockTimeValue& block, const OracleRecord& expected, const TPValue* owner,
                   const std::string& what) {
  // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its next
  // statement.
  ASSERT_EQ(expected.Rows("sample").size(), block.SampleCount) << what;
  SPBlockReadCursor cursor;
  for (const auto& row : expected.Rows("sample")) {
    const auto n = static_cast<uint32_t>(std::stoul(row[0]));
    // The same cursor goes through the whole loop, so a decoder that resumes from the cursor's
    // position is tested as well as a single read. The sample belongs to the caller, hence the
    // Release at the end of the loop body.
    TPValue* sample = block.GetSample(n, &cursor, owner);
    ASSERT_NE(sample, nullptr) << what << " sample " << n;
    // Column 0 of a row is the sample number and column 1 the float's bits in hexadecimal, so no
    // decimal rounding gets into the comparison.
    EXPECT_EQ(BitsOf(sample->FloatB()), std::stoul(row[1], nullptr, 16)) << what << " sample " << n;
    // The row's time starts at column 2 and is resolved against the owner's time, because samples
    // carry absolute times while a record holds no start time of its own.
    EXPECT_EQ(sample->timeNs, PayloadTest::RowTime(row, 2, owner->timeNs)) << what << " sample " << n;
    EXPECT_EQ(sample->kind, TPValueKind::Sample);
    EXPECT_EQ(sample->channelId, owner->channelId);
    TPValue::Release(sample);
  }
}

// ---- Stored records of every coding ----

struct SizeCase {
  int coding;
  int count;  // large counts spread segmented data over several segments
};

TEST(TPBlockTimeValue, RecordsOfEveryCodingDecodeToTheGeneratedSamples) {
  std::vector<SizeCase> cases;
  // Coding 13 is not in this list; StoredEmptyBlocksAreRead covers it with a record that has no
  // samples.
  for (const int coding : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18})
    for (const int count : {1, 9}) cases.push_back({coding, count});
  // 12-, 20- and 24-bit elements straddle segment borders; 4-byte elements fill three segments.
  for (const SizeCase big : {SizeCase{7, 17000}, SizeCase{10, 20000}, SizeCase{12, 9000}, SizeCase{14, 40000},
                             SizeCase{15, 25000}, SizeCase{16, 17000}, SizeCase{17, 15000}, SizeCase{18, 12000}})
    cases.push_back(big);
  Owners owners;
  const TPValue* owner = owners.Make();
  for (const SizeCase& c : cases) {
    const std::string what = "coding " + std::to_string(c.coding) + " count " + std::to_string(c.count);
    const OracleRecord generated = Generate(c.coding, 100 + c.coding, c.count);
    Common::TPMemoryStream stream;
    PayloadTest::Load(stream, generated.record);
    TPBlockTimeValue block;
    ASSERT_TRUE(block.Read(stream)) << what;
    // Read must stop exactly at the record's end, since whatever follows in a stream starts there.
    // GetStreamSize below has to report the same number of bytes.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(generated.record.size())) << what;
    EXPECT_EQ(block.Coding, c.coding);
    EXPECT_EQ(block.SampleInterval, generated.Field("interval")) << what;
    EXPECT_EQ(block.GetStreamSize(), static_cast<int64_t>(generated.record.size())) << what;
    ExpectSamples(block, generated, owner, what);
  }
}

// Version 0 keeps the interval in whole ns and has no mode and device word;
// version 1 has the 8-byte interval. Written again they become version 2.
TEST(TPBlockTimeValue, OlderVersionsReadAndWriteAsVersion2) {
  Owners owners;
  for (const int version : {0, 1}) {
    const OracleRecord generated = Generate(16, 3, 12, version);
    TPBlockTimeValue block;
    ASSERT_TRUE(ReadRecord(block, generated.record));
    // Reading keeps the stored version in the block; only the written record is raised to 2.
    EXPECT_EQ(block.Version, version);
    EXPECT_EQ(block.SampleInterval, generated.Field("interval"));
    // Both older versions must leave mode and device word at 0, so that writing them as version 2
    // stores defined values.
    EXPECT_EQ(block.Mode, 0);
    EXPECT_EQ(block.DeviceWord, 0u);
    ExpectSamples(block, generated, owners.Make(), "version " + std::to_string(version));
    const OracleRecord written =
        PayloadTest::ParseWritten("parse-block", [&](Common::TPMemoryStream& stream) { return block.Write(stream); });
    EXPECT_EQ(written.Field("version"), 2);
    // The size follows from the version 2 layout, whatever the length of the older record that was
    // read.
    EXPECT_EQ(written.Field("size"), kRecordFixedBytes + block.SampleBytes);
    EXPECT_EQ(written.Field("interval"), block.SampleInterval);
  }
}

TEST(TPBlockTimeValue, NewerVersionReadsAsVersion2AndSkipsItsExtraBytes) {
  std::string record = Generate(1, 4, 3).record;
  // Byte 4 of a record is its version.
  record[4] = 3;
  record += std::string(10, '\x5A');
  const uint32_t size = static_cast<uint32_t>(record.size());
  // The first four bytes hold the record's size. It must include the ten added bytes, because it
  // is the only thing that tells the reader how far to skip.
  std::memcpy(record.data(), &size, sizeof(size));
  Common::TPMemoryStream stream;
  // The text after the record must stay unread: the position checked below is the record's size,
  // four bytes before the stream's end.
  PayloadTest::Load(stream, record + "tail");
  TPBlockTimeValue block;
  ASSERT_TRUE(block.Read(stream));
  EXPECT_EQ(block.Version, 2);
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(record.size()));
}

// ---- Records this program writes, parsed by the oracle ----

// Each written record parses with the oracle's struct reader, and its samples
// decoded there equal what GetSample gives.
void ExpectWrittenRecordParses(const TPBlockTimeValue& block, const std::string& what) {
  // The block goes through its own Write and comes back as the oracle's view of the bytes, so an
  // error shared by this program's Read and Write would still show.
  const OracleRecord parsed =
      PayloadTest::ParseWritten("parse-block", [&](Common::TPMemoryStream& stream) { return block.Write(stream); });
  EXPECT_EQ(parsed.Field("size"), block.GetStreamSize()) << what;
  EXPECT_EQ(parsed.Field("coding"), block.Coding) << what;
  EXPECT_EQ(parsed.Field("flags"), block.Flags) << what;
  EXPECT_EQ(parsed.Field("count"), block.SampleCount) << what;
  EXPECT_EQ(parsed.Field("samplebytes"), block.SampleBytes) << what;
  EXPECT_EQ(parsed.Field("trigger"), block.TriggerIndex) << what;
  EXPECT_EQ(parsed.Field("duration"), block.Duration) << what;
  EXPECT_EQ(parsed.Field("interval"), block.SampleInterval) << what;
  EXPECT_EQ(parsed.Field("mode"), block.Mode) << what;
  // The device word uses all 32 bits, for example 0xABCDEF01 in the coding 7 test, so it is read
  // back as unsigned.
  EXPECT_EQ(parsed.UnsignedField("deviceword"), block.DeviceWord) << what;
  EXPECT_EQ(parsed.Field("rawmin"), block.RawMin) << what;
  EXPECT_EQ(parsed.Field("rawmax"), block.RawMax) << what;
  // The two arrays are matched by position. A new field needs an entry at the same place in both
  // and a higher loop limit.
  const float floats[] = {block.Scale,     block.Offset,    block.MinValue,   block.MaxValue,
                          block.MeanValue, block.LastValue, block.ActualValue};
  const char* names[] = {"scale", "offset", "min", "max", "mean", "last", "actual"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(BitsOf(parsed.FloatField(names[i])), BitsOf(floats[i])) << what << names[i];
  Owners owners;
  ExpectSamples(block, parsed, owners.Make(), what);
}

// Makes a repeatable series from a linear congruential generator. The shifted state lies in 0 to
// 16,777,215, so each increment is 0 to step - 1 and the series only rises until it passes the
// int32_t range, where the final cast wraps it. step must be positive. With INT32_MAX the
// remainder changes nothing and increments reach 16,777,215.
std::vector<int32_t> RandomWalk(uint32_t count, int32_t step, uint32_t seed) {
  std::vector<int32_t> values(count);
  // The sum is kept in 64 bits so that it can pass the int32_t range without signed overflow.
  int64_t value = 0;
  uint32_t state = seed;
  for (uint32_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    value += static_cast<int32_t>(state >> 8) % step;
    values[i] = static_cast<int32_t>(value);
  }
  return values;
}

TEST(TPBlockTimeValue, FloatSampleConstructorWritesCoding7) {
  std::vector<int32_t> raw = RandomWalk(20000, 5000, 1);  // three segments
  // The constructor gets a pointer to raw that it could write through, so the expected values are
  // computed from this copy.
  const std::vector<int32_t> inputs = raw;
  const float actual = 12.5f;
  // 20,000 samples at 1.5 ns each give the Duration of 30,000 ns expected below.
  const TPBlockTimeValue block(7, 3, &actual, 0xABCDEF01, 17, 20000, 3 * kUnitsPerNs / 2, 0.25f, -3.0f, raw.data());
  EXPECT_EQ(block.Flags, TPBlockTimeValue::FlagNotContinued) << "mode 3 ends the block";
  // The stored floats already include the scale 0.25 and the offset -3, so the block itself must
  // have a neutral scale and offset; otherwise they would be applied twice when reading.
  EXPECT_EQ(block.Scale, 1.0f);
  EXPECT_EQ(block.Offset, 0.0f);
  EXPECT_EQ(block.Duration, 30000);
  EXPECT_EQ(block.ActualValue, actual);
  float minimum = FLT_MAX;
  // The start for a maximum is -FLT_MAX, because FLT_MIN is the smallest positive normal float and
  // would hide negative values.
  float maximum = -FLT_MAX;
  for (const int32_t input : inputs) {
    minimum = std::min(minimum, static_cast<float>(input * 0.25 - 3.0));
    maximum = std::max(maximum, static_cast<float>(input * 0.25 - 3.0));
  }
  EXPECT_EQ(block.MinValue, minimum);
  EXPECT_EQ(block.MaxValue, maximum);
  EXPECT_EQ(block.LastValue, static_cast<float>(inputs.back() * 0.25 - 3.0));
  ExpectWrittenRecordParses(block, "coding 7");
}

// Coding 10 is lossy: the samples are the encoder's reconstruction, which the
// oracle decodes independently; each lies within the half float's rounding
// of its clamped input (modulo 2^32), and the statistics follow the
// reconstructed values.
TEST(TPBlockTimeValue, ScaledSampleConstructorWritesCoding10) {
  // Step 100 keeps the series below 2,000,000. The other two steps carry it past the int32_t range
  // again and again, so differences that wrap are covered too.
  for (const int32_t step : {100, 3000000, INT32_MAX}) {
    const std::string what = "step " + std::to_string(step);
    std::vector<int32_t> raw = RandomWalk(20000, step, 7);  // two segments of 2-byte elements
    // These neighbours make the hardest jump. From 0x7FF00000 down to -0x7FF00000 the difference
    // is -4,292,870,144, which modulo 2^32 is +2,097,152, so the coded difference is small
    // although the values lie at opposite ends.
    raw[3] = INT32_MAX;                                     // clamped to 0x7FF00000
    raw[4] = INT32_MIN;
    const std::vector<int32_t> inputs = raw;
    const TPBlockTimeValue block(10, 0, nullptr, 0, -1, 20000, kUnitsPerNs, 0.5f, 1.0f, raw.data());
    EXPECT_EQ(block.Coding, 10);
    // The first sample takes four bytes and each of the 19,999 differences two, which makes 40,002
    // bytes.
    EXPECT_EQ(block.SampleBytes, 4u + 2u * 19999u);
    // No clamped input can exceed this limit, and raw[3] sits exactly on it.
    EXPECT_EQ(block.RawMax, Client::kHalfDeltaLimit);
    ExpectWrittenRecordParses(block, "coding 10 " + what);
    // Written once more to get the "raw" rows, which hold the decoded integers before scale and
    // offset.
    const OracleRecord parsed =
        PayloadTest::ParseWritten("parse-block", [&](Common::TPMemoryStream& stream) { return block.Write(stream); });
    std::vector<int32_t> reconstructed;
    for (const auto& row : parsed.Rows("raw")) reconstructed.push_back(std::stoi(row[1]));
    ASSERT_EQ(reconstructed.size(), inputs.size()) << what;
    const auto clamped = [&](size_t k) {
      return std::clamp(inputs[k], -Client::kHalfDeltaLimit, Client::kHalfDeltaLimit);
    };
    // Subtracts modulo 2^32. The unsigned step avoids signed overflow, and the cast back gives the
    // shortest signed distance, so two values on either side of the wrap count as close.
    const auto wrapped = [](int32_t a, int32_t b) {
      return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    };
    int32_t minimum = clamped(0);
    int32_t maximum = minimum;
    int64_t sum = reconstructed[0];
    // The first sample is stored whole, so it has no rounding error.
    EXPECT_EQ(reconstructed[0], clamped(0)) << what;
    for (size_t k = 1; k < inputs.size(); ++k) {
      // 11 significant bits of the coded difference, and the truncation to an integer.
      const double bound = std::abs(static_cast<double>(wrapped(clamped(k), reconstructed[k - 1]))) / 2048.0 + 2;
      // For a coded difference of 2,097,152 the bound is 1,024 + 2 = 1,026. The difference is
      // taken from the previous reconstructed value and not from the previous input, which is why
      // rounding errors do not add up along the block.
      EXPECT_LE(std::abs(static_cast<double>(wrapped(reconstructed[k], clamped(k)))), bound) << what << " " << k;
      // The clamped input is compared with the running extreme, but the reconstructed value is
      // what gets stored. If an input of 1,000 was rebuilt as 1,001, a following input of 1,001
      // does not replace it, even if it is rebuilt as 1,002. Comparing reconstructed values
      // instead could give another result than the block's.
      if (clamped(k) > maximum) maximum = reconstructed[k];
      if (clamped(k) < minimum) minimum = reconstructed[k];
      sum += reconstructed[k];
    }
    EXPECT_EQ(block.MinValue, static_cast<float>(minimum * 0.5 + 1)) << what;
    EXPECT_EQ(block.MaxValue, static_cast<float>(maximum * 0.5 + 1)) << what;
    // The constructor got no actual value, and then the maximum takes its place.
    EXPECT_EQ(block.ActualValue, block.MaxValue) << what;
    EXPECT_EQ(block.LastValue, static_cast<float>(reconstructed.back() * 0.5 + 1)) << what;
    // The sum of 20,000 values near the int32_t limits needs 64 bits. The tolerance grows with the
    // mean, since a float keeps only about seven digits.
    EXPECT_NEAR(block.MeanValue, static_cast<double>(sum) * 0.5 / 20000 + 1,
                1e-6 * (1 + std::abs(static_cast<double>(sum) / 20000))) << what;
  }
}

TEST(TPBlockTimeValue, TimedConstructorWritesCoding11) {
  // With scale 0.5 and offset 10 the raws 100, -50 and 70 become 60, -15 and 45. The last tick, 9,
  // at 2 ns for each tick lies at 18 ns, beyond the duration of 5 that is passed in.
  std::vector<int32_t> pairs{0, 100, 3, -50, 9, 70};  // (tick, raw)
  const TPBlockTimeValue block(nullptr, 5, 3, 2 * kUnitsPerNs, 1, 0.5f, 10.0f, pairs.data());
  EXPECT_EQ(block.Coding, 11);
  EXPECT_EQ(block.Flags, TPBlockTimeValue::FlagTimedSamples);
  EXPECT_EQ(block.TriggerIndex, -1);
  EXPECT_EQ(block.MinValue, -15.0f);
  EXPECT_EQ(block.MaxValue, 60.0f);
  EXPECT_EQ(block.ActualValue, 60.0f);
  EXPECT_EQ(block.LastValue, 45.0f);
  EXPECT_EQ(block.Duration, 18) << "raised to the last tick";
  ExpectWrittenRecordParses(block, "coding 11");
  std::vector<int32_t> late{0, 1, 100000, 2};
  // Tick 100,000 at 3 ns would give 300,000 ns. The cap is 65,536 ticks of 3 ns, or 196,608 ns; 3
  // * kUnitsPerNs equals that number here, but it is a duration in ns and not an interval.
  EXPECT_EQ(TPBlockTimeValue(nullptr, 0, 2, 3 * kUnitsPerNs, 1, 1, 0, late.data()).Duration, 3 * kUnitsPerNs)
      << "lowered to 65,536 intervals";
}

// ---- Device records ----

struct DeviceCase {
  int kind;
  int compression;
  int count;
  bool recode;
};

TEST(TPBlockTimeValue, DeviceRecordsBuildBlocks) {
  const DeviceCase cases[] = {{5, 0, 40, false}, {6, 1, 33, false}, {5, 2, 50, false}, {6, 3, 20, false},
                              {5, 0, 40, true},  {5, 1, 1, false},  {5, 2, 1, false},  {5, 3, 1, false},
                              {5, 0, 1, false},  {5, 0, 1, true}};
  // Raised before each use, so every case gets its own random data.
  int seed = 0;
  for (const DeviceCase& c : cases) {
    const std::string what = "compression " + std::to_string(c.compression) + " count " + std::to_string(c.count) +
                             (c.recode ? " re-coded" : "");
    const OracleRecord device = RunPayloadOracle({"device", std::to_string(c.kind), std::to_string(c.compression),
                                                  std::to_string(++seed), std::to_string(c.count)});
    const auto* bytes = reinterpret_cast<const uint8_t*>(device.record.data());
    const TPBlockTimeValue block(bytes, device.record.size(), c.recode);
    const int flags = static_cast<int>(device.Field("flags"));
    const float scale = device.FloatField("scale");
    const float offset = device.FloatField("offset");
    // Only uncompressed data are re-coded, into coding 5; compressed data keep the coding that
    // belongs to their compression.
    const bool recoded = c.recode && c.compression == 0;
    // Indexed by the compression number: 0 gives coding 1, 1 gives 2, 2 gives 3 and 3 gives 6.
    static constexpr uint8_t kCodings[] = {1, 2, 3, 6};
    EXPECT_EQ(block.Coding, recoded ? 5 : kCodings[c.compression]) << what;
    EXPECT_EQ(block.SampleCount, static_cast<uint32_t>(c.count)) << what;
    // Device flag 0x20 means that the interval is in ns; without it the unit is 1,000 ns. An
    // interval of 10 becomes 655,360 units with the flag and 655,360,000 without.
    EXPECT_EQ(block.SampleInterval, device.Field("interval") * kUnitsPerNs * ((flags & 0x20) ? 1 : 1000)) << what;
    // A device trigger of 0 means no trigger, which a block stores as -1.
    EXPECT_EQ(block.TriggerIndex, device.Field("trigger") == 0 ? -1 : device.Field("trigger")) << what;
    // The meaning is inverted: the device sets 0x80 when the signal continues, while the block
    // sets bit 0 when it does not.
    EXPECT_EQ(block.Flags & 1, (flags & 0x80) ? 0 : 1) << what;
    EXPECT_EQ((block.Flags & 2) != 0, c.compression == 3) << what;
    // Re-coding: (h + 1) >> 2 or (h + 2) >> 2, clamped to +-8191, with a scale 32767/8191 times larger.
    const float blockScale = recoded ? static_cast<float>(scale * (32767.0 / 8191.0)) : scale;
    std::vector<float> values;
    for (const auto& row : device.Rows("raw")) {
      int32_t raw = std::stoi(row[1]);
      // The two roundings treat both signs alike and send halves toward zero: 2 and -2 give 0, 3
      // gives 1 and -3 gives -1. The clamp is needed at the ends, where 32767 gives 8192 and
      // -32768 gives -8192.
      if (recoded) raw = std::clamp(raw >= 0 ? (raw + 1) >> 2 : (raw + 2) >> 2, -8191, 8191);
      // Computed in double and rounded to float once. The samples below are compared exactly, so
      // another order of rounding could fail in the last bit.
      values.push_back(static_cast<float>(raw * static_cast<double>(blockScale) + offset));
    }
    Owners owners;
    const TPValue* owner = owners.Make();
    SPBlockReadCursor cursor;
    double sum = 0;
    for (uint32_t n = 0; n < values.size(); ++n) {
      TPValue* sample = owners.Keep(block.GetSample(n, &cursor, owner));
      ASSERT_NE(sample, nullptr) << what;
      EXPECT_EQ(sample->FloatB(), values[n]) << what << " sample " << n;
      sum += values[n];
    }
    EXPECT_EQ(block.MinValue, *std::min_element(values.begin(), values.end())) << what;
    EXPECT_EQ(block.MaxValue, *std::max_element(values.begin(), values.end())) << what;
    EXPECT_EQ(block.LastValue, values.back()) << what;
    EXPECT_NEAR(block.MeanValue, sum / c.count, 1e-3 * (1 + std::abs(sum / c.count))) << what;
    // A single sample is its own mean, so no tolerance is allowed here.
    if (c.count == 1) {
      EXPECT_EQ(block.MeanValue, values[0]) << what;
    }
    // The device's actual value is a full 16-bit raw that re-coding does not shift, so it takes
    // the original scale even when the samples use the larger one.
    float actual = static_cast<float>(device.Field("actual") * static_cast<double>(recoded ? scale : blockScale) +
                                      offset);
    // Applies only when re-coding: with device flag 0x10 a negative actual value is stored as its
    // magnitude.
    if (recoded && (flags & 0x10) && actual < 0) actual = -actual;
    EXPECT_EQ(block.ActualValue, actual) << what;
    ExpectWrittenRecordParses(block, what);
  }
}

// Names only the header fields these tests vary; the rest keep the defaults of the support header.
std::string DeviceRecord(uint8_t kind, uint8_t compression, uint16_t count, const std::string& data,
                         uint32_t interval = 10) {
  return PayloadTest::DeviceRecord({.kind = kind, .compression = compression, .count = count, .interval = interval},
                                   data);
}

// block and spectrum say which of the two results must be created; both false means that the
// record is refused.
struct CreateCase {
  const char* what;
  std::string record;
  size_t cut;  // bytes taken off the end of what is passed
  bool block;
  bool spectrum;
};

TEST(TPBlockTimeValue, CreateFromDeviceRecordValidatesTheRecord) {
  const std::string two(2, '\x01');
  // Kinds 5 and 6 give a block, 7 and 8 a spectrum. The data length must suit the compression:
  // exactly two bytes a sample for 0, one for 1, and for the byte deltas of 2 a variable length of
  // at most two. Strings holding 0x80 are built with an explicit length of 2.
  const CreateCase cases[] = {
      {"kind 5", DeviceRecord(5, 0, 1, two), 0, true, false},
      {"kind 6", DeviceRecord(6, 1, 2, two), 0, true, false},
      {"kind 7", DeviceRecord(7, 0, 1, two), 0, false, true},
      {"kind 8", DeviceRecord(8, 1, 2, two), 0, false, true},
      {"kind 4", DeviceRecord(4, 0, 1, two), 0, false, false},
      {"kind 9", DeviceRecord(9, 0, 1, two), 0, false, false},
      {"spectrum of byte deltas", DeviceRecord(7, 2, 2, two), 0, false, false},
      {"count 0", DeviceRecord(5, 0, 0, ""), 0, false, false},
      {"byte deltas of count bytes", DeviceRecord(5, 2, 2, two), 0, true, false},
      {"byte deltas of 2 x count bytes", DeviceRecord(5, 2, 1, std::string("\x80\x01", 2)), 0, true, false},
      {"byte deltas of more than 2 x count bytes", DeviceRecord(5, 2, 1, "\x01\x01\x01"), 0, false, false},
      {"byte deltas cut inside an absolute code", DeviceRecord(5, 2, 2, std::string("\x01\x80", 2)), 0, false, false},
      {"16-bit values with one byte too many", DeviceRecord(5, 0, 1, "\x01\x01\x01"), 0, false, false},
      {"ticks of 4 x count bytes", DeviceRecord(5, 3, 1, "\x01\x01\x01\x01"), 0, true, false},
      {"compression 4", DeviceRecord(5, 4, 1, two), 0, false, false},
      {"size beyond the bytes given", DeviceRecord(5, 0, 1, two), 1, false, false},
      {"interval 0", DeviceRecord(5, 0, 1, two, 0), 0, false, false},
      {"shorter than the header", std::string(20, '\0'), 0, false, false},
  };
  for (const CreateCase& c : cases) {
    TPBlockTimeValue* block = nullptr;
    Client::TPSpectrumValue* spectrum = nullptr;
    // cut lowers only the length passed in. The size inside the record stays as it was and then
    // claims more bytes than are given.
    TPBlockTimeValue::CreateFromDeviceRecord(reinterpret_cast<const uint8_t*>(c.record.data()),
                                             c.record.size() - c.cut, &block, &spectrum, true);
    // Both pointers start as null, so a null afterwards shows that nothing was created.
    EXPECT_EQ(block != nullptr, c.block) << c.what;
    EXPECT_EQ(spectrum != nullptr, c.spectrum) << c.what;
    // The created objects belong to the caller; deleting a null pointer does nothing, so refused
    // cases need no check.
    delete block;
    delete spectrum;
  }
  // A stored raw device block holds its record 16 bytes in.
  const std::string raw = std::string(16, '\x77') + DeviceRecord(6, 0, 1, two);
  TPBlockTimeValue* block = nullptr;
  Client::TPSpectrumValue* spectrum = nullptr;
  TPBlockTimeValue::CreateFromRawBlock(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &block, &spectrum);
  ASSERT_NE(block, nullptr);
  // The record is uncompressed, so coding 5 here would mean that it had been re-coded.
  EXPECT_EQ(block->Coding, 1) << "no re-coding";
  delete block;
}

TEST(TPBlockTimeValue, ConstructorsRefuseTheirPreconditionsWithTheirMessages) {
  // Longer than the largest count passed below, 131,072, so a refusal comes from the count and not
  // from a short array.
  std::vector<int32_t> raw(200000, 1);
  const std::string two(2, '\x01');
  const std::string good = DeviceRecord(5, 0, 1, two);
  // The inner lambda captures the record by value. It runs later, in ExpectRefusals, when the
  // temporary string passed in no longer exists.
  const auto fromRecord = [](const std::string& record) {
    return [record] { TPBlockTimeValue(reinterpret_cast<const uint8_t*>(record.data()), record.size(), false); };
  };
  const PayloadTest::ThrowCase cases[] = {
      {"no record", [] { TPBlockTimeValue(nullptr, 0, false); }, "Invalid VeskComplexValue"},
      {"spectrum kind", fromRecord(DeviceRecord(7, 0, 1, two)), "Invalid VeskComplexValue"},
      {"compression 4", fromRecord(DeviceRecord(5, 4, 1, two)), "Invalid VeskComplexValue Compression"},
      {"data do not fit", fromRecord(DeviceRecord(5, 0, 2, two)), "Invalid VeskComplexValue"},
      {"no samples", fromRecord(DeviceRecord(5, 1, 0, "")), "Invalid VeskComplexValue"},
      {"coding 8", [&] { TPBlockTimeValue(8, 0, nullptr, 0, -1, 4, 1, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"count 0", [&] { TPBlockTimeValue(7, 0, nullptr, 0, -1, 0, 1, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"interval 0", [&] { TPBlockTimeValue(10, 0, nullptr, 0, -1, 4, 0, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"negative interval", [&] { TPBlockTimeValue(7, 0, nullptr, 0, -1, 4, -5, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"no array", [] { TPBlockTimeValue(7, 0, nullptr, 0, -1, 4, 1, 1, 0, nullptr); },
       "Invalid Block Constructor Parameter"},
      {"65,537 floats", [&] { TPBlockTimeValue(7, 0, nullptr, 0, -1, 65537, 1, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"131,072 half-float samples", [&] { TPBlockTimeValue(10, 0, nullptr, 0, -1, 131072, 1, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"timed without samples", [&] { TPBlockTimeValue(nullptr, 0, 0, 1, 0, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
      {"timed without interval", [&] { TPBlockTimeValue(nullptr, 0, 2, 0, 0, 1, 0, raw.data()); },
       "Invalid Block Constructor Parameter"},
  };
  PayloadTest::ExpectRefusals(cases);
  EXPECT_NO_THROW(fromRecord(good)());
  // The largest accepted counts fill the same space: 65,536 floats take 262,144 bytes, and 131,071
  // samples of coding 10 take 4 + 2 * 131,070 = 262,144 bytes. One sample more is refused in the
  // table above.
  EXPECT_NO_THROW(TPBlockTimeValue(7, 0, nullptr, 0, -1, 65536, 1, 1, 0, raw.data()));
  EXPECT_NO_THROW(TPBlockTimeValue(10, 0, nullptr, 0, -1, 131071, 1, 1, 0, raw.data()));
}

// ---- Minimum, maximum, times and states ----

// A coding-1 block from a device record with these raw samples.
TPBlockTimeValue Coding1(const std::vector<int16_t>& raws, float scale = 1.0f, uint8_t flags = 0x80) {
  const std::string data(reinterpret_cast<const char*>(raws.data()), 2 * raws.size());
  // Flag 0x20 is always added. The tests that use this helper count on the default interval of 10,
  // so samples lie 10 ns apart. The default flag 0x80 marks the block as continued.
  const std::string record = PayloadTest::DeviceRecord(
      {.count = static_cast<uint16_t>(raws.size()), .flags = static_cast<uint8_t>(flags | 0x20), .scale = scale},
      data);  // flag 0x20: the interval in ns
  // The record is destroyed on return, so the block must hold its own copy of the samples.
  return TPBlockTimeValue(reinterpret_cast<const uint8_t*>(record.data()), record.size(), false);
}

struct ExtremeCase {
  const char* what;
  std::vector<int16_t> raws;
  float scale;
  bool maximum;
  int64_t index;  // the sample whose time the result carries
  float value;
};

// The time of the result shows which of several equal samples was chosen. That is not simply the
// first: {5, 1, 1} gives index 1, but {3, 1, 1, 2} gives index 2 although the value 1 first stands
// at index 1. A plain scan from left to right would change the second result.
TEST(TPBlockTimeValue, MinimumAndMaximumScanInPairs) {
  const ExtremeCase cases[] = {
      {"5 1 1: the odd sample is strictly smaller, the trailing one is not", {5, 1, 1}, 1, false, 1, 1},
      {"3 1 1 2: the even candidate keeps the tie", {3, 1, 1, 2}, 1, false, 2, 1},
      {"1 4 1 1: sample 0", {1, 4, 1, 1}, 1, false, 0, 1},
      {"one sample", {-7}, 1, true, 0, -7},
      {"odd count, last strictly larger", {1, 2, 3}, 1, true, 2, 3},
      {"negative scale: the minimum is the largest raw", {1, 9, 4}, -2, false, 1, -18},
      {"negative scale: the maximum is the smallest raw", {1, 9, 4}, -2, true, 0, -2},
  };
  Owners owners;
  const TPValue* owner = owners.Make();
  for (const ExtremeCase& c : cases) {
    const TPBlockTimeValue block = Coding1(c.raws, c.scale);
    // With a negative scale the order of the raws turns round: 1, 9, 4 at scale -2 are -2, -18,
    // -8, so the minimum comes from the largest raw.
    TPValue* extreme = owners.Keep(c.maximum ? block.GetMaxValue(owner) : block.GetMinValue(owner));
    ASSERT_NE(extreme, nullptr) << c.what;
    EXPECT_EQ(extreme->kind, c.maximum ? TPValueKind::Maximum : TPValueKind::Minimum) << c.what;
    EXPECT_EQ(extreme->FloatB(), c.value) << c.what;
    EXPECT_EQ(extreme->timeNs, owner->timeNs + c.index * 10) << c.what;
  }
}

TEST(TPBlockTimeValue, ExtremesOfDeltaAndFloatCodingsKeepTheFirstInScanOrder) {
  std::vector<int32_t> values{5, -3, 8, -3, 8, 0};
  TPBlockTimeValue block;
  block.Scale = 2;
  block.SampleInterval = kUnitsPerNs;
  // The samples are encoded directly into a block whose scale and interval were set by hand,
  // without a record.
  block.EncodeNibbleDeltas(6, values.data());
  Owners owners;
  const TPValue* owner = owners.Make();
  // Here the first of equal values wins: -3 first stands at index 1 and 8 at index 2. At 1 ns for
  // each sample the index is also the time offset.
  EXPECT_EQ(owners.Keep(block.GetMinValue(owner))->timeNs, owner->timeNs + 1);
  EXPECT_EQ(owners.Keep(block.GetMaxValue(owner))->timeNs, owner->timeNs + 2);
  EXPECT_EQ(owners.Keep(block.GetMaxValue(owner))->FloatB(), 16.0f);
}

TEST(TPBlockTimeValue, SampleTimesReachTheBlockEnd) {
  const TPBlockTimeValue block = Coding1({1, 2, 3});
  Owners owners;
  const TPValue* owner = owners.Make();
  const TPUTCTime ownerTime = owner->GetStamp();
  EXPECT_EQ(block.GetSampleTime(1, &ownerTime).count, ownerTime.count + 10);
  // An index equal to the sample count is still allowed and gives the end of the block. The next
  // one, or a missing owner time, gives a zero time that counts as a duration.
  EXPECT_EQ(block.GetSampleTime(3, &ownerTime).count, ownerTime.count + block.Duration);
  EXPECT_EQ(block.GetSampleTime(4, &ownerTime).count, TPUTCTime::ZeroTime().count);
  EXPECT_TRUE(block.GetSampleTime(4, &ownerTime).IsDuration());
  EXPECT_TRUE(block.GetSampleTime(0, nullptr).IsDuration());
  TPValue* first = owners.Keep(block.GetSampleAtTime(owner->timeNs, nullptr, owner));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FloatB(), 1.0f);
  // Sample 1 stands at 10 ns and sample 2 at 20 ns, so at 19 ns sample 1 is still the valid one.
  TPValue* middle = owners.Keep(block.GetSampleAtTime(owner->timeNs + 19, nullptr, owner));
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->FloatB(), 2.0f) << "the last sample at or before the time";
  EXPECT_EQ(block.GetSampleAtTime(owner->timeNs + block.Duration + 1, nullptr, owner), nullptr);
  EXPECT_EQ(block.GetSampleAtTime(owner->timeNs - 1, nullptr, owner), nullptr);
  TPValue* last = owners.Keep(block.GetLastValue(owner));
  // The last value carries the final nanosecond of the block, not the time at which its sample was
  // taken.
  EXPECT_EQ(last->timeNs, owner->timeNs + block.Duration - 1);
  EXPECT_EQ(last->FloatB(), 3.0f);
  TPValue* mean = owners.Keep(block.GetMeanValue(owner));
  EXPECT_EQ(mean->kind, TPValueKind::Mean);
  EXPECT_EQ(mean->FloatB(), 2.0f);
}

TEST(TPBlockTimeValue, RangeStatesFollowTheOwner) {
  // The two ends of the 16-bit range around a value well inside it.
  const TPBlockTimeValue block = Coding1({32767, 0, -32768});
  Owners owners;
  const auto states = [&](uint64_t ownerState) {
    const TPValue* owner = owners.Make(ownerState);
    std::vector<uint64_t> result;
    for (uint32_t n = 0; n < 3; ++n) result.push_back(owners.Keep(block.GetSample(n, nullptr, owner))->state);
    return result;
  };
  constexpr uint64_t kScalar = TPValueState::ScalarPayload;
  EXPECT_EQ(states(0), (std::vector<uint64_t>{kScalar, kScalar, kScalar})) << "no range check asked for";
  // An Overrange bit in the owner only asks for the check; each sample then gets Overrange,
  // Underrange or neither from its own raw value. The owner's HeapPayload must not be passed on,
  // because the samples hold a scalar.
  EXPECT_EQ(states(TPValueState::Overrange | TPValueState::HeapPayload),
            (std::vector<uint64_t>{kScalar | TPValueState::Overrange, kScalar, kScalar | TPValueState::Underrange}));
}

TEST(TPBlockTimeValue, IntermittentMarksTheLastSampleOrEverySample) {
  Owners owners;
  const TPValue* owner = owners.Make();
  const TPBlockTimeValue notContinued = Coding1({1, 5, 3}, 1, 0x00);
  EXPECT_FALSE(owners.Keep(notContinued.GetSample(1, nullptr, owner))->state & TPValueState::Intermittent);
  EXPECT_TRUE(owners.Keep(notContinued.GetSample(2, nullptr, owner))->state & TPValueState::Intermittent);
  // The maximum is the 5 at index 1. The mark depends on the sample's position, so an extreme gets
  // it only when it is the last sample.
  EXPECT_FALSE(owners.Keep(notContinued.GetMaxValue(owner))->state & TPValueState::Intermittent);
  EXPECT_TRUE(owners.Keep(notContinued.GetLastValue(owner))->state & TPValueState::Intermittent);
  const TPBlockTimeValue continued = Coding1({1, 5, 3}, 1, 0x80);
  EXPECT_FALSE(owners.Keep(continued.GetSample(2, nullptr, owner))->state & TPValueState::Intermittent);
  // In a continued block the owner's own Intermittent bit takes effect, and again only on the last
  // sample.
  const TPValue* intermittentOwner = owners.Make(TPValueState::Intermittent);
  EXPECT_TRUE(owners.Keep(continued.GetSample(2, nullptr, intermittentOwner))->state & TPValueState::Intermittent);
  EXPECT_FALSE(owners.Keep(continued.GetSample(1, nullptr, intermittentOwner))->state & TPValueState::Intermittent);
  std::vector<int32_t> pairs{0, 1, 1, 2};
  const TPBlockTimeValue timed(nullptr, 0, 2, kUnitsPerNs, 2, 1, 0, pairs.data());
  // In a block with a tick for each value, every sample is marked, and so is the minimum taken
  // from them.
  for (uint32_t n = 0; n < 2; ++n)
    EXPECT_TRUE(owners.Keep(timed.GetSample(n, nullptr, owner))->state & TPValueState::Intermittent);
  EXPECT_TRUE(owners.Keep(timed.GetMinValue(owner))->state & TPValueState::Intermittent);
}

// ---- Range statistics ----

TEST(TPBlockTimeValue, RangeStatisticsWalkConsecutiveRangesWithOneCursor) {
  const OracleRecord generated = Generate(4, 21, 300);
  TPBlockTimeValue block;
  ASSERT_TRUE(ReadRecord(block, generated.record));
  std::vector<float> values;
  for (const auto& row : generated.Rows("sample")) values.push_back(PayloadTest::FloatOfBits(row[1]));
  SPBlockReadCursor cursor;
  // Ranges start 31 apart because each call also reads the sample at last: the cursor stands there
  // afterwards, and the next range begins right behind it.
  for (uint32_t first = 0; first + 30 < 300; first += 31) {
    const uint32_t last = first + 30;
    // Takes last before first. The sample at last is reported as the last value but is not counted
    // in minimum, maximum and mean, so each range counts 30 samples.
    const TPBlockStatistics walked = block.GetRangeStatistics(&cursor, last, first);
    // The same range without a cursor must give the same result, which shows that the cursor
    // carries no error from one range to the next.
    const TPBlockStatistics alone = block.GetRangeStatistics(nullptr, last, first);
    EXPECT_EQ(cursor.index, last);
    EXPECT_EQ(walked.minimum, alone.minimum);
    EXPECT_EQ(walked.mean, alone.mean);
    const auto begin = values.begin() + first;
    const auto end = values.begin() + last;
    // minimum belongs to the smallest raw value. With a negative scale it is therefore the largest
    // scaled value, unlike the result of GetMinValue.
    EXPECT_EQ(walked.minimum, block.Scale >= 0 ? *std::min_element(begin, end) : *std::max_element(begin, end));
    EXPECT_EQ(walked.maximum, block.Scale >= 0 ? *std::max_element(begin, end) : *std::min_element(begin, end));
    EXPECT_EQ(walked.last, values[last]);
    double sum = 0;
    for (auto it = begin; it != end; ++it) sum += *it;
    EXPECT_NEAR(walked.mean, sum / 30, 1e-3 * (1 + std::abs(sum / 30)));
  }
}

TEST(TPBlockTimeValue, RangeStatisticsWithoutCountedSamples) {
  const TPBlockTimeValue block = Coding1({4, 6});
  // With first equal to last no sample is counted. Minimum and maximum keep the start values of
  // the search, the int32_t limits, scaled by 1, while last is still read from sample 1.
  const TPBlockStatistics empty = block.GetRangeStatistics(nullptr, 1, 1);
  EXPECT_EQ(empty.minimum, static_cast<float>(2147483647.0));
  EXPECT_EQ(empty.maximum, static_cast<float>(-2147483648.0));
  EXPECT_EQ(empty.mean, 0.0f) << "Offset";
  EXPECT_EQ(empty.last, 6.0f);
  std::vector<int32_t> raw{1, 2};
  const TPBlockTimeValue floats(7, 0, nullptr, 0, -1, 2, 1, 1, 0, raw.data());
  const TPBlockStatistics floatEmpty = floats.GetRangeStatistics(nullptr, 0, 0);
  // Float codings start their search from these limits instead of the int32_t ones.
  EXPECT_EQ(floatEmpty.minimum, 3.4e38f);
  EXPECT_EQ(floatEmpty.maximum, -3.4e38f);
  // Index 2 lies behind the two samples, so the whole result is zero and does not hold the start
  // values of the search.
  const TPBlockStatistics beyond = block.GetRangeStatistics(nullptr, 2, 0);
  EXPECT_EQ(beyond.minimum, 0.0f);
  EXPECT_EQ(beyond.last, 0.0f);
}

// ---- Damaged and empty records ----

std::string WithField(std::string record, size_t offset, const void* value, size_t size) {
  // The copy is not checked, so offset + size must stay inside the record. The tests use these
  // offsets: 0 for the size, 8 for the sample bytes, 12 for the count and 28 for the interval. The
  // record comes in by value, so the caller's string stays intact for the next case.
  std::memcpy(record.data() + offset, value, size);
  return record;
}

TEST(TPBlockTimeValue, DamagedRecordsAreRefused) {
  const std::string plain = Generate(1, 5, 6).record;
  const std::string delta = Generate(5, 5, 6).record;
  const std::string segmented = Generate(15, 5, 6).record;
  // One more than the six samples generated above, the smallest count that the data cannot hold.
  const uint32_t tooMany = 7;
  const uint32_t huge = 0xFFFFFFF0;
  const int64_t zero = 0;
  const int64_t negative = -65536;
  const uint32_t bytes = 2;
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"size beyond the stream", WithField(plain, 0, &huge, 4)},
      {"size below the fixed fields", WithField(plain, 0, &bytes, 4)},
      {"count beyond the 16-bit data", WithField(plain, 12, &tooMany, 4)},
      {"count beyond the delta codes", WithField(delta, 12, &tooMany, 4)},
      {"count beyond the segments", WithField(segmented, 12, &tooMany, 4)},
      {"sample bytes beyond the record", WithField(plain, 8, &huge, 4)},
      {"sample bytes of another count", WithField(segmented, 8, &bytes, 4)},
      {"interval 0 with samples", WithField(plain, 28, &zero, 8)},
      {"negative interval with samples", WithField(plain, 28, &negative, 8)},
  };
  for (const auto& c : cases) {
    TPBlockTimeValue block;
    EXPECT_FALSE(ReadRecord(block, c.record)) << c.what;
  }
  // Every shorter piece must fail, from no bytes at all to one byte less than the full record.
  for (const std::string* record : {&plain, &delta, &segmented})
    for (size_t length = 0; length < record->size(); ++length) {
      TPBlockTimeValue block;
      EXPECT_FALSE(ReadRecord(block, record->substr(0, length))) << length;
    }
}

TEST(TPBlockTimeValue, StoredEmptyBlocksAreRead) {
  for (const int coding : {1, 5, 10, 13}) {
    std::string record = Generate(coding == 13 ? 1 : coding, 9, 1).record;
    const uint32_t zero = 0;
    const int64_t noInterval = 0;
    // Byte 5 is the coding. Coding 13 is made by relabelling a record of coding 1, which works
    // because all sample data are removed below.
    record[5] = static_cast<char>(coding);
    record = WithField(record, 8, &zero, 4);   // no sample bytes
    record = WithField(record, 12, &zero, 4);  // no samples
    // An interval of 0 is allowed only here, where there are no samples; DamagedRecordsAreRefused
    // expects it to fail otherwise.
    record = WithField(record, 28, &noInterval, 8);
    const uint32_t dataBytes = static_cast<uint32_t>(record.size()) - 77;
    // The data begin at byte 72. Cutting them moves the five closing bytes up behind the header,
    // and the size field must then be set to the new length of 77.
    record.erase(72, dataBytes);
    const uint32_t size = 77;
    record = WithField(record, 0, &size, 4);
    TPBlockTimeValue block;
    ASSERT_TRUE(ReadRecord(block, record)) << coding;
    Owners owners;
    const TPValue* owner = owners.Make();
    // Whatever needs a sample gives null, and the range statistics give zero. Mean and last value
    // are still returned below, since they do not depend on a sample being there.
    EXPECT_EQ(block.GetSample(0, nullptr, owner), nullptr);
    EXPECT_EQ(block.GetSampleAtTime(owner->timeNs, nullptr, owner), nullptr);
    EXPECT_EQ(block.GetMinValue(owner), nullptr);
    EXPECT_EQ(block.GetMaxValue(owner), nullptr);
    EXPECT_EQ(block.GetRangeStatistics(nullptr, 0, 0).last, 0.0f);
    EXPECT_EQ(block.GetStatistics().mean, block.MeanValue);
    EXPECT_NE(owners.Keep(block.GetMeanValue(owner)), nullptr);
    EXPECT_NE(owners.Keep(block.GetLastValue(owner)), nullptr);
    ExpectWrittenRecordParses(block, "empty coding " + std::to_string(coding));
  }
}

// ---- Copy and equality ----

TEST(TPBlockTimeValue, CopiesAreEqualAndIndependent) {
  for (const int coding : {3, 16}) {
    TPBlockTimeValue block;
    ASSERT_TRUE(ReadRecord(block, Generate(coding, 30, 50).record));
    TPBlockTimeValue copy(block);
    EXPECT_TRUE(copy.IsEqual(block));
    TPBlockTimeValue assigned;
    assigned = block;
    EXPECT_TRUE(assigned.IsEqual(block));
    const TPBlockTimeValue& alias = assigned;
    // alias names the same object, so this is a self-assignment; the samples must survive it.
    assigned = alias;
    EXPECT_TRUE(assigned.IsEqual(block));
    TPBlockTimeValue other;
    ASSERT_TRUE(ReadRecord(other, Generate(coding, 31, 50).record));
    // Same coding and count but another seed, so IsEqual must look at the contents and not only at
    // the shape.
    EXPECT_FALSE(other.IsEqual(block));
    copy.ActualValue += 1;
    // Changing the copy must leave the original alone; if the two shared this field, they would
    // still be equal.
    EXPECT_FALSE(copy.IsEqual(block));
  }
}

}  // namespace
