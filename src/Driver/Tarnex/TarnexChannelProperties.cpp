// The device property readers.
#include "Driver/Tarnex/TarnexChannelProperties.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"

namespace Tarnex {

using Common::TPXMLConfig;
using Common::TPXMLNode;

namespace {

// Reads device-specific properties of a channel from its `Type` element and, where needed, from
// its parents found with FindParentChannel. Most readers start from a result with defaults and
// overwrite what the document supplies, so a missing element or attribute leaves the default. Path
// and the shared attribute helpers accept null nodes, which lets the readers chain lookups and
// test once at the end. Derived figures such as durations, line counts and resolutions pass
// through UsableQuotient and the saturating conversions, so odd input cannot wrap around. Readers
// that take a reference set add the parents they used to it.
constexpr double kLineFactor = 0.390625;
// In nanoseconds: 0.1 s here and 15 s below. The 0.1 s equals kDefaultPeriodSeconds after its
// conversion in GetTriggerPeriod.
constexpr int64_t kNoneSourcePeriodNs = 100'000'000;
constexpr int64_t kOtherSourcePeriodNs = 15'000'000'000;
constexpr double kDefaultPeriodSeconds = 0.1;
constexpr uint32_t kDefaultFftSamples = 1024;

// The element a path of child names reaches, or null.
TPXMLNode* Path(TPXMLNode* node, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Tested before each step, so a null start or a missing link anywhere along the path ends in
    // null.
    if (!node) return nullptr;
    node = node->GetChild(name);
  }
  return node;
}

TPXMLNode* TypeElement(TPXMLNode* channel) { return FirstChild(channel ? channel->GetChild("Type") : nullptr); }

int64_t RoundSat(double value) { return DoubleToInt64Sat(&value); }

// Clamps after rounding: a negative value becomes 0 and anything above 4294967295 becomes that
// maximum.
uint32_t RoundSatU32(double value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(RoundSat(value), 0, std::numeric_limits<uint32_t>::max()));
}

// Limits instead of truncating: 70000 becomes 65535, where a plain cast would give 4464, and -1
// becomes 0.
uint16_t ClampU16(int64_t value) {
  return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint16_t>::max()));
}

// A quotient that is a finite number >= 0 with a divisor other than 0.
bool UsableQuotient(double dividend, double divisor, double& quotient) {
  if (divisor == 0.0) return false;
  // Written even when the answer is false, so callers may use the quotient only after a true
  // result.
  quotient = dividend / divisor;
  return std::isfinite(quotient) && quotient >= 0.0;
}

bool ReadUInt(TPXMLNode* node, const char* name, uint32_t& value) { return node && node->GetAttributeUInt(name, value); }

// The values of the children of that name, sorted ascending.
std::vector<double> SortedValues(TPXMLNode* node, const char* name) {
  std::vector<double> values;
  for (TPXMLNode* child = node->InternalGetFirstChild(false); child; child = node->InternalGetNextChild(child, false)) {
    if (child->GetMyName() == name) values.push_back(child->GetMyValueDouble());
  }
  // Sorting makes the comparison in Equals independent of document order. Duplicates are kept,
  // which one of the current-source lists depends on.
  std::sort(values.begin(), values.end());
  return values;
}

template <size_t N>
bool Equals(const std::vector<double>& values, const std::array<double, N>& expected) {
  // The four-iterator form also requires equal lengths. Values are compared exactly, so each must
  // parse to the same double as the literal.
  return std::equal(values.begin(), values.end(), expected.begin(), expected.end());
}

}  // namespace

int32_t GetParentModuleNumber(TPXMLNode* channel, TPXMLConfig* config, TPReferencedIds& refs) {
  uint32_t parentId = 0;
  TPXMLNode* parent = FindParentChannel(channel, config, parentId);
  if (!parent) return -1;
  refs.insert(parentId);
  // Stays -1 when the parent has no type element or no module number, the same answer as for no
  // parent.
  int32_t module = -1;
  if (TPXMLNode* type = TypeElement(parent)) type->GetAttributeInt("ModuleNumber", module);
  return module;
}

void GetParentChannelNumber(TPXMLNode* channel, TPXMLConfig* config, TPReferencedIds& refs, int32_t& moduleNumber,
                            int32_t& channelNumber) {
  moduleNumber = -1;
  channelNumber = -1;
  uint32_t parentId = 0;
  TPXMLNode* parent = FindParentChannel(channel, config, parentId);
  if (!parent) return;
  refs.insert(parentId);
  if (TPXMLNode* type = TypeElement(parent)) type->GetAttributeInt("ChannelNumber", channelNumber);
  // Called on the parent, so the module number comes from the grandparent while the channel number
  // comes from the parent. Both IDs enter the set.
  moduleNumber = GetParentModuleNumber(parent, config, refs);
}

