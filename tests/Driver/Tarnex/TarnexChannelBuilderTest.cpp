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

// Nonzero, because device 0 is itself one of the refusal cases. The value fits in 32 bits and
// forms the upper half of the IDs a built channel carries.
constexpr uint32_t kDevice = 0x0012AB34;
// Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. A channel
// with the document ID 00000010 on this device is therefore expected to get 0x0012AB3400000010.
constexpr int64_t kDeviceHigh = int64_t{kDevice} << 32;

// Gives back a reference instead of deleting the channel, because the object is reference counted.
// unique_ptr does not call its deleter for null, so the result of a refused build can be held in
// the same pointer type.
struct Releaser {
  void operator()(TPChannel* channel) const { channel->ReleaseReference(); }
};
using ChannelPtr = std::unique_ptr<TPChannel, Releaser>;

// The builder takes the element that encloses the Channel, so this helper passes the parent of the
// node it is given. The node must therefore still be attached to its document. Tests that don't
// look at the collected parent IDs leave refs null, and a local set takes them and is dropped on
// return.
ChannelPtr Build(DeviceDocument& document, TPXMLNode* channel, uint32_t device = kDevice,
                 TPReferencedIds* refs = nullptr) {
  TPReferencedIds own;
  return ChannelPtr(
      Tarnex::BuildChannelFromConfig(channel->GetParent(), device, &document.Config(), refs ? *refs : own));
}

// Setting a name the element already has replaces the value. The refusal cases rely on that when
// they overwrite a valid ID or Parent.
void Set(TPXMLNode* node, const char* name, const std::string& value) { node->InternalSetAttribute(name, value, false); }

// Creates the path below Type if needed and returns its last element, so that attributes can be
// set on it. For "COM_Interface/COMPort" it returns the COMPort node. Callers use it repeatedly
// with one path, or with the beginning of a longer path that exists already, and count on reaching
// the same element each time.
TPXMLNode* Leaf(TPXMLNode* channel, const char* path) {
  AddTypePath(channel->GetChild("Type", true), path);
  TPXMLNode* node = channel->GetChild("Type");
  std::string rest = path;
  // Takes one path segment per round. On the last one find returns npos, so substr yields the
  // whole remainder and rest becomes empty, which ends the loop. An empty path would return the
  // Type element itself.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    node = node->GetChild(rest.substr(0, slash).c_str());
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
  return node;
}

// Each case starts from a channel that would build, breaks one thing, and expects null together
// with exactly one error entry of the config class. A second message for the same cause fails the
// test just as a missing one does.
TEST(TarnexChannelBuilderTest, RefusalsLogOneReasonEach) {
  struct Case {
    const char* what;
    std::function<void(TPXMLNode* channel)> change;
    uint32_t device;
    const char* logged;
  };
  // The rows that delete an attribute address it by index, so they depend on AddTypedChannel
  // writing ID first (0) and Parent second (1). The digit rows sit on both sides of the required
  // length, with 7 and 9 digits. FFFFFFFF has the right length but is refused with the same text,
  // while ID 0 has a reason of its own.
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
    // Recording starts after the document has been prepared, so the count below covers what is
    // logged from here on and not the setup.
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(Build(document, channel, c.device), nullptr) << c.what;
    const auto entries = log.Take();
    // An assertion that ends the test, because entries[0] is read next and would be out of bounds
    // if nothing had been logged.
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].priority, LOG_ERROR);
    EXPECT_EQ(entries[0].logClass, LOG_CLASS_CONFIG);
    // Compares a part of the message only, so text before or after the reason may change without
    // breaking the case.
    EXPECT_NE(entries[0].text.find(c.logged), std::string::npos) << c.what << ": " << entries[0].text;
  }
  DeviceDocument document;
  // A Config element without a Channel cannot go through the Build helper, which starts from a
  // Channel node. The builder is therefore called directly here.
  TPXMLNode* configNode = document.List()->InternalAddChild("Config", false);
  TestSupport::ScopedRecordingLog log;
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::BuildChannelFromConfig(configNode, kDevice, &document.Config(), refs), nullptr);
  EXPECT_EQ(log.Texts().size(), 1u);
  EXPECT_NE(log.Texts().at(0).find("no Channel element"), std::string::npos);
}

