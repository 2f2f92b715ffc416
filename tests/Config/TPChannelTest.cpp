/*
 * Checks channels apart from their record format: the rights block, change times, copying, user
 * channels, the maker used by the decoders and the translated type names. Tests that depend on the
 * time install a manual clock for their duration, so two readings agree until the test advances
 * it. The type-name tests share the global translator, which their fixture sets to German before
 * each test and back to English afterwards.
 */
#include "Config/TPChannel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TPValue.h"
#include "Config/ChannelTypeNames.h"
#include "Platform/SystemClock.h"
#include "support/ConfigTestSupport.h"

namespace {

using Client::TPChannel;
using Client::TPRightsObject;
using Client::TPTextEncoding;

// File time of 2024-01-01 00:00 UTC; one file-time unit is 100 ns.
constexpr int64_t kFileTime2024 = 133'485'408'000'000'000;

// Puts a manual clock in place of the system clock for one scope. The destructor body runs before
// clock_ is destroyed, so the platform is not left with a pointer to a dead object.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t fileTime) : clock_(fileTime) { Platform::SetSystemClock(&clock_); }
  ~ScopedClock() { Platform::SetSystemClock(nullptr); }
  Platform::ManualSystemClock& Clock() { return clock_; }

 private:
  Platform::ManualSystemClock clock_;
};

// The rights part on its own.
class RightsOnly : public TPRightsObject {
 public:
  using TPRightsObject::TPRightsObject;
  using TPRightsObject::operator=;
  // The tests here write, assign and compare the block but do not read it, so this refuses
  // everything.
  bool Read(Common::TPMemoryStream&, TPTextEncoding) override { return false; }
};

TEST(TPRightsObject, BlockSizes) {
  // Mask only; mask and a count of 0; mask, counts and two IDs.
  RightsOnly rights(1);
  Common::TPMemoryStream absent;
  ASSERT_TRUE(rights.Write(absent, TPTextEncoding::Cp1252));
  EXPECT_EQ(absent.Size(), 2);
  EXPECT_EQ(rights.GetStreamSize(TPTextEncoding::Cp1252), 2);
  rights.Rights[4] = Client::TPIDSet{};
  Common::TPMemoryStream empty;
  ASSERT_TRUE(rights.Write(empty, TPTextEncoding::Cp1252));
  // Set 4 is present, so the mask is 0x0010, stored low byte first as 10 00. The four zero bytes
  // are the count of the empty set.
  EXPECT_EQ(ConfigTest::Hex(ConfigTest::Content(empty)), "100000000000");
  rights.Rights[0] = Client::TPIDSet{9, 2};
  Common::TPMemoryStream filled;
  ASSERT_TRUE(rights.Write(filled, TPTextEncoding::Cp1252));
  // The mask 0x0011 names sets 0 and 4. Set 0 was given as {9, 2} and is stored in ascending
  // order. Together that makes 2 + 4 + 16 + 4 = 26 bytes.
  EXPECT_EQ(ConfigTest::Hex(ConfigTest::Content(filled)),
            "1100" "02000000" "0200000000000000" "0900000000000000" "00000000");
  EXPECT_EQ(rights.GetStreamSize(TPTextEncoding::Cp1252), filled.Size());
}

TEST(TPRightsObject, AssignAndCompare) {
  RightsOnly a(1);
  a.Rights[1] = Client::TPIDSet{5};
  a.Rights[6] = Client::TPIDSet{};
  a.ChangeTime = TPUTCTime::FromParts(2024, 1, 2, 3, 4, 5, 0, 0, 0, true);
  RightsOnly b(2);
  b.Rights[3] = Client::TPIDSet{8};
  b.ChangeTime.displayMode = TPUTCTime::DisplayUTC;
  b = a;
  EXPECT_TRUE(b == a);
  // The source has no set 3, so the target's own one must go.
  EXPECT_FALSE(b.Rights[3].has_value());
  EXPECT_EQ(b.ChangeTime.displayMode, TPUTCTime::DisplayUTC);  // the target's display word stays
  b.ChangeTime.PlusNsAssign(1);
  EXPECT_FALSE(b == a);
  b.ChangeTime = a.ChangeTime;
  b.Rights[6].reset();  // absent is not the same as present and empty
  EXPECT_FALSE(b == a);
}

