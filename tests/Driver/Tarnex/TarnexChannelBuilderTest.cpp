// The channel builder: complete channels, options, data types, the property
// block, copy rules and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannel.h"
#include "DeviceConfigDocument.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "support/RecordingLog.h"

namespace {

using Client::TPChannel;
using Common::TPXMLNode;
using Tarnex::TPReferencedIds;
using TarnexTest::AddTypePath;
using TarnexTest::DeviceDocument;

constexpr uint32_t kDevice = 0x0012AB34;
constexpr int64_t kDeviceHigh = int64_t{kDevice} << 32;

struct Releaser {
  void operator()(TPChannel* channel) const { channel->ReleaseReference(); }
};
using ChannelPtr = std::unique_ptr<TPChannel, Releaser>;

ChannelPtr Build(DeviceDocument& document, TPXMLNode* channel, uint32_t device = kDevice,
                 TPReferencedIds* refs = nullptr) {
  TPReferencedIds own;
  return ChannelPtr(
      Tarnex::BuildChannelFromConfig(channel->GetParent(), device, &document.Config(), refs ? *refs : own));
}

void Set(TPXMLNode* node, const char* name, const std::string& value) { node->InternalSetAttribute(name, value, false); }

TPXMLNode* Leaf(TPXMLNode* channel, const char* path) {
  AddTypePath(channel->GetChild("Type", true), path);
  TPXMLNode* node = channel->GetChild("Type");
  std::string rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    node = node->GetChild(rest.substr(0, slash).c_str());
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
  return node;
}

TEST(TarnexChannelBuilderTest, RefusalsLogOneReasonEach) {
  struct Case {
    const char* what;
    std::function<void(TPXMLNode* channel)> change;
    uint32_t device;
    const char* logged;
  };
  const Case cases[] = {
      {"no Type", [](TPXMLNode* c) { c->RemoveChild("Type"); }, kDevice, "\"00000010\" not built: no Type element"},
      {"no ID", [](TPXMLNode* c) { c->InternalDelAttribute(0, false); }, kDevice, "\"\" not built: ID missing"},
      {"no Parent", [](TPXMLNode* c) { c->InternalDelAttribute(1, false); }, kDevice,
       "\"00000010\" not built: Parent missing"},
      {"7 digits", [](TPXMLNode* c) { Set(c, "ID", "0000010"); }, kDevice,
       "\"0000010\" not built: ID is not 8 hexadecimal digits"},
      {"9 digits", [](TPXMLNode* c) { Set(c, "ID", "000000010"); }, kDevice,
       "\"000000010\" not built: ID is not 8 hexadecimal digits"},
      {"all ones", [](TPXMLNode* c) { Set(c, "ID", "FFFFFFFF"); }, kDevice,
       "\"FFFFFFFF\" not built: ID is not 8 hexadecimal digits"},
      {"not hex", [](TPXMLNode* c) { Set(c, "ID", "0000001G"); }, kDevice,
       "\"0000001G\" not built: ID is not 8 hexadecimal digits"},
      {"parent 9 digits", [](TPXMLNode* c) { Set(c, "Parent", "000000001"); }, kDevice,
       "\"00000010\" not built: Parent is not 8 hexadecimal digits"},
      {"parent all ones", [](TPXMLNode* c) { Set(c, "Parent", "FFFFFFFF"); }, kDevice,
       "\"00000010\" not built: Parent is not 8 hexadecimal digits"},
      {"ID 0", [](TPXMLNode* c) { Set(c, "ID", "00000000"); }, kDevice, "\"00000000\" not built: ID 0"},
      {"device 0", [](TPXMLNode*) {}, 0, "No device ID: the channel \"00000010\" is not built"},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0x1, "Device");
    c.change(channel);
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(Build(document, channel, c.device), nullptr) << c.what;
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].priority, LOG_ERROR);
    EXPECT_EQ(entries[0].logClass, LOG_CLASS_CONFIG);
    EXPECT_NE(entries[0].text.find(c.logged), std::string::npos) << c.what << ": " << entries[0].text;
  }
  DeviceDocument document;
  TPXMLNode* configNode = document.List()->InternalAddChild("Config", false);
  TestSupport::ScopedRecordingLog log;
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::BuildChannelFromConfig(configNode, kDevice, &document.Config(), refs), nullptr);
  EXPECT_EQ(log.Texts().size(), 1u);
  EXPECT_NE(log.Texts().at(0).find("no Channel element"), std::string::npos);
}