// Fills nearly every part of one channel and checks the resulting fields. Values that must be
// dropped are mixed with values that must be kept, so the expectations also prove what the builder
// leaves out.
TEST(TarnexChannelBuilderTest, CompleteChannel) {
  const TarnexTest::StillClock clock;
  DeviceDocument document;
  // The parent serves two checks: its name becomes the prefix of the child's name, and its lack of
  // a ModuleNumber makes the child's module number -1.
  TPXMLNode* parent = document.AddTypedChannel(0x1, 0, "VantModule");
  parent->GetChild("Name", true)->InternalSetMyValue("Motor", false);
  TPXMLNode* channel = document.AddChannel(0x10, 0x1);
  TPXMLNode* input = Leaf(channel, "VantAnalogInputStd");
  Set(input, "HWtype", "VANT-M31");
  Set(input, "ChannelNumber", "5");
  Set(input, "HardwareIndex", "7");
  TPXMLNode* terminals = input->GetChild("Terminals", true);
  // Polarity Positive and Direction Input of this terminal appear as "+in:" in front of its
  // number. The second one has the direction Output and no polarity and is listed by its bare
  // number, which gives "+in:1, 2".
  TPXMLNode* first = terminals->InternalAddChild("Terminal", false);
  Set(first, "Number", "1");
  Set(first, "Polarity", "Positive");
  Set(first, "Direction", "Input");
  TPXMLNode* second = terminals->InternalAddChild("Terminal", false);
  Set(second, "Number", "2");
  Set(second, "Direction", "Output");
  TPXMLNode* name = channel->GetChild("Name", true);
  name->InternalSetMyValue("Temperature", false);
  // Puts the parent's name and a space in front of the channel's own, so "Motor" and "Temperature"
  // become "Motor Temperature".
  Set(name, "PrefixParentName", "true");
  channel->GetChild("Unit", true)->InternalSetMyValue("°C", false);
  TPXMLNode* comments = channel->GetChild("Comments", true);
  // Description and Location go to fields of their own. Userdefined3 lands at index 2 of the
  // comment list, with empty strings filling the two places before it. Userdefined0 and
  // Userdefined10 are out of range and must vanish. The markup characters and the non-ASCII
  // letters have to arrive unchanged.
  const std::pair<const char*, const char*> texts[] = {
      {"Description", "Gerät & <Kessel>"}, {"Location", "Halle €"}, {"Userdefined3", "third"}, {"Userdefined0", "x"},
      {"Userdefined10", "y"}};
  for (const auto& [type, text] : texts) Set(comments->NewChild("Comment", text), "Type", type);
  TPXMLNode* datatypes = channel->GetChild("Datatypes", true);
  // The one data type without a Name, and so the one that decides value type, format, default and
  // range. BitLength 64 gives value type 4 and three fractional digits give "%.3f".
  TPXMLNode* value = datatypes->InternalAddChild("Float", false);
  Set(value, "BitLength", "64");
  Set(value, "FractionalDigits", "3");
  Set(value, "DefaultValue", "2.5");
  Set(value, "DeviStoreTolerance", "0.125");
  // Minimum and maximum are given in the wrong order on purpose: 10 and -10 must come out as the
  // range -10 to 10.
  value->NewChild("MinValue", "10");
  value->NewChild("MaxValue", "-10");
  // Named data types only add entries to the name list, with a letter for their kind in front:
  // I_Count, B_Alarm, S_Text. The named Block adds no entry.
  Set(datatypes->InternalAddChild("Integer", false), "Name", "Count");
  Set(datatypes->InternalAddChild("Boolean", false), "Name", "Alarm");
  Set(datatypes->InternalAddChild("Block", false), "Name", "Ignored");
  Set(datatypes->InternalAddChild("String", false), "Name", "Text");
  TPXMLNode* link = channel->GetChild("Links", true)->InternalAddChild("Link", false);
  Set(link, "Name", "Logical");
  // The 8-digit ID is completed with the device's upper half, so 00000042 becomes
  // 0x0012AB3400000042. The 16-digit one, here with a 0x prefix, is taken whole. Zero is dropped
  // in both widths.
  for (const char* id : {"00000042", "0x00AB000000000001", "00000000", "0000000000000000"}) {
    Set(link->InternalAddChild("Parent", false), "ID", id);
  }
  // A link parent with no ID at all, marked inactive, must add nothing to the set and must not
  // stop the build.
  Set(link->InternalAddChild("Parent", false), "Active", "false");
  TPXMLNode* access = channel->GetChild("Access", true);
  // The right's type selects the slot: ReadOnlineData fills Rights[0], where the zero ID is
  // dropped and only 0xA1 remains. A slot that ends up without a usable ID has no value, rather
  // than holding an empty set.
  TPXMLNode* read = access->InternalAddChild("Right", false);
  Set(read, "Type", "ReadOnlineData");
  read->NewChild("ID", "00000000000000A1");
  read->NewChild("ID", "0000000000000000");
  Set(access->InternalAddChild("Right", false), "Type", "WriteConfig");
  TPXMLNode* offline = access->InternalAddChild("Right", false);
  Set(offline, "Type", "ReadOfflineData");
  offline->NewChild("ID", "FF00AA5500001000");
  // The time of change is read from the element around the Channel, not from the Channel itself.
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
  // The set receives the parent's ID as it stands in the document, without the device part. The
  // logical link to 0x42 is not collected.
  EXPECT_EQ(refs, TPReferencedIds{1});
  EXPECT_EQ(built->TypeParameters, (std::array<uint8_t, 16>{}));

  // Built twice: equal channels; the second build finds what the first added.
  const ChannelPtr again = Build(document, channel);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(*again == *built);
}
}  // namespace

