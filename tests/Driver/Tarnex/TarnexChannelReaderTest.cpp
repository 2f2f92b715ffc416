// The reader: lookup, names, units, comments, ranges and inherited scaling.
#include <gtest/gtest.h>

#include <string>

#include "DeviceConfigDocument.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"

namespace {

using Common::TPXMLNode;
using Tarnex::TPReferencedIds;
using TarnexTest::DeviceDocument;

// Creates the `Name` child when the channel has none. A flag left false writes no attribute at
// all, so the default case tests an absent attribute and not one set to false. The `Name` node is
// returned so that a caller can add `InheritFrom` to it in the same statement.
TPXMLNode* SetName(TPXMLNode* channel, const std::string& name, bool append = false, bool prefix = false) {
  TPXMLNode* node = channel->GetChild("Name", true);
  node->InternalSetMyValue(name, false);
  if (append) node->SetAttributeBool("AppendParentName", true);
  if (prefix) node->SetAttributeBool("PrefixParentName", true);
  return node;
}

// An `ID` is matched only when it has exactly eight digits, so the entries for 0xB and 0xC exist
// in the document but are not found.
TEST(TarnexChannelReaderTest, LookupByIdAttribute) {
  DeviceDocument document;
  document.AddChannel("0000000A", "00000000");
  document.AddChannel("000000B", "00000000");    // 7 digits
  document.AddChannel("00000000C", "00000000");  // 9 digits
  document.AddChannel("FFFFFFFF", "00000000");
  TPXMLNode* first = document.AddChannel("0000000D", "00000000");
  TPXMLNode* second = document.AddChannel("0000000D", "00000000");
  TPXMLNode* templated = document.AddChannel("0000000E", "00000000");
  // `AddChannel` returns a node below the list entry, and `Template` belongs on the entry, hence
  // `GetParent()`. A templated entry is skipped and the search goes on, so 0xE is answered by the
  // later channel.
  templated->GetParent()->SetAttributeBool("Template", true);
  TPXMLNode* afterTemplate = document.AddChannel("0000000E", "00000000");
  TPXMLNode* onlyTemplate = document.AddChannel("0000000F", "00000000");
  // The upper-case spelling counts as true as well. No other channel has this ID, so the lookup
  // has to end with null rather than fall back to the template.
  onlyTemplate->GetParent()->InternalSetAttribute("Template", "TRUE", false);
  auto* config = &document.Config();

  EXPECT_NE(Tarnex::FindConfigChannel(0xA, config), nullptr);
  EXPECT_EQ(Tarnex::FindConfigChannel(0xB, config), nullptr);
  EXPECT_EQ(Tarnex::FindConfigChannel(0xC, config), nullptr);
  // The document does hold a channel with this ID, yet it is not found: FFFFFFFF is refused as an
  // ID. The same call with 0, the parent ID used here for channels without a parent, gives null
  // too.
  EXPECT_EQ(Tarnex::FindConfigChannel(0xFFFFFFFF, config), nullptr);
  EXPECT_EQ(Tarnex::FindConfigChannel(0, config), nullptr);
  // With a duplicate ID the first channel in document order answers, and the second stays hidden
  // until the first is removed below.
  EXPECT_EQ(Tarnex::FindConfigChannel(0xD, config), first);
  EXPECT_NE(Tarnex::FindConfigChannel(0xD, config), second);
  EXPECT_EQ(Tarnex::FindConfigChannel(0xE, config), afterTemplate);
  EXPECT_EQ(Tarnex::FindConfigChannel(0xF, config), nullptr);
  EXPECT_EQ(Tarnex::FindConfigChannel(0x77, config), nullptr);

  // The index follows the document: a channel added later is found, a
  // removed one no longer, a changed ID answers for the new ID only.
  TPXMLNode* added = document.AddChannel(0x77, 0);
  // The same ID was looked up just above and gave null, so a remembered miss would fail here.
  EXPECT_EQ(Tarnex::FindConfigChannel(0x77, config), added);
  // The whole list entry is removed, not just the node `AddChannel` returned. The duplicate that
  // was hidden so far must now answer for 0xD.
  document.List()->RemoveChild(first->GetParent());
  EXPECT_EQ(Tarnex::FindConfigChannel(0xD, config), second);
  // The attribute is edited in place with no node added or removed, so the index has to notice
  // attribute changes too.
  added->InternalSetAttribute("ID", "00000078", false);
  EXPECT_EQ(Tarnex::FindConfigChannel(0x77, config), nullptr);
  EXPECT_EQ(Tarnex::FindConfigChannel(0x78, config), added);
}

TEST(TarnexChannelReaderTest, NamesFollowTheirReferences) {
  DeviceDocument document;
  auto* config = &document.Config();
  TPXMLNode* motor = document.AddChannel(0x1, 0);
  SetName(motor, " Motor ");
  TPXMLNode* unnamed = document.AddChannel(0x2, 0x1);
  TPXMLNode* appended = document.AddChannel(0x3, 0x1);
  SetName(appended, "Speed ", true);
  TPXMLNode* prefixed = document.AddChannel(0x4, 0x1);
  SetName(prefixed, "Speed", false, true);
  TPXMLNode* both = document.AddChannel(0x5, 0x1);
  SetName(both, "X", true, true);
  TPXMLNode* fromSource = document.AddChannel(0x6, 0x1);
  // `InheritFrom` replaces the parent as the reference: it names a `Source`, whose `ID` gives the
  // channel to read. Here that is channel 3, itself "Speed Motor", so the result is "Y Speed
  // Motor" although the parent is channel 1.
  SetName(fromSource, "Y", true)->InternalSetAttribute("InheritFrom", "Data", false);
  TPXMLNode* source = fromSource->GetChild("Sources", true)->InternalAddChild("Source", false);
  source->InternalSetAttribute("Name", "Data", false);
  source->InternalSetAttribute("ID", "00000003", false);
  TPXMLNode* client = document.AddChannel(0x7, 0x1);
  SetName(client, "Z", true)->InternalSetAttribute("InheritFrom", "Data", false);
  TPXMLNode* clientSource = client->GetChild("Sources", true)->InternalAddChild("Source", false);
  clientSource->InternalSetAttribute("Name", "Data", false);
  clientSource->InternalSetAttribute("ID", "00000001", false);
  // A source marked `isClient` is not followed. The name stays "Z" with no ID collected, and the
  // parent does not step in as a substitute, even though the source points at the same channel 1.
  clientSource->SetAttributeBool("isClient", true);

  struct Case {
    TPXMLNode* channel;
    const char* name;
    TPReferencedIds refs;
  };
  // A name without a reference comes back as stored, blanks included. Once joined, both parts are
  // trimmed and separated by one blank: "Speed " and " Motor " give "Speed Motor". With both flags
  // the parent name stands on both sides, but its ID is collected once.
  const Case cases[] = {
      {motor, " Motor ", {}},
      {unnamed, "Unnamed", {}},
      {appended, "Speed Motor", {1}},
      {prefixed, "Motor Speed", {1}},
      {both, "Motor X Motor", {1}},
      {fromSource, "Y Speed Motor", {1, 3}},
      {client, "Z", {}},
  };
  for (const Case& c : cases) {
    TPReferencedIds refs;
    EXPECT_EQ(Tarnex::GetConfigChannelName(c.channel, config, refs, 0), c.name);
    EXPECT_EQ(refs, c.refs) << c.name;
  }
  // A missing `Name` is created empty.
  EXPECT_NE(unnamed->GetChild("Name"), nullptr);

  // Channel 2 has an empty name, and the substitute "Unnamed" is also what a child inherits from
  // it.
  TPXMLNode* blankParent = document.AddChannel(0x8, 0x2);
  SetName(blankParent, "W", true);
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::GetConfigChannelName(blankParent, config, refs, 0), "W Unnamed");
}

