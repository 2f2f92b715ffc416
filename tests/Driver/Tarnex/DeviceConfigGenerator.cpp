// The device configuration generator (see DeviceConfigGenerator.h).
#include "DeviceConfigGenerator.h"

#include <cstdio>
#include <fstream>
#include <functional>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"

namespace TarnexTest {

using Common::TPXMLNode;

namespace {

// Options word bits of the expectations.
constexpr uint64_t kAlways = 0x200000;
// Set in the expected flags of exactly those cases whose channel gets no `Datatypes` child. Giving
// such a channel a data type means dropping this bit from its case.
constexpr uint64_t kNoType = 0x1;
constexpr uint64_t kF1 = 0x1000;
constexpr uint64_t kF2 = 0x8000;
constexpr uint64_t kF3 = 0x10;
constexpr uint64_t kCopy = 0x80000;

void Set(TPXMLNode* node, const char* name, const std::string& value) { node->InternalSetAttribute(name, value, false); }

// Prints without decimals, so a fraction would be rounded away. The limits passed in are whole
// numbers and come through exactly; a `low` of negative zero is written as "-0", which still
// compares equal to 0.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// Lets the tree be written with small channel numbers k while the document carries seed-dependent
// IDs. `Add` and `Expect` map k the same way, so a node and its case agree on the ID as long as
// both get the same k and p.
class TreeBuilder {
 public:
  // Gives each seed a block of 0x100 IDs: seed 5 makes the base 0x00100500, and k = 3 becomes
  // 0x00100503. k must stay below 0x100 or it runs into the next seed's block. Seeds that differ
  // by a multiple of 0x1000 share a block.
  TreeBuilder(uint32_t seed, DeviceDocument& document)
      : document_(document), base_(0x00100000U + (seed % 0x1000U) * 0x100U) {}

  uint32_t Id(uint32_t k) const { return base_ + k; }

  // A channel k under parent p (0: none) with a Type path and a name.
  TPXMLNode* Add(uint32_t k, uint32_t p, const char* type, const std::string& name) {
    // Parent number 0 is passed on as ID 0 and not through `Id`, which would turn it into the
    // base. The `Parent` attribute is still written, as "00000000".
    TPXMLNode* channel = document_.AddTypedChannel(Id(k), p ? Id(p) : 0, type);
    // An empty name leaves out the `Name` element altogether, which is how the "Unnamed" case is
    // made.
    if (!name.empty()) channel->GetChild("Name", true)->InternalSetMyValue(name, false);
    return channel;
  }

  // Answers the outermost element of the type path, so it suits one-part paths. For a path such as
  // "COM_Interface/COMPort" it gives `COM_Interface`, and the inner element has to be reached step
  // by step. It relies on `Add` having made the `Type` element.
  TPXMLNode* TypeElement(TPXMLNode* channel) { return channel->GetChild("Type")->InternalGetFirstChild(false); }

  // Appends one `Source` per call to a shared `Sources` element. `name` is what an `InheritFrom`
  // attribute refers to, and k uses the tree's own numbering. The node is answered so that the
  // caller can add marks such as `isClient`, `isFixed` or `Active`.
  TPXMLNode* Source(TPXMLNode* channel, const char* name, uint32_t k) {
    TPXMLNode* source = channel->GetChild("Sources", true)->InternalAddChild("Source", false);
    Set(source, "Name", name);
    Set(source, "ID", HexId(Id(k)));
    return source;
  }

  // A case expecting the channel k with the given fields.
  SPExpectedChannel& Expect(std::vector<SPGeneratedCase>& cases, const std::string& what, uint32_t k, uint32_t p,
                            uint16_t code, uint8_t category, const std::string& name, uint64_t flags) {
    // Fields without a parameter keep the struct's defaults: value type 0, limits 0 to 100, format
    // "%f", no unit and no refs. Callers set just what differs.
    SPExpectedChannel expected;
    expected.id = Id(k);
    expected.parent = p ? Id(p) : 0;
    expected.code = code;
    expected.category = category;
    expected.name = name;
    expected.flags = flags;
    cases.push_back({what, expected});
    // The reference points into the vector and is valid until the next `push_back`, so a case has
    // to be completed before `Expect` is called again.
    return cases.back().expected;
  }