// Change times have to grow with each Touch, even when the clock gives the same reading twice. The
// first call takes the clock's time, the second finds it already used and adds 1 ns, and after the
// advance the clock's time is taken again.
TEST(TPRWObject, TouchWithinOneSlotAddsOneNanosecond) {
  ScopedClock clock(kFileTime2024);
  TPChannel channel(1, 0);
  EXPECT_TRUE(channel.ChangeTime.IsDuration());
  EXPECT_EQ(channel.ChangeTime.count, 0);
  channel.Touch();
  const TPUTCTime first = channel.ChangeTime;
  EXPECT_EQ(first.count, TPUTCTime::Now(false).count);
  channel.Touch();
  EXPECT_EQ(channel.ChangeTime.count, first.count + 1);
  // The clock counts in units of 100 ns, so 10,000,000 of them are one second, far more than a
  // slot of about 1.05 ms.
  clock.Clock().Advance(10'000'000);  // 1 s: a later 2^20 ns slot
  channel.Touch();
  EXPECT_EQ(channel.ChangeTime.count, TPUTCTime::Now(false).count);
}

TEST(TPChannel, CopiesKeepGroupAndCount) {
  TPChannel source(10, 1);
  source.Name = "A";
  source.Comments = Client::TPTextList{"c"};
  source.RefCount.store(3);
  // The copy gets the group given here and a reference count of 1, not the source's 3. It still
  // equals the source, so equality leaves out both.
  const TPChannel copy(source, 2);
  EXPECT_TRUE(copy == source);
  EXPECT_EQ(copy.GroupId, 2);
  EXPECT_EQ(copy.RefCount.load(), 1);
  TPChannel target(11, 5);
  target.DataTypeNames = Client::TPTextList{"F_x"};
  target = source;
  EXPECT_TRUE(target == source);
  EXPECT_EQ(target.GroupId, 5);
  EXPECT_EQ(target.RefCount.load(), 1);
  // The source has no data type names, so assignment clears the target's list instead of keeping
  // it.
  EXPECT_FALSE(target.DataTypeNames.has_value());
}

// Records without rights (version 10 and older) leave no rights set behind.
TEST(TPChannel, OldRecordClearsRights) {
  const ConfigTest::OracleRecord record = ConfigTest::GenerateRecord("channel", 10, false);
  Common::TPMemoryStream stream;
  ConfigTest::Load(stream, record.bytes);
  TPChannel channel(0, 0);
  // Set beforehand so that there is something for Read to clear.
  channel.Rights[2] = Client::TPIDSet{1};
  ASSERT_TRUE(channel.Read(stream, TPTextEncoding::Cp1252));
  for (const auto& set : channel.Rights) EXPECT_FALSE(set.has_value());
}

TEST(TPUserChannel, Presets) {
  ScopedClock clock(kFileTime2024);
  const Client::TPUserChannel user(0x55, 0xFFFF, 0);
  EXPECT_EQ(user.SourceKind, 0xFFFE);
  EXPECT_EQ(user.HardwareType, 0xFFFF);
  EXPECT_EQ(user.Flags, 0x210u);
  EXPECT_EQ(user.Name, "Unknown");
  EXPECT_EQ(user.GroupId, 0);
  // A user channel is stamped with the current time at construction, unlike a plain TPChannel,
  // whose change time starts as a duration of 0.
  EXPECT_EQ(user.ChangeTime.count, TPUTCTime::Now(false).count);
  EXPECT_EQ(Client::TPUserChannel(0x56, 7, 1).SourceKind, 0xFFFF);
}

TEST(TPChannel, StartupInstallsTheDecodersMaker) {
  Client::ChannelModelStartup();
  Client::TPChannelConfig* made = Client::NewChannelConfig();
  ASSERT_NE(made, nullptr);
  // The maker returns the base type; the cast confirms that a real TPChannel stands behind it.
  const auto* channel = dynamic_cast<TPChannel*>(made);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->ID, 0);
  EXPECT_EQ(channel->GroupId, 0);
  EXPECT_EQ(made->RefCount.load(), 1);
  // The object starts with one reference, so it is given up by releasing that reference and not by
  // delete.
  made->ReleaseReference();
}