int64_t GetBlockCycleTime(TPXMLNode* channel, TPXMLConfig* config) {
  uint32_t parentId = 0;
  TPXMLNode* module = Path(FindParentChannel(channel, config, parentId), {"Type", "VantModuleBeta"});
  int32_t cycle = 0;
  if (!module || !module->GetAttributeInt("BlockCycle", cycle)) return 0;
  // Widened before multiplying: as a 32-bit product a cycle of 2148 would already overflow, as
  // 2148000000 exceeds 2147483647.
  return int64_t{cycle} * 1'000'000;
}

namespace {

// The `Recording` element's sample rate and count; false when one is missing.
bool ReadRecording(TPXMLNode* channel, float& sampleRate, int64_t& samples) {
  TPXMLNode* recording = Path(channel, {"Type", "VantModuleVESK", "Recording"});
  return recording && recording->GetAttributeFloat("SampleRate", sampleRate) &&
         recording->GetAttributeInt64("NumberOfSamples", samples);
}

}  // namespace

int64_t GetRecordingDuration(TPXMLNode* channel, TPXMLConfig* config) {
  uint32_t parentId = 0;
  float sampleRate = 0;
  int64_t samples = 0;
  double seconds = 0;
  if (!ReadRecording(FindParentChannel(channel, config, parentId), sampleRate, samples) ||
      !UsableQuotient(static_cast<double>(samples), sampleRate, seconds)) {
    return 0;
  }
  // Samples divided by rate gives seconds: 4096 samples at 1024 per second are 4 s, returned as
  // 4000000000 ns.
  return RoundSat(seconds * 1e9);
}

void GetRecordingSpectrum(TPXMLNode* channel, uint32_t& lines, float& resolution, TPXMLConfig* config) {
  uint32_t id = 0;
  TPXMLNode* parent = FindParentChannel(channel, config, id);
  float sampleRate = 0;
  int64_t samples = 0;
  // The recording belongs to the grandparent here, one level higher than for GetRecordingDuration.
  // Without it both outputs keep the caller's values.
  if (!parent || !ReadRecording(FindParentChannel(parent, config, id), sampleRate, samples)) return;
  lines = RoundSatU32(static_cast<double>(samples) * kLineFactor);
  double quotient = 0;
  // The resolution is rate divided by samples: 2560 over 1024 gives 2.5, with 400 lines. If the
  // quotient is unusable, the line count is still set and the resolution is left alone.
  if (UsableQuotient(sampleRate, static_cast<double>(samples), quotient)) {
    double value = quotient;
    resolution = DoubleToFloatSat(&value);
  }
}

int64_t GetTriggerPeriod(TPXMLNode* channel, TPXMLConfig* config, TPReferencedIds& refs, int depth) {
  // Starts with the channel itself and climbs from parent to parent until a trigger group is
  // found. The depth limit also ends circular parents.
  for (; channel && depth < kMaxReferenceDepth; ++depth) {
    if (TPXMLNode* group = Path(channel, {"Type", "CaldorVibroTriggerGroup"})) {
      uint32_t id = 0;
      // A group reached through a parent is already in the set; this insert matters when the
      // starting channel is itself the group.
      if (ReadChannelIdAttribute(channel, "ID", id)) refs.insert(id);
      std::string source;
      if (!group->GetAttribute("Source", source)) return 0;
      if (source == "None") return kNoneSourcePeriodNs;
      if (source != "Time") return kOtherSourcePeriodNs;
      double period = kDefaultPeriodSeconds;
      // A missing or non-finite period leaves the default in place, and a negative one is reset to
      // it. Zero is accepted and gives a period of 0.
      if (!ReadFiniteDouble(group, "Period", period) || period < 0.0) period = kDefaultPeriodSeconds;
      return RoundSat(period * 1e9);
    }
    uint32_t parentId = 0;
    channel = FindParentChannel(channel, config, parentId);
    if (channel) refs.insert(parentId);
  }
  return 0;
}

void GetTrackSpectrum(TPXMLNode* channel, uint32_t& lines, float& resolution, TPXMLConfig* config,
                      TPReferencedIds& refs) {
  uint32_t parentId = 0;
  // Without an existing parent neither output is touched.
  if (!FindParentChannel(channel, config, parentId)) return;
  refs.insert(parentId);
  TPXMLNode* track = Path(channel, {"Type", "CaldorVibroTrack"});
  uint32_t samples = kDefaultFftSamples;
  ReadUInt(track, "NumberOfFFTSamples", samples);
  // With the default of 1024 samples this gives 1024 * 0.390625 = 400 lines.
  lines = RoundSatU32(samples * kLineFactor);
  double frequency = 0;
  double quotient = 0;
  // With automatic sampling there is no fixed frequency to divide, so the resolution keeps the
  // caller's value. The same happens for 0 samples, which UsableQuotient rejects as divisor.
  if (track && !ReadBoolAttribute(track, "AutoSampleFreq", false) && track->GetAttributeDouble("SampleFrequency", frequency) &&
      UsableQuotient(frequency, samples, quotient)) {
    resolution = DoubleToFloatSat(&quotient);
  }
}

