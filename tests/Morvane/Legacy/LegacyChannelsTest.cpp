// The channel list of legacy conversions: scores, the search and its branches, the stored node.
#include "Morvane/Legacy/LegacyChannels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "support/FakeGuiBridge.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

// Fields other than handle, name and unit keep their defaults, so two infos made here agree in
// scale and digits and gain 4 + 2 points for that unless a test changes one.
SPChannelInfo Info(int32_t handle, const std::string& name, const std::string& unit) {
  SPChannelInfo info;
  info.Handle = handle;
  info.Name = name;
  info.Unit = unit;
  return info;
}

// Puts the module into the upper 16 bits and the channel into the lower 16: Address(3, 5) is 3 *
// 65536 + 5 = 196613. The channel must stay below 65536, or it would change the module bits.
constexpr int32_t Address(int32_t module, int32_t channel) { return (module << 16) | channel; }

// The channel list and the settings path outlive a test, so both are reset here; otherwise entries
// or a path into a temporary directory would reach the next test.
class LegacyChannels : public ::testing::Test {
protected:
  void SetUp() override { ClearChannelList(); }
  void TearDown() override {
    ClearChannelList();
    SetServiceSettingsFile("");
  }
  // An entry with one alias.
  static void Enter(int64_t id, const SPChannelInfo& alias) {
    // Builds the entry directly instead of through FindListChannel, so a test can choose the ID,
    // even one that loading rejects. The list owns the entry and its copy of the alias.
    auto entry = std::make_unique<SPChannelData>();
    entry->Id = id;
    entry->Aliases.push_back(std::make_unique<SPChannelInfo>(alias));
    ChannelList().push_back(std::move(entry));
  }
};

