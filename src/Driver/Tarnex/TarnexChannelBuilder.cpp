// The channel builder: one `Config` element of a device channel configuration
// into a complete TPChannel, or none with a logged reason.
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "Driver/Tarnex/HardwareModuleEnums.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "Driver/Tarnex/TarnexChannelProperties.h"
#include "Platform/Fpu.h"

namespace Tarnex {

extern const unsigned char kCopyRuleBytes[];
extern const size_t kCopyRuleBytes_SIZE;

using Client::TPChannel;
using Common::TPXMLConfig;
using Common::TPXMLNode;

namespace {

std::atomic<TPBuildStepHook> buildStepHook{nullptr};

constexpr size_t kQuotedBytes = 256;
constexpr uint16_t kSourceKindDevice = 6;
constexpr int kMaxFractionalDigits = 99;

// Options word bits.
constexpr uint64_t kNoDataType = 0x1;
constexpr uint64_t kBoolean = 0x2;
constexpr uint64_t kOutput = 0x8;
constexpr uint64_t kFieldbus = 0x20;
constexpr uint64_t kWriteable = 0x40;
constexpr uint64_t kHidden = 0x80;
constexpr uint64_t kActive = 0x200;
constexpr uint64_t kConfigurable = 0x1000;
constexpr uint64_t kForceDefault = 0x4000;
constexpr uint64_t kFlagF2 = 0x8000;
constexpr uint64_t kDeletable = 0x10000;
constexpr uint64_t kDeletableWithParent = 0x20000;
constexpr uint64_t kPartialCopy = 0x80000;
constexpr uint64_t kAlways = 0x200000;
constexpr uint64_t kStatistics = 0x400000;
constexpr uint64_t kSuppressOnline = 0x800000;

// Value type codes.
enum : uint16_t {
  kBool = 1,
  kInt64 = 2,
  kFloat = 3,
  kDouble = 4,
  kTime = 5,
  kString = 7,
  kNone = 11,
  kBlockTime = 12,
  kSpectrum = 13,
  kCharacteristic = 19,
};

const char* const kMessages[] = {
    "ZarnDeviceIDNotFound",
    "No device ID: the channel \"%s\" is not built",
    "Keine Geräte-ID: der Kanal \"%s\" wird nicht angelegt",
    "Aucun identifiant d'appareil : le canal « %s » n'est pas créé",
};

struct ChannelReleaser {
  void operator()(TPChannel* channel) const { channel->ReleaseReference(); }
};
using ChannelPtr = std::unique_ptr<TPChannel, ChannelReleaser>;

// A refusal: the reason and the ID as read.
struct Refusal {
  std::string reason;
};

std::string Quoted(const std::string& text) { return ValidUtf8(text.substr(0, kQuotedBytes)); }

std::string IdAsRead(TPXMLNode* configNode);

// Never throws: a refusal that cannot be formatted is lost, not thrown.
void LogRefusal(const char* reason, TPXMLNode* configNode) noexcept {
  try {
    LogPrintf(LOG_ERROR, LOG_CLASS_CONFIG, 0, 0, "Device channel \"%s\" not built: %s",
              Quoted(IdAsRead(configNode)).c_str(), reason);
  } catch (...) {
  }
}

void Step(int step) {
  const TPBuildStepHook hook = buildStepHook.load();
  if (hook && !hook(step)) throw Refusal{"build step " + std::to_string(step) + " failed"};
}

std::string Attribute(TPXMLNode* node, const char* name) {
  std::string value;
  if (node) node->GetAttribute(name, value);
  return value;
}

// The `ID` or `Parent` attribute; a refusal when it is missing or no 8 hexadecimal digits.
uint32_t RequiredId(TPXMLNode* channel, const char* name) {
  if (!channel->FindAttribute(name)) throw Refusal{std::string(name) + " missing"};
  uint32_t id = 0;
  if (!ReadChannelIdAttribute(channel, name, id)) throw Refusal{std::string(name) + " is not 8 hexadecimal digits"};
  return id;
}

void PutWord(TPChannel& channel, size_t at, uint32_t value) { std::memcpy(&channel.TypeParameters[at], &value, 4); }
void PutHalf(TPChannel& channel, size_t at, uint16_t value) { std::memcpy(&channel.TypeParameters[at], &value, 2); }
void PutFloat(TPChannel& channel, size_t at, float value) { std::memcpy(&channel.TypeParameters[at], &value, 4); }
// P0 lines, P4 zero, P8 resolution.
void PutSpectrum(TPChannel& channel, uint32_t lines, float resolution) {
  PutWord(channel, 0, lines);
  PutWord(channel, 4, 0);
  PutFloat(channel, 8, resolution);
}

std::string DisplayFormat(TPXMLNode* element) {
  int32_t digits = 0;
  if (!element->GetAttributeInt("FractionalDigits", digits) || digits < 0 || digits > kMaxFractionalDigits) {
    return "%f";
  }
  return "%." + std::to_string(digits) + "f";
}

void ReadDefault(TPXMLNode* element, TPChannel& channel) { ReadFiniteDouble(element, "DefaultValue", channel.DefaultValue); }
void ReadTolerance(TPXMLNode* element, TPChannel& channel) {
  ReadFiniteDouble(element, "DeviStoreTolerance", channel.StoreTolerance);
}

bool IsOutputCode(uint16_t code) {
  for (const uint16_t output : {1033, 1035, 1091, 1098, 1099, 1103, 1105, 1107, 1109, 1168, 1179, 1182, 1190}) {
    if (code == output) return true;
  }
  return false;
}

template <typename Visit>
void ForEachChild(TPXMLNode* node, const char* name, Visit visit) {
  if (!node) return;
  for (TPXMLNode* child = node->InternalGetFirstChild(false); child; child = node->InternalGetNextChild(child, false)) {
    if (child->GetMyName() == name) visit(child);
  }
}

// Step 9: value type, range, defaults and format from the main data type.
void ReadDataType(TPXMLNode* channelNode, TPXMLNode* element, TPXMLConfig* config, TPReferencedIds& refs,
                  TPChannel& channel, double& minimum, double& maximum) {
  const std::string kind = element->GetMyName();
  auto range = [&] { GetConfigChannelRange(channelNode, minimum, maximum, config, refs, true, true, 0); };
  auto booleanBlock = [&](double defaultValue) {
    channel.ValueType = kBool;
    channel.ValueFormat = "%.0f";
    minimum = 0.0;
    maximum = 1.0;
    channel.DefaultValue = defaultValue;
  };
  if (kind == "Float") {
    int32_t bits = 0;
    element->GetAttributeInt("BitLength", bits);
    channel.ValueType = bits > 32 ? kDouble : kFloat;
    ReadTolerance(element, channel);
    channel.ValueFormat = DisplayFormat(element);
    ReadDefault(element, channel);
    range();
  } else if (kind == "Boolean") {
    bool value = false;
    element->GetAttributeBool("DefaultValue", value);
    booleanBlock(value ? 1.0 : 0.0);
  } else if (kind == "Integer") {
    channel.ValueType = kInt64;
    channel.ValueFormat = "%.0f";
    int64_t value = 0;
    if (element->GetAttributeInt64("DeviStoreTolerance", value)) channel.StoreTolerance = static_cast<double>(value);
    if (element->GetAttributeInt64("DefaultValue", value)) channel.DefaultValue = static_cast<double>(value);
    range();
  } else if (kind == "StatusOnly") {
    channel.ValueType = kNone;
    minimum = maximum = 0.0;
  } else if (kind == "String") {
    channel.ValueType = kString;
    minimum = maximum = 0.0;
    if (!element->FindAttribute("DefaultValue")) element->InternalSetAttribute("DefaultValue", "", false);
    channel.DefaultValueText = ValidUtf8(Attribute(element, "DefaultValue"));
  } else if (kind == "Block") {
    if (TPXMLNode* time = element->GetChild("Time")) {
      if (Attribute(time, "Type") == "Boolean") {
        double value = 0.0;
        ReadFiniteDouble(time, "DefaultValue", value);
        booleanBlock(value > 0.0 ? 1.0 : 0.0);
      } else {
        channel.ValueType = kBlockTime;
        channel.ValueFormat = DisplayFormat(time);
        ReadDefault(time, channel);
        range();
      }
    } else if (TPXMLNode* fft = element->GetChild("FFT")) {
      channel.ValueType = kSpectrum;
      channel.ValueFormat = DisplayFormat(fft);
      ReadDefault(fft, channel);
      range();
    } else if (TPXMLNode* characteristic = element->GetChild("Characteristic")) {
      channel.ValueType = kCharacteristic;
      ReadTolerance(characteristic, channel);
      channel.ValueFormat = DisplayFormat(characteristic);
      ReadDefault(characteristic, channel);
      range();
    }
  } else if (kind == "DateTime") {
    channel.ValueType = kTime;
    std::string text;
    if (!element->GetAttribute("DefaultValue", text) && !element->GetAttribute("DefaultValueAbsolute", text)) {
      text = "PT0S";
    }
    channel.DefaultValueText = ValidUtf8(text);
  }
}

// Step 10: "F_", "I_", "B_" or "S_" + the name of each named data type.
void ReadSubValueNames(TPXMLNode* datatypes, bool hasMain, TPChannel& channel) {
  if (!datatypes || datatypes->GetChildCount() <= (hasMain ? 1 : 0)) return;
  for (TPXMLNode* child = datatypes->InternalGetFirstChild(false); child;
       child = datatypes->InternalGetNextChild(child, false)) {
    const std::string name = Attribute(child, "Name");
    if (name.empty()) continue;
    const std::string kind = child->GetMyName();
    const char* prefix = kind == "Float" ? "F_" : kind == "Integer" ? "I_" : kind == "Boolean" ? "B_" : kind == "String" ? "S_" : nullptr;
    if (!prefix) continue;
    if (!channel.DataTypeNames) channel.DataTypeNames.emplace();
    channel.DataTypeNames->push_back(prefix + ValidUtf8(name));
  }
}

// Step 11: hardware type, numbers and terminals from the type element.
void ReadHardware(TPXMLNode* typeElement, TPChannel& channel) {
  if (!typeElement) return;
  std::string text;
  if (typeElement->GetAttribute("HWtype", text) && text.size() == 8 && text.rfind("VANT-M", 0) == 0) {
    const int model = (text[6] - '0') * 10 + (text[7] - '0');
    if (text[6] >= '0' && text[6] <= '9' && text[7] >= '0' && text[7] <= '9' && model >= 26 && model <= 35) {
      channel.HardwareType = static_cast<uint16_t>(model);
    }
  }
  if (typeElement->GetAttribute("HwTypeIdentifier", text)) {
    channel.HardwareType = static_cast<uint16_t>(getEnum(HardwareModuleEnums::Instance().ModuleKinds(), text));
  }
  typeElement->GetAttributeInt("ModuleNumber", channel.ModuleNumber);
  typeElement->GetAttributeInt("ChannelNumber", channel.ChannelNumber);
  typeElement->GetAttributeInt("HardwareIndex", channel.HardwareIndex);
  std::string terminals;
  ForEachChild(typeElement->GetChild("Terminals"), "Terminal", [&](TPXMLNode* terminal) {
    std::string number;
    if (!terminal->GetAttribute("Number", number)) return;
    const std::string polarity = Attribute(terminal, "Polarity");
    const std::string direction = Attribute(terminal, "Direction");
    const std::string sign = polarity == "Positive" ? "+" : polarity == "Negative" ? "-" : polarity == "Reference" ? "ref " : "";
    const std::string way = direction == "Input" ? "in" : direction == "Output" ? "out" : "";
    const std::string entry = !sign.empty() && !way.empty() ? sign + way + ":" + number : number;
    if (!terminals.empty()) terminals += ", ";
    terminals += entry;
  });
  channel.Terminals = ValidUtf8(terminals);
}

// Step 13: the logical parents of the `Links`, created when missing.
void ReadLinks(TPXMLNode* channelNode, int64_t device, TPChannel& channel) {
  TPXMLNode* links = channelNode->GetChild("Links", true);
  ForEachChild(links, "Link", [&](TPXMLNode* link) {
    if (Attribute(link, "Name") != "Logical") return;
    ForEachChild(link, "Parent", [&](TPXMLNode* parent) {
      if (!ReadBoolAttribute(parent, "Active", true)) return;
      uint32_t id = 0;
      int64_t wide = 0;
      if (ReadChannelIdAttribute(parent, "ID", id)) {
        if (id != 0) channel.LinkedParents.insert(device | id);
      } else if (parent->GetAttributeHex64("ID", wide) && wide != 0) {
        channel.LinkedParents.insert(wide);
      }
    });
  });
}

// Step 14: the four right sets of `Access`.
void ReadRights(TPXMLNode* access, TPChannel& channel) {
  struct RightKind {
    const char* type;
    uint16_t mask;
    uint64_t reserved;
  };
  const RightKind kinds[] = {{"ReadOnlineData", Client::TPRightsObject::ReadOnlineData, 0xFF00AA5500000010},
                             {"ReadOfflineData", Client::TPRightsObject::ReadOfflineData, 0xFF00AA5500001000},
                             {"SetOutputData", Client::TPRightsObject::SetOutputData, 0xFF00AA5500000100},
                             {"WriteConfig", Client::TPRightsObject::WriteConfig, 0xFF00AA5500100000}};
  ForEachChild(access, "Right", [&](TPXMLNode* right) {
    const std::string type = Attribute(right, "Type");
    for (const RightKind& kind : kinds) {
      if (type != kind.type) continue;
      const int index = std::countr_zero(kind.mask);
      auto& set = channel.Rights[index];
      set.emplace();
      ForEachChild(right, "ID", [&](TPXMLNode* id) {
        const int64_t value = id->GetMyValueHex64();
        if (value != 0) set->insert(value);
      });
      const bool onlyReserved = set->size() == 1 && *set->begin() == static_cast<int64_t>(kind.reserved);
      if (onlyReserved || (set->empty() && kind.mask == Client::TPRightsObject::WriteConfig)) set.reset();
    }
  });
}

// Step 15: the first copy rule of the channel's Type path.
bool PartialCopyAllowed(TPXMLConfig* config, uint16_t code, uint8_t category) {
  const std::string path = GetChannelTypePath(code, category);
  TPXMLNode* rules = config->Root() ? config->Root()->GetChild("CopyRule") : nullptr;
  if (!rules) {
    TPXMLConfig* embedded = CopyRules();
    rules = embedded ? embedded->Root() : nullptr;
  }
  if (!rules) return false;
  for (TPXMLNode* rule = rules->InternalGetFirstChild(false); rule; rule = rules->InternalGetNextChild(rule, false)) {
    std::string type;
    if (rule->GetMyName() != "Channel" || !rule->GetAttribute("Type", type) || type != path) continue;
    return ReadBoolAttribute(rule, "PartialConfigCopyAllowed", true);
  }
  return false;
}

// Step 16: per type code.
void ReadTypeProperties(TPXMLNode* channelNode, TPXMLNode* type, bool hasSources, TPXMLConfig* config,
                        TPReferencedIds& refs, TPChannel& channel, double& minimum, double& maximum) {
  const uint16_t code = channel.TypeMajor;
  switch (code) {
    case 1027:
    case 1028:
    case 1029:
    case 1075: {
      const SPModuleProperties module = ReadModuleProperties(type);
      PutWord(channel, 0, module.canId);
      channel.TypeParameters[4] = module.moduleNumber;
      channel.TypeParameters[5] = module.unassigned;
      break;
    }
    case 1031:
      if (!hasSources) channel.Flags &= ~(kFlagF2 | kPartialCopy);
      [[fallthrough]];
    case 1030:
    case 1033:
    case 1034:
    case 1035:
      channel.ModuleNumber = GetParentModuleNumber(channelNode, config, refs);
      break;
    case 1032:
      channel.SamplePeriod = GetBlockCycleTime(channelNode, config);
      channel.ModuleNumber = GetParentModuleNumber(channelNode, config, refs);
      break;
    case 1036:
    case 1037: {
      GetInheritedScaling(channelNode, minimum, maximum, config, refs);
      GetParentChannelNumber(channelNode, config, refs, channel.ModuleNumber, channel.ChannelNumber);
      if (code == 1037) {
        uint32_t lines = 0;
        float resolution = 0.0F;
        GetRecordingSpectrum(channelNode, lines, resolution, config);
        PutSpectrum(channel, lines, resolution);
      }
      break;
    }
    case 1038: {
      const SPComPort port = ReadComPortProperties(type);
      channel.TypeParameters[0] = port.port;
      channel.TypeParameters[1] = port.protocol;
      channel.TypeParameters[2] = port.profibusInstalled;
      channel.TypeParameters[4] = port.profibusLogger;
      break;
    }
    case 1039:
      channel.TypeParameters[0] = ReadRedundancyMode(type);
      break;
    case 1092: {
      const SPVibroLimits limits = ReadVibroLimits(type);
      PutHalf(channel, 0, limits.tracks);
      PutHalf(channel, 2, limits.spectra);
      break;
    }
    case 1076:
      channel.SamplePeriod = GetRecordingDuration(channelNode, config);
      channel.ModuleNumber = GetParentModuleNumber(channelNode, config, refs);
      break;
    case 1095:
    case 1101: {
      const SPTrackSampling sampling = ReadTrackSampling(type);
      PutFloat(channel, 0, sampling.frequency);
      PutWord(channel, 4, sampling.fftSamples);
      channel.SamplePeriod = GetTriggerPeriod(channelNode, config, refs, 0);
      break;
    }
    case 1096: {
      uint32_t lines = 0;
      float resolution = 0.0F;
      GetTrackSpectrum(channelNode, lines, resolution, config, refs);
      PutSpectrum(channel, lines, resolution);
      channel.SamplePeriod = GetTriggerPeriod(channelNode, config, refs, 0);
      break;
    }
    case 1127:
    case 1177: {
      const SPCapabilities capabilities = ReadChannelCapabilities(channelNode, config);
      PutWord(channel, 0, capabilities.flags);
      channel.TypeParameters[4] = capabilities.rangeCode;
      channel.TypeParameters[5] = capabilities.currentCode;
      channel.TypeParameters[6] = capabilities.reserved;
      channel.TypeParameters[7] = capabilities.excitation;
      channel.TypeParameters[8] = capabilities.shunt;
      break;
    }
    case 1134: {
      const SPMachineGeometry geometry = ReadMachineGeometry(type);
      PutHalf(channel, 0, geometry.poles);
      PutHalf(channel, 2, geometry.slots);
      PutFloat(channel, 4, geometry.sensorPosition);
      PutFloat(channel, 8, geometry.referencePosition);
      channel.TypeParameters[12] = geometry.flags;
      channel.SamplePeriod = GetTriggerPeriod(channelNode, config, refs, 0);
      break;
    }
    case 1143: {
      const SPSequencer sequencer = ReadSequencerProperties(channelNode);
      channel.TypeParameters[0] = sequencer.start;
      channel.TypeParameters[1] = sequencer.stop;
      channel.TypeParameters[2] = sequencer.pause;
      channel.TypeParameters[3] = sequencer.tableChange;
      break;
    }
    default:
      break;
  }
  if (code == 1090 || code == 1091 || (code >= 1102 && code <= 1109)) channel.Flags |= kFieldbus;
}

ChannelPtr Build(TPXMLNode* configNode, uint32_t deviceId, TPXMLConfig* config, TPReferencedIds& refs) {
  Step(2);
  ResetFpu();
  Step(3);
  const bool locked = ReadBoolAttribute(configNode, "Locked", false);
  TPXMLNode* channelNode = configNode->GetChild("Channel");
  if (!channelNode) throw Refusal{"no Channel element"};
  TPXMLNode* type = channelNode->GetChild("Type");
  if (!type) throw Refusal{"no Type element"};
  TPXMLNode* sources = channelNode->GetChild("Sources");
  TPXMLNode* access = channelNode->GetChild("Access");
  TPXMLNode* datatypes = channelNode->GetChild("Datatypes");
  TPXMLNode* main = FindDataTypeNode(channelNode);
  Step(4);
  const uint32_t id = RequiredId(channelNode, "ID");
  const uint32_t parentId = RequiredId(channelNode, "Parent");
  if (id == 0) throw Refusal{"ID 0"};
  uint8_t category = 0;
  const uint16_t code = FindChannelType(channelNode, config, category);

  Step(5);
  const int64_t device = static_cast<int64_t>(uint64_t{deviceId} << 32);
  ChannelPtr channel(new TPChannel(device | id, 0));
  channel->Name = ValidUtf8(GetConfigChannelName(channelNode, config, refs, 0));
  channel->Unit = ValidUtf8(GetConfigChannelUnit(channelNode, config, refs, 0));

  Step(6);
  ForEachChild(channelNode->GetChild("Comments"), "Comment", [&](TPXMLNode* comment) {
    std::string kind;
    if (!comment->GetAttribute("Type", kind)) return;
    const std::string text = ValidUtf8(GetConfigChannelComment(channelNode, comment, config, refs, 0));
    if (kind == "Description") {
      channel->Description = text;
    } else if (kind == "Location") {
      channel->SetLocation(text);
    } else if (kind.size() == 12 && kind.rfind("Userdefined", 0) == 0 && kind[11] >= '1' && kind[11] <= '9') {
      const size_t n = static_cast<size_t>(kind[11] - '0');
      if (!channel->Comments) channel->Comments.emplace();
      if (channel->Comments->size() < n) channel->Comments->resize(n);
      (*channel->Comments)[n - 1] = text;
    }
  });

  Step(7);
  channel->TypeMajor = code;
  channel->TypeMinor = category;
  channel->SourceKind = kSourceKindDevice;
  channel->DeviceId = device;
  TPUTCTime changed;
  channel->ChangeTime =
      configNode->GetAttributeTime("LastModified", changed) ? changed : TPUTCTime::Now(true);

  Step(8);
  uint64_t flags = kAlways;
  if (ReadBoolAttribute(channelNode, "Writeable", false)) flags |= kWriteable;
  if (Attribute(channelNode, "Visibility") == "Hidden") flags |= kHidden;
  if (ReadBoolAttribute(channelNode, "Active", false)) flags |= kActive;
  if (ReadBoolAttribute(channelNode, "HasStatistics", false)) flags |= kStatistics;
  const std::string deletable = Attribute(channelNode, "Deletable");
  if (!locked && deletable == "true") flags |= kDeletable;
  if (!locked && deletable == "with_parent") flags |= kDeletableWithParent;
  if (const SPChannelTypeRow* row = FindChannelTypeRow(code)) {
    if (row->f1 && !locked) flags |= kConfigurable;
    if (row->f2) flags |= kFlagF2;
    if (row->f3) flags |= 0x10;
    if (row->f4) flags |= 0x4;
  }
  const char* dioElement = code == 1131 ? "CaldorDigitalInputOutput" : code == 1180 ? "GammaDigitalInputOutput" : nullptr;
  const std::string dioMode = dioElement ? Attribute(type->GetChild(dioElement), "Mode") : std::string();
  if (IsOutputCode(code) || dioMode == "SwitchOutput" || dioMode == "PWM") flags |= kOutput;
  ForEachChild(sources, "Source", [&](TPXMLNode* source) {
    if (ReadBoolAttribute(source, "Active", true) && ReadBoolAttribute(source, "isClient", false)) flags |= kWriteable;
  });
  if (!main) flags |= kNoDataType;
  channel->Flags = flags;

  Step(9);
  channel->StoreTolerance = 0.0;
  channel->ValueType = 0;
  double minimum = 0.0;
  double maximum = 100.0;
  if (main) {
    ReadDataType(channelNode, main, config, refs, *channel, minimum, maximum);
    if (channel->ValueType == kBool) channel->Flags |= kBoolean;
    if (ReadBoolAttribute(datatypes, "ForceDefaultValue", false)) channel->Flags |= kForceDefault;
    if (ReadBoolAttribute(datatypes, "SuppressOnlineData", false)) channel->Flags |= kSuppressOnline;
  }

  Step(10);
  ReadSubValueNames(datatypes, main != nullptr, *channel);
  Step(11);
  ReadHardware(FirstChild(type), *channel);
  Step(12);
  channel->ParentId = parentId == 0 ? 0 : (device | parentId);
  channel->FixedParentId = 0;
  Step(13);
  ReadLinks(channelNode, device, *channel);
  Step(14);
  ReadRights(access, *channel);
  Step(15);
  if ((channel->Flags & kConfigurable) && PartialCopyAllowed(config, code, category)) channel->Flags |= kPartialCopy;
  Step(16);
  ReadTypeProperties(channelNode, type, sources != nullptr, config, refs, *channel, minimum, maximum);
  Step(17);
  channel->RangeMin = std::min(minimum, maximum);
  channel->RangeMax = std::max(minimum, maximum);
  return channel;
}

std::string IdAsRead(TPXMLNode* configNode) {
  TPXMLNode* channel = configNode ? configNode->GetChild("Channel") : nullptr;
  return Attribute(channel, "ID");
}

}  // namespace

void RegisterChannelConfigMessages() {
  static std::once_flag registered;
  std::call_once(registered, [] { GlobalTranslator().AddStringArray(kMessages, 1, 3); });
}

void SetBuildStepHook(TPBuildStepHook hook) { buildStepHook.store(hook); }

std::string_view CopyRuleText() {
  return std::string_view(reinterpret_cast<const char*>(kCopyRuleBytes), kCopyRuleBytes_SIZE);
}

TPXMLConfig* CopyRules() {
  static TPXMLConfig* const rules = [] {
    auto* document = new TPXMLConfig(Common::SPXMLConfigSettings{"", true, 0, false});
    document->LoadFromString(std::string(CopyRuleText()));
    return document;
  }();
  return rules;
}

TPChannel* BuildChannelFromConfig(TPXMLNode* configNode, uint32_t deviceId, TPXMLConfig* config,
                                  TPReferencedIds& refs) {
  try {
    if (!configNode || !config) throw Refusal{"no Config element"};
    if (deviceId == 0) {
      RegisterChannelConfigMessages();
      LogFormat(LOG_ERROR, LOG_CLASS_CONFIG, 0, 0, GlobalTranslator().Translate("ZarnDeviceIDNotFound"),
                Quoted(IdAsRead(configNode)).c_str());
      return nullptr;
    }
    Step(1);
    return Build(configNode, deviceId, config, refs).release();
  } catch (const Refusal& refusal) {
    LogRefusal(refusal.reason.c_str(), configNode);
  } catch (const std::exception& error) {
    LogRefusal(error.what(), configNode);
  } catch (...) {
    LogRefusal("build failed", configNode);
  }
  return nullptr;
}

}  // namespace Tarnex
