// The type table and the type matching rule.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DeviceConfigDocument.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"

namespace {

using Common::TPXMLNode;
using TarnexTest::AddTypePath;
using TarnexTest::DeviceDocument;

// Each row's own Type element finds that row: no earlier row shadows a later one.
TEST(TarnexChannelTypesTest, EveryRowFindsItselfInChildAndAttributeForm) {
  const auto table = Tarnex::ChannelTypeTable();
  // Adding or removing a row means changing this number too. The assertion stops the test early,
  // since the loop below would say little about a table of the wrong size.
  ASSERT_EQ(table.size(), 197u);
  DeviceDocument document;
  uint32_t id = 1;
  for (const Tarnex::SPChannelTypeRow& row : table) {
    for (const bool attributeForm : {false, true}) {
      // Parent 0 matters for Modbus rows: their code also depends on the parent's type, and
      // without a parent the row's own code comes back.
      TPXMLNode* channel = document.AddChannel(id++, 0);
      AddTypePath(channel->GetChild("Type", true), row.path, attributeForm);
      // Starts at a value that shows up if the lookup returns a code but does not write the
      // category.
      uint8_t category = 0xFF;
      const uint16_t code = Tarnex::FindChannelType(channel, &document.Config(), category);
      EXPECT_EQ(code, row.code) << row.path << (attributeForm ? " (attribute form)" : "");
      EXPECT_EQ(category, row.category) << row.path;
    }
  }
}

TEST(TarnexChannelTypesTest, RowsHoldTheirStatedCodesAndFlags) {
  struct Case {
    const char* path;
    uint16_t code;
    uint8_t category;
    const char* flags;
  };
  // The flag text lists `f1` to `f4` from left to right, so "1110" means that all but `f4` are
  // set.
  const Case cases[] = {
      {"Device", 1025, 0, "1100"},
      {"COM_Protocol/KDX", 1046, 0, "1010"},
      {"VantModuleAlpha", 1029, 0, "1100"},
      {"VantModuleBeta", 1028, 0, "1100"},
      {"VantAnalogInputBeta", 1032, 0, "1100"},
      {"VantDSPCharacteristic/CharType/RemainderValue", 1036, 30, "1110"},
      {"Counter", 1054, 0, "1111"},
      {"CaldorLoggerExcitationSource", 1130, 0, "1000"},
      {"GammaDigitalInputOutput/Mode/Input", 1180, 1, "1100"},
      {"GammaCounter", 1191, 0, "1111"},
      {"GammaFrequency", 1192, 0, "1110"},
      {"GammaLogger/Interface/USB", 1183, 1, "1100"},
      {"TessaryDatabase", 1196, 0, "1110"},
  };
  const auto table = Tarnex::ChannelTypeTable();
  for (const Case& c : cases) {
    const Tarnex::SPChannelTypeRow* found = nullptr;
    for (const auto& row : table) {
      // The scan does not stop at a match, so a repeated path would yield its last row. The set
      // below makes sure that paths are unique.
      if (std::string(row.path) == c.path) found = &row;
    }
    // An assertion rather than an expectation, because the row is dereferenced right after it.
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->code, c.code) << c.path;
    EXPECT_EQ(found->category, c.category) << c.path;
    // Turns a flag of 0 or 1 into its digit.
    const std::string flags = {static_cast<char>('0' + found->f1), static_cast<char>('0' + found->f2),
                               static_cast<char>('0' + found->f3), static_cast<char>('0' + found->f4)};
    EXPECT_EQ(flags, c.flags) << c.path;
  }
  std::set<std::string> paths;
  // `insert` reports false in `second` when the path is already in the set.
  for (const auto& row : table) EXPECT_TRUE(paths.insert(row.path).second) << "twice: " << row.path;
  EXPECT_EQ(table.front().code, 1025);
  EXPECT_EQ(table.back().code, 1196);
}