// ---- Channel-type texts ----

class ChannelTypeTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    Client::RegisterChannelTypeNames();
    // German is the current language in these tests, which is what language 0 and numbers out of
    // range fall back to.
    GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  }
  void TearDown() override { GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH); }
};

TEST_F(ChannelTypeTexts, Lookups) {
  struct Case {
    uint16_t major;
    uint16_t minor;
    int language;
    const char* text;
  };
  // A type without an entry gives an empty text, while 6.0 has a text of one blank; callers can
  // tell the two apart.
  const Case cases[] = {
      {1037, 0, LANGUAGE_ENGLISH, "FFT/Spectra"},
      {1037, 0, LANGUAGE_FRENCH, "FFT/Spectre"},
      {0, 0, LANGUAGE_GERMAN, "Unknown"},           // the German text is the English one
      {3, 0, 0, "Analogeingang"},                   // language 0: the current one
      {3, 0, 7, "Analogeingang"},                   // beyond the languages: the current one
      {6, 0, LANGUAGE_ENGLISH, " "},                // a single blank, not empty
      {99, 0, LANGUAGE_ENGLISH, ""},                // no such type
      {24, 32, LANGUAGE_ENGLISH, "VESK Calculate"},
      {65535, 0, LANGUAGE_GERMAN, "Benutzer-Kanal"},
      {16383, 0, LANGUAGE_ENGLISH, "Device channel"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Client::GetChannelTypeText(c.major, c.minor, c.language), c.text) << c.major << "." << c.minor;
}

TEST_F(ChannelTypeTexts, KeyTranslatedToItselfGivesQuestionMark) {
  // The English text repeats the key, which must come out as "?" and not as the raw key. The row
  // stays in the global translator, so it uses a type that the other cases do not look up.
  const char* const row[] = {"CHANNELTYP999.9", "CHANNELTYP999.9", "", ""};
  GlobalTranslator().AddStringArray(row, 1, 3);
  EXPECT_EQ(Client::GetChannelTypeText(999, 9, LANGUAGE_ENGLISH), "?");
}

TEST_F(ChannelTypeTexts, TableHasEveryKeyOnceWithThreeTexts) {
  const auto& rows = Client::ChannelTypeNames();
  ASSERT_EQ(rows.size(), 361u);
  std::set<std::string> keys;
  for (const Client::SPChannelTypeName& row : rows) {
    // insert reports false in second for a key that is already there, so a duplicate fails with
    // its name.
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    EXPECT_FALSE(row.english.empty() || row.german.empty() || row.french.empty()) << row.key;
  }
  EXPECT_EQ(rows.front().key, "CHANNELTYP0.0");
  // 24 rows for 0.0 to 23.0 and 33 rows for 24.0 to 24.32 make 57, so index 57 is the first row
  // behind them.
  EXPECT_EQ(rows[57].key, "CHANNELTYP25.0");  // after 0.0-23.0 and 24.0-24.32
  EXPECT_EQ(rows.back().key, "CHANNELTYP65535.0");
  EXPECT_TRUE(GlobalTranslator().FindFormatMismatches().empty());
}

TEST_F(ChannelTypeTexts, ChannelConfigValueText) {
  auto* channel = new TPChannel(0x0123456789ABCDEF, 0);
  channel->Name = "Pumpe";
  channel->TypeMajor = 1037;
  Client::TPValue* value = Client::TPValue::NewChannelConfig(channel);
  ASSERT_NE(value, nullptr);
  // The ID is printed as 16 hexadecimal digits with its leading zero, and the type name follows
  // the current language, German here.
  EXPECT_EQ(value->GetText(), "Config ID: 0123456789ABCDEF, Name: Pumpe, Type: FFT/Spektrum");
  // The payload size is that of the channel's record with 8-bit texts.
  EXPECT_EQ(value->GetPayloadSize(), channel->GetStreamSize(TPTextEncoding::Cp1252));
  Client::TPValue::Release(value);
}

}  // namespace