SPMachineGeometry ReadMachineGeometry(TPXMLNode* type) {
  SPMachineGeometry geometry;
  TPXMLNode* node = Path(type, {"CaldorVibroCharTimeLocalMinMax", "MachineGeometry"});
  if (!node) return geometry;
  uint32_t count = geometry.poles;
  if (ReadUInt(node, "NumberOfPoles", count)) geometry.poles = ClampU16(count);
  count = geometry.slots;
  if (ReadUInt(node, "NumberOfSlots", count)) geometry.slots = ClampU16(count);
  node->GetAttributeFloat("SensorMountingPos", geometry.sensorPosition);
  node->GetAttributeFloat("ReferenceSensorMountingPos", geometry.referencePosition);
  // Cleared only once the element exists; without it the structure's own default flags are
  // returned.
  geometry.flags = 0;
  // The position in this array is the bit number, so reordering the names would change the meaning
  // of the flags.
  const char* const bits[] = {"SynchronousMachine", "PoleCountClockwise", "SlotCountClockwise",
                              "RotorRotationClockwise"};
  for (int bit = 0; bit < 4; ++bit) {
    // A missing attribute counts as true: an element with none of the four gives 0x0F.
    if (ReadBoolAttribute(node, bits[bit], true)) geometry.flags |= static_cast<uint8_t>(1U << bit);
  }
  return geometry;
}

SPComPort ReadComPortProperties(TPXMLNode* type) {
  SPComPort port;
  TPXMLNode* node = Path(type, {"COM_Interface", "COMPort"});
  if (!node) return port;
  int32_t number = 0;
  if (node->GetAttributeInt("Port", number)) port.port = static_cast<uint8_t>(number & 0xFF);
  // The first child present in this order decides the protocol; with none of them the default
  // stays.
  if (node->GetChild("PROFIBUS")) {
    port.protocol = 1;
  } else if (node->GetChild("UART")) {
    port.protocol = 2;
  } else if (node->GetChild("PROFIBUS_Logger")) {
    port.protocol = 3;
  }
  port.profibusInstalled = ReadBoolAttribute(node, "PROFIBUSinstalled", false) ? 1 : 0;
  port.profibusLogger = ReadBoolAttribute(node, "HasPROFIBUS_Logger", false) ? 1 : 0;
  return port;
}

