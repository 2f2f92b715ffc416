// A database written by the engine into a legacy file through the real read path and the
// built library: each value type, the state bits, the texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Legacy/DwkWriter.h"
#include "Morvane/MorvaneMessages.h"
#include "LegacyTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TimeTestSupport.h"

namespace Morvane {
namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

// Base state of the test values; the cases OR further bits onto it, so a row differs from a plain
// good value only in the bits under test.
constexpr uint64_t kScalar = TPValueState::ScalarPayload;

struct Read {
  float value;
  double time;
  uint8_t state;
};

// Walks the channels by index and then each channel's values by time. The lookup in channels
// happens before the first read, so a declared channel without values still gets an empty entry;
// the checks on the count of 6 and on channel 6 rest on that. Failures are EXPECTs because gtest's
// ASSERT macros need a function returning void.
std::map<int64_t, std::vector<Read>> ReadLegacy(const TMemFileFunctions& f, const std::string& path,
                                                std::map<int64_t, std::string>* names = nullptr) {
  std::map<int64_t, std::vector<Read>> channels;
  EXPECT_EQ(f.MemFileAcquireHandle(3), 1);
  int32_t count = 0;
  double start = 0, end = 0;
  // Zero means success here and for reading a value, whereas acquiring a handle and fetching the
  // channel info answer 1.
  EXPECT_EQ(f.MemFileOpen(3, path.c_str(), &count, &start, &end), 0);
  for (int32_t index = 0; index < count; ++index) {
    int32_t low, high;
    char name[256], unit[256], comment[256];
    float x;
    uint8_t digits;
    EXPECT_EQ(f.MemFileGetChannelInfo(3, index, &low, &high, name, unit, comment, &x, &x, &x, &x, &digits), 1);
    // Both halves pass through uint32_t first. A low half of -1 would otherwise be sign-extended
    // to 64 bits and overwrite the high half with ones.
    const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                             static_cast<uint32_t>(low));
    if (names != nullptr) (*names)[key] = std::string(name) + "|" + unit + "|" + comment;
    // Far before any real date, so the first read starts at the channel's beginning.
    double asked = -1e300;
    Read r;
    double step;
    auto& values = channels[key];
    while (f.MemFileReadValue(3, key, asked, &r.value, &r.time, &step, &r.state) == 0) {
      values.push_back(r);
      // A step of 0 marks the last value; going on would ask for the same time again and the loop
      // would not advance. Otherwise time plus step is the next time to ask for.
      if (step == 0) break;
      asked = r.time + step;
    }
  }
  f.MemFileClose(3);
  f.MemFileReleaseHandle(3);
  return channels;
}