// Chains and loops of references stop after six levels.
TEST(TarnexChannelReaderTest, ReferenceChainsStopAfterSixLevels) {
  DeviceDocument document;
  auto* config = &document.Config();
  // Channel n refers to channel n - 1, so the chain is one channel longer than the limit allows
  // names.
  for (uint32_t id = 1; id <= 7; ++id) SetName(document.AddChannel(id, id - 1), "C" + std::to_string(id), true);
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::GetConfigChannelName(Tarnex::FindConfigChannel(7, config), config, refs, 0),
            "C7 C6 C5 C4 C3 C2");
  // ID 1 is collected although "C1" is missing from the name: the reference is recorded before the
  // level limit cuts off its text.
  EXPECT_EQ(refs, (TPReferencedIds{1, 2, 3, 4, 5, 6}));

  // A channel that is its own parent repeats its name until the limit is reached. Repeats are not
  // detected in the text, while the ID set holds 0x10 just once.
  TPXMLNode* self = document.AddChannel(0x10, 0x10);
  SetName(self, "S", true);
  // The readers add to the set they are given, so it must be emptied before it is used for another
  // check.
  refs.clear();
  EXPECT_EQ(Tarnex::GetConfigChannelName(self, config, refs, 0), "S S S S S S");
  EXPECT_EQ(refs, (TPReferencedIds{0x10}));

  TPXMLNode* a = document.AddChannel(0x20, 0x21);
  TPXMLNode* b = document.AddChannel(0x21, 0x20);
  for (TPXMLNode* node : {a, b}) {
    TPXMLNode* unit = node->GetChild("Unit", true);
    unit->InternalSetMyValue("V", false);
    unit->SetAttributeBool("Inherited", true);
  }
  refs.clear();
  // Both units are inherited, so neither "V" is ever used. The level limit yields an empty unit,
  // which is handed back through the whole loop.
  EXPECT_EQ(Tarnex::GetConfigChannelUnit(a, config, refs, 0), "");
  EXPECT_EQ(refs, (TPReferencedIds{0x20, 0x21}));
}