uint8_t ReadRedundancyMode(TPXMLNode* type) {
  TPXMLNode* node = Path(type, {"COM_Protocol", "PROFIBUS"});
  std::string mode;
  if (!node || !node->GetAttribute("RedundancyMode", mode)) return 0;
  const char* const modes[] = {"None", "PNO_2212_V1.2", "Custom1", "Custom2"};
  for (uint8_t i = 0; i < 4; ++i) {
    // The code is the position plus one, so "Custom1" at index 2 gives 3. Zero remains for a
    // missing or unknown mode.
    if (mode == modes[i]) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

SPModuleProperties ReadModuleProperties(TPXMLNode* type) {
  SPModuleProperties properties;
  if (!type) return properties;
  TPXMLNode* module = nullptr;
  for (const char* name : {"VantModule", "VantModuleAlpha", "VantModuleBeta", "VantModuleVESK"}) {
    // The first of the four names that exists is used, in the order listed.
    if ((module = type->GetChild(name)) != nullptr) break;
  }
  uint32_t canId = 0;
  uint32_t number = 0;
  bool unassigned = false;
  // All three attributes must be readable. They go into locals first, so a partly filled element
  // returns plain defaults and not a mixture.
  if (!module || !module->GetAttributeUInt("CAN-ID", canId) || !module->GetAttributeUInt("ModuleNumber", number) ||
      !module->GetAttributeBool("unassigned", unassigned)) {
    return properties;
  }
  properties.canId = canId;
  properties.moduleNumber = static_cast<uint8_t>(number & 0xFF);
  properties.unassigned = unassigned ? 1 : 0;
  return properties;
}

SPVibroLimits ReadVibroLimits(TPXMLNode* type) {
  SPVibroLimits limits;
  TPXMLNode* node = Path(type, {"CaldorVibro"});
  int32_t count = 0;
  if (node && node->GetAttributeInt("MaxTracks", count)) limits.tracks = ClampU16(count);
  if (node && node->GetAttributeInt("MaxSpectra", count)) limits.spectra = ClampU16(count);
  return limits;
}

SPTrackSampling ReadTrackSampling(TPXMLNode* type) {
  SPTrackSampling sampling;
  TPXMLNode* node = Path(type, {"CaldorVibroTrack"});
  if (ReadBoolAttribute(node, "AutoSampleFreq", false)) {
    uint32_t periods = 8;
    uint32_t samples = kDefaultFftSamples;
    ReadUInt(node, "Periods", periods);
    ReadUInt(node, "NumberOfFFTSamples", samples);
    // In automatic mode the frequency field carries the number of periods, not a frequency. Code
    // using the result must know which mode was read.
    sampling.frequency = static_cast<float>(periods);
    sampling.fftSamples = samples;
  } else if (node) {
    node->GetAttributeFloat("SampleFrequency", sampling.frequency);
  }
  return sampling;
}

SPCapabilities ReadChannelCapabilities(TPXMLNode* channel, TPXMLConfig* config) {
  SPCapabilities result;
  TPXMLNode* capabilities = Path(TypeElement(channel), {"Capabilities"});
  if (!capabilities) return result;
  // This bit also decides below whether the current-source lists are compared at all.
  if (ReadBoolAttribute(capabilities, "HasCurrentSource", false)) result.flags |= 0x08;
  for (TPXMLNode* child = capabilities->InternalGetFirstChild(false); child;
       child = capabilities->InternalGetNextChild(child, false)) {
    std::string relation;
    if (child->GetMyName() != "RelatedWith" || !child->GetAttribute("Relation", relation)) continue;
    if (relation == "DefaultExcitationSource") {
      result.flags |= 0x10;
      result.excitation = 1;
    } else if (relation == "DefaultRefJunction") {
      result.flags |= 0x20;
    }
  }
  const std::vector<double> shunts = SortedValues(capabilities, "InternalShunt");
  // Only a single shunt of exactly 50 counts; a second entry leaves the default code.
  if (shunts.size() == 1 && shunts[0] == 50.0) result.shunt = 1;
  TPXMLNode* ranges = capabilities;
  // A channel that lists neither ranges nor current sources takes both from its parent. The flags
  // and the shunt read above remain its own.
  if (!capabilities->GetChild("MeasureRange") && !capabilities->GetChild("CurrentSource")) {
    uint32_t parentId = 0;
    ranges = Path(TypeElement(FindParentChannel(channel, config, parentId)), {"Capabilities"});
    if (!ranges) return result;
  }
  const std::vector<double> measure = SortedValues(ranges, "MeasureRange");
  // The two lists differ in length, so at most one of these tests can match; any other set keeps
  // the default code.
  if (Equals(measure, std::array<double, 7>{156.25, 312.5, 625, 1250, 2500, 5000, 10000})) result.rangeCode = 1;
  if (Equals(measure, std::array<double, 8>{78.125, 156.25, 312.5, 625, 1250, 2500, 5000, 10000})) {
    result.rangeCode = 2;
  }
  if (result.flags & 0x08) {
    const std::vector<double> currents = SortedValues(ranges, "CurrentSource");
    if (Equals(currents, std::array<double, 4>{-0.2, 0.1, 0.2, 1.0})) {
      // The 0x40 bit separates lists that share a code: with -0.2 present it is set, while the
      // plain list 0.1, 0.2, 1.0 gives code 1 without it.
      result.flags |= 0x40;
      result.currentCode = 1;
    } else if (Equals(currents, std::array<double, 3>{0.1, 0.2, 1.0})) {
      result.currentCode = 1;
    } else if (Equals(currents, std::array<double, 10>{0.05, 0.05, 0.1, 0.1, 0.2, 0.2, 0.5, 0.5, 1.0, 1.0})) {
      result.flags |= 0x40;
      result.currentCode = 2;
    }
  }
  return result;
}

SPSequencer ReadSequencerProperties(TPXMLNode* channel) {
  SPSequencer sequencer;
  if (!channel) return sequencer;
  if (ReadBoolAttribute(Path(channel, {"Type", "Sequencer"}), "TableChangeAllowed", false)) sequencer.tableChange = 1;
  TPXMLNode* sources = channel->GetChild("Sources");
  if (!sources) return sequencer;
  for (TPXMLNode* source = sources->InternalGetFirstChild(false); source;
       source = sources->InternalGetNextChild(source, false)) {
    std::string name;
    // Only client sources count here, the very ones ResolveReference refuses to follow.
    if (source->GetMyName() != "Source" || !source->GetAttribute("Name", name) ||
        !ReadBoolAttribute(source, "isClient", false)) {
      continue;
    }
    if (name == "Start") sequencer.start = 1;
    if (name == "Stop") sequencer.stop = 1;
    if (name == "Pause") sequencer.pause = 1;
  }
  return sequencer;
}

}  // namespace Tarnex