TEST_F(LegacyChannels, ScoresOfTheHandleTextsAndFields) {
  const SPChannelInfo stored = Info(Address(3, 5), "T1", "V");
  SPChannelInfo other = stored;
  other.ScaleMax = 99;
  other.Nk = 7;  // neither scale nor digits count
  SPChannelInfo otherUnit = other;
  otherUnit.Unit = "A";
  SPChannelInfo bigModule = Info(Address(300, 5), "T1", "V");
  SPChannelInfo bigCandidate = Info(Address(300, 5), "x", "y");
  bigCandidate.ScaleMax = 1;
  bigCandidate.Nk = 9;
  SPChannelInfo plain = Info(9, "N", "U");
  plain.Comment = "c";
  plain.ChannelType = 3;
  // With these fields set the score is 215: handle, name, unit, scale and digits bring 133 + 31 +
  // 4 + 4 + 2 = 174, and the comment, type and number fields the other 41.
  SPChannelInfo full = Info(Address(300, 5), "N", "U");
  full.Comment = "c";
  full.ModuleType = 2;
  full.ModuleNumber = 1;
  full.ChannelType = 3;
  full.ChannelNumber = 4;
  struct Case {
    SPChannelInfo stored, candidate;
    int32_t score;
    const char* why;
  };
  // Comments, types and numbers that agree only in their defaults bring nothing: the fourth row
  // scores just 66 + 4 + 2 = 72. The same channel under another module still brings 33, but the
  // same module with another channel brings 0.
  const Case cases[] = {
      {stored, other, 101, "module and channel 66, name 31, unit 4"},
      {stored, otherUnit, 97, "another unit"},
      {bigModule, bigCandidate, 133, "a module number above 256 alone"},
      {stored, Info(Address(3, 5), "x", "y"), 66 + 4 + 2, "module and channel, with scale and digits equal"},
      {stored, Info(Address(4, 5), "T1", "V"), 33 + 31 + 4 + 4 + 2, "another module"},
      {stored, Info(Address(3, 6), "T1", "V"), 0 + 31 + 4 + 4 + 2, "another channel: no handle part"},
      {plain, plain, 100, "equal plain handles 24, name, unit, comment, scale, digits, channel type"},
      {full, full, 215, "everything equal"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChannelMatchScore(c.stored, c.candidate), c.score) << c.why;
  // Name and unit differ from the candidate's, so the total is 33 for the special bits, 66 for the
  // special handle, 4 and 2: 105.
  SPChannelInfo special = Info(0x0400 | 7, "", "");
  special.SpecialHandle = 0x0400 | 7;
  EXPECT_EQ(ChannelMatchScore(special, Info(0x0400 | 7, "x", "y")), 33 + 66 + 4 + 2)
      << "special bits, special handle; scale and digits equal";
}

TEST_F(LegacyChannels, EveryBranchOfTheSearch) {
  GuiTest::FakeGuiBridge bridge;
  const SPChannelInfo stored = Info(Address(3, 5), "T1", "V");
  // Keeps 66 for the address and 31 for the name. These 97 points make it similar without being a
  // match, while the 66 of addressOnly are too few even for that.
  SPChannelInfo similar = stored;
  similar.Unit = "A";
  similar.ScaleMax = 1;
  similar.Nk = 9;  // 97
  SPChannelInfo addressOnly = Info(Address(3, 5), "x", "y");
  addressOnly.ScaleMax = 1;
  addressOnly.Nk = 9;  // 66
  struct Case {
    const char* why;
    SPChannelInfo candidate;
    bool autoAppend, autoIgnore, collect;
    TPMessageAnswer answer;
    int64_t id;          // -1: a new entry
    size_t aliases;      // of the stored entry afterwards
    size_t questions;
  };
  const int64_t kId = 5'000'000;
  // When both automatic flags are set, ignoring wins and the ID is 0. With collect, a similar
  // candidate gets the stored ID, and autoAppend decides only whether it becomes a second alias;
  // without collect, the same candidate opens a new entry. A question comes up only in the rows
  // without a match and with both flags off, so the answer given in the other rows must have no
  // effect.
  const Case cases[] = {
      {"a match", stored, false, false, false, TPMessageAnswer::No, kId, 1, 0},
      {"similar, collected, ignored", similar, true, true, true, TPMessageAnswer::No, 0, 1, 0},
      {"similar, collected, appended", similar, true, false, true, TPMessageAnswer::No, kId, 2, 0},
      {"similar, collected, not appended", similar, false, false, true, TPMessageAnswer::No, kId, 1, 0},
      {"similar, not collected, appended: a new entry", similar, true, false, false, TPMessageAnswer::No, -1, 1, 0},
      {"no match, ignored without a question", Info(9, "Q", ""), false, true, false, TPMessageAnswer::Yes, 0, 1, 0},
      {"no match, asked: No", Info(9, "Q", ""), false, false, false, TPMessageAnswer::No, 0, 1, 1},
      {"no match, asked: Yes", Info(9, "Q", ""), false, false, false, TPMessageAnswer::Yes, -1, 1, 1},
      {"a score of 66 is no candidate", addressOnly, true, false, true, TPMessageAnswer::No, -1, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClearChannelList();
    Enter(kId, stored);
    bridge.SetAnswer(c.answer);
    // The bridge keeps its boxes across the cases, so only the difference belongs to this one.
    const size_t boxes = bridge.Boxes().size();
    const int64_t id = FindListChannel(c.candidate, c.autoAppend, false, c.autoIgnore, c.collect);
    if (c.id == -1) {
      EXPECT_NE(id, 0);
      EXPECT_NE(id, kId);
      ASSERT_EQ(ChannelList().size(), 2u);
      EXPECT_EQ(ChannelList()[1]->Id, id);
      EXPECT_EQ(*ChannelList()[1]->Aliases[0], c.candidate);
    } else {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(ChannelList().size(), 1u);
    }
    EXPECT_EQ(ChannelList()[0]->Aliases.size(), c.aliases);
    EXPECT_EQ(bridge.Boxes().size() - boxes, c.questions);
  }
  // An identical alias is not added twice.
  ClearChannelList();
  Enter(kId, stored);
  // The first call takes the entry from one alias to two; the second finds the candidate as it
  // stands and leaves two.
  FindListChannel(similar, true, false, false, true);
  FindListChannel(similar, true, false, false, true);
  EXPECT_EQ(ChannelList()[0]->Aliases.size(), 2u);
}

TEST_F(LegacyChannels, NewIdsFromTheServiceSettings) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("TessaryConfig.xml");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // lookup reads it. An ID without the 0x prefix is read as hexadecimal too.
  std::ofstream(path) << "<?xml version=\"1.0\"?><Root><DataBases>"
                         "<DataBaseConfig><Channels>"
                         "<ChannelReference><ChannelName>Flow  </ChannelName><ChannelID>0x0000000000BEEF01</ChannelID>"
                         "</ChannelReference>"
                         "<ChannelReference><ChannelName>Flow</ChannelName><ChannelID>BEEF02</ChannelID></ChannelReference>"
                         "<ChannelReference><ChannelName>Bare</ChannelName></ChannelReference>"
                         "</Channels></DataBaseConfig>"
                         "<DataBaseConfig><Channels><ChannelReference><ChannelName>Bare</ChannelName>"
                         "<ChannelID>BEEF03</ChannelID></ChannelReference></Channels></DataBaseConfig>"
                         "</DataBases></Root>";
  SetServiceSettingsFile(path);
  EXPECT_EQ(LookupServiceChannelId(Info(1, "Flow ", "")), 0xBEEF02) << "trailing blanks; the last match decides";
  const int64_t bare = LookupServiceChannelId(Info(1, "Bare", ""));
  EXPECT_NE(bare, 0xBEEF03) << "the first configuration matched without an ID: a new one";
  EXPECT_NE(bare, 0);
  // The third argument makes the new entry take its ID from the service settings.
  EXPECT_EQ(FindListChannel(Info(9, "Flow", ""), true, true, false, false), 0xBEEF02);
  SetServiceSettingsFile(dir.Path("missing.xml"));
  EXPECT_NE(LookupServiceChannelId(Info(1, "Flow", "")), 0xBEEF02) << "a missing file: new IDs";
}

// Whether two nodes hold the same names, values and attributes, recursively.
bool SameNodes(Common::TPXMLNode* a, Common::TPXMLNode* b) {
  if (a->GetMyName() != b->GetMyName() || a->GetMyValue() != b->GetMyValue() ||
      a->InternalGetAttributeCount(false) != b->InternalGetAttributeCount(false) ||
      a->GetChildCount() != b->GetChildCount()) {
    return false;
  }
  for (int32_t i = 0; i < a->InternalGetAttributeCount(false); ++i) {
    if (a->InternalGetAttributeValue(i, false) != b->InternalGetAttributeValue(i, false)) return false;
  }
  Common::TPXMLNode* x = a->InternalGetFirstChild(false);
  Common::TPXMLNode* y = b->InternalGetFirstChild(false);
  // Children are compared in pairs by position, so the same children in another order count as
  // different.
  for (; x != nullptr && y != nullptr; x = a->InternalGetNextChild(x, false), y = b->InternalGetNextChild(y, false)) {
    if (!SameNodes(x, y)) return false;
  }
  return x == nullptr && y == nullptr;
}

TEST_F(LegacyChannels, StoreThenLoadGivesTheSameListAndAMeasuringPointKeepsItsId) {
  Common::TPXMLConfig first(Common::SPXMLConfigSettings{});
  Common::TPXMLConfig second(Common::SPXMLConfigSettings{});
  SPChannelInfo point = Info(Address(3, 5), "T1", "\xc2\xb5V");
  point.ScaleMin = -1.5f;
  point.TolMax = 0.25f;
  point.Nk = 3;
  point.ModuleType = 4;
  const int64_t id = FindListChannel(point, true, false, false, false);
  // The entry with ID 1'000'000 below does not survive loading, so a new ID has to lie above that
  // bound or the measuring point would lose its ID on the next run.
  ASSERT_GT(id, 1'000'000);
  Enter(1'000'000, Info(Address(1, 1), "dropped: ID too small", ""));
  Enter(2'000'000, Info(0, "", ""));  // an alias without name or module and channel bits is dropped
  // This alias has no name either, but its module and channel bits keep it, so the entry comes
  // back with one of its two aliases.
  ChannelList().back()->Aliases.push_back(std::make_unique<SPChannelInfo>(Info(Address(2, 2), "", "")));
  Common::TPXMLNode* stored = first.Root()->GetChild("Channels", true);
  StoreChannelList(stored);
  // Three entries give three children, yet loading brings back two: the small ID is dropped on the
  // way in, not when storing.
  EXPECT_EQ(stored->GetChildCount(), 3);

  ClearChannelList();
  LoadChannelList(stored);
  ASSERT_EQ(ChannelList().size(), 2u);
  EXPECT_EQ(ChannelList()[0]->Id, id);
  EXPECT_EQ(*ChannelList()[0]->Aliases[0], point);
  EXPECT_EQ(ChannelList()[1]->Id, 2'000'000);
  ASSERT_EQ(ChannelList()[1]->Aliases.size(), 1u);
  EXPECT_EQ(ChannelList()[1]->Aliases[0]->Handle, Address(2, 2));
  // The next run finds the measuring point under its ID.
  EXPECT_EQ(FindListChannel(point, false, false, true, false), id);

  // The second store is compared with the third, since the first node still holds what loading
  // dropped and would differ from a later one.
  Common::TPXMLNode* again = second.Root()->GetChild("Channels", true);
  StoreChannelList(again);
  ClearChannelList();
  LoadChannelList(again);
  Common::TPXMLConfig third(Common::SPXMLConfigSettings{});
  Common::TPXMLNode* thrice = third.Root()->GetChild("Channels", true);
  StoreChannelList(thrice);
  EXPECT_TRUE(SameNodes(again, thrice)) << "two runs store equal nodes";
}

TEST_F(LegacyChannels, TheConvertChannelOfALegacyChannel) {
  SPChannelInfo info = Info(7, "n", "u");
  info.Comment = "c";
  info.ScaleMin = -2;
  info.ScaleMax = 8;
  info.Nk = 3;
  info.ModuleType = 0;
  info.ModuleNumber = -1;
  // 255 and the module number -1 are edge values that must arrive unchanged; in a signed byte 255
  // would turn into -1.
  info.ChannelType = 255;
  Client::TPChannel* channel = CreateConvertChannel(42, info);
  EXPECT_EQ(channel->GetID(), 42);
  EXPECT_EQ(channel->Flags, 0x200u);
  EXPECT_EQ(channel->SourceKind, 1);
  EXPECT_EQ(channel->TypeMajor, 255);
  EXPECT_EQ(channel->ValueType, 3);
  EXPECT_EQ(channel->ModuleNumber, -1);
  EXPECT_EQ(channel->RangeMin, -2.0);
  EXPECT_EQ(channel->RangeMax, 8.0);
  EXPECT_EQ(channel->Description, "c");
  EXPECT_EQ(channel->ValueFormat, "%.3f");
  ConvertChannels.emplace(7, SPConvertChannel{42, channel});
  ClearConvertChannels();
  EXPECT_TRUE(ConvertChannels.empty());
}

}  // namespace
}  // namespace Morvane