TEST(TarnexChannelReaderTest, UnitsAndComments) {
  DeviceDocument document;
  auto* config = &document.Config();
  TPXMLNode* parent = document.AddChannel(0x1, 0);
  parent->GetChild("Unit", true)->InternalSetMyValue("mV", false);
  TPXMLNode* parentComment = parent->GetChild("Comments", true)->InternalAddChild("Comment", false);
  parentComment->InternalSetAttribute("Type", "Location", false);
  parentComment->InternalSetMyValue(" Hall 2 ", false);
  TPXMLNode* noUnitParent = document.AddChannel(0x2, 0);

  struct Case {
    uint32_t parent;
    bool inherited;
    const char* own;
    const char* unit;
  };
  // An inherited unit replaces the channel's own, even with an empty one: parent 2 has no `Unit`,
  // so "V" becomes "". Parent 9 does not exist, and only then does an inheriting channel keep its
  // own "V".
  const Case cases[] = {{0x1, true, "V", "mV"}, {0x2, true, "V", ""}, {0x1, false, "V", "V"}, {0x9, true, "V", "V"}};
  // Starts above the parents' IDs and runs on through the comment cases, so no channel takes the
  // ID of a parent or the absent 0x9.
  uint32_t id = 0x10;
  for (const Case& c : cases) {
    TPXMLNode* channel = document.AddChannel(id++, c.parent);
    TPXMLNode* unit = channel->GetChild("Unit", true);
    unit->InternalSetMyValue(c.own, false);
    unit->SetAttributeBool("Inherited", c.inherited);
    TPReferencedIds refs;
    EXPECT_EQ(Tarnex::GetConfigChannelUnit(channel, config, refs, 0), c.unit) << c.parent;
  }
  (void)noUnitParent;

  struct CommentCase {
    const char* type;
    const char* own;
    bool prefix;
    const char* text;
  };
  // The prefix comes from the parent comment of the same `Type`; with another type or none the own
  // text stands alone. Joining trims both parts, giving "Hall 2 Pump", but an empty own text
  // returns the parent's text untrimmed.
  const CommentCase comments[] = {{"Location", " Pump ", true, "Hall 2 Pump"},
                                  {"Location", "", true, " Hall 2 "},
                                  {"Description", "Pump", true, "Pump"},
                                  {"Location", "Pump", false, "Pump"},
                                  {nullptr, "Pump", true, "Pump"}};
  for (const CommentCase& c : comments) {
    TPXMLNode* channel = document.AddChannel(id++, 0x1);
    TPXMLNode* comment = channel->GetChild("Comments", true)->InternalAddChild("Comment", false);
    if (c.type) comment->InternalSetAttribute("Type", c.type, false);
    comment->InternalSetMyValue(c.own, false);
    comment->SetAttributeBool("PrefixParentText", c.prefix);
    TPReferencedIds refs;
    EXPECT_EQ(Tarnex::GetConfigChannelComment(channel, comment, config, refs, 0), c.text) << c.own;
  }
}

// A data type element with optional limit children under `Datatypes`.
TPXMLNode* AddDataType(TPXMLNode* channel, const char* kind) {
  // Shares one `Datatypes` node but adds a new element per call, so calling twice for a channel
  // gives it two data types in that order.
  return channel->GetChild("Datatypes", true)->InternalAddChild(kind, false);
}

