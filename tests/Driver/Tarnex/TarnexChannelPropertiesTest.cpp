// The device property readers and the hardware module tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DeviceConfigDocument.h"
#include "Driver/Tarnex/HardwareModuleEnums.h"
#include "Driver/Tarnex/TarnexChannelProperties.h"
#include "support/RecordingLog.h"

namespace {

using Common::TPXMLNode;
using Tarnex::TPReferencedIds;
using TarnexTest::AddTypePath;
using TarnexTest::DeviceDocument;

// The element a Type path made below a channel's `Type`, the last part's element.
TPXMLNode* TypeLeaf(TPXMLNode* channel, const std::string& path) {
  // Elements missing along the path are created and existing ones are reused. Tests can therefore
  // call this repeatedly on one channel and read everything back through the same `Type` element.
  TPXMLNode* node = channel->GetChild("Type", true);
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    // For "COM_Interface/COMPort" the first pass takes "COM_Interface" and moves `at` behind the
    // slash; the second finds no further slash, takes the rest and leaves through the break.
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    node = node->GetChild(part.c_str(), true);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return node;
}

// Takes the attribute as plain text, so tests can feed the readers values such as "nan" or "x"
// that no number type would carry.
void Set(TPXMLNode* node, const char* name, const std::string& value) { node->InternalSetAttribute(name, value, false); }

TEST(TarnexChannelPropertiesTest, TriggerPeriods) {
  struct Case {
    const char* source;  // null: no attribute
    const char* period;  // null: no attribute
    int64_t ns;
  };
  // Period is in seconds and counts only for Source "Time": 2.5 becomes 2'500'000'000 ns. A
  // missing, negative, non-finite or unreadable period falls back to 100 ms, while 0 is accepted
  // as 0 and 1e300 is capped at INT64_MAX. "External" gives 15 s, "None" gives 100 ms whatever its
  // period says, and without a Source the result is 0 even if a period is set.
  const Case cases[] = {
      {"Time", nullptr, 100'000'000},       {"Time", "2.5", 2'500'000'000},  {"External", nullptr, 15'000'000'000},
      {"None", "7", 100'000'000},           {nullptr, "1", 0},               {"Time", "nan", 100'000'000},
      {"Time", "-1", 100'000'000},          {"Time", "inf", 100'000'000},    {"Time", "1e300", INT64_MAX},
      {"Time", "0", 0},                     {"Time", "x", 100'000'000},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* group = TypeLeaf(document.AddChannel(0x1, 0), "CaldorVibroTriggerGroup");
    if (c.source) Set(group, "Source", c.source);
    if (c.period) Set(group, "Period", c.period);
    TPXMLNode* track = document.AddTypedChannel(0x2, 0x1, "CaldorVibroTrack");
    TPReferencedIds refs;
    EXPECT_EQ(Tarnex::GetTriggerPeriod(track, &document.Config(), refs, 0), c.ns)
        << (c.source ? c.source : "-") << " " << (c.period ? c.period : "-");
    // Only the parent that was visited is recorded; the track the search starts from, id 2, is
    // not.
    EXPECT_EQ(refs, TPReferencedIds{1});
  }
}

// A trigger group five levels up is found, six levels up it is not.
TEST(TarnexChannelPropertiesTest, TriggerPeriodStopsAfterSixLevels) {
  // Channel 1 holds the group and each later channel names the one before it as parent. With 5
  // levels the search starts at id 6 and reaches id 1 in five steps; with 6 it starts at id 7.
  // "None" yields 100 ms when the group is reached, so a 0 can only mean that it was not.
  for (const uint32_t levels : {5u, 6u}) {
    DeviceDocument document;
    Set(TypeLeaf(document.AddChannel(0x1, 0), "CaldorVibroTriggerGroup"), "Source", "None");
    for (uint32_t id = 2; id <= levels + 1; ++id) document.AddChannel(id, id - 1);
    TPReferencedIds refs;
    EXPECT_EQ(Tarnex::GetTriggerPeriod(Tarnex::FindConfigChannel(levels + 1, &document.Config()), &document.Config(),
                                       refs, 0),
              levels == 5 ? 100'000'000 : 0);
  }
  DeviceDocument loop;
  // The two channels are each other's parent and neither holds a trigger group, so only a bound on
  // the climb can end the search. Both ids are recorded, including the starting channel's, because
  // the loop comes back to it.
  loop.AddChannel(0x1, 0x2);
  TPXMLNode* start = loop.AddChannel(0x2, 0x1);
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::GetTriggerPeriod(start, &loop.Config(), refs, 0), 0);
  EXPECT_EQ(refs, (TPReferencedIds{1, 2}));
}

