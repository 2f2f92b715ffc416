/*
 * Checks how values of different types read through the bool, int64, float, double and text
 * getters, and which pairs of values count as different. Small makers build the values through the
 * factory functions, or patch type and payload afterwards for forms that no factory makes. The
 * tables hold makers instead of values, so each case gets fresh ones when it runs. Tests that make
 * values directly also release them by hand. The fixture fixes time zone and format settings, so
 * the expected texts do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "Common/Bytes/CompactFloat.h"
#include "Common/Values/TPValue.h"
#include "support/TimeTestSupport.h"
#include "support/ValueTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using ValueTest::Stamp;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The int64 view gives this value for a number it cannot hold: the table expects it for 1e300 and
// for a NaN whose state leaves it usable.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Written out in digits because it is fed in as text. It lies just above FLT_MAX, so the float
// view stops at FLT_MAX while the double view holds it exactly.
constexpr const char* k2To128 = "340282366920938463463374607431768211456";

using ValueTest::ViewCase;

TPValue* Float(float number, uint64_t state = 0) {
  return TPValue::NewFloat(1, Stamp(), state, TPValueKind::Sample, number);
}
TPValue* Double(double number, uint64_t state = 0) {
  return TPValue::NewDouble(1, Stamp(), state, TPValueKind::Sample, number);
}
TPValue* Text(const char* text) { return TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, text); }
TPValue* Complex(float re, float im, uint64_t state = 0) {
  return TPValue::NewComplex(1, Stamp(), state, TPValueKind::Sample, re, im);
}
// A 24-bit float value as a decoder leaves it.
TPValue* Float24(float number, uint64_t state = 0) {
  // NewNone supplies id, stamp and state without a payload; type and payload are then set by hand.
  // The 24-bit number starts at byte 4 of the eight, and the bytes around it stay zero.
  TPValue* value = TPValue::NewNone(1, Stamp(), state, TPValueKind::Sample);
  uint8_t bytes[8] = {};
  FloatToFloat24(bytes + 4, number);
  value->type = TPValueType::Float24;
  value->SetPayloadBytes(bytes);
  return value;
}
// A value of a type no maker makes (payload types, codes without payload).
TPValue* Retyped(TPValue* value, TPValueType type) {
  value->type = type;
  return value;
}
// A bool mean: true for a quarter of the interval.
TPValue* BoolMean() {
  TPValue* value = TPValue::NewBool(1, Stamp(), 0, TPValueKind::Mean, true);
  const float fraction = 0.25f;
  // The fraction goes behind the first four payload bytes, which stay as NewBool left them. The
  // float view of such a mean reads 0.25, while the bool, int64 and double views still answer for
  // true.
  std::memcpy(value->payload + 4, &fraction, sizeof(fraction));
  return value;
}

class TPValueViews : public ::testing::Test {
 protected:
  TimeTest::ScopedTimeZone zone_{"UTC0"};
  TimeTest::ScopedFormatSettings settings_;
};

// Text values are converted by what they spell: "2" reads as 2 and true, " TRUE " as true but 0 as
// a number, and "1.5E3" as 1500 for the float and double views but 0 for int64.
TEST_F(TPValueViews, ByTypeAndState) {
  const float fltMax = FLT_MAX;
  // Each row holds a name, a maker, then the expected bool, int64, float, double and text. The
  // int64 view rounds halves to even, so 2.5 gives 2, but an unusable 24-bit float is cut instead:
  // -2.75 gives -2. The negative numbers here read as false. A value of type none answers with its
  // state minus the low byte: 0x2000 gives 8192, 0xE4 gives 0. A complex value reads as its
  // magnitude, 3+4i as 5, and as 0 when unusable.
  const ViewCase cases[] = {
      {"bool mean", BoolMean, true, 1, 0.25f, 1, "TRUE"},
      {"bool false", [] { return TPValue::NewBool(1, Stamp(), 0, TPValueKind::Sample, false); }, false, 0, 0, 0,
       "FALSE"},
      {"int64 -5", [] { return TPValue::NewInt64(1, Stamp(), 0, TPValueKind::Sample, -5); }, false, -5, -5, -5,
       "-5"},
      {"int64 7", [] { return TPValue::NewInt64(1, Stamp(), 0, TPValueKind::Sample, 7); }, true, 7, 7, 7, "7"},
      {"float 2.5 rounds to even", [] { return Float(2.5f); }, true, 2, 2.5f, 2.5, "2.5"},
      {"float 0.1 in 7 digits", [] { return Float(0.1f); }, true, 0, 0.1f, static_cast<double>(0.1f), "0.1"},
      {"float NaN usable", [] { return Float(NAN); }, false, kInt64Max, NAN, kNaN, "NAN"},
      {"float NaN unusable", [] { return Float(NAN, TPValueState::NaN); }, false, 0, 0, 0, "NAN"},
      {"double 1e300", [] { return Double(1e300); }, true, kInt64Max, fltMax, 1e300, "1E300"},
      {"double 2.7 invalid", [] { return Double(2.7, TPValueState::InvalidUnusable); }, true, 3, 2.7f, 2.7,
       "2.7"},
      {"double NaN usable", [] { return Double(kNaN); }, false, kInt64Max, -fltMax, kNaN, "NAN"},
      {"double -inf infinite", [] { return Double(-kInf, TPValueState::Infinite); }, false, 0, 0, 0, "-INF"},
      {"none offline", [] { return TPValue::NewNone(1, Stamp(), TPValueState::Offline, TPValueKind::Sample); },
       true, 0x2000, 8192, 8192, "NONE"},
      {"none low byte only", [] { return TPValue::NewNone(1, Stamp(), 0xE4, TPValueKind::Sample); }, false, 0, 0,
       0, "NONE"},
      {"text TRUE in blanks", [] { return Text(" TRUE "); }, true, 0, 0, 0, " TRUE "},
      {"text 2", [] { return Text("2"); }, true, 2, 2, 2, "2"},
      {"text abc", [] { return Text("abc"); }, false, 0, 0, 0, "abc"},
      {"text -1", [] { return Text("-1"); }, false, -1, -1, -1, "-1"},
      {"text 1.5E3", [] { return Text("1.5E3"); }, true, 0, 1500, 1500, "1.5E3"},
      {"text beyond float", [] { return Text(k2To128); }, true, 0, fltMax, std::ldexp(1.0, 128), k2To128},
      {"wide text", [] { return TPValue::NewWideText(1, Stamp(), 0, TPValueKind::Sample, u"42"); }, true, 42, 42,
       42, "42"},
      {"complex 3+4i", [] { return Complex(3, 4); }, true, 5, 5, 5, "5"},
      {"complex unusable", [] { return Complex(3, 4, TPValueState::InvalidUnusable); }, false, 0, 0, 0, "0"},
      {"24-bit float 1.5", [] { return Float24(1.5f); }, true, 2, 1.5f, 1.5, "1.5"},
      {"24-bit float unusable truncates", [] { return Float24(-2.75f, TPValueState::InvalidUnusable); }, false,
       -2, -2.75f, -2.75, "-2.75"},
      {"no payload type",
       [] { return Retyped(TPValue::NewNone(1, Stamp(), 0x2000, TPValueKind::Sample), TPValueType::NoPayload); },
       false, 0, 0, 0, ""},
  };
  for (const ViewCase& c : cases) ValueTest::ExpectViews(c);
}

TEST_F(TPValueViews, TimeValue) {
  const TPUTCTime noon = TPUTCTime::FromParts(2024, 1, 1, 12, 0, 0, 0, 0, 0, true);
  TPValue* value = TPValue::NewTime(1, Stamp(), 0, TPValueKind::Sample, noon);
  // A time reads as false even though its count is not zero. The int64 view hands out that count,
  // whereas the float and double views convert to days, with noon as the half.
  EXPECT_FALSE(value->GetBool());
  EXPECT_EQ(value->GetInt64(), noon.count);
  EXPECT_EQ(value->GetDouble(), 45292.5);  // days since 1899-12-30
  EXPECT_EQ(value->GetFloat(), 45292.5f);
  EXPECT_EQ(value->GetText(), "2024-01-01 12:00:00.000");
  TPValue::Release(value);
}

TEST_F(TPValueViews, WideText) {
  TPValue* wide = TPValue::NewWideText(1, Stamp(), 0, TPValueKind::Sample, u"\u03a9 1");
  EXPECT_EQ(wide->GetWideText(), u"\u03a9 1");
  // The narrow view is UTF-8: the single UTF-16 unit 03A9 becomes the two bytes CE A9.
  EXPECT_EQ(wide->GetText(), "\xce\xa9 1");
  TPValue* number = Double(0.5);
  EXPECT_EQ(number->GetWideText(), u"0.5");
  TPValue::Release(wide);
  TPValue::Release(number);
}

TEST_F(TPValueViews, DebugText) {
  TPValue* value = TPValue::NewDouble(0x12AB, Stamp(), TPValueState::Invalid, TPValueKind::Sample, 2.5);
  EXPECT_EQ(value->GetDebugText(),
            "ID: 00000000000012AB, Time(PC): 2024-01-01 12:00:00.000000000 (+120), State: 00001100, Type 4, "
            "Value: 2.5");
  // The state is printed in at least eight hex digits. A bit above the low 32 widens it to nine
  // instead of being cut off.
  value->state |= TPValueState::SyncFailed;
  EXPECT_NE(value->GetDebugText().find("State: 200001100,"), std::string::npos);
  TPValue::Release(value);
}

// Two values differ in type, payload or state; a NaN equals every number.
struct DiffersCase {
  const char* what;
  std::function<TPValue*()> a;
  std::function<TPValue*()> b;
  bool differs;
};

TEST_F(TPValueViews, Differs) {
  const auto noon = TPUTCTime::FromParts(2024, 1, 1, 12, 0, 0, 0, 0, 0, true);
  // The two equal times have ids 1 and 2, so the id plays no part. The last row has the same type,
  // payload and state on both sides and is still expected to differ.
  const DiffersCase cases[] = {
      {"equal floats", [] { return Float(1); }, [] { return Float(1); }, false},
      {"equal floats, other state", [] { return Float(1); }, [] { return Float(1, TPValueState::Forced); }, true},
      {"NaN against a number", [] { return Float(NAN); }, [] { return Float(3); }, false},
      {"unequal doubles", [] { return Double(1); }, [] { return Double(2); }, true},
      {"float and double", [] { return Float(1); }, [] { return Double(1); }, true},
      {"same text", [] { return Text("a"); }, [] { return Text("a"); }, false},
      {"other text", [] { return Text("a"); }, [] { return Text("A"); }, true},
      {"same time", [&] { return TPValue::NewTime(1, Stamp(), 0, TPValueKind::Sample, noon); },
       [&] { return TPValue::NewTime(2, Stamp(), 0, TPValueKind::Sample, noon); }, false},
      {"valid and invalid time", [&] { return TPValue::NewTime(1, Stamp(), 0, TPValueKind::Sample, noon); },
       [&] { return TPValue::NewTime(1, Stamp(), 0, TPValueKind::Sample, TPUTCTime{}); }, true},
      {"none, same state", [] { return TPValue::NewNone(1, Stamp(), 0x2000, TPValueKind::Sample); },
       [] { return TPValue::NewNone(1, Stamp(), 0x2000, TPValueKind::Sample); }, false},
      {"complex imaginary", [] { return Complex(1, 2); }, [] { return Complex(1, 3); }, true},
      {"24-bit floats", [] { return Float24(1.5f); }, [] { return Float24(1.5f); }, false},
      {"payload types always", [] { return Retyped(Float(1), TPValueType::BlockTime); },
       [] { return Retyped(Float(1), TPValueType::BlockTime); }, true},
  };
  for (const DiffersCase& c : cases) {
    TPValue* a = c.a();
    TPValue* b = c.b();
    EXPECT_EQ(TPValue::Differs(a, b), c.differs) << c.what;
    TPValue::Release(a);
    TPValue::Release(b);
  }
}

}  // namespace