namespace {

constexpr uint64_t kBase = 0x200000;  // always set

// The whole flag word is compared, so a rule that sets one bit too many fails as surely as one
// that sets too few. Most rows use Container/Type/CPU, which by itself gives only kBase and 0x1,
// so the effect of a single change is easy to see.
TEST(TarnexChannelBuilderTest, EachOptionRuleAlone) {
  struct Case {
    const char* what;
    const char* type;
    std::function<void(TPXMLNode* channel)> change;
    uint64_t flags;
  };
  // Adds an unnamed Float and returns it, so that a row can go on to change it. Its presence is
  // what removes 0x1; once the Float is given a Name, the bit is back.
  auto withFloat = [](TPXMLNode* c) { return c->GetChild("Datatypes", true)->InternalAddChild("Float", false); };
  // A null argument leaves the attribute out instead of writing an empty one. That separates a
  // source without Active, which counts as active and sets 0x40 if it is a client, from one with
  // Active set to false, which does not.
  auto source = [](TPXMLNode* c, const char* client, const char* active) {
    TPXMLNode* s = c->GetChild("Sources", true)->InternalAddChild("Source", false);
    Set(s, "Name", "Data");
    Set(s, "ID", "00000001");
    if (client) Set(s, "isClient", client);
    if (active) Set(s, "Active", active);
  };
  // Captures both pointers by value because the returned function outlives this call. The element
  // must already exist directly below Type, since GetChild is called here without asking for
  // creation.
  auto mode = [](const char* element, const char* value) {
    return [element, value](TPXMLNode* c) { Set(c->GetChild("Type")->GetChild(element), "Mode", value); };
  };
  // A locked configuration loses 0x1000 and with it 0x80000: the counter keeps 0x8000, 0x10 and
  // 0x4 but not those two. The writeable attribute and an active client source lead to the same
  // bit, 0x40. Attribute values are tried in several spellings, such as "TRUE" and "1".
  const Case cases[] = {
      {"nothing", "Container/Type/CPU", [](TPXMLNode*) {}, kBase | 0x1},
      {"float", "Container/Type/CPU", [&](TPXMLNode* c) { withFloat(c); }, kBase},
      {"boolean", "Container/Type/CPU", [](TPXMLNode* c) { c->GetChild("Datatypes", true)->InternalAddChild("Boolean", false); }, kBase | 0x2},
      {"boolean block", "Container/Type/CPU",
       [](TPXMLNode* c) {
         // In a block the inner element's Type attribute decides, so this row must give the same
         // 0x2 as a plain Boolean element.
         Set(c->GetChild("Datatypes", true)->InternalAddChild("Block", false)->InternalAddChild("Time", false), "Type", "Boolean");
       },
       kBase | 0x2},
      {"named data type only", "Container/Type/CPU", [&](TPXMLNode* c) { Set(withFloat(c), "Name", "A"); }, kBase | 0x1},
      {"None data type", "Container/Type/CPU", [](TPXMLNode* c) { c->GetChild("Datatypes", true)->InternalAddChild("None", false); }, kBase | 0x1},
      {"f1 f3 of KDX", "COM_Protocol/KDX", [](TPXMLNode*) {}, kBase | 0x1 | 0x1000 | 0x10},
      {"locked KDX", "COM_Protocol/KDX", [](TPXMLNode* c) { Set(c->GetParent(), "Locked", "true"); }, kBase | 0x1 | 0x10},
      {"counter f4 and copy rule", "Counter", [](TPXMLNode*) {}, kBase | 0x1 | 0x1000 | 0x8000 | 0x10 | 0x4 | 0x80000},
      {"locked counter", "Counter", [](TPXMLNode* c) { Set(c->GetParent(), "Locked", "1"); }, kBase | 0x1 | 0x8000 | 0x10 | 0x4},
      {"output code", "VantAnalogOutput", [](TPXMLNode*) {}, kBase | 0x1 | 0x1000 | 0x8000 | 0x8 | 0x80000},
      {"switch output", "CaldorDigitalInputOutput", mode("CaldorDigitalInputOutput", "SwitchOutput"), kBase | 0x1 | 0x1000 | 0x8000 | 0x8 | 0x80000},
      {"pwm", "CaldorDigitalInputOutput", mode("CaldorDigitalInputOutput", "PWM"), kBase | 0x1 | 0x1000 | 0x8000 | 0x8 | 0x80000},
      {"input mode", "CaldorDigitalInputOutput", mode("CaldorDigitalInputOutput", "Input"), kBase | 0x1 | 0x1000 | 0x8000 | 0x80000},
      {"logger pwm", "GammaDigitalInputOutput", mode("GammaDigitalInputOutput", "PWM"), kBase | 0x1 | 0x1000 | 0x8000 | 0x8},
      {"generic fieldbus", "COM_Channel/Type/Generic", [](TPXMLNode*) {}, kBase | 0x1 | 0x1000 | 0x8000 | 0x10 | 0x20 | 0x80000},
      {"writeable", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "Writeable", "true"); }, kBase | 0x1 | 0x40},
      {"client source", "Container/Type/CPU", [&](TPXMLNode* c) { source(c, "true", nullptr); }, kBase | 0x1 | 0x40},
      {"inactive client", "Container/Type/CPU", [&](TPXMLNode* c) { source(c, "true", "false"); }, kBase | 0x1},
      {"plain source", "Container/Type/CPU", [&](TPXMLNode* c) { source(c, nullptr, nullptr); }, kBase | 0x1},
      {"hidden", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "Visibility", "Hidden"); }, kBase | 0x1 | 0x80},
      {"active", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "Active", "TRUE"); }, kBase | 0x1 | 0x200},
      {"deletable", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "Deletable", "true"); }, kBase | 0x1 | 0x10000},
      {"with parent", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "Deletable", "with_parent"); }, kBase | 0x1 | 0x20000},
      {"locked deletable", "Container/Type/CPU",
       [](TPXMLNode* c) {
         // The lock wins over Deletable: with both set, 0x10000 must stay clear.
         Set(c, "Deletable", "true");
         Set(c->GetParent(), "Locked", "true");
       },
       kBase | 0x1},
      {"statistics", "Container/Type/CPU", [](TPXMLNode* c) { Set(c, "HasStatistics", "true"); }, kBase | 0x1 | 0x400000},
      {"force default", "Container/Type/CPU",
       [&](TPXMLNode* c) {
         // Must come first, because it creates the Datatypes element that the next line fetches
         // without the create argument. The row further down that sets ForceDefaultValue with no
         // data type shows that the attribute alone does not set 0x4000.
         withFloat(c);
         Set(c->GetChild("Datatypes"), "ForceDefaultValue", "true");
       },
       kBase | 0x4000},
      {"force default without data type", "Container/Type/CPU",
       [](TPXMLNode* c) { Set(c->GetChild("Datatypes", true), "ForceDefaultValue", "true"); }, kBase | 0x1},
      {"suppress online", "Container/Type/CPU",
       [&](TPXMLNode* c) {
         withFloat(c);
         Set(c->GetChild("Datatypes"), "SuppressOnlineData", "true");
       },
       kBase | 0x800000},
      {"1031 without sources", "VantAnalogInputStd", [](TPXMLNode*) {}, kBase | 0x1 | 0x1000},
      {"1031 with sources", "VantAnalogInputStd", [](TPXMLNode* c) { c->GetChild("Sources", true); },
       kBase | 0x1 | 0x1000 | 0x8000 | 0x80000},
      {"own copy rule refuses", "Counter",
       [](TPXMLNode* c) {
         // Three levels up from the Channel is where the document keeps its own copy rules. Once
         // they exist they replace the built-in ones: Counter loses 0x80000 when its rule says
         // false, and also when the document's rules name only another type, as in the next row.
         TPXMLNode* rule = c->GetParent()->GetParent()->GetParent()->GetChild("CopyRule", true)->InternalAddChild("Channel", false);
         Set(rule, "Type", "Counter");
         Set(rule, "PartialConfigCopyAllowed", "false");
       },
       kBase | 0x1 | 0x1000 | 0x8000 | 0x10 | 0x4},
      {"own copy rules without the type", "Counter",
       [](TPXMLNode* c) { Set(c->GetParent()->GetParent()->GetParent()->GetChild("CopyRule", true)->InternalAddChild("Channel", false), "Type", "Timer"); },
       kBase | 0x1 | 0x1000 | 0x8000 | 0x10 | 0x4},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0, c.type);
    c.change(channel);
    const ChannelPtr built = Build(document, channel);
    ASSERT_NE(built, nullptr) << c.what;
    EXPECT_EQ(built->Flags, c.flags) << c.what << std::hex << " got 0x" << built->Flags;
  }
}