TEST(TarnexChannelPropertiesTest, SpectraAndRecordings) {
  struct Case {
    const char* samples;
    const char* frequency;
    const char* autoFrequency;
    uint32_t lines;
    float resolution;
  };
  // The line count is samples / 2.56, so 2048 gives 800, and missing samples count as 1024, giving
  // 400. The resolution is frequency / samples. It keeps the caller's value when sampling is
  // automatic, when samples are 0, or when the frequency is negative or missing; the line count is
  // written in all of these rows.
  const Case cases[] = {
      {"2048", "1000", nullptr, 800, 1000.0F / 2048},
      {nullptr, "1024", nullptr, 400, 1.0F},
      {"2048", "1000", "true", 800, -1.0F},
      {"0", "1000", nullptr, 0, -1.0F},
      {"1024", "-5", nullptr, 400, -1.0F},
      {"1024", nullptr, nullptr, 400, -1.0F},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    // The track needs a parent that exists; the orphan further down shows that nothing is written
    // without one.
    document.AddChannel(0x1, 0);
    TPXMLNode* track = TypeLeaf(document.AddChannel(0x2, 0x1), "CaldorVibroTrack");
    if (c.samples) Set(track, "NumberOfFFTSamples", c.samples);
    if (c.frequency) Set(track, "SampleFrequency", c.frequency);
    if (c.autoFrequency) Set(track, "AutoSampleFreq", c.autoFrequency);
    // Neither 7 nor -1 is a result any row computes, so finding them afterwards means that the
    // output was left alone.
    uint32_t lines = 7;
    float resolution = -1.0F;
    TPReferencedIds refs;
    Tarnex::GetTrackSpectrum(Tarnex::FindConfigChannel(2, &document.Config()), lines, resolution, &document.Config(),
                             refs);
    EXPECT_EQ(lines, c.lines) << (c.samples ? c.samples : "-");
    EXPECT_FLOAT_EQ(resolution, c.resolution) << (c.samples ? c.samples : "-");
  }
  // Without a parent nothing changes.
  DeviceDocument orphan;
  uint32_t lines = 7;
  float resolution = -1.0F;
  TPReferencedIds refs;
  // The track names channel 1 as its parent, but this document has no such channel.
  Tarnex::GetTrackSpectrum(orphan.AddTypedChannel(0x2, 0x1, "CaldorVibroTrack"), lines, resolution, &orphan.Config(),
                           refs);
  EXPECT_EQ(lines, 7u);

  struct Recording {
    const char* rate;
    const char* samples;
    int64_t durationNs;
    uint32_t lines;
    float resolution;
  };
  // The duration is samples / rate in nanoseconds, rounded down: 1 / 3 s gives 333'333'333. The
  // resolution is rate / samples, so 1000 / 500 gives 2. A rate of 0 gives no duration but still
  // writes a resolution of 0, a negative rate writes only the line count, and a missing rate
  // leaves both outputs untouched. With 0 samples the line count becomes 0 and the resolution
  // stays.
  const Recording recordings[] = {
      {"1000", "500", 500'000'000, 195, 2.0F},  // 500 x 0.390625 = 195.3125
      {"0", "500", 0, 195, 0.0F},
      {"1000", "0", 0, 0, -1.0F},
      {"-10", "500", 0, 195, -1.0F},
      {nullptr, "500", 0, 7, -1.0F},
      {"3", "1", 333'333'333, 0, 3.0F},  // 0.390625 rounds to 0
  };
  for (const Recording& r : recordings) {
    DeviceDocument document;
    TPXMLNode* recording = TypeLeaf(document.AddChannel(0x1, 0), "VantModuleVESK/Recording");
    if (r.rate) Set(recording, "SampleRate", r.rate);
    Set(recording, "NumberOfSamples", r.samples);
    document.AddChannel(0x2, 0x1);
    TPXMLNode* spectrum = document.AddChannel(0x3, 0x2);
    auto* config = &document.Config();
    // The duration is asked of channel 2, directly below the recording, and the spectrum of
    // channel 3, two levels below it. Each function has to climb its own distance to the element.
    EXPECT_EQ(Tarnex::GetRecordingDuration(Tarnex::FindConfigChannel(2, config), config), r.durationNs) << r.samples;
    // Both variables are shared by all rows, so they need their presets again; otherwise a row
    // expecting "unchanged" would see the previous row's result.
    lines = 7;
    resolution = -1.0F;
    Tarnex::GetRecordingSpectrum(spectrum, lines, resolution, config);
    EXPECT_EQ(lines, r.lines) << r.samples;
    EXPECT_FLOAT_EQ(resolution, r.resolution) << r.samples;
  }
}