TEST(DwkRoundTrip, EachValueTypeAndStateOfTheEngineGoesToTheLegacyFile) {
  TimeTest::ScopedTimeZone utc("UTC");
  HDB::HDBDataBaseStartup();
  RegisterMorvaneMessages();
  RegisterImporterMessages();
  GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
  QuietMode = true;
  TestSupport::ScopedRecordingLog log;
  Platform::TPSharedLibrary library;
  TMemFileFunctions f;
  std::string error;
  ASSERT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, f, error)) << error;
  TestSupport::TempDir dir;
  const std::string hds = dir.Path("x.hds");
  const std::string dwk = dir.Path("y.dwk");
  const TPUTCTime t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true);
  // Values are placed at whole seconds from t0, and the nth value of a channel sits at second n.
  // The time check at the end relies on this.
  const auto at = [&](int second) { return t0.PlusNs(second * kNsPerSecond); };

  // Columns after the id and the type are name, unit and comment, in UTF-8. Channel 4 carries an
  // omega, which the legacy code page lacks, and a comment longer than the 255 bytes a legacy text
  // can hold.
  const LegacyTest::SPChannelPlan channels[] = {
      {1, 1, "bool", "", ""},
      {2, 2, "int64", "", ""},
      {3, 3, "float \xc2\xb5V", "\xc2\xb5V", ""},
      {4, 4, "double \xce\xa9", "", std::string(300, 'd')},
      {5, 11, "none", "", ""},
      {6, 7, "text", "", ""},
  };
  {
    // The block ends the destination's life after Close, so the file is complete before the export
    // source opens it.
    TPHdsDestination destination;
    // The range starts one second before the first value and the channels are configured at that
    // same moment, so every configuration precedes the values it describes.
    TPImportDataBase* db = destination.Open(hds, at(-1), at(100), 5);
    ASSERT_NE(db, nullptr);
    for (const LegacyTest::SPChannelPlan& plan : channels) LegacyTest::AddPlannedChannel(*db, plan, at(-1));
    const TPValueKind s = TPValueKind::Sample;
    const TPValue* values[] = {
        TPValue::NewBool(1, at(0), kScalar, s, true),
        TPValue::NewBool(1, at(1), kScalar | TPValueState::Offline, s, false),
        TPValue::NewInt64(2, at(0), kScalar, s, (int64_t{1} << 40) + 1),
        TPValue::NewFloat(3, at(0), kScalar, s, 1.25f),
        TPValue::NewFloat(3, at(1), kScalar | TPValueState::NaN, s, 0.0f),
        TPValue::NewFloat(3, at(2), kScalar | TPValueState::Infinite, s, -1.0f),
        TPValue::NewFloat(3, at(3), kScalar, s, -0.0f),
        TPValue::NewFloat(3, at(4), kScalar | TPValueState::Invalid, s, 4.0f),
        TPValue::NewFloat(3, at(5), kScalar | TPValueState::InvalidUnusable, s, 5.0f),
        TPValue::NewFloat(3, at(6), kScalar | TPValueState::Overrange | TPValueState::Wirebreak, s, 6.0f),
        TPValue::NewDouble(4, at(0), kScalar, s, 1e300),
        TPValue::NewDouble(4, at(1), kScalar, s, -INFINITY),
        TPValue::NewDouble(4, at(2), kScalar, s, std::nan("")),
        TPValue::NewNone(5, at(0), kScalar, s),
        TPValue::NewText(6, at(0), kScalar, s, "words"),
    };
    for (const TPValue* value : values) ASSERT_TRUE(db->AddValue(const_cast<TPValue*>(value)));
    ASSERT_TRUE(destination.Close());
  }

  TPHdsExportSource source;
  TPDwkWriter writer(f, source);
  // The lambda runs only when the assertion fails; it then joins the recorded log lines, which say
  // why the conversion stopped.
  ASSERT_TRUE(ConvertHdsToDwk(writer, source, hds, dwk, 0)) << [&] {
    std::string all;
    for (const std::string& line : log.Texts()) all += line + "\n";
    return all;
  }();
  std::map<int64_t, std::string> names;
  const auto got = ReadLegacy(f, dwk, &names);
  ASSERT_EQ(got.size(), 6u) << "every channel declared";
  EXPECT_EQ(names[3], "float \xb5V|\xb5V|") << "Windows-1252";
  EXPECT_EQ(names[4], "double ?||" + std::string(255, 'd')) << "a character outside the code page; cut to 255";
  // The message quotes the text before the cut, all 300 characters, while the file holds the first
  // 255.
  EXPECT_EQ(log.Count("Channel 0x0000000000000004: a text of more than 255 bytes was cut: " + std::string(300, 'd')), 1u);
  EXPECT_EQ(log.Count("Channel 0x0000000000000006: values of type 7 are not carried by legacy files."), 1u);
  EXPECT_TRUE(got.at(6).empty()) << "a text channel keeps no values";
  EXPECT_EQ(log.Count("Channel 0x0000000000000006 'text': values left out: 1 (legacy files hold numbers only, no "
                      "texts, times or complex values)."),
            1u);

  // The index is both the position within the channel and the second at which the value was
  // written. State bits add up: 0x01 valid, 0x02 offline, 0x04 out of range, 0x08 wirebreak, so
  // Overrange with Wirebreak on a valid value gives 0x0D.
  struct Expected {
    int64_t id;
    size_t index;
    float value;
    uint8_t state;
  };
  // Only a usable float goes as its payload, everything else as its GetFloat: no NaN or infinity here.
  const Expected expected[] = {
      {1, 0, 1.0f, 0x01},       {1, 1, 0.0f, 0x03},
      {2, 0, 1099511627776.0f, 0x01},
      {3, 0, 1.25f, 0x01},      {3, 1, 0.0f, 0x00},    {3, 2, -1.0f, 0x00}, {3, 3, -0.0f, 0x01},
      {3, 4, 4.0f, 0x00},       {3, 5, 5.0f, 0x00},   {3, 6, 6.0f, 0x0D},
      {4, 0, FLT_MAX, 0x01},    {4, 1, -FLT_MAX, 0x01}, {4, 2, -FLT_MAX, 0x01},
      {5, 0, 0.0f, 0x01},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::to_string(e.id) + "/" + std::to_string(e.index));
    // Stops before the index below could run past the end when values are missing.
    ASSERT_GT(got.at(e.id).size(), e.index);
    const Read& r = got.at(e.id)[e.index];
    EXPECT_EQ(r.value, e.value);
    // Negative zero equals zero under ==, so only the sign bit shows that -0.0f in row 3/3 came
    // through unchanged.
    EXPECT_EQ(std::signbit(r.value), std::signbit(e.value));
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.time, at(static_cast<int>(e.index)).ToDateTime());
  }
  QuietMode = false;
}

}  // namespace
}  // namespace Morvane