// Checks which value type, format, default, range and tolerance follow from one data type element.
// Each row is built in a document of its own, so nothing carries over between rows.
TEST(TarnexChannelBuilderTest, DataTypes) {
  struct Case {
    const char* what;
    const char* kind;
    const char* inner;
    std::vector<std::pair<const char*, const char*>> attributes;  // on the effective element
    uint16_t valueType;
    const char* format;
    double defaultValue;
    // Filled only for strings and date times. The numeric kinds must leave it empty, even when
    // they have a default.
    const char* defaultText;
    double minimum;
    double maximum;
    double tolerance;
  };
  // FractionalDigits of 0 and 99 are used, while -1 and 1000 fall back to "%f". A decimal comma is
  // accepted, so "1,5" gives 1.5, but "nan", "inf" and a fraction for an Integer give 0. For a
  // date time DefaultValue wins over DefaultValueAbsolute, and PT0S stands in when both are
  // absent. Without limits the range is 0 to 100, for Boolean 0 to 1, and for String and
  // StatusOnly 0 to 0.
  const Case cases[] = {
      {"float 32", "Float", nullptr, {{"BitLength", "32"}, {"FractionalDigits", "0"}}, 3, "%.0f", 0, "", 0, 100, 0},
      {"float 64", "Float", nullptr, {{"BitLength", "64"}, {"FractionalDigits", "99"}}, 4, "%.99f", 0, "", 0, 100, 0},
      {"digits -1", "Float", nullptr, {{"FractionalDigits", "-1"}}, 3, "%f", 0, "", 0, 100, 0},
      {"digits 1000", "Float", nullptr, {{"FractionalDigits", "1000"}}, 3, "%f", 0, "", 0, 100, 0},
      {"nan texts", "Float", nullptr, {{"DefaultValue", "nan"}, {"DeviStoreTolerance", "inf"}}, 3, "%f", 0, "", 0, 100, 0},
      {"float values", "Float", nullptr, {{"DefaultValue", "1,5"}, {"DeviStoreTolerance", "0.5"}}, 3, "%f", 1.5, "", 0, 100, 0.5},
      {"boolean", "Boolean", nullptr, {{"DefaultValue", "true"}}, 1, "%.0f", 1, "", 0, 1, 0},
      {"integer", "Integer", nullptr, {{"DefaultValue", "-12"}, {"DeviStoreTolerance", "3"}}, 2, "%.0f", -12, "", 0, 100, 3},
      {"integer text", "Integer", nullptr, {{"DefaultValue", "1.5"}}, 2, "%.0f", 0, "", 0, 100, 0},
      {"status only", "StatusOnly", nullptr, {}, 11, "%f", 0, "", 0, 0, 0},
      {"string", "String", nullptr, {}, 7, "%f", 0, "", 0, 0, 0},
      {"string default", "String", nullptr, {{"DefaultValue", "Gerät"}}, 7, "%f", 0, "Gerät", 0, 0, 0},
      {"block boolean", "Block", "Time", {{"Type", "Boolean"}, {"DefaultValue", "0.5"}}, 1, "%.0f", 1, "", 0, 1, 0},
      {"block boolean 0", "Block", "Time", {{"Type", "Boolean"}, {"DefaultValue", "-1"}}, 1, "%.0f", 0, "", 0, 1, 0},
      {"block time", "Block", "Time", {{"FractionalDigits", "2"}, {"DefaultValue", "4"}}, 12, "%.2f", 4, "", 0, 100, 0},
      {"spectrum", "Block", "FFT", {{"FractionalDigits", "1"}}, 13, "%.1f", 0, "", 0, 100, 0},
      {"characteristic", "Block", "Characteristic", {{"DeviStoreTolerance", "2"}}, 19, "%f", 0, "", 0, 100, 2},
      {"empty block", "Block", nullptr, {}, 0, "%f", 0, "", 0, 100, 0},
      {"date time", "DateTime", nullptr, {{"DefaultValueAbsolute", "2020-01-01T00:00:00Z"}}, 5, "%f", 0, "2020-01-01T00:00:00Z", 0, 100, 0},
      {"date time both", "DateTime", nullptr, {{"DefaultValueAbsolute", "B"}, {"DefaultValue", "PT1S"}}, 5, "%f", 0, "PT1S", 0, 100, 0},
      {"date time none", "DateTime", nullptr, {}, 5, "%f", 0, "PT0S", 0, 100, 0},
      {"unknown", "Matrix", nullptr, {}, 0, "%f", 0, "", 0, 100, 0},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0, "Container/Type/CPU");
    TPXMLNode* element = channel->GetChild("Datatypes", true)->InternalAddChild(c.kind, false);
    // For a block the attributes belong on the element inside it, so the loop below must write to
    // that one and not to the Block.
    if (c.inner) element = element->InternalAddChild(c.inner, false);
    for (const auto& [name, value] : c.attributes) Set(element, name, value);
    const ChannelPtr built = Build(document, channel);
    ASSERT_NE(built, nullptr) << c.what;
    EXPECT_EQ(built->ValueType, c.valueType) << c.what;
    EXPECT_EQ(built->ValueFormat, c.format) << c.what;
    // Exact comparison of doubles works here because the defaults in the table, such as 1.5 and
    // -12, have an exact binary form.
    EXPECT_EQ(built->DefaultValue, c.defaultValue) << c.what;
    EXPECT_EQ(built->DefaultValueText, c.defaultText) << c.what;
    EXPECT_EQ(built->RangeMin, c.minimum) << c.what;
    EXPECT_EQ(built->RangeMax, c.maximum) << c.what;
    EXPECT_EQ(built->StoreTolerance, c.tolerance) << c.what;
    // Building writes to the document: a String element must have a DefaultValue afterwards, even
    // in the row that set none. A build is therefore not a read-only operation on its
    // configuration.
    if (std::string(c.kind) == "String") {
      EXPECT_TRUE(element->FindAttribute("DefaultValue")) << c.what;
    }
  }
}