TEST(TarnexChannelTypesTest, TypeEdgeCases) {
  DeviceDocument document;
  document.AddTypedChannel(0x10, 0, "COM_Module/ModbusExternalDevice");
  document.AddTypedChannel(0x11, 0, "COM_Module/ModbusInternalDevice");
  struct Case {
    uint32_t parent;
    bool output;
    uint16_t code;
  };
  // An external device as parent gives 1108, and everything else here gives 1106, including a
  // missing parent (0x99) and none at all (0). `Output` adds 1 to either code.
  const Case cases[] = {{0x10, false, 1108}, {0x10, true, 1109}, {0x11, false, 1106},
                        {0x11, true, 1107}, {0x99, false, 1106}, {0, true, 1107}};
  uint32_t id = 0x100;
  for (const Case& c : cases) {
    TPXMLNode* channel = document.AddTypedChannel(id++, c.parent, "COM_Channel/Type/Modbus");
    if (c.output) {
      channel->GetChild("Type")->GetChild("COM_Channel")->GetChild("Type")->GetChild("Modbus")->InternalSetAttribute(
          "Output", "true", false);
    }
    uint8_t category = 9;
    EXPECT_EQ(Tarnex::FindChannelType(channel, &document.Config(), category), c.code) << c.parent << c.output;
    EXPECT_EQ(category, 0);
  }

  TPXMLNode* track = document.AddTypedChannel(0x200, 0, "CaldorVibroTrack");
  TPXMLNode* element = track->GetChild("Type")->GetChild("CaldorVibroTrack");
  element->InternalSetAttribute("RawSamples", "true", false);
  uint8_t category = 0;
  EXPECT_EQ(Tarnex::FindChannelType(track, &document.Config(), category), 1101);
  // The same channel is matched again after its attribute changed, so the type must be read afresh
  // and not remembered from the first call.
  element->InternalSetAttribute("RawSamples", "false", false);
  EXPECT_EQ(Tarnex::FindChannelType(track, &document.Config(), category), 1095);

  // No `Type`, an empty one, an unknown element: 1024 with category 0.
  TPXMLNode* bare = document.AddChannel(0x300, 0);
  // A failed match must reset the category, not leave the caller's 5 in place.
  category = 5;
  EXPECT_EQ(Tarnex::FindChannelType(bare, &document.Config(), category), 1024);
  EXPECT_EQ(category, 0);
  bare->GetChild("Type", true);
  EXPECT_EQ(Tarnex::FindChannelType(bare, &document.Config(), category), 1024);
  AddTypePath(bare->GetChild("Type"), "NoSuchModule");
  EXPECT_EQ(Tarnex::FindChannelType(bare, &document.Config(), category), 1024);
  // A matching child whose rest fails does not fall back to an attribute of the same name.
  DeviceDocument other;
  TPXMLNode* directory = other.AddTypedChannel(0x1, 0, "Directory/Class");
  // `Directory` now has both a child and an attribute called `Class`. The child is taken and leads
  // nowhere, which leaves the plain directory code with category 0.
  directory->GetChild("Type")->GetChild("Directory")->InternalSetAttribute("Class", "Group", false);
  EXPECT_EQ(Tarnex::FindChannelType(directory, &other.Config(), category), 1146);
  EXPECT_EQ(category, 0);
}

// A Modbus channel whose parent chain loops stops after six levels.
TEST(TarnexChannelTypesTest, CyclicModbusParentsEndWithinSixLevels) {
  DeviceDocument document;
  // This channel is its own parent, while 2 and 3 below are each other's. No external device is
  // ever reached, so the loops end with the same 1106 as a missing parent.
  TPXMLNode* self = document.AddTypedChannel(0x1, 0x1, "COM_Channel/Type/Modbus");
  document.AddTypedChannel(0x2, 0x3, "COM_Channel/Type/Modbus");
  TPXMLNode* pair = document.AddTypedChannel(0x3, 0x2, "COM_Channel/Type/Modbus");
  uint8_t category = 0;
  EXPECT_EQ(Tarnex::FindChannelType(self, &document.Config(), category), 1106);
  EXPECT_EQ(Tarnex::FindChannelType(pair, &document.Config(), category), 1106);
  EXPECT_EQ(Tarnex::FindParentChannelType(pair, &document.Config(), category), 1106);
}

TEST(TarnexChannelTypesTest, TypePathOfCodeAndCategory) {
  struct Case {
    uint16_t code;
    uint8_t category;
    const char* path;
  };
  // 1108 and 1109 have no path of their own and share those of 1106 and 1107. Some codes lose the
  // part that tells their categories apart: 1180 with category 1 is stored as
  // "GammaDigitalInputOutput/Mode/Input" but gives only the first element, while 1183 keeps its
  // full path. A known code with an unknown category, such as 1036 with 31, gives an empty path.
  const Case cases[] = {
      {1108, 0, "COM_Channel/Type/Modbus"},
      {1109, 0, "COM_Channel/Type/Modbus/Output/true"},
      {1131, 1, "CaldorDigitalInputOutput"},
      {1146, 2, "Directory"},
      {1180, 1, "GammaDigitalInputOutput"},
      {1036, 7, "VantDSPCharacteristic/CharType/PhaseMainAmplitude"},
      {1183, 1, "GammaLogger/Interface/USB"},
      {1036, 31, ""},
      {1024, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tarnex::GetChannelTypePath(c.code, c.category), c.path) << c.code;
  // 1109 is answered by the row of 1107, so the code in the returned row can differ from the one
  // asked for.
  EXPECT_EQ(Tarnex::FindChannelTypeRow(1109)->code, 1107);
  // 1024, the code for an unmatched type, has no row, so callers must check for null.
  EXPECT_EQ(Tarnex::FindChannelTypeRow(1024), nullptr);
}

}  // namespace
