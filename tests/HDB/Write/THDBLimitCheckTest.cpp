// The timer's limit check: the limits the write groups set, handed to the directory file's
// check, driven by hand with a spy on that check.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "HDB/Write/THDBWriteDataBase.h"
#include "support/EngineTestSupport.h"

namespace {

constexpr int64_t kLimitFlag = 0x04;
constexpr int64_t kStarted = HDB::TPHDBWriteChannelGroup::FlagStorageStarted;

struct Limits {
  int32_t days;
  int64_t size;
  int64_t free;
  bool operator==(const Limits&) const = default;
};

class LimitDataBase : public HDB::TPWriteDataBase {
 public:
  LimitDataBase() : TPWriteDataBase(1) {}
  ~LimitDataBase() override { EndAndWait(); }

  using TPWriteDataBase::LimitCheck;
  std::vector<Limits> checks;

  void AddGroup(int64_t flags, uint32_t days, int64_t size, int64_t free) {
    HDB::TPHDBWriteChannelGroup* group = GetWriteGroupRef(CreateWriteGroup(0, 3, 0));
    group->Lock();
    group->Flags = flags;
    group->Limit1 = days;
    group->Limit2 = size;
    group->Limit3 = free;
    group->Unlock();
    Client::TPChannelGroup::Release(group);
  }

 protected:
  void CheckDataBaseLimit(int32_t days, int64_t size, int64_t free) override { checks.push_back({days, size, free}); }
};

struct Group {
  int64_t flags;
  uint32_t days;
  int64_t size;
  int64_t free;
};

struct LimitCase {
  const char* title;
  bool onePartFiles;
  std::vector<Group> groups;
  std::vector<Limits> checks;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.title; }

class LimitCheck : public testing::TestWithParam<LimitCase> {};

// Groups with 0x04 set the limits (each the largest); without one the storing groups do; one
// group with 0x04 and no age makes the storing groups irrelevant. One-part files always check
// (with their own limits); no limits never.
TEST_P(LimitCheck, GroupsSetTheLimitsOfTheCheck) {
  const LimitCase& c = GetParam();
  LimitDataBase db;
  db.OnePartFiles = c.onePartFiles;
  for (const Group& g : c.groups) db.AddGroup(g.flags, g.days, g.size, g.free);
  db.LimitCheckRequested = true;
  db.LimitCheck();
  EXPECT_EQ(db.checks, c.checks) << c.title;
  EXPECT_FALSE(db.LimitCheckRequested.load()) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Timer, LimitCheck,
    testing::Values(
        LimitCase{"no groups, no one-part files: never", false, {}, {}},
        LimitCase{"groups without limits: never", false, {{kLimitFlag, 0, 0, 0}, {kStarted, 0, 0, 0}}, {}},
        LimitCase{"one-part files: always, with nothing from the groups", true, {{kLimitFlag, 5, 6, 7}}, {{0, 0, 0}}},
        LimitCase{"neither bit: skipped", false, {{0x01, 5, 6, 7}}, {}},
        LimitCase{"storing groups only: their maximum", false, {{kStarted, 5, 600, 7}, {kStarted, 9, 100, 70}},
                  {{9, 600, 70}}},
        LimitCase{"0x04 groups: their maximum", false, {{kLimitFlag, 5, 600, 7}, {kLimitFlag | kStarted, 3, 900, 1}},
                  {{5, 900, 7}}},
        LimitCase{"a 0x04 group without age outrules the storing groups", false,
                  {{kLimitFlag, 0, 100, 0}, {kStarted, 30, 5000, 9}}, {{0, 100, 0}}}));

}  // namespace