 private:
  DeviceDocument& document_;
  const uint32_t base_;
};

}  // namespace

// Each `Add` is followed by its `Expect` before the next channel is added. This keeps the cases in
// step with the `Config` elements when the document starts out empty, so a new channel needs both
// calls in the same place.
std::vector<SPGeneratedCase> GenerateDeviceTree(uint32_t seed, DeviceDocument& document) {
  TreeBuilder tree(seed, document);
  std::vector<SPGeneratedCase> cases;
  // The limits vary with the seed but stay whole: low runs from 0 down to -49, high from 100 to
  // 116. Seed 123 gives -23 and 104.
  const double low = -static_cast<double>(seed % 50);
  const double high = 100.0 + static_cast<double>(seed % 17);
  // In UTF-8 the name holds a two-byte and a three-byte character, so an encoding error shows up
  // in this case and in the chain links that append the name.
  const std::string deviceName = "Gerät €";

  tree.Add(1, 0, "Device", deviceName);
  tree.Expect(cases, "device", 1, 0, 1025, 0, deviceName, kAlways | kNoType | kF1 | kF2);

  // The ampersand and the angle brackets must be escaped in XML. The case expects the plain text
  // back.
  TPXMLNode* module = tree.Add(2, 1, "VantModule", "Module & <1>");
  Set(tree.TypeElement(module), "ModuleNumber", "3");
  Set(tree.TypeElement(module), "HWtype", "VANT-M27");
  tree.Expect(cases, "module", 2, 1, 1027, 0, "Module & <1>", kAlways | kNoType | kF1 | kF2 | kCopy);

  TPXMLNode* input = tree.Add(3, 2, "VantAnalogInputStd", "In");
  // Appending puts the parent's name after the own one with a space between: "In" becomes "In
  // Module & <1>". Reading that name is why the parent appears in the expected refs.
  Set(input->GetChild("Name"), "AppendParentName", "true");
  input->GetChild("Unit", true)->InternalSetMyValue("°C", false);
  // An empty `Sources` element, which must not add a ref.
  input->GetChild("Sources", true);
  TPXMLNode* comments = input->GetChild("Comments", true);
  // The expected channel has no field for comments, so the case states nothing about these three.
  Set(comments->NewChild("Comment", "Kessel"), "Type", "Description");
  Set(comments->NewChild("Comment", "Halle"), "Type", "Location");
  Set(comments->NewChild("Comment", "eins"), "Type", "Userdefined1");
  TPXMLNode* terminal = tree.TypeElement(input)->GetChild("Terminals", true)->InternalAddChild("Terminal", false);
  Set(terminal, "Number", "4");
  Set(terminal, "Polarity", "Negative");
  Set(terminal, "Direction", "Input");
  TPXMLNode* value = input->GetChild("Datatypes", true)->InternalAddChild("Float", false);
  // Two fractional digits become the format "%.2f"; without the attribute a float keeps the
  // default "%f".
  Set(value, "FractionalDigits", "2");
  value->NewChild("MinValue", Number(low).c_str());
  value->NewChild("MaxValue", Number(high).c_str());
  auto& in = tree.Expect(cases, "input with appended name", 3, 2, 1031, 0, "In Module & <1>", kAlways | kF1 | kF2 | kCopy);
  in.unit = "°C";
  in.valueType = 3;
  in.format = "%.2f";
  in.minimum = low;
  in.maximum = high;
  in.refs = {tree.Id(2)};

  TPXMLNode* inherits = tree.Add(4, 2, "VantAnalogInputStd", "");
  TPXMLNode* unit = inherits->GetChild("Unit", true);
  Set(unit, "Inherited", "true");
  Set(unit, "InheritFrom", "Data");
  tree.Source(inherits, "Data", 3);
  TPXMLNode* wide = inherits->GetChild("Datatypes", true)->InternalAddChild("Float", false);
  // The bit length moves the expected value type of a `Float` from 3 to 4.
  Set(wide, "BitLength", "64");
  // The own texts "7" and "8" must lose against the inherited values. The minimum names the source
  // "Data" and so takes channel 3's `low`; the maximum has no `InheritFrom` and goes to the
  // parent, module 2.
  Set(wide->NewChild("MinValue", "7"), "Inherited", "true");
  Set(wide->GetChild("MinValue"), "InheritFrom", "Data");
  Set(wide->NewChild("MaxValue", "8"), "Inherited", "true");
  auto& inherited = tree.Expect(cases, "inherited unit and limits", 4, 2, 1031, 0, "Unnamed", kAlways | kF1 | kF2 | kCopy);
  inherited.unit = "°C";
  inherited.valueType = 4;
  inherited.minimum = low;  // from the source; the module has no data type, so the maximum becomes 0
  inherited.maximum = 0.0;
  // Channel 2 is there for the maximum, channel 3 for the unit and the minimum.
  inherited.refs = {tree.Id(2), tree.Id(3)};

  TPXMLNode* vibro = tree.Add(5, 1, "CaldorVibro", "Vibro");
  Set(tree.TypeElement(vibro), "MaxTracks", "8");
  tree.Expect(cases, "vibro", 5, 1, 1092, 0, "Vibro", kAlways | kNoType | kF1 | kF2 | kF3 | kCopy);

  TPXMLNode* group = tree.Add(6, 5, "CaldorVibroTriggerGroup", "Trigger");
  Set(tree.TypeElement(group), "Source", "Time");
  Set(tree.TypeElement(group), "Period", "0.5");
  tree.Expect(cases, "trigger group", 6, 5, 1093, 0, "Trigger", kAlways | kNoType | kF1 | kF2 | kCopy);

  TPXMLNode* track = tree.Add(7, 6, "CaldorVibroTrack", "Track");
  // Prefixing reverses the order used by appending: the parent's name comes first, giving "Trigger
  // Track".
  Set(track->GetChild("Name"), "PrefixParentName", "true");
  // The data type is the element inside `Block`: `Time` is expected as value type 12, `FFT` as 13
  // and `Characteristic` as 19.
  TPXMLNode* time = track->GetChild("Datatypes", true)->InternalAddChild("Block", false)->InternalAddChild("Time", false);
  Set(time, "FractionalDigits", "1");
  time->NewChild("MinValue", "-1");
  time->NewChild("MaxValue", "1");
  auto& trackCase = tree.Expect(cases, "track with prefixed name", 7, 6, 1095, 0, "Trigger Track", kAlways | kF1 | kF2 | kF3 | kCopy);
  trackCase.valueType = 12;
  trackCase.format = "%.1f";
  trackCase.minimum = -1;
  trackCase.maximum = 1;
  trackCase.refs = {tree.Id(6)};

  TPXMLNode* spectrum = tree.Add(8, 6, "CaldorVibroSpectrum", "Spectrum");
  // No limits are written, so the case keeps the default 0 to 100. The parent is still expected as
  // a ref although the channel marks nothing as inherited.
  spectrum->GetChild("Datatypes", true)->InternalAddChild("Block", false)->InternalAddChild("FFT", false);
  auto& spectrumCase = tree.Expect(cases, "spectrum", 8, 6, 1096, 0, "Spectrum", kAlways | kF1 | kF2 | kF3 | kCopy);
  spectrumCase.valueType = 13;
  spectrumCase.refs = {tree.Id(6)};

  TPXMLNode* mean = tree.Add(9, 6, "CaldorVibroCharTimeMean", "Mean");
  tree.Source(mean, "Data", 7);
  TPXMLNode* characteristic =
      mean->GetChild("Datatypes", true)->InternalAddChild("Block", false)->InternalAddChild("Characteristic", false);
  // The own text "3" gives way to the track's minimum of -1, read through the source "Data". The
  // maximum carries no `Inherited` mark and stays 5.
  TPXMLNode* minimum = characteristic->NewChild("MinValue", "3");
  Set(minimum, "Inherited", "true");
  Set(minimum, "InheritFrom", "Data");
  characteristic->NewChild("MaxValue", "5");
  auto& meanCase = tree.Expect(cases, "characteristic with a limit from its source", 9, 6, 1116, 0, "Mean",
                               kAlways | kF1 | kF2 | kF3 | kCopy);
  meanCase.valueType = 19;
  meanCase.minimum = -1;
  meanCase.maximum = 5;
  meanCase.refs = {tree.Id(7)};

  TPXMLNode* port = tree.Add(10, 1, "COM_Interface/COMPort", "COM2");
  // The port number belongs on the inner element, so the path is walked by hand; `TypeElement`
  // would answer `COM_Interface`.
  Set(port->GetChild("Type")->GetChild("COM_Interface")->GetChild("COMPort"), "Port", "2");
  tree.Expect(cases, "COM port", 10, 1, 1038, 0, "COM2", kAlways | kNoType | kF1 | kF2 | kCopy);
  tree.Add(11, 10, "COM_Protocol/PROFIBUS", "PROFIBUS");
  tree.Expect(cases, "PROFIBUS", 11, 10, 1039, 0, "PROFIBUS", kAlways | kNoType | kF1 | kF2 | kF3 | kCopy);
  tree.Add(12, 10, "COM_Module/ModbusExternalDevice", "Meter");
  tree.Expect(cases, "Modbus device", 12, 10, 1082, 0, "Meter", kAlways | kNoType | kF1 | kF2 | kF3 | kCopy);
  TPXMLNode* modbus = tree.Add(13, 12, "COM_Channel/Type/Modbus", "Power");
  TPXMLNode* integer = modbus->GetChild("Datatypes", true)->InternalAddChild("Integer", false);
  integer->NewChild("MinValue", "-5");
  integer->NewChild("MaxValue", "50");
  auto& modbusCase =
      tree.Expect(cases, "Modbus input", 13, 12, 1108, 0, "Power", kAlways | kF1 | kF2 | kF3 | kCopy | 0x20);
  modbusCase.valueType = 2;
  modbusCase.format = "%.0f";
  modbusCase.minimum = -5;
  modbusCase.maximum = 50;
  TPXMLNode* output = tree.Add(14, 12, "COM_Channel/Type/Modbus", "Switch");
  // `Output` is what separates this channel from the Modbus input above: the expected code changes
  // from 1108 to 1109, and the bits 0x2 and 0x8 join the flags.
  Set(output->GetChild("Type")->GetChild("COM_Channel")->GetChild("Type")->GetChild("Modbus"), "Output", "true");
  output->GetChild("Datatypes", true)->InternalAddChild("Boolean", false);
  auto& outputCase = tree.Expect(cases, "Modbus output", 14, 12, 1109, 0, "Switch",
                                 kAlways | 0x2 | kF1 | kF2 | kF3 | kCopy | 0x8 | 0x20);
  outputCase.valueType = 1;
  outputCase.format = "%.0f";
  // A boolean runs from 0 to 1, so the default maximum of 100 has to be replaced.
  outputCase.maximum = 1;

  tree.Add(15, 1, "GammaLoggerAnalogInputGroup", "Group");
  tree.Expect(cases, "logger group", 15, 1, 1176, 0, "Group", kAlways | kNoType | kF1 | kF2);
  TPXMLNode* logger = tree.Add(16, 15, "GammaLoggerAnalogInput", "Logger input");
  TPXMLNode* capabilities = tree.TypeElement(logger)->GetChild("Capabilities", true);
  // The measuring ranges leave no trace in the case, whose limits stay at the default 0 to 100.
  for (const char* range : {"10000", "5000", "2500", "1250", "625", "312.5", "156.25"}) {
    capabilities->NewChild("MeasureRange", range);
  }
  logger->GetChild("Unit", true)->InternalSetMyValue("mV", false);
  logger->GetChild("Datatypes", true)->InternalAddChild("Float", false);
  auto& loggerCase = tree.Expect(cases, "logger input", 16, 15, 1177, 0, "Logger input", kAlways | kF1 | kF2);
  loggerCase.unit = "mV";
  loggerCase.valueType = 3;

  TPXMLNode* sequencer = tree.Add(17, 1, "Sequencer", "Sequencer");
  // A source marked as client is expected to set the 0x40 bit and to add no ref, although it names
  // channel 16.
  Set(tree.Source(sequencer, "Start", 16), "isClient", "true");
  sequencer->GetChild("Datatypes", true)->InternalAddChild("Boolean", false);
  auto& sequencerCase = tree.Expect(cases, "sequencer with a client source", 17, 1, 1143, 0, "Sequencer",
                                    kAlways | 0x2 | kF1 | kF2 | kF3 | kCopy | 0x40);
  sequencerCase.valueType = 1;
  sequencerCase.format = "%.0f";
  sequencerCase.maximum = 1;

  // The parent is the analog input, not the module. With no limits of its own the channel takes
  // over the input's `low` and `high`, while unit and format stay at their defaults. The refs hold
  // the parent and also channel 2, to which the parent itself refers.
  TPXMLNode* dsp = tree.Add(18, 3, "VantDSPCharacteristic/CharType/MeanValue", "Mean value");
  dsp->GetChild("Datatypes", true)->InternalAddChild("Float", false);
  auto& dspCase = tree.Expect(cases, "DSP channel with inherited scaling", 18, 3, 1036, 2, "Mean value",
                              kAlways | kF1 | kF2 | kF3 | kCopy);
  dspCase.valueType = 3;
  dspCase.minimum = low;
  dspCase.maximum = high;
  dspCase.refs = {tree.Id(2), tree.Id(3)};

  TPXMLNode* fixed = tree.Add(19, 1, "Variable", "Fixed");
  Set(fixed->GetChild("Name"), "AppendParentName", "true");
  Set(fixed->GetChild("Name"), "InheritFrom", "Ref");
  // The name asks to append the source's name, but a fixed source is not followed: the case
  // expects plain "Fixed" and no refs.
  Set(tree.Source(fixed, "Ref", 1), "isFixed", "true");
  Set(fixed->GetChild("Datatypes", true)->InternalAddChild("String", false), "DefaultValue", "Gerät");
  auto& fixedCase = tree.Expect(cases, "fixed source, string", 19, 1, 1059, 0, "Fixed", kAlways | kF1 | kF2 | kF3 | kCopy);
  fixedCase.valueType = 7;
  fixedCase.maximum = 0;

  TPXMLNode* inactive = tree.Add(20, 1, "Variable", "Inactive source");
  Set(inactive->GetChild("Name"), "AppendParentName", "true");
  Set(inactive->GetChild("Name"), "InheritFrom", "Ref");
  // An inactive source is passed over in the same way, so the name stays as written and the refs
  // stay empty.
  Set(tree.Source(inactive, "Ref", 1), "Active", "false");
  Set(inactive, "Visibility", "Hidden");
  Set(inactive, "Active", "true");
  Set(inactive, "Deletable", "with_parent");
  inactive->GetChild("Datatypes", true)->InternalAddChild("DateTime", false);
  auto& inactiveCase = tree.Expect(cases, "inactive source, date time", 20, 1, 1059, 0, "Inactive source",
                                   kAlways | kF1 | kF2 | kF3 | kCopy | 0x80 | 0x200 | 0x20000);
  inactiveCase.valueType = 5;

  TPXMLNode* status = tree.Add(21, 1, "Variable", "Status");
  // `Locked` sits on the `Config` element, hence the step up from the `Channel`. The case expects
  // neither `kF1` nor `kCopy`, even with `Deletable` set to "true".
  Set(status->GetParent(), "Locked", "true");
  Set(status, "Deletable", "true");
  status->GetChild("Datatypes", true)->InternalAddChild("StatusOnly", false);
  auto& statusCase = tree.Expect(cases, "locked status channel", 21, 1, 1059, 0, "Status", kAlways | kF2 | kF3);
  statusCase.valueType = 11;
  statusCase.maximum = 0;

  // A chain of seven channels, each appending its parent's name; the first
  // appends the device's. Six levels are followed.
  constexpr uint32_t kChain = 22;
  // Link i hangs under link i - 1, and link 0 under the device. The numbers 22 to 28 follow
  // directly on the last channel above.
  for (uint32_t i = 0; i < 7; ++i) {
    TPXMLNode* link = tree.Add(kChain + i, i == 0 ? 1 : kChain + i - 1, "Variable", "L" + std::to_string(i));
    Set(link->GetChild("Name"), "AppendParentName", "true");
    std::string name;
    std::set<uint32_t> refs;
    // Works out the expected name by walking up from link i, at most six names long. Link 2 gives
    // "L2 L1 L0 Gerät €" with refs to links 1 and 0 and the device. Link 4 is the last to reach
    // the device's name; link 6 ends at "L1". `at` is signed because -1 stands for the device.
    for (int depth = 0, at = static_cast<int>(i); depth < 6; ++depth, --at) {
      name += (name.empty() ? "" : " ") + (at < 0 ? deviceName : "L" + std::to_string(at));
      // The device is the top of the chain, so there is no parent to add for it.
      if (at < 0) break;
      // The parent counts as a ref even when the depth limit keeps its name out: link 5 stops
      // after "L0" yet refers to the device.
      refs.insert(at == 0 ? tree.Id(1) : tree.Id(kChain + at - 1));
    }
    auto& chainCase = tree.Expect(cases, "chain link " + std::to_string(i), kChain + i, i == 0 ? 1 : kChain + i - 1,
                                  1059, 0, name, kAlways | kNoType | kF1 | kF2 | kF3 | kCopy);
    chainCase.refs = refs;
  }
  return cases;
}

namespace {

std::string Document(const std::string& configs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root><ChannelList>" + configs + "</ChannelList></Root>\n";
}

// Joins the texts without escaping or checking them, so that wrong digit counts and raw bytes
// reach the file unchanged. An empty ID or parent leaves the attribute out, which is a different
// case from "00000000".
std::string ChannelText(const std::string& id, const std::string& parent, const std::string& inner) {
  std::string text = "<Config><Channel";
  if (!id.empty()) text += " ID=\"" + id + "\"";
  if (!parent.empty()) text += " Parent=\"" + parent + "\"";
  return text + ">" + inner + "</Channel></Config>";
}

const std::string kType = "<Type><Variable/></Type>";

}  // namespace

// Builds the files as raw text and not through the node store, since several of them hold bytes or
// structures that must arrive exactly as given.
std::vector<SPHostileFile> HostileFiles() {
  std::vector<SPHostileFile> files;
  // `outcomes` needs one entry per `Config` in the file. A refused channel still goes with `loads`
  // true, because the XML around it is well formed; the files that do not load have no outcomes.
  auto add = [&](const std::string& name, const std::string& bytes, bool loads, std::vector<std::string> outcomes) {
    files.push_back({name, bytes, loads, std::move(outcomes)});
  };
  add("missing-channel.xml", Document("<Config/>"), true, {"no Channel element"});
  add("missing-type.xml", Document(ChannelText("00000001", "00000000", "")), true, {"no Type element"});
  add("missing-id.xml", Document(ChannelText("", "00000000", kType)), true, {"ID missing"});
  add("missing-parent.xml", Document(ChannelText("00000001", "", kType)), true, {"Parent missing"});
  // Zero is refused as an ID but accepted as a parent, where it means none.
  add("id-0.xml", Document(ChannelText("00000000", "00000000", kType)), true, {"ID 0"});
  add("id-7-digits.xml", Document(ChannelText("0000001", "00000000", kType)), true,
      {"ID is not 8 hexadecimal digits"});
  add("id-9-digits.xml", Document(ChannelText("000000001", "00000000", kType)), true,
      {"ID is not 8 hexadecimal digits"});
  // Eight valid digits, yet the expected reason is the same text as for a wrong length.
  add("id-all-ones.xml", Document(ChannelText("FFFFFFFF", "00000000", kType)), true,
      {"ID is not 8 hexadecimal digits"});
  add("parent-7-digits.xml", Document(ChannelText("00000001", "0000000", kType)), true,
      {"Parent is not 8 hexadecimal digits"});
  add("parent-all-ones.xml", Document(ChannelText("00000001", "FFFFFFFF", kType)), true,
      {"Parent is not 8 hexadecimal digits"});
  // Each `Config` is judged by itself, so both channels with the same ID are expected to be built.
  add("duplicate-ids.xml",
      Document(ChannelText("00000001", "00000000", kType) + ChannelText("00000001", "00000000", kType)), true,
      {"built", "built"});
  // Written out by hand because `ChannelText` puts no attributes on the `Config` element.
  add("template-only.xml",
      Document("<Config Template=\"true\"><Channel ID=\"00000001\" Parent=\"00000000\">" + kType + "</Channel></Config>"),
      true, {"built"});
  add("non-numbers.xml",
      Document(ChannelText("00000001", "00000000",
                           kType + "<Datatypes><Float FractionalDigits=\"x\" DefaultValue=\"nan\" "
                                   "DeviStoreTolerance=\"-inf\"><MinValue>abc</MinValue><MaxValue>inf</MaxValue>"
                                   "</Float></Datatypes>")),
      true, {"built"});
  add("fractional-digits.xml",
      Document(ChannelText("00000001", "00000000", kType + "<Datatypes><Float FractionalDigits=\"-1\"/></Datatypes>") +
               ChannelText("00000002", "00000000", kType + "<Datatypes><Float FractionalDigits=\"1000\"/></Datatypes>")),
      true, {"built", "built"});
  add("huge-name.xml",
      Document(ChannelText("00000001", "00000000", kType + "<Name>" + std::string(1 << 20, 'N') + "</Name>")), true,
      {"built"});
  // 0xC3 needs a continuation byte and 0x28 is none, 0xFF never occurs in UTF-8, and 0xE2 0x82
  // lacks its third byte. A hex escape runs on over following hex digits, so a text character
  // after one must not be 0-9 or a-f.
  add("invalid-utf8.xml",
      Document(ChannelText("00000001", "00000000", kType + "<Name>A\xC3\x28\xFF</Name><Unit>\xE2\x82</Unit>")), true,
      {"built"});
  // Does not use `Document`, whose header declares UTF-8. The byte 0xE4 is "ä" in ISO-8859-1 but
  // no valid UTF-8 before a "t".
  add("iso-8859-1.xml",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Root><ChannelList>" +
          ChannelText("00000001", "00000000", kType + "<Name>Ger\xE4t</Name>") + "</ChannelList></Root>\n",
      true, {"built"});
  // `&b;` stands for five times ten letters, so a full expansion gives a name of 50 characters.
  add("entity-declarations.xml",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>\n"
      "<Root><ChannelList>" + ChannelText("00000001", "00000000", kType + "<Name>&b;</Name>") +
          "</ChannelList></Root>\n",
      true, {"built"});
  add("external-entity.xml",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Root [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<Root><ChannelList>" +
          ChannelText("00000001", "00000000", kType + "<Name>&x;</Name>") + "</ChannelList></Root>\n",
      true, {"built"});
  std::string deep;
  // The 2000 opening tags are matched by as many closing ones, so the text is well formed and the
  // depth alone is the reason it is not expected to load.
  for (int i = 0; i < 2000; ++i) deep += "<D>";
  for (int i = 0; i < 2000; ++i) deep += "</D>";
  add("deep-nesting.xml", Document(ChannelText("00000001", "00000000", kType + deep)), false, {});
  const std::string whole = Document(ChannelText("00000001", "00000000", kType + "<Name>Cut</Name>"));
  // Half the length falls inside the `Channel` start tag, so the text ends in the middle of a tag
  // with its outer elements open.
  add("truncated.xml", whole.substr(0, whole.size() / 2), false, {});
  return files;
}

// Answers false when the store gives no root or the save fails.
bool WriteSingleChannelFile(const std::string& path, uint32_t id, const std::string& dataType, const std::string& name,
                            const std::string& unit, int64_t lastModifiedSeconds, bool templateMark,
                            const std::string& typePath, const std::string& sampleFrequency) {
  Common::TPXMLConfig config(Common::SPXMLConfigSettings{path, false, 0, false});
  TPXMLNode* root = config.Root();
  if (!root) return false;
  // Empties the root first, so that the file ends up with this one channel whatever the root held
  // before.
  root->InternalClear(false);
  if (templateMark) Set(root, "Template", "true");
  TPXMLNode* configNode = root->GetChild("ChannelList", true)->InternalAddChild("Config", false);
  // Seconds after 2000-01-01 00:00 UTC; the parts carry over.
  const int64_t seconds = lastModifiedSeconds < 0 ? 0 : lastModifiedSeconds % (int64_t{30000} * 86400);
  // Whole days go into the day part: 90061 seconds become day 2, 01:01:01. The modulo above keeps
  // the day at 30000 or less, which fits an `int16_t`; later times wrap around to 2000, and
  // negative ones count as 0.
  configNode->SetAttributeTime(
      "LastModified", TPUTCTime::FromParts(2000, 1, static_cast<int16_t>(1 + seconds / 86400),
                                           static_cast<int16_t>(seconds % 86400 / 3600),
                                           static_cast<int16_t>(seconds % 3600 / 60), static_cast<int16_t>(seconds % 60),
                                           0, 0, 0, true));
  TPXMLNode* channel = configNode->InternalAddChild("Channel", false);
  Set(channel, "ID", HexId(id));
  // Written even though there is no parent, since a missing `Parent` attribute is a reason for
  // refusal.
  Set(channel, "Parent", HexId(0));
  // "CaldorVibroTrack/RawSamples/true" makes the element `CaldorVibroTrack` with `RawSamples` set
  // to "true". The answer is that first element, where `SampleFrequency` belongs; an empty path
  // answers null, so a sample frequency needs a path.
  TPXMLNode* type = AddTypePath(channel->GetChild("Type", true), typePath, true);
  if (!sampleFrequency.empty()) Set(type, "SampleFrequency", sampleFrequency);
  channel->GetChild("Name", true)->InternalSetMyValue(name, false);
  channel->GetChild("Unit", true)->InternalSetMyValue(unit, false);
  AddTypePath(channel->GetChild("Datatypes", true), dataType);
  return config.Save(true);
}

// Builds the tree once in memory and writes it twice, whole and split by channel. The expected
// cases are dropped here; a caller who needs them gets the same ones from `GenerateDeviceTree`
// with the same seed.
std::vector<std::string> WriteGeneratedFiles(uint32_t seed, const std::string& folder) {
  std::vector<std::string> written;
  DeviceDocument merged;
  GenerateDeviceTree(seed, merged);
  const std::string mergedPath = folder + "/device.xml";
  {
    Common::TPXMLConfig file(Common::SPXMLConfigSettings{mergedPath, false, 0, false});
    TPXMLNode* root = file.Root();
    // The path is listed only after both the copy and the save succeed.
    if (root && TPXMLNode::CopyFromNode(root, merged.Config().Root(), false) && file.Save(true)) {
      written.push_back(mergedPath);
    }
  }
  TPXMLNode* list = merged.List();
  int index = 0;
  // `index` also advances when a channel is skipped, so it stays the position in the merged
  // document.
  for (TPXMLNode* configNode = list->InternalGetFirstChild(false); configNode;
       configNode = list->InternalGetNextChild(configNode, false), ++index) {
    std::string id;
    configNode->GetChild("Channel")->GetAttribute("ID", id);
    // The channel's ID names the file, as in "00100503.xml" for channel 3 of seed 5. IDs must
    // therefore be unique within the tree, or one file would replace another.
    const std::string path = folder + "/" + id + ".xml";
    Common::TPXMLConfig file(Common::SPXMLConfigSettings{path, false, 0, false});
    TPXMLNode* target = file.Root()->GetChild("ChannelList", true)->InternalAddChild("Config", false);
    if (!TPXMLNode::CopyFromNode(target, configNode, false)) continue;
    // Uses the index as the seconds part, so each channel gets its own change time. The 28
    // channels of the tree stay below 60.
    target->SetAttributeTime("LastModified", TPUTCTime::FromParts(2024, 1, 1, 0, 0, index, 0, 0, 0, true));
    if (file.Save(true)) written.push_back(path);
  }
  for (const SPHostileFile& hostile : HostileFiles()) {
    // Binary mode keeps line ends and invalid bytes as they are. The stream creates no folder, so
    // `folder` has to exist. These paths are left out of the answer, which names just the files
    // the store wrote.
    std::ofstream out(folder + "/" + hostile.name, std::ios::binary);
    out << hostile.bytes;
  }
  return written;
}

}  // namespace TarnexTest