TEST(TarnexChannelPropertiesTest, ModuleNumbersAndBlockCycle) {
  DeviceDocument document;
  auto* config = &document.Config();
  TPXMLNode* module = TypeLeaf(document.AddChannel(0x1, 0), "VantModuleBeta");
  Set(module, "ModuleNumber", "4");
  Set(module, "BlockCycle", "250");
  TPXMLNode* input = TypeLeaf(document.AddChannel(0x2, 0x1), "VantAnalogInputBeta");
  Set(input, "ChannelNumber", "9");
  TPXMLNode* dsp = document.AddTypedChannel(0x3, 0x2, "VantDSPCharacteristic");
  TPReferencedIds refs;
  EXPECT_EQ(Tarnex::GetParentModuleNumber(Tarnex::FindConfigChannel(2, config), config, refs), 4);
  // BlockCycle is in milliseconds and the result in nanoseconds: 250 becomes 250'000'000.
  EXPECT_EQ(Tarnex::GetBlockCycleTime(Tarnex::FindConfigChannel(2, config), config), 250'000'000);
  int32_t moduleNumber = 0;
  int32_t channelNumber = 0;
  // Emptied so that the ids expected below come from GetParentChannelNumber alone and not from the
  // earlier module lookup.
  refs.clear();
  // From channel 3 the parent, 2, supplies the channel number 9 and the grandparent, 1, the module
  // number 4, so both ids are recorded.
  Tarnex::GetParentChannelNumber(dsp, config, refs, moduleNumber, channelNumber);
  EXPECT_EQ(moduleNumber, 4);
  EXPECT_EQ(channelNumber, 9);
  EXPECT_EQ(refs, (TPReferencedIds{1, 2}));
  // Parent 0x99 does not exist. The two numbers still hold 4 and 9 from the call above, so reading
  // -1 afterwards proves that a failed lookup overwrites them, unlike GetTrackSpectrum, which
  // leaves its outputs alone.
  TPXMLNode* orphan = document.AddChannel(0x4, 0x99);
  EXPECT_EQ(Tarnex::GetParentModuleNumber(orphan, config, refs), -1);
  Tarnex::GetParentChannelNumber(orphan, config, refs, moduleNumber, channelNumber);
  EXPECT_EQ(moduleNumber, -1);
  EXPECT_EQ(channelNumber, -1);
  EXPECT_EQ(Tarnex::GetBlockCycleTime(orphan, config), 0);
}

