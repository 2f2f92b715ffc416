/*
 * Checks spectrum values in all 20 line codings: decoding, the codings chosen by the constructors,
 * conversion of old records, and refusals. Lines come in three ways, from oracle records, from
 * integer arrays and from device records, and are read back through GetMagnitudeAndPhase,
 * GetMagnitude and GetFrequency. ExpectLines is the common comparison with the oracle, whether the
 * oracle made the record or parsed a written one. Several tests patch record bytes directly and so
 * depend on the record layout: size at 0, version at 4, coding at 5, flags at 6, data size at 8,
 * line count at 12 and data from 36.
 */
#include "Common/Values/TPSpectrumValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "support/PayloadTestSupport.h"

namespace {

using Client::TPSpectrumValue;
using Client::TPValue;
using PayloadTest::OracleRecord;
using PayloadTest::ReadRecord;
using PayloadTest::RunPayloadOracle;

constexpr double kPi = 3.141592653589793;

// Version 6 is the default because it is the one that carries every field tested here; lower
// versions leave out fields at the end.
OracleRecord Generate(int coding, int seed, int count, int version = 6) {
  return RunPayloadOracle(
      {"spectrum", std::to_string(coding), std::to_string(seed), std::to_string(count), std::to_string(version)});
}

// A float computed in double and narrowed, against the oracle's double.
void ExpectClose(float actual, double expected, const std::string& what) {
  // The tolerance is absolute near zero and relative for large values: 1e-6 for an expected 0,
  // about 1e-3 for 1000. A fixed one would be too strict for large floats or too loose for small
  // ones.
  EXPECT_NEAR(actual, expected, 1e-6 * (1 + std::abs(expected))) << what;
}

// Every "line" row of the oracle: magnitude, phase (degrees) and frequency.
void ExpectLines(const TPSpectrumValue& spectrum, const OracleRecord& expected, const std::string& what) {
  // A failed ASSERT leaves only this helper. The calling test goes on, but no line is looked up
  // with a wrong count.
  ASSERT_EQ(expected.Rows("line").size(), spectrum.LineCount) << what;
  for (const auto& row : expected.Rows("line")) {
    const auto n = static_cast<uint32_t>(std::stoul(row[0]));
    const double magnitude = std::stod(row[1]);
    const double phase = std::stod(row[2]);
    float gotMagnitude = 0;
    float gotPhase = 0;
    spectrum.GetMagnitudeAndPhase(n, gotMagnitude, gotPhase);
    const std::string line = what + " line " + row[0];
    ExpectClose(gotMagnitude, magnitude, line + " magnitude");
    ExpectClose(gotPhase, phase, line + " phase");
    // With a phase-only coding GetMagnitude returns the phase in degrees, so the expected column
    // changes with the coding.
    ExpectClose(spectrum.GetMagnitude(n), spectrum.HasPhaseOnly() ? phase : magnitude, line + " GetMagnitude");
    ExpectClose(spectrum.GetFrequency(n), std::stod(row[3]), line + " frequency");
  }
}

TEST(TPSpectrumValue, RecordsOfEveryCodingDecodeToTheGeneratedLines) {
  // Codings in neither list (1-4, 11, 14, 17 and 18) hold magnitudes only, and both queries must
  // return false for them.
  const std::vector<int> both{5, 6, 7, 8, 10, 13, 16, 20};
  const std::vector<int> phaseOnly{9, 12, 15, 19};
  for (int coding = 1; coding <= 20; ++coding) {
    for (const int count : {1, 9, coding == 20 ? 6000 : 40}) {  // 6000 pairs of 24 bits take two segments
      const std::string what = "coding " + std::to_string(coding) + " count " + std::to_string(count);
      // The seed differs per coding, so the codings are not all tested with the same numbers.
      const OracleRecord generated = Generate(coding, 200 + coding, count);
      Common::TPMemoryStream stream;
      PayloadTest::Load(stream, generated.record);
      TPSpectrumValue spectrum;
      ASSERT_TRUE(spectrum.Read(stream)) << what;
      EXPECT_EQ(stream.Position(), static_cast<int64_t>(generated.record.size())) << what;
      EXPECT_EQ(spectrum.GetStreamSize(), static_cast<int64_t>(generated.record.size())) << what;
      EXPECT_EQ(spectrum.HasMagnitudeAndPhase(), std::count(both.begin(), both.end(), coding) == 1) << what;
      EXPECT_EQ(spectrum.HasPhaseOnly(), std::count(phaseOnly.begin(), phaseOnly.end(), coding) == 1) << what;
      ExpectLines(spectrum, generated, what);
      // LineCount is the first index past the end. The getters answer 0 there instead of failing.
      EXPECT_EQ(spectrum.GetMagnitude(spectrum.LineCount), 0.0f);
      EXPECT_EQ(spectrum.GetFrequency(spectrum.LineCount), 0.0f);
    }
  }
}

// Older versions lack the fields at the end; their defaults apply.
TEST(TPSpectrumValue, OlderVersionsTakeDefaults) {
  for (int version = 0; version <= 5; ++version) {
    const std::string what = "version " + std::to_string(version);
    // Coding 16 has magnitude and phase, so ExpectLines also covers the phases of each old
    // version.
    const OracleRecord generated = Generate(16, 30 + version, 7, version);
    TPSpectrumValue spectrum;
    ASSERT_TRUE(ReadRecord(spectrum, generated.record)) << what;
    EXPECT_EQ(spectrum.Version, version) << what;
    // Set after reading whatever the version, so later code finds the flags in one form.
    EXPECT_TRUE(spectrum.Flags & TPSpectrumValue::FlagCurrentForm) << what;
    ExpectLines(spectrum, generated, what);
    EXPECT_EQ(spectrum.PhaseScale, 1.0f) << what;
    // The start time exists from version 3 on; before that it must read as 0.
    EXPECT_EQ(spectrum.StartTime == 0, version < 3) << what;
  }
}

// Records of version 1 carry the step in micro-hertz and an integer speed; a
// version-5 record without flag bit 4 has bits 1-3 inverted.
TEST(TPSpectrumValue, OldRecordFieldsConvert) {
  // One line of value 5 is enough, as only the header fields matter here. The arguments after the
  // end time are device word, frequency step, line count, scale and phase scale.
  TPSpectrumValue made(false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 1, 1, 1,
                       std::vector<int32_t>{5}.data(), nullptr);
  Common::TPMemoryStream stream;
  ASSERT_TRUE(made.Write(stream));
  std::string record = PayloadTest::Content(stream);
  const uint32_t microHertz = 2500;
  const int32_t speed = 1480;
  // Bytes 16 and 20 hold the step and the speed as integers. Version 1 takes its values from
  // there, so 2500 micro-hertz become 0.0025 and 1480 becomes 1480.0.
  std::memcpy(record.data() + 16, &microHertz, 4);
  std::memcpy(record.data() + 20, &speed, 4);
  record[4] = 1;
  TPSpectrumValue v1;
  ASSERT_TRUE(ReadRecord(v1, record));
  EXPECT_FLOAT_EQ(v1.FrequencyStep, 0.0025f);
  EXPECT_EQ(v1.Speed, 1480.0f);
  EXPECT_EQ(v1.PhaseScale, 1.0f);
  record[4] = 5;
  // Bit 4 (0x10) is missing, so bits 1-3 are inverted: 0x02 ^ 0x0E = 0x0C. With bit 4 added to
  // mark the current form the result is 0x1C.
  const uint16_t oldFlags = 0x02;
  std::memcpy(record.data() + 6, &oldFlags, 2);
  TPSpectrumValue v5;
  ASSERT_TRUE(ReadRecord(v5, record));
  EXPECT_EQ(v5.Flags, 0x1C);
}

TEST(TPSpectrumValue, PhasesNormaliseBeforeTheOffset) {
  // Both ends of the range stay as they are: pi is not turned into -pi or the other way round.
  EXPECT_EQ(Client::NormalizePhase(kPi), kPi);
  EXPECT_EQ(Client::NormalizePhase(-kPi), -kPi);
  EXPECT_DOUBLE_EQ(Client::NormalizePhase(3.5), 3.5 - 2 * kPi);
  EXPECT_DOUBLE_EQ(Client::NormalizePhase(-10.0), -10.0 + 4 * kPi);
  // At 1e300 neighbouring doubles lie so far apart that subtracting 2 pi changes nothing, so a
  // loop that subtracts until the value fits would never end.
  const double huge = Client::NormalizePhase(1e300);
  EXPECT_LE(std::abs(huge), kPi) << "no endless subtraction";
  EXPECT_TRUE(std::isnan(Client::NormalizePhase(INFINITY)));

  const std::vector<int32_t> raw{7};  // 3.5 rad with a phase scale of 0.5
  const float offset = 1.0f;
  const TPSpectrumValue plain(false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 1, 1, 0.5f, nullptr, raw.data());
  EXPECT_EQ(plain.Coding, 9);
  // 7 * 0.5 = 3.5 rad, normalised to 3.5 - 2 pi = -2.783 rad, which is -159.46 degrees.
  EXPECT_NEAR(plain.GetMagnitude(0), -159.46, 0.01);
  const TPSpectrumValue shifted(false, 0, 0, nullptr, &offset, nullptr, nullptr, 0, 1, 1, 1, 0.5f, nullptr,
                                raw.data());
  // The offset is in radians and is added after normalising: -2.783 + 1 = -1.783 rad, or -102.17
  // degrees.
  EXPECT_NEAR(shifted.GetMagnitude(0), -102.17, 0.01);
  // A compact phase of 4 rad wraps in its 16-bit code.
  const std::vector<int32_t> four{4};
  const TPSpectrumValue compact(true, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 1, 1, 1, nullptr, four.data());
  EXPECT_EQ(compact.Coding, 12);
  EXPECT_NEAR(compact.GetMagnitude(0), (4 - 2 * kPi) * 180 / kPi, 0.01);
}

// Lines made here: compact (11-13) and float (3, 9, 10) codings, parsed by the oracle.
TEST(TPSpectrumValue, LineConstructorsWriteRecordsTheOracleParses) {
  std::vector<int32_t> magnitudes;
  std::vector<int32_t> phases;
  for (int i = 0; i < 5000; ++i) {
    // Scaled by 0.01 these lie between -10 and 1990, so negative magnitudes are covered as well.
    // The products stay below 2^31 for 5000 lines.
    magnitudes.push_back((i * 7919) % 200000 - 1000);
    // Scaled by 0.0001 these lie within -3 and 3 rad, inside -pi to pi, so no phase wraps here.
    phases.push_back((i * 104729) % 60000 - 30000);
  }
  const float actual = 77.0f;
  const int64_t start = 123456789;
  const int64_t end = 987654321;
  for (const bool compact : {true, false}) {
    // Bit 0 stands for magnitudes and bit 1 for phases, so 3 passes both arrays.
    for (const int arrays : {1, 2, 3}) {
      const int32_t* mags = (arrays & 1) ? magnitudes.data() : nullptr;
      const int32_t* phs = (arrays & 2) ? phases.data() : nullptr;
      const std::string what = std::string(compact ? "compact" : "float") + " arrays " + std::to_string(arrays);
      // Only the case with both arrays passes an actual value; the others leave it null, so the
      // constructor has to find one from the lines.
      const TPSpectrumValue spectrum(compact, 0x3, 1500.0f, arrays == 3 ? &actual : nullptr, nullptr, &start, &end,
                                     0xFEED, 0.5f, 5000, 0.01f, 0.0001f, mags, phs);
      const int expectedCoding = compact ? (arrays == 3 ? 13 : arrays == 1 ? 11 : 12)
                                         : (arrays == 3 ? 10 : arrays == 1 ? 3 : 9);
      EXPECT_EQ(spectrum.Coding, expectedCoding) << what;
      // The given 0x3 with 0x10 added for the current form.
      EXPECT_EQ(spectrum.Flags, 0x13) << what;
      const OracleRecord parsed = PayloadTest::ParseWritten(
          "parse-spectrum", [&](Common::TPMemoryStream& stream) { return spectrum.Write(stream); });
      EXPECT_EQ(parsed.Field("size"), spectrum.GetStreamSize()) << what;
      EXPECT_EQ(parsed.Field("coding"), expectedCoding) << what;
      EXPECT_EQ(parsed.Field("count"), 5000) << what;
      // The record also carries the step and speed as integers: 0.5 becomes 500000 micro-hertz and
      // 1500.0 becomes 1500.
      EXPECT_EQ(parsed.Field("microhertz"), 500000) << what;
      EXPECT_EQ(parsed.Field("speedint"), 1500) << what;
      EXPECT_EQ(parsed.Field("starttime"), start) << what;
      EXPECT_EQ(parsed.Field("endtime"), end) << what;
      EXPECT_EQ(parsed.Field("deviceword"), 0xFEED) << what;
      ExpectLines(spectrum, parsed, what);
      // The lines stand for the inputs: half floats keep 11 bits, phase codes 2 pi / 65536.
      for (int n = 0; n < 5000; n += 499) {
        float magnitude = 0;
        float phase = 0;
        spectrum.GetMagnitudeAndPhase(static_cast<uint32_t>(n), magnitude, phase);
        const double expectedMagnitude = mags ? magnitudes[n] * 0.01 : 0;
        const double expectedPhase = phs ? Client::NormalizePhase(phases[n] * 0.0001) * 180 / kPi : 0;
        EXPECT_NEAR(magnitude, expectedMagnitude, std::abs(expectedMagnitude) / 1024 + 1e-3) << what << " " << n;
        EXPECT_NEAR(phase, expectedPhase, 0.01) << what << " " << n;
      }
      // The given actual value, else the largest magnitude, else the largest phase in degrees.
      const float largestMagnitude =
          static_cast<float>(*std::max_element(magnitudes.begin(), magnitudes.end()) * double{0.01f});
      const float largestPhase = static_cast<float>(*std::max_element(phases.begin(), phases.end()) * double{0.0001f});
      const float expectedActual = arrays == 3   ? actual
                                   : arrays == 1 ? largestMagnitude
                                                 : static_cast<float>(largestPhase * 57.29577951308232);
      EXPECT_EQ(spectrum.ActualValue, expectedActual) << what;
    }
  }
}

// Speed 1200, step 2000, scale 0.5, offset 3, raw actual value -40.
std::string DeviceRecord(uint8_t kind, uint8_t compression, uint8_t flags, const std::vector<uint8_t>& data,
                         uint16_t count) {
  // Speed and step are raw device integers. Scale and offset apply to the lines and to the actual
  // value alike.
  return PayloadTest::DeviceRecord({.kind = kind,
                                    .compression = compression,
                                    .count = count,
                                    .flags = flags,
                                    .triggerOrSpeed = 1200,
                                    .interval = 2000,
                                    .scale = 0.5f,
                                    .offset = 3.0f,
                                    .actual = -40},
                                   std::string(data.begin(), data.end()));
}

TEST(TPSpectrumValue, DeviceRecordsBuildCodings1And2) {
  // Two little-endian signed words, 16 and -16. They give 16 * 0.5 + 3 = 11 and -16 * 0.5 + 3 =
  // -5, and the raw actual value gives -40 * 0.5 + 3 = -17.
  const std::string words = DeviceRecord(7, 0, 0x08 | 0x40 | 0x10, {0x10, 0x00, 0xF0, 0xFF}, 2);
  const TPSpectrumValue spectrum(reinterpret_cast<const uint8_t*>(words.data()), words.size());
  EXPECT_EQ(spectrum.Coding, 1);
  EXPECT_EQ(spectrum.Flags, 0x10 | 0x1 | 0x2 | 0x8) << "not continued, device bits 0x40 and 0x10";
  EXPECT_FLOAT_EQ(spectrum.FrequencyStep, 0.002f) << "micro-hertz";
  EXPECT_EQ(spectrum.Speed, 1200.0f);
  EXPECT_EQ(spectrum.ActualValue, -17.0f);
  EXPECT_EQ(spectrum.GetMagnitude(0), 11.0f);
  EXPECT_EQ(spectrum.GetMagnitude(1), -5.0f);
  // Compression 1 stores one byte per line. As signed bytes these are 127 and -128, the two ends
  // of the range, and both expand to 33488 with their sign.
  const std::string bytes = DeviceRecord(8, 1, 0x80 | 0x20, {127, 128}, 2);
  const TPSpectrumValue companded(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(companded.Coding, 2);
  EXPECT_EQ(companded.Flags, 0x10 | 0x4);
  // The step is 2000 in both records, but it counts micro-hertz in the first (0.002) and
  // milli-hertz here (2.0).
  EXPECT_FLOAT_EQ(companded.FrequencyStep, 2.0f) << "milli-hertz";
  EXPECT_EQ(companded.GetMagnitude(0), 33488 * 0.5f + 3);
  EXPECT_EQ(companded.GetMagnitude(1), -33488 * 0.5f + 3);
  Client::TPSpectrumValue written;
  Common::TPMemoryStream stream;
  ASSERT_TRUE(companded.Write(stream));
  // Writing leaves the position at the end, so the stream must go back to its start before it is
  // read.
  stream.Seek(0, Common::soBeginning);
  ASSERT_TRUE(written.Read(stream));
  EXPECT_TRUE(written.IsEqual(companded));
}

TEST(TPSpectrumValue, CodingsThatIgnoreOrUseTheOffset) {
  TPSpectrumValue spectrum;
  ASSERT_TRUE(ReadRecord(spectrum, Generate(17, 1, 3).record));
  spectrum.Scale = 2;
  spectrum.Offset = 5;
  Common::TPMemoryStream stream;
  ASSERT_TRUE(spectrum.Write(stream));
  std::string record = PayloadTest::Content(stream);
  // The first line becomes 0xFFFF. Unsigned it gives 65535 * 2 + 5 = 131075; taken as signed it
  // would be -1 and give 3.
  record[36] = '\xFF';
  record[37] = '\xFF';
  ASSERT_TRUE(ReadRecord(spectrum, record));
  EXPECT_EQ(spectrum.GetMagnitude(0), 65535 * 2.0f + 5) << "coding 17 is unsigned";
  record[5] = 11;  // the same 2-byte elements as half-float codes: no offset
  // 0x3C00 in little-endian order is 1.0 as a half float. It stands for 65536 before scaling, so
  // the line gives 131072, and the offset of 5 must not appear.
  record[36] = 0x00;
  record[37] = 0x3C;
  ASSERT_TRUE(ReadRecord(spectrum, record));
  EXPECT_EQ(spectrum.GetMagnitude(0), 65536 * 2.0f);
}

// A complex line on the imaginary axis: its phase is the argument of atan2,
// 90 or -90 degrees (0 for the zero line).
TEST(TPSpectrumValue, ComplexLinesOnTheImaginaryAxis) {
  std::string record = Generate(6, 2, 3).record;
  const float lines[] = {0.0f, 2.0f, 0.0f, -3.0f, 0.0f, 0.0f};  // (re, im) of lines 0-2
  // Coding 6 keeps two floats per line, so the three lines fill 24 bytes from the start of the
  // data at 36.
  std::memcpy(record.data() + 36, lines, sizeof(lines));
  TPSpectrumValue spectrum;
  ASSERT_TRUE(ReadRecord(spectrum, record));
  const struct {
    float magnitude;
    float phase;
  } expected[] = {{2, 90}, {3, -90}, {0, 0}};
  for (uint32_t n = 0; n < 3; ++n) {
    // -1 is none of the expected results, so an output that is left unwritten fails the test.
    float magnitude = -1;
    float phase = -1;
    spectrum.GetMagnitudeAndPhase(n, magnitude, phase);
    EXPECT_EQ(magnitude, expected[n].magnitude) << n;
    EXPECT_EQ(phase, expected[n].phase) << n;
  }
}

TEST(TPSpectrumValue, ConstructorsRefuseTheirPreconditionsWithTheirMessages) {
  // More lines than the largest count tried below (131,073), so the constructor never reads past
  // the array, even if a limit check is missing.
  std::vector<int32_t> lines(200000, 1);
  const auto fromRecord = [](const std::string& record) {
    // Keeps its own copy of the record. The lambda runs later, when the temporary string passed in
    // is already gone.
    return [record] { TPSpectrumValue(reinterpret_cast<const uint8_t*>(record.data()), record.size()); };
  };
  const auto fromLines = [&](bool compact, uint32_t count, bool magnitudes, bool phases) {
    // The parameters are captured by copy, as they end when fromLines returns; lines outlives the
    // calls and is captured by reference.
    return [&, compact, count, magnitudes, phases] {
      TPSpectrumValue(compact, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, count, 1, 1,
                      magnitudes ? lines.data() : nullptr, phases ? lines.data() : nullptr);
    };
  };
  // The three count limits are one limit on the data, 262,144 bytes: 32,768 pairs of 8 bytes,
  // 65,536 floats of 4 bytes or 131,072 codes of 2 bytes. Each case here is one element over. In
  // "data do not fit" two words need 4 bytes and only 2 are given.
  const PayloadTest::ThrowCase cases[] = {
      {"no record", [] { TPSpectrumValue(nullptr, 0); }, "Invalid VeskComplexValue"},
      {"block kind", fromRecord(DeviceRecord(5, 0, 0, {1, 2}, 1)), "Invalid VeskComplexValue"},
      {"compression 2", fromRecord(DeviceRecord(7, 2, 0, {1, 2}, 1)), "Invalid VeskComplexValue Compression"},
      {"data do not fit", fromRecord(DeviceRecord(7, 0, 0, {1, 2}, 2)), "Invalid VeskComplexValue"},
      {"no lines", fromLines(false, 0, true, true), "Invalid Spectrum Constructor Parameter"},
      {"no arrays", fromLines(true, 5, false, false), "Invalid Spectrum Constructor Parameter"},
      {"32,769 float pairs", fromLines(false, 32769, true, true), "Invalid Spectrum Constructor Parameter"},
      {"65,537 floats", fromLines(false, 65537, true, false), "Invalid Spectrum Constructor Parameter"},
      {"131,073 codes", fromLines(true, 131073, false, true), "Invalid Spectrum Constructor Parameter"},
  };
  PayloadTest::ExpectRefusals(cases);
  // The largest accepted counts for pairs and codes, so that the limits cannot become stricter
  // unnoticed either.
  EXPECT_NO_THROW(fromLines(false, 32768, true, true)());
  EXPECT_NO_THROW(fromLines(true, 131072, true, false)());
}

TEST(TPSpectrumValue, MaxValueCarriesTheActualValue) {
  PayloadTest::Owners owners;
  const TPValue* owner = owners.Make(Client::TPValueState::Offline);
  TPSpectrumValue spectrum;
  spectrum.ActualValue = 9.5f;
  TPValue* continued = owners.Keep(spectrum.GetMaxValue(owner));
  EXPECT_EQ(continued->FloatB(), 9.5f);
  EXPECT_EQ(continued->kind, Client::TPValueKind::Sample);
  // The state of the owner is carried over, and ScalarPayload is added because the value holds a
  // plain float.
  EXPECT_EQ(continued->state, Client::TPValueState::Offline | Client::TPValueState::ScalarPayload);
  // A spectrum that is not continued marks its value as Intermittent.
  spectrum.Flags = TPSpectrumValue::FlagNotContinued;
  EXPECT_TRUE(owners.Keep(spectrum.GetMaxValue(owner))->state & Client::TPValueState::Intermittent);
  // Without an owner there is no value to derive from, and the result is null.
  EXPECT_EQ(spectrum.GetMaxValue(nullptr), nullptr);
}

TEST(TPSpectrumValue, DamagedRecordsAreRefusedAndEmptyOnesRead) {
  // One coding without segments and one with them, so that both ways of laying out the data meet
  // the same damage.
  const std::string plain = Generate(5, 8, 6).record;
  const std::string segmented = Generate(20, 8, 6).record;
  const uint32_t tooMany = 7;
  // Added to the data offset 36 in 32 bits this wraps round to 20, so an end check done in 32 bits
  // would let it pass.
  const uint32_t huge = 0xFFFFFFF0;
  for (const std::string* record : {&plain, &segmented}) {
    for (size_t length = 0; length < record->size(); ++length) {
      TPSpectrumValue spectrum;
      EXPECT_FALSE(ReadRecord(spectrum, record->substr(0, length))) << length;
    }
    std::string lying = *record;
    // The data hold 6 lines and the count now says 7.
    std::memcpy(lying.data() + 12, &tooMany, 4);
    TPSpectrumValue spectrum;
    EXPECT_FALSE(ReadRecord(spectrum, lying)) << "count beyond the data";
    lying = *record;
    std::memcpy(lying.data() + 8, &huge, 4);
    EXPECT_FALSE(ReadRecord(spectrum, lying)) << "data beyond the record";
  }
  std::string empty = plain;
  const uint32_t zero = 0;
  // A record without data takes 76 bytes: 36 before the data and 40 of fields after them. The rest
  // is the data, and its length must be taken before anything is erased.
  const uint32_t dataBytes = static_cast<uint32_t>(plain.size()) - 76;
  empty.erase(36, dataBytes);
  const uint32_t size = 76;
  // Size, data size and line count must all agree with the erased data, or the record would be
  // refused as damaged.
  std::memcpy(empty.data(), &size, 4);
  std::memcpy(empty.data() + 8, &zero, 4);
  std::memcpy(empty.data() + 12, &zero, 4);
  TPSpectrumValue spectrum;
  ASSERT_TRUE(ReadRecord(spectrum, empty));
  // With no lines, index 0 is already past the end.
  EXPECT_EQ(spectrum.GetMagnitude(0), 0.0f);
  EXPECT_EQ(spectrum.GetFrequency(0), 0.0f);
}

TEST(TPSpectrumValue, CopiesAreEqual) {
  for (const int coding : {2, 13}) {
    TPSpectrumValue spectrum;
    ASSERT_TRUE(ReadRecord(spectrum, Generate(coding, 44, 30).record));
    const TPSpectrumValue copy(spectrum);
    EXPECT_TRUE(copy.IsEqual(spectrum));
    TPSpectrumValue assigned;
    assigned = spectrum;
    EXPECT_TRUE(assigned.IsEqual(spectrum));
    assigned.Speed += 1;
    EXPECT_FALSE(assigned.IsEqual(spectrum));
    TPSpectrumValue other;
    ASSERT_TRUE(ReadRecord(other, Generate(coding, 45, 30).record));
    // Flags that happen to differ would already make the two unequal. Setting them the same leaves
    // the decision to the other content.
    other.Flags = spectrum.Flags;
    EXPECT_FALSE(other.IsEqual(spectrum));
  }
}

}  // namespace