// A null `inheritFrom` makes a plain limit. "Parent" sets only `Inherited`, which leaves the
// channel's parent as the reference; another name is written to `InheritFrom` and has to match a
// `Source` of the channel.
TPXMLNode* AddLimit(TPXMLNode* element, const char* name, const char* value, const char* inheritFrom = nullptr) {
  TPXMLNode* limit = element->NewChild(name, value);
  if (inheritFrom) {
    limit->SetAttributeBool("Inherited", true);
    if (std::string(inheritFrom) != "Parent") limit->InternalSetAttribute("InheritFrom", inheritFrom, false);
  }
  return limit;
}

TEST(TarnexChannelReaderTest, RangesByDataType) {
  DeviceDocument document;
  auto* config = &document.Config();
  struct Case {
    const char* kind;
    const char* inner;  // child of a Block
    const char* innerType;
    const char* minimum;
    const char* maximum;
    double expectedMin;
    double expectedMax;
  };
  // A limit that is present but not a finite number becomes 0 for the minimum and 100 for the
  // maximum. Boolean ignores its limits and gives 0 to 1, also as the `Type` of a block's child. A
  // block without a child and the kind None give 0 to 0, while String leaves the caller's values
  // alone.
  const Case cases[] = {
      {"Float", nullptr, nullptr, nullptr, nullptr, -7, 7},  // caller's defaults stay
      {"Float", nullptr, nullptr, "-2.5", "1e3", -2.5, 1000},
      {"Float", nullptr, nullptr, "nan", "inf", 0, 100},
      {"Float", nullptr, nullptr, "x", "", 0, 100},
      {"Integer", nullptr, nullptr, "-3", "40", -3, 40},
      {"Boolean", nullptr, nullptr, "5", "6", 0, 1},
      {"Block", "Time", "Boolean", "5", "6", 0, 1},
      {"Block", "Time", nullptr, "5", "6", 5, 6},
      {"Block", "FFT", nullptr, "1", "2", 1, 2},
      {"Block", "Characteristic", nullptr, "3", "4", 3, 4},
      {"Block", nullptr, nullptr, nullptr, nullptr, 0, 0},
      {"String", nullptr, nullptr, nullptr, nullptr, -7, 7},
      {"None", nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    TPXMLNode* element = AddDataType(document.AddChannel(id, 0), c.kind);
    if (c.inner) {
      element = element->InternalAddChild(c.inner, false);
      if (c.innerType) element->InternalSetAttribute("Type", c.innerType, false);
    }
    if (c.minimum) AddLimit(element, "MinValue", c.minimum);
    if (c.maximum) AddLimit(element, "MaxValue", c.maximum);
    // The limits are passed in and out. Starting at -7 and 7 separates "left alone" from "set to
    // 0".
    double minimum = -7;
    double maximum = 7;
    TPReferencedIds refs;
    Tarnex::GetConfigChannelRange(Tarnex::FindConfigChannel(id, config), minimum, maximum, config, refs, true, true,
                                  0);
    EXPECT_EQ(minimum, c.expectedMin) << c.kind << " " << (c.inner ? c.inner : "");
    EXPECT_EQ(maximum, c.expectedMax) << c.kind << " " << (c.inner ? c.inner : "");
    ++id;
  }
  double minimum = -7;
  double maximum = 7;
  TPReferencedIds refs;
  // A channel with no `Datatypes` at all resets both limits to 0, unlike a Float without limits,
  // which keeps the caller's values.
  Tarnex::GetConfigChannelRange(document.AddChannel(0x100, 0), minimum, maximum, config, refs, true, true, 0);
  EXPECT_EQ(minimum, 0);
  EXPECT_EQ(maximum, 0);
}

TEST(TarnexChannelReaderTest, InheritedLimits) {
  DeviceDocument document;
  auto* config = &document.Config();
  TPXMLNode* parent = AddDataType(document.AddChannel(0x1, 0), "Float");
  AddLimit(parent, "MinValue", "-50");
  AddLimit(parent, "MaxValue", "50");
  // The reference is an Integer while the channels below are Float: limits are inherited across
  // data types.
  TPXMLNode* reference = AddDataType(document.AddChannel(0x2, 0), "Integer");
  AddLimit(reference, "MinValue", "-9");
  AddLimit(reference, "MaxValue", "9");

  struct Case {
    const char* minFrom;
    const char* maxFrom;
    double expectedMin;
    double expectedMax;
    TPReferencedIds refs;
  };
  // The two limits resolve their references separately: "Ref" and "Parent" give -9 from channel 2
  // and 50 from channel 1, with both IDs collected. A source name that is not found keeps the own
  // limit, here -1, and adds no ID.
  const Case cases[] = {
      {"Parent", "Parent", -50, 50, {1}},
      {"Parent", nullptr, -50, 1, {1}},
      {nullptr, "Parent", -1, 50, {1}},
      {"Ref", "Parent", -9, 50, {1, 2}},
      {"Parent", "Ref", -50, 9, {1, 2}},
      {"Missing", "Ref", -1, 9, {2}},
  };
  uint32_t id = 0x10;
  for (const Case& c : cases) {
    TPXMLNode* channel = document.AddChannel(id++, 0x1);
    TPXMLNode* source = channel->GetChild("Sources", true)->InternalAddChild("Source", false);
    source->InternalSetAttribute("Name", "Ref", false);
    source->InternalSetAttribute("ID", "00000002", false);
    TPXMLNode* element = AddDataType(channel, "Float");
    // The own limits of -1 and 1 differ from those of both referenced channels, so a result shows
    // where it came from.
    AddLimit(element, "MinValue", "-1", c.minFrom);
    AddLimit(element, "MaxValue", "1", c.maxFrom);
    double minimum = 0;
    double maximum = 0;
    TPReferencedIds refs;
    Tarnex::GetConfigChannelRange(channel, minimum, maximum, config, refs, true, true, 0);
    EXPECT_EQ(minimum, c.expectedMin) << id;
    EXPECT_EQ(maximum, c.expectedMax) << id;
    EXPECT_EQ(refs, c.refs) << id;
  }
}

TEST(TarnexChannelReaderTest, MainDataTypeAndInheritedScaling) {
  DeviceDocument document;
  auto* config = &document.Config();
  TPXMLNode* parent = document.AddChannel(0x1, 0);
  TPXMLNode* block = AddDataType(parent, "Block")->InternalAddChild("Time", false);
  // Only the maximum is given. The inherited minimum is then 0 and not the -1 the caller passed
  // in.
  AddLimit(block, "MaxValue", "20");
  TPXMLNode* channel = document.AddChannel(0x2, 0x1);
  TarnexTest::AddTypePath(channel->GetChild("Type", true), "VantDSPCharacteristic");
  TPXMLNode* named = AddDataType(channel, "Float");
  named->InternalSetAttribute("Name", "Sub", false);
  TPXMLNode* main = AddDataType(channel, "Integer");
  // The element with a `Name` is passed over although it comes first; the unnamed one is the main
  // data type.
  EXPECT_EQ(Tarnex::FindDataTypeNode(channel), main);

  double minimum = -1;
  double maximum = -1;
  TPReferencedIds refs;
  Tarnex::GetInheritedScaling(channel, minimum, maximum, config, refs);
  EXPECT_EQ(minimum, 0);
  EXPECT_EQ(maximum, 20);
  EXPECT_EQ(refs, TPReferencedIds{1});

  // Switching `InheritedScaling` off makes the call leave the limits as they were, so the -1 set
  // again below survives.
  channel->GetChild("Type")->GetChild("VantDSPCharacteristic")->SetAttributeBool("InheritedScaling", false);
  minimum = -1;
  Tarnex::GetInheritedScaling(channel, minimum, maximum, config, refs);
  EXPECT_EQ(minimum, -1);

  // The parent does not exist, so there is nothing to inherit. The range falls back to 0 to 10000,
  // overwriting the values left from the calls above, and no ID is collected.
  TPXMLNode* orphan = document.AddChannel(0x3, 0x9);
  TarnexTest::AddTypePath(orphan->GetChild("Type", true), "VantDSPCharacteristic");
  AddDataType(orphan, "None");
  // None does not count as a data type, so the search ends with null and callers have to expect
  // that.
  EXPECT_EQ(Tarnex::FindDataTypeNode(orphan), nullptr);
  refs.clear();
  Tarnex::GetInheritedScaling(orphan, minimum, maximum, config, refs);
  EXPECT_EQ(minimum, 0);
  EXPECT_EQ(maximum, 10000);
  EXPECT_TRUE(refs.empty());
}

}  // namespace