TEST(TarnexChannelPropertiesTest, ModulePropertiesNeedAllThreeAttributes) {
  struct Case {
    const char* element;
    const char* canId;
    const char* number;
    const char* unassigned;
    Tarnex::SPModuleProperties expected;
  };
  // The module number keeps its low eight bits, so 260 becomes 4. "true" and "1" set `unassigned`,
  // "false" and "no" clear it. If an attribute is missing, the CAN-ID is not a number or the
  // element name is not a known one, the whole result is zero and not just the affected field.
  const Case cases[] = {
      {"VantModule", "291", "260", "true", {291, 4, 1}},  {"VantModuleAlpha", "7", "3", "false", {7, 3, 0}},
      {"VantModuleBeta", "7", "3", "1", {7, 3, 1}},       {"VantModuleVESK", "8", "2", "no", {8, 2, 0}},
      {"VantModule", "291", "4", nullptr, {0, 0, 0}},     {"VantModule", nullptr, "4", "true", {0, 0, 0}},
      {"VantModule", "x", "4", "true", {0, 0, 0}},        {"VantModuleGamma", "1", "1", "true", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddChannel(0x1, 0);
    TPXMLNode* module = TypeLeaf(channel, c.element);
    if (c.canId) Set(module, "CAN-ID", c.canId);
    if (c.number) Set(module, "ModuleNumber", c.number);
    if (c.unassigned) Set(module, "unassigned", c.unassigned);
    const auto read = Tarnex::ReadModuleProperties(channel->GetChild("Type"));
    EXPECT_EQ(read.canId, c.expected.canId) << c.element;
    EXPECT_EQ(read.moduleNumber, c.expected.moduleNumber) << c.element;
    EXPECT_EQ(read.unassigned, c.expected.unassigned) << c.element;
  }
}

TEST(TarnexChannelPropertiesTest, CapabilityCodes) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> children;  // element, value
    const char* relation;
    bool currentSource;
    // In these rows 0x08 comes with HasCurrentSource, and 0x40 is added where a current occurs
    // twice, with -0.2 and 0.2 counting as such a pair. The relations give 0x10 for the excitation
    // source and 0x20 for the reference junction.
    uint32_t flags;
    uint8_t range;
    // Stays 0 without HasCurrentSource, even when the same CurrentSource values are listed.
    uint8_t current;
    // Set only for a single InternalShunt of 50; a value of 100 or a second entry of 50 gives 0.
    uint8_t shunt;
    uint8_t excitation;
  };
  // The values are 10000 halved down to 156.25, listed out of order on purpose of the check: the
  // range code must depend on which values are present, not on their sequence. Adding the next
  // half, 78.125, turns code 1 into code 2.
  const std::vector<std::pair<const char*, const char*>> seven = {
      {"MeasureRange", "10000"}, {"MeasureRange", "156.25"}, {"MeasureRange", "625"},  {"MeasureRange", "312.5"},
      {"MeasureRange", "2500"},  {"MeasureRange", "1250"},   {"MeasureRange", "5000"}};
  auto eight = seven;
  eight.push_back({"MeasureRange", "78.125"});
  // Still seven ranges, but one value differs, so the code cannot be chosen by the count alone.
  auto otherSeven = seven;
  otherSeven[0].second = "9999";
  const Case cases[] = {
      {seven, nullptr, false, 0, 1, 0, 0, 0},
      {eight, nullptr, false, 0, 2, 0, 0, 0},
      {otherSeven, nullptr, false, 0, 0, 0, 0, 0},
      {{{"InternalShunt", "50"}, {"MeasureRange", "1"}}, nullptr, false, 0, 0, 0, 1, 0},
      {{{"InternalShunt", "100"}, {"MeasureRange", "1"}}, nullptr, false, 0, 0, 0, 0, 0},
      {{{"InternalShunt", "50"}, {"InternalShunt", "50"}, {"MeasureRange", "1"}}, nullptr, false, 0, 0, 0, 0, 0},
      {{{"CurrentSource", "1.0"}, {"CurrentSource", "-0.2"}, {"CurrentSource", "0.2"}, {"CurrentSource", "0.1"}},
       nullptr, true, 0x48, 0, 1, 0, 0},
      {{{"CurrentSource", "1"}, {"CurrentSource", "0.2"}, {"CurrentSource", "0.1"}}, nullptr, true, 0x08, 0, 1, 0, 0},
      {{{"CurrentSource", "1"}, {"CurrentSource", "0.2"}, {"CurrentSource", "0.1"}}, nullptr, false, 0, 0, 0, 0, 0},
      {{{"CurrentSource", "0.05"}, {"CurrentSource", "0.05"}, {"CurrentSource", "0.1"}, {"CurrentSource", "0.1"},
        {"CurrentSource", "0.2"}, {"CurrentSource", "0.2"}, {"CurrentSource", "0.5"}, {"CurrentSource", "0.5"},
        {"CurrentSource", "1"}, {"CurrentSource", "1"}},
       nullptr, true, 0x48, 0, 2, 0, 0},
      {{{"MeasureRange", "1"}}, "DefaultExcitationSource", false, 0x10, 0, 0, 0, 1},
      {{{"MeasureRange", "1"}}, "DefaultRefJunction", false, 0x20, 0, 0, 0, 0},
  };
  // The rows have no name, so a failure prints this index.
  int row = 0;
  for (const Case& c : cases) {
    DeviceDocument document;
    TPXMLNode* channel = document.AddChannel(0x1, 0);
    TPXMLNode* capabilities = TypeLeaf(channel, "GammaLoggerAnalogInput/Capabilities");
    // Appends a new element every time, which keeps repeated names such as the seven MeasureRange
    // entries apart; GetChild would return the existing one.
    for (const auto& [name, value] : c.children) capabilities->NewChild(name, value);
    if (c.relation) Set(capabilities->InternalAddChild("RelatedWith", false), "Relation", c.relation);
    if (c.currentSource) Set(capabilities, "HasCurrentSource", "true");
    const auto read = Tarnex::ReadChannelCapabilities(channel, &document.Config());
    EXPECT_EQ(read.flags, c.flags) << row;
    EXPECT_EQ(read.rangeCode, c.range) << row;
    EXPECT_EQ(read.currentCode, c.current) << row;
    EXPECT_EQ(read.shunt, c.shunt) << row;
    EXPECT_EQ(read.excitation, c.excitation) << row;
    ++row;
  }
  // Without ranges of its own a channel takes its parent's.
  DeviceDocument document;
  TPXMLNode* group = TypeLeaf(document.AddChannel(0x1, 0), "GammaLoggerAnalogInputGroup/Capabilities");
  for (const auto& [name, value] : eight) group->NewChild(name, value);
  TPXMLNode* input = document.AddChannel(0x2, 0x1);
  // The input has a Capabilities element of its own, but an empty one, so the parent's eight
  // ranges decide and give code 2.
  TypeLeaf(input, "GammaLoggerAnalogInput/Capabilities");
  EXPECT_EQ(Tarnex::ReadChannelCapabilities(input, &document.Config()).rangeCode, 2);
}

