// The window's source range without widgets: what the pickers show for a range (limits, the
// end before its start, local or UTC), the instant a picker pair means, the bounds a
// conversion gets back, and the probe of a database that does not open.
#include "Morvane/SourceTimeRange.h"

#include <gtest/gtest.h>

#include <ctime>

#include "HDB/Engine/THDBDataBase.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

TPUTCTime Iso(const char* text) {
  TPUTCTime time;
  EXPECT_TRUE(time.FromString(text)) << text;
  return time;
}

constexpr int32_t Ms(int hour, int minute, int second, int ms = 0) {
  return ((hour * 60 + minute) * 60 + second) * 1000 + ms;
}

class SourceTimeRange : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TZ", "Europe/Berlin");
    tzset();
  }
  void TearDown() override { tzset(); }
  TestSupport::ScopedEnv env_;
};

struct ShownRow {
  const char* what;
  TPUTCTime from;
  TPUTCTime to;
  bool utc;
  SPPickerMoment shownFrom;
  SPPickerMoment shownTo;
  bool limited = true;  // the main window's pickers; the ring dialog's show the ring's own days
};

TEST_F(SourceTimeRange, PickersShowTheLimitedRange) {
  const int64_t low = CivilDay(1990, 1, 1);
  const int64_t high = CivilDay(2099, 12, 31);
  const ShownRow rows[] = {
      {"before 1990 and after 2099", TPUTCTime::FromParts(1985, 6, 1, 12, 0, 0, 0, 0, 0, true), Iso("2150-03-01T08:00:00Z"), true, {low, 0},
       {high, 0}},
      {"sub-milliseconds dropped", Iso("1990-01-01T00:00:00.0000005Z"), Iso("2024-03-05T14:07:09.1239Z"), true,
       {low, 0}, {CivilDay(2024, 3, 5), Ms(14, 7, 9, 123)}},
      {"local summer and winter time", Iso("2024-07-01T10:00:00Z"), Iso("2024-12-01T23:30:00Z"), false,
       {CivilDay(2024, 7, 1), Ms(12, 0, 0)}, {CivilDay(2024, 12, 2), Ms(0, 30, 0)}},
      {"the same in UTC", Iso("2024-07-01T10:00:00Z"), Iso("2024-12-01T23:30:00Z"), true,
       {CivilDay(2024, 7, 1), Ms(10, 0, 0)}, {CivilDay(2024, 12, 1), Ms(23, 30, 0)}},
      {"an end before its start takes the start's day", Iso("2024-05-10T12:00:00Z"), Iso("2024-05-08T06:15:00Z"),
       true, {CivilDay(2024, 5, 10), Ms(12, 0, 0)}, {CivilDay(2024, 5, 10), Ms(6, 15, 0)}},
      {"an invalid time is the lower limit", TPUTCTime(), Iso("2001-02-03T04:05:06Z"), true, {low, 0},
       {CivilDay(2001, 2, 3), Ms(4, 5, 6)}},
      {"unlimited: the years beyond stay", TPUTCTime::FromParts(1985, 6, 1, 12, 0, 0, 0, 0, 0, true),
       Iso("2150-03-01T08:00:00.0004Z"), true, {CivilDay(1985, 6, 1), Ms(12, 0, 0)},
       {CivilDay(2150, 3, 1), Ms(8, 0, 0)}, false},
      {"unlimited in local time, an end before its start", Iso("2024-10-27T00:30:00Z"), Iso("2024-10-26T21:59:00Z"),
       false, {CivilDay(2024, 10, 27), Ms(2, 30, 0)}, {CivilDay(2024, 10, 27), Ms(23, 59, 0)}, false},
      {"unlimited: an invalid time is still the lower limit", TPUTCTime(), Iso("2001-02-03T04:05:06Z"), true,
       {low, 0}, {CivilDay(2001, 2, 3), Ms(4, 5, 6)}, false},
  };
  for (const ShownRow& row : rows) {
    const SPPickerRange shown = ShownPickerRange(row.from, row.to, row.utc, row.limited);
    EXPECT_EQ(shown.from, row.shownFrom) << row.what << ": " << shown.from.day << " " << shown.from.ms;
    EXPECT_EQ(shown.to, row.shownTo) << row.what << ": " << shown.to.day << " " << shown.to.ms;
  }
}