// Builds an expected block from pieces given as offset and bytes. Whatever no piece covers is
// zero, and a later piece overwrites an earlier one where they overlap. Offset plus length must
// not exceed 16.
std::array<uint8_t, 16> Bytes(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  std::array<uint8_t, 16> bytes{};
  for (const auto& [at, values] : parts) std::copy(values.begin(), values.end(), bytes.begin() + at);
  return bytes;
}

// Copies the float's bytes as they lie in memory, so they follow the byte order of the machine.
// The integers in the table below are written out with the low byte first.
std::vector<uint8_t> FloatBytes(float value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Compares all 16 bytes, so a byte the type does not use must be zero. Integers are stored low
// byte first: CAN-ID 66051 is 0x00010203 and appears as 03 02 01 00, and MaxTracks 300 is 0x012C
// and appears as 2C 01.
TEST(TarnexChannelBuilderTest, PropertyBlockOfEveryCode) {
  struct Case {
    const char* type;
    std::function<void(DeviceDocument&, TPXMLNode* channel)> fill;
    std::array<uint8_t, 16> block;
    int64_t samplePeriod;
  };
  // Returns a fill function that sets the attributes on the element at the path. It keeps its own
  // copies of both arguments because it runs long after this call, and it looks the element up
  // again for each attribute.
  auto attrs = [](const char* path, std::vector<std::pair<const char*, const char*>> values) {
    return [path, values](DeviceDocument&, TPXMLNode* channel) {
      for (const auto& [name, value] : values) Set(Leaf(channel, path), name, value);
    };
  };
  const Case cases[] = {
      {"VantModule", attrs("VantModule", {{"CAN-ID", "66051"}, {"ModuleNumber", "7"}, {"unassigned", "true"}}),
       Bytes({{0, {0x03, 0x02, 0x01, 0x00, 7, 1}}}), 0},
      {"VantModuleAlpha", attrs("VantModuleAlpha", {{"CAN-ID", "1"}, {"ModuleNumber", "2"}, {"unassigned", "false"}}),
       Bytes({{0, {1, 0, 0, 0, 2, 0}}}), 0},
      {"VantModuleBeta", attrs("VantModuleBeta", {{"CAN-ID", "1"}, {"ModuleNumber", "2"}}), Bytes({}), 0},
      {"VantModuleVESK", attrs("VantModuleVESK", {{"CAN-ID", "255"}, {"ModuleNumber", "3"}, {"unassigned", "0"}}),
       Bytes({{0, {255, 0, 0, 0, 3, 0}}}), 0},
      {"VantDSP_FFT",
       [](DeviceDocument& d, TPXMLNode*) {
         // The recording settings sit two levels above the channel under test: 0x10 has the parent
         // 0x1, which has the parent 0x2. The first integer, 0x0320, is 800, and the float at
         // offset 8 is 1000 / 2048, about 0.488.
         TPXMLNode* recording = Leaf(d.AddTypedChannel(0x2, 0, "VantModuleVESK/Recording"), "VantModuleVESK/Recording");
         Set(recording, "SampleRate", "1000");
         Set(recording, "NumberOfSamples", "2048");
         // The untyped link in the middle of the chain. Without it 0x10 would have no path to the
         // recording at 0x2.
         d.AddChannel(0x1, 0x2);
       },
       Bytes({{0, {0x20, 0x03, 0, 0, 0, 0, 0, 0}}, {8, FloatBytes(1000.0F / 2048)}}), 0},
      {"COM_Interface/COMPort", attrs("COM_Interface/COMPort", {{"Port", "3"}, {"PROFIBUSinstalled", "true"}, {"HasPROFIBUS_Logger", "1"}}),
       Bytes({{0, {3, 0, 1, 0, 1}}}), 0},
      {"COM_Protocol/PROFIBUS", attrs("COM_Protocol/PROFIBUS", {{"RedundancyMode", "Custom2"}}), Bytes({{0, {4}}}), 0},
      {"CaldorVibro", attrs("CaldorVibro", {{"MaxTracks", "300"}}), Bytes({{0, {0x2C, 0x01, 32, 0}}}), 0},
      {"CaldorVibroTrack",
       [](DeviceDocument& d, TPXMLNode* channel) {
         Set(Leaf(channel, "CaldorVibroTrack"), "SampleFrequency", "2.5");
         // Channel 0x1 is the parent of the channel under test. The trigger group is placed there,
         // not in the track's own Type.
         Set(Leaf(d.AddTypedChannel(0x1, 0, "CaldorVibroTriggerGroup"), "CaldorVibroTriggerGroup"), "Source", "None");
       },
       Bytes({{0, FloatBytes(2.5F)}}), 100'000'000},
      {"CaldorVibroTrack/RawSamples/true",
       [](DeviceDocument&, TPXMLNode* channel) {
         // The shorter path reaches the track element that the case's longer path has already
         // created. No SampleFrequency is given, and the expected float is 8; the 512 samples are
         // stored as 00 02 00 00.
         Set(Leaf(channel, "CaldorVibroTrack"), "AutoSampleFreq", "true");
         Set(Leaf(channel, "CaldorVibroTrack"), "NumberOfFFTSamples", "512");
       },
       Bytes({{0, FloatBytes(8.0F)}, {4, {0, 2, 0, 0}}}), 0},
      // A spectrum channel's own Type never holds a track element (that would make it a
      // track), so its lines are the default 400 and its resolution stays 0.
      {"CaldorVibroSpectrum",
       [](DeviceDocument& d, TPXMLNode*) {
         TPXMLNode* group = Leaf(d.AddTypedChannel(0x1, 0, "CaldorVibroTriggerGroup"), "CaldorVibroTriggerGroup");
         // With the source Time the period of 2.5 becomes a sample period of 2,500,000,000. The
         // track row above has the source None and expects 100,000,000.
         Set(group, "Source", "Time");
         Set(group, "Period", "2.5");
       },
       Bytes({{0, {0x90, 0x01, 0, 0}}}), 2'500'000'000},
      {"CaldorLoggerAnalogInput",
       [](DeviceDocument&, TPXMLNode* channel) {
         TPXMLNode* capabilities = Leaf(channel, "CaldorLoggerAnalogInput/Capabilities");
         capabilities->NewChild("InternalShunt", "50");
         // NewChild adds a further element for each value. GetChild with creation would find the
         // first MeasureRange again and leave only one.
         for (const char* v : {"156.25", "312.5", "625", "1250", "2500", "5000", "10000"}) capabilities->NewChild("MeasureRange", v);
         Set(capabilities->InternalAddChild("RelatedWith", false), "Relation", "DefaultExcitationSource");
       },
       Bytes({{0, {0x10, 0, 0, 0, 1, 0, 0, 1, 1}}}), 0},
      {"GammaLoggerAnalogInput",
       [](DeviceDocument&, TPXMLNode* channel) {
         TPXMLNode* capabilities = Leaf(channel, "GammaLoggerAnalogInput/Capabilities");
         Set(capabilities, "HasCurrentSource", "true");
         for (const char* v : {"0.1", "0.2", "1"}) capabilities->NewChild("CurrentSource", v);
       },
       Bytes({{0, {0x08, 0, 0, 0, 0, 1}}}), 0},
      {"CaldorVibroCharTimeLocalMinMax",
       attrs("CaldorVibroCharTimeLocalMinMax/MachineGeometry", {{"NumberOfPoles", "4"}, {"SlotCountClockwise", "false"}}),
       Bytes({{0, {4, 0, 10, 0}}, {4, FloatBytes(1.0F)}, {8, FloatBytes(1.0F)}, {12, {0x0B}}}), 0},
      {"Sequencer",
       [](DeviceDocument&, TPXMLNode* channel) {
         Set(Leaf(channel, "Sequencer"), "TableChangeAllowed", "true");
         // This row takes input from outside the Type element as well: a client source named Stop
         // belongs to the channel's Sources.
         TPXMLNode* source = channel->GetChild("Sources", true)->InternalAddChild("Source", false);
         Set(source, "Name", "Stop");
         Set(source, "isClient", "true");
       },
       Bytes({{0, {0, 1, 0, 1}}}), 0},
      {"Timer", attrs("Timer", {{"CAN-ID", "1"}}), Bytes({}), 0},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    // The parent 0x1 is named here but exists only if the row's fill adds it. The other rows thus
    // also show that a channel whose parent is absent from the document still builds.
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0x1, c.type);
    c.fill(document, channel);
    const ChannelPtr built = Build(document, channel);
    ASSERT_NE(built, nullptr) << c.type;
    EXPECT_EQ(built->TypeParameters, c.block) << c.type;
    EXPECT_EQ(built->SamplePeriod, c.samplePeriod) << c.type;
  }
}

// Derives the expected bit from the built-in copy rules and the type table instead of a fixed
// list, so a new table row is covered without changing this test.
TEST(TarnexChannelBuilderTest, CopyRuleBitForEveryRow) {
  std::set<std::string> types;
  for (TPXMLNode* rule = Tarnex::CopyRules()->Root()->InternalGetFirstChild(false); rule;
       rule = Tarnex::CopyRules()->Root()->InternalGetNextChild(rule, false)) {
    std::string type;
    rule->GetAttribute("Type", type);
    types.insert(type);
  }
  for (const auto& row : Tarnex::ChannelTypeTable()) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0, row.path);
    const ChannelPtr built = Build(document, channel);
    ASSERT_NE(built, nullptr);
    // Looks the path up from the type code the builder assigned, not from row.path, so the rule is
    // tested against the code that ends up in the channel.
    const bool listed = types.count(Tarnex::GetChannelTypePath(built->TypeMajor, static_cast<uint8_t>(built->TypeMinor)));
    // Being listed is not enough: 0x1000 must be set too. Type 1031 is left out because these
    // documents have no Sources element, without which it does not get the bit.
    const bool expected = listed && (built->Flags & 0x1000) && built->TypeMajor != 1031;
    EXPECT_EQ((built->Flags & 0x80000) != 0, expected) << row.path;
  }
}