TEST(TarnexChannelPropertiesTest, PortGeometryLimitsSamplingSequencer) {
  DeviceDocument document;
  TPXMLNode* channel = document.AddChannel(0x1, 0);
  TPXMLNode* type = channel->GetChild("Type", true);
  auto port = Tarnex::ReadComPortProperties(type);
  // With nothing below `Type` all four fields are zero.
  EXPECT_EQ(port.port + port.protocol + port.profibusInstalled + port.profibusLogger, 0);
  TPXMLNode* com = TypeLeaf(channel, "COM_Interface/COMPort");
  // The port keeps its low eight bits: 258 - 256 = 2.
  Set(com, "Port", "258");
  Set(com, "HasPROFIBUS_Logger", "true");
  com->GetChild("PROFIBUS_Logger", true);
  com->GetChild("UART", true);
  // The reader returns its result by value, so the properties have to be read again after each
  // change to the document.
  port = Tarnex::ReadComPortProperties(type);
  EXPECT_EQ(port.port, 2);
  EXPECT_EQ(port.protocol, 2);
  EXPECT_EQ(port.profibusInstalled, 0);
  EXPECT_EQ(port.profibusLogger, 1);

  // No protocol element exists yet, which reads as 0, the same code as an unknown mode.
  EXPECT_EQ(Tarnex::ReadRedundancyMode(type), 0);
  TPXMLNode* profibus = TypeLeaf(channel, "COM_Protocol/PROFIBUS");
  // The texts are matched with case: "Custom2" is 4, but "custom2" gives 0, as does an empty text.
  const std::pair<const char*, uint8_t> modes[] = {
      {"None", 1}, {"PNO_2212_V1.2", 2}, {"Custom1", 3}, {"Custom2", 4}, {"custom2", 0}, {"", 0}};
  for (const auto& [text, code] : modes) {
    Set(profibus, "RedundancyMode", text);
    EXPECT_EQ(Tarnex::ReadRedundancyMode(type), code) << text;
  }

  // Without a MachineGeometry element the defaults apply: 10 poles and all four flag bits set.
  auto geometry = Tarnex::ReadMachineGeometry(type);
  EXPECT_EQ(geometry.poles, 10);
  EXPECT_EQ(geometry.flags, 0x0F);
  TPXMLNode* machine = TypeLeaf(channel, "CaldorVibroCharTimeLocalMinMax/MachineGeometry");
  // Too large for sixteen bits, so it is capped at 65535; the port number above wraps instead.
  Set(machine, "NumberOfPoles", "70000");
  Set(machine, "NumberOfSlots", "36");
  Set(machine, "SensorMountingPos", "0.25");
  // Clears bit 0x02 and leaves the other defaults, taking the flags from 0x0F to 0x0D. The
  // reference position is not set here and keeps its default of 1.
  Set(machine, "PoleCountClockwise", "false");
  geometry = Tarnex::ReadMachineGeometry(type);
  EXPECT_EQ(geometry.poles, 65535);
  EXPECT_EQ(geometry.slots, 36);
  EXPECT_EQ(geometry.sensorPosition, 0.25F);
  EXPECT_EQ(geometry.referencePosition, 1.0F);
  EXPECT_EQ(geometry.flags, 0x0D);

  auto limits = Tarnex::ReadVibroLimits(type);
  EXPECT_EQ(limits.tracks, 32);
  TPXMLNode* vibro = TypeLeaf(channel, "CaldorVibro");
  Set(vibro, "MaxTracks", "12");
  limits = Tarnex::ReadVibroLimits(type);
  // Each limit falls back by itself: tracks takes the given 12 while spectra, without an
  // attribute, stays at 32.
  EXPECT_EQ(limits.tracks, 12);
  EXPECT_EQ(limits.spectra, 32);

  TPXMLNode* track = TypeLeaf(channel, "CaldorVibroTrack");
  Set(track, "SampleFrequency", "2560");
  auto sampling = Tarnex::ReadTrackSampling(type);
  EXPECT_EQ(sampling.frequency, 2560.0F);
  // Missing samples are reported as 0 here, whereas GetTrackSpectrum counts them as 1024.
  EXPECT_EQ(sampling.fftSamples, 0u);
  // Automatic sampling overrides the stored values: SampleFrequency is still 2560, yet the reader
  // returns 8 and 1024 samples.
  Set(track, "AutoSampleFreq", "true");
  sampling = Tarnex::ReadTrackSampling(type);
  EXPECT_EQ(sampling.frequency, 8.0F);
  EXPECT_EQ(sampling.fftSamples, 1024u);

  EXPECT_EQ(Tarnex::ReadSequencerProperties(channel).tableChange, 0);
  Set(TypeLeaf(channel, "Sequencer"), "TableChangeAllowed", "true");
  // Sources sits beside `Type` and not below it, which is why this reader is given the channel
  // while its neighbours take the `Type` element.
  TPXMLNode* sources = channel->GetChild("Sources", true);
  // The Name decides which field an entry fills, and both "true" and "1" count as set.
  const std::tuple<const char*, const char*> entries[] = {{"Start", "true"}, {"Stop", "false"}, {"Pause", "1"}};
  for (const auto& [name, client] : entries) {
    TPXMLNode* source = sources->InternalAddChild("Source", false);
    Set(source, "Name", name);
    Set(source, "isClient", client);
  }
  const auto sequencer = Tarnex::ReadSequencerProperties(channel);
  EXPECT_EQ(sequencer.start, 1);
  EXPECT_EQ(sequencer.stop, 0);
  EXPECT_EQ(sequencer.pause, 1);
  EXPECT_EQ(sequencer.tableChange, 1);
}