TEST(TarnexChannelBuilderTest, CompleteChannel) {
  DeviceDocument document;
  TPXMLNode* parent = document.AddTypedChannel(0x1, 0, "VantModule");
  parent->GetChild("Name", true)->InternalSetMyValue("Motor", false);
  TPXMLNode* channel = document.AddChannel(0x10, 0x1);
  TPXMLNode* input = Leaf(channel, "VantAnalogInputStd");
  Set(input, "HWtype", "VANT-M31");
  Set(input, "ChannelNumber", "5");
  Set(input, "HardwareIndex", "7");
  TPXMLNode* terminals = input->GetChild("Terminals", true);
  TPXMLNode* first = terminals->InternalAddChild("Terminal", false);
  Set(first, "Number", "1");
  Set(first, "Polarity", "Positive");
  Set(first, "Direction", "Input");
  TPXMLNode* second = terminals->InternalAddChild("Terminal", false);
  Set(second, "Number", "2");
  Set(second, "Direction", "Output");
  TPXMLNode* name = channel->GetChild("Name", true);
  name->InternalSetMyValue("Temperature", false);
  Set(name, "PrefixParentName", "true");
  channel->GetChild("Unit", true)->InternalSetMyValue("°C", false);
  TPXMLNode* comments = channel->GetChild("Comments", true);
  const std::pair<const char*, const char*> texts[] = {
      {"Description", "Gerät & <Kessel>"}, {"Location", "Halle €"}, {"Userdefined3", "third"}, {"Userdefined0", "x"},
      {"Userdefined10", "y"}};
  for (const auto& [type, text] : texts) Set(comments->NewChild("Comment", text), "Type", type);
  TPXMLNode* datatypes = channel->GetChild("Datatypes", true);
  TPXMLNode* value = datatypes->InternalAddChild("Float", false);
  Set(value, "BitLength", "64");
  Set(value, "FractionalDigits", "3");
  Set(value, "DefaultValue", "2.5");
  Set(value, "DeviStoreTolerance", "0.125");
  value->NewChild("MinValue", "10");
  value->NewChild("MaxValue", "-10");
  Set(datatypes->InternalAddChild("Integer", false), "Name", "Count");
  Set(datatypes->InternalAddChild("Boolean", false), "Name", "Alarm");
  Set(datatypes->InternalAddChild("Block", false), "Name", "Ignored");
  Set(datatypes->InternalAddChild("String", false), "Name", "Text");
  TPXMLNode* link = channel->GetChild("Links", true)->InternalAddChild("Link", false);
  Set(link, "Name", "Logical");
  for (const char* id : {"00000042", "0x00AB000000000001", "00000000", "0000000000000000"}) {
    Set(link->InternalAddChild("Parent", false), "ID", id);
  }
  Set(link->InternalAddChild("Parent", false), "Active", "false");
  TPXMLNode* access = channel->GetChild("Access", true);
  TPXMLNode* read = access->InternalAddChild("Right", false);
  Set(read, "Type", "ReadOnlineData");
  read->NewChild("ID", "00000000000000A1");
  read->NewChild("ID", "0000000000000000");
  Set(access->InternalAddChild("Right", false), "Type", "WriteConfig");
  TPXMLNode* offline = access->InternalAddChild("Right", false);
  Set(offline, "Type", "ReadOfflineData");
  offline->NewChild("ID", "FF00AA5500001000");
  Set(channel->GetParent(), "LastModified", "2024-03-01T10:00:00Z");

  TPReferencedIds refs;
  const ChannelPtr built = Build(document, channel, kDevice, &refs);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->ID, kDeviceHigh | 0x10);
  EXPECT_EQ(built->GroupId, 0);
  EXPECT_EQ(built->Name, "Motor Temperature");
  EXPECT_EQ(built->Unit, "°C");
  EXPECT_EQ(built->Description, "Gerät & <Kessel>");
  EXPECT_EQ(built->Location, "Halle €");
  ASSERT_TRUE(built->Comments.has_value());
  EXPECT_EQ(*built->Comments, (Client::TPTextList{"", "", "third"}));
  ASSERT_TRUE(built->DataTypeNames.has_value());
  EXPECT_EQ(*built->DataTypeNames, (Client::TPTextList{"I_Count", "B_Alarm", "S_Text"}));
  EXPECT_EQ(built->TypeMajor, 1031);
  EXPECT_EQ(built->TypeMinor, 0);
  EXPECT_EQ(built->SourceKind, 6);
  EXPECT_EQ(built->DeviceId, kDeviceHigh);
  EXPECT_EQ(built->ValueType, 4);
  EXPECT_EQ(built->ValueFormat, "%.3f");
  EXPECT_EQ(built->DefaultValue, 2.5);
  EXPECT_EQ(built->StoreTolerance, 0.125);
  EXPECT_EQ(built->RangeMin, -10);
  EXPECT_EQ(built->RangeMax, 10);
  EXPECT_EQ(built->HardwareType, 31);
  EXPECT_EQ(built->ModuleNumber, -1);  // 1031: the parent's module number, which it lacks
  EXPECT_EQ(built->ChannelNumber, 5);
  EXPECT_EQ(built->HardwareIndex, 7);
  EXPECT_EQ(built->Terminals, "+in:1, 2");
  EXPECT_EQ(built->ParentId, kDeviceHigh | 1);
  EXPECT_EQ(built->FixedParentId, 0);
  EXPECT_EQ(built->LinkedParents, (Client::TPIDSet{kDeviceHigh | 0x42, 0x00AB000000000001}));
  EXPECT_EQ(built->Rights[0], (Client::TPIDSet{0xA1}));
  EXPECT_FALSE(built->Rights[2].has_value());  // only the reserved ID
  EXPECT_FALSE(built->Rights[4].has_value());  // WriteConfig without IDs
  EXPECT_FALSE(built->Rights[1].has_value());
  EXPECT_EQ(built->ChangeTime, TPUTCTime::FromParts(2024, 3, 1, 10, 0, 0, 0, 0, 0, true));
  // 1031 without Sources: no 0x8000 and no 0x80000.
  EXPECT_EQ(built->Flags, 0x200000u | 0x1000u);
  EXPECT_EQ(refs, TPReferencedIds{1});
  EXPECT_EQ(built->TypeParameters, (std::array<uint8_t, 16>{}));

  // Built twice: equal channels; the second build finds what the first added.
  const ChannelPtr again = Build(document, channel);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(*again == *built);
}
}  // namespace