// A global because the hook is a plain function and cannot capture the loop variable. The test
// below uses it directly as its loop counter.
int failingStep = 0;
// Returning false makes the builder treat that step as failed; the other steps go on as normal.
bool FailAtStep(int step) { return step != failingStep; }

// A failure at any step gives none and a logged reason; asan finds anything left allocated.
TEST(TarnexChannelBuilderTest, FailureAtEveryStepGivesNone) {
  // The bound must match the number of steps the hook can fail. Were it too high, the last rounds
  // would build a channel and fail the test; a step added beyond 17 would go untested until the
  // bound is raised.
  for (failingStep = 1; failingStep <= 17; ++failingStep) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddTypedChannel(0x10, 0x1, "VantDSP_FFT");
    channel->GetChild("Datatypes", true)->InternalAddChild("Float", false);
    Tarnex::SetBuildStepHook(&FailAtStep);
    TestSupport::ScopedRecordingLog log;
    const ChannelPtr built = Build(document, channel);
    // Removed before the checks, because the assertion on the log can leave the test early and a
    // hook still in place would break builds in later tests.
    Tarnex::SetBuildStepHook(nullptr);
    EXPECT_EQ(built, nullptr) << failingStep;
    ASSERT_EQ(log.Texts().size(), 1u) << failingStep;
    EXPECT_NE(log.Texts()[0].find("build step " + std::to_string(failingStep) + " failed"), std::string::npos);
  }
  DeviceDocument document;
  // With the hook gone the same type builds again, so a failed step leaves no lasting effect on
  // later builds.
  EXPECT_NE(Build(document, document.AddTypedChannel(0x10, 0x1, "VantDSP_FFT")), nullptr);
}

TEST(TarnexChannelBuilderTest, TextsBecomeValidUtf8) {
  DeviceDocument document;
  TPXMLNode* channel = document.AddTypedChannel(0x10, 0, "Device");
  // 0xC3 opens a two-byte sequence but is followed by "(", and 0xFF never occurs in UTF-8. Each of
  // the two becomes U+FFFD, the bytes EF BF BD, while the bracket is kept and the valid three-byte
  // euro sign passes unchanged.
  channel->GetChild("Name", true)->InternalSetMyValue(std::string("A\xC3(\xFF") + "\xE2\x82\xAC", false);
  // 0xB0 is the degree sign in Latin-1 but only a continuation byte in UTF-8, so on its own it is
  // replaced. The literal is split because C is a hexadecimal digit and would otherwise be read as
  // part of the escape.
  channel->GetChild("Unit", true)->InternalSetMyValue("\xB0" "C", false);
  const ChannelPtr built = Build(document, channel);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->Name, "A\xEF\xBF\xBD(\xEF\xBF\xBD\xE2\x82\xAC");
  EXPECT_EQ(built->Unit, "\xEF\xBF\xBD" "C");
}

}  // namespace