TEST(HardwareModuleEnumsTest, ModuleKindsAndLoggerModels) {
  // Has to exist before the lookups so that it captures the messages they write.
  TestSupport::ScopedRecordingLog log;
  const auto& enums = Tarnex::HardwareModuleEnums::Instance();
  EXPECT_EQ(&enums, &Tarnex::HardwareModuleEnums::Instance());
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), "8 AI-RTD"), 259);
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), "4 AI"), 256);
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), "6 DO"), 261);
  EXPECT_TRUE(log.Texts().empty());
  // An empty text also gives 0 but logs nothing, unlike an unknown one.
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), ""), 0);
  EXPECT_TRUE(log.Texts().empty());
  // Lookups are exact: other case or a trailing blank makes a text unknown, which returns 0 and
  // logs one error per call.
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), "8 ai-rtd"), 0);
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), "8 AI "), 0);
  EXPECT_EQ(Tarnex::getEnum(enums.ModuleKinds(), std::string(1000, 'x')), 0);
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "StringMap::getEnum() \"8 ai-rtd\" not found\n");
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_EQ(entries[0].logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(entries[1].text, "StringMap::getEnum() \"8 AI \" not found\n");
  // The message quotes at most 256 characters of the 1000 that were looked up.
  EXPECT_EQ(entries[2].text, "StringMap::getEnum() \"" + std::string(256, 'x') + "\" not found\n");

  const auto& models = enums.LoggerModels();
  // The numbers run from 0 to 33 without 17, which makes 33, and 18 is used by two models, which
  // makes 34 entries.
  ASSERT_EQ(models.size(), 34u);
  std::multiset<int32_t> numbers;
  for (const auto& [text, number] : models) {
    numbers.insert(number);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("Gamma", 0), 0u) << text;
  }
  EXPECT_EQ(numbers.count(17), 0u);
  EXPECT_EQ(numbers.count(18), 2u);
  for (int32_t n = 0; n <= 33; ++n) {
    if (n != 17 && n != 18) {
      EXPECT_EQ(numbers.count(n), 1u) << n;
    }
  }
  EXPECT_EQ(models.at("Gamma"), 0);
  EXPECT_EQ(models.at("Gamma Logger 4 AI"), 1);
  EXPECT_EQ(models.at("Gamma Wireless 6 DI"), 18);
  EXPECT_EQ(models.at("Gamma Wireless 6 DO"), 18);
  EXPECT_EQ(models.at("Gamma Logger 6 DI-Z"), 33);
}

}  // namespace