// Both sides of the autumn fold read as UTC are the instants they name; read as local time
// the two halves of the repeated local hour cannot be told apart, which is why the driver
// gets UTC.
TEST_F(SourceTimeRange, PickerInstantsInUtcAndLocalTime) {
  const int64_t fold = CivilDay(2024, 10, 27);
  EXPECT_EQ(PickerInstant({fold, Ms(0, 30, 0)}, true).count, Iso("2024-10-27T00:30:00Z").count);
  EXPECT_EQ(PickerInstant({fold, Ms(1, 30, 0)}, true).count, Iso("2024-10-27T01:30:00Z").count);
  EXPECT_EQ(PickerInstant({fold, Ms(23, 59, 59, 999)}, true).count, Iso("2024-10-27T23:59:59.999Z").count);
  EXPECT_EQ(PickerInstant({CivilDay(2024, 7, 1), Ms(12, 0, 0)}, false).count, Iso("2024-07-01T10:00:00Z").count);
  // A shown range read back gives its (limited, millisecond) instants in both zones.
  for (const bool utc : {true, false}) {
    const TPUTCTime from = Iso("2024-03-31T00:59:59.250Z");
    const TPUTCTime to = Iso("2024-10-27T00:30:00Z");
    const SPPickerRange shown = ShownPickerRange(from, to, utc);
    EXPECT_EQ(PickerInstant(shown.from, utc).count, from.count) << utc;
    if (utc) {
      EXPECT_EQ(PickerInstant(shown.to, utc).count, to.count);
    }
  }
}

struct ChosenRow {
  const char* what;
  bool exact;
  bool fromChanged;
  bool toChanged;
  int64_t from;  // the expected bounds: 1 the probed time, 2 the pickers', 0 open
  int64_t to;
};

TEST_F(SourceTimeRange, EachBoundIsOpenExactOrPicked) {
  const TPUTCTime probedFrom = Iso("1990-01-01T00:00:00.0000005Z");
  const TPUTCTime probedTo = Iso("2150-01-01T00:00:00Z");
  const TPUTCTime pickedFrom = Iso("2000-01-01T00:00:00Z");
  const TPUTCTime pickedTo = Iso("2001-01-01T00:00:00Z");
  const ChosenRow rows[] = {
      {"database untouched", false, false, false, 0, 0},
      {"database start changed", false, true, false, 2, 0},
      {"database end changed", false, false, true, 0, 2},
      {"database both changed", false, true, true, 2, 2},
      {"export folder untouched", true, false, false, 1, 1},
      {"export folder start changed", true, true, false, 2, 1},
      {"export folder both changed", true, true, true, 2, 2},
  };
  const auto expected = [](int64_t kind, const TPUTCTime& probed, const TPUTCTime& picked) {
    return kind == 0 ? TPUTCTime::ZeroTime() : kind == 1 ? probed : picked;
  };
  for (const ChosenRow& row : rows) {
    TPPickedRange range;
    TPUTCTime from;
    TPUTCTime to;
    EXPECT_FALSE(range.Chosen(pickedFrom, pickedTo, from, to)) << row.what;
    range.Shown(probedFrom, probedTo, row.exact);
    if (row.fromChanged) range.FromChanged();
    if (row.toChanged) range.ToChanged();
    ASSERT_TRUE(range.Chosen(pickedFrom, pickedTo, from, to)) << row.what;
    const TPUTCTime wantFrom = expected(row.from, probedFrom, pickedFrom);
    const TPUTCTime wantTo = expected(row.to, probedTo, pickedTo);
    EXPECT_EQ(from.count, wantFrom.count) << row.what;
    EXPECT_EQ(from.flags, wantFrom.flags) << row.what;
    EXPECT_EQ(to.count, wantTo.count) << row.what;
    EXPECT_EQ(to.flags, wantTo.flags) << row.what;
    // A range shown again clears the marks; forgetting it leaves no range.
    range.Shown(probedFrom, probedTo, row.exact);
    EXPECT_FALSE(range.FromTouched() || range.ToTouched()) << row.what;
    range.Forget();
    EXPECT_FALSE(range.Chosen(pickedFrom, pickedTo, from, to)) << row.what;
  }
}

// A file that is no database never reaches the open state; the range stays untouched.
TEST_F(SourceTimeRange, ProbeOfAFileThatIsNoDatabaseFails) {
  HDB::HDBDataBaseStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("none.hds");
  TPUTCTime first = Iso("2001-01-01T00:00:00Z");
  TPUTCTime last = first;
  int pumps = 0;
  EXPECT_EQ(ProbeHdsRange(path, first, last, [&] { ++pumps; }), TPHdsProbe::Failed);
  EXPECT_EQ(first.count, Iso("2001-01-01T00:00:00Z").count);
  EXPECT_EQ(last.count, first.count);
}

}  // namespace
}  // namespace Morvane
