#pragma once
// The device properties of channel types that carry more than name, unit and
// range: module numbers, block and trigger timing, spectrum sizes, serial port
// and fieldbus settings, machine geometry, capabilities and sequencer
// sources. Missing data give the defaults stated; no reader fails. Quotients
// whose divisor is 0, or whose result is no finite number >= 0, keep the
// default; every double to integer conversion saturates.
#include <cstdint>

#include "Driver/Tarnex/TarnexChannelConfig.h"

namespace Tarnex {

// The parent's `ModuleNumber` (-1 without it, without parent or type element).
int32_t GetParentModuleNumber(Common::TPXMLNode* channel, Common::TPXMLConfig* config, TPReferencedIds& refs);
// The parent's `ChannelNumber` and the module number of the parent's parent.
void GetParentChannelNumber(Common::TPXMLNode* channel, Common::TPXMLConfig* config, TPReferencedIds& refs,
                            int32_t& moduleNumber, int32_t& channelNumber);
// The parent's `VantModuleBeta` `BlockCycle` in ns (0).
int64_t GetBlockCycleTime(Common::TPXMLNode* channel, Common::TPXMLConfig* config);
// NumberOfSamples / SampleRate of the parent's VESK `Recording`, in ns (0).
int64_t GetRecordingDuration(Common::TPXMLNode* channel, Common::TPXMLConfig* config);
// Lines and resolution from the `Recording` of the parent's parent.
void GetRecordingSpectrum(Common::TPXMLNode* channel, uint32_t& lines, float& resolution,
                          Common::TPXMLConfig* config);
// The trigger group's period in ns, from the channel or its ancestors (0).
int64_t GetTriggerPeriod(Common::TPXMLNode* channel, Common::TPXMLConfig* config, TPReferencedIds& refs, int depth);
// Lines and resolution of a track's spectrum; nothing changes without a parent.
void GetTrackSpectrum(Common::TPXMLNode* channel, uint32_t& lines, float& resolution, Common::TPXMLConfig* config,
                      TPReferencedIds& refs);

struct SPMachineGeometry {
  uint16_t poles = 10;
  uint16_t slots = 10;
  float sensorPosition = 1.0F;
  float referencePosition = 1.0F;
  uint8_t flags = 0x0F;
};
SPMachineGeometry ReadMachineGeometry(Common::TPXMLNode* type);

struct SPComPort {
  uint8_t port = 0;
  uint8_t protocol = 0;  // 1 PROFIBUS, 2 UART, 3 PROFIBUS logger
  uint8_t profibusInstalled = 0;
  uint8_t profibusLogger = 0;
};
SPComPort ReadComPortProperties(Common::TPXMLNode* type);

uint8_t ReadRedundancyMode(Common::TPXMLNode* type);

struct SPModuleProperties {
  uint32_t canId = 0;
  uint8_t moduleNumber = 0;
  uint8_t unassigned = 0;
};
SPModuleProperties ReadModuleProperties(Common::TPXMLNode* type);

struct SPVibroLimits {
  uint16_t tracks = 32;
  uint16_t spectra = 32;
};
SPVibroLimits ReadVibroLimits(Common::TPXMLNode* type);

struct SPTrackSampling {
  float frequency = 0.0F;
  uint32_t fftSamples = 0;
};
SPTrackSampling ReadTrackSampling(Common::TPXMLNode* type);

struct SPCapabilities {
  uint32_t flags = 0;
  uint8_t rangeCode = 0;
  uint8_t currentCode = 0;
  uint8_t reserved = 0;
  uint8_t excitation = 0;
  uint8_t shunt = 0;
};
SPCapabilities ReadChannelCapabilities(Common::TPXMLNode* channel, Common::TPXMLConfig* config);

struct SPSequencer {
  uint8_t start = 0;
  uint8_t stop = 0;
  uint8_t pause = 0;
  uint8_t tableChange = 0;
};
SPSequencer ReadSequencerProperties(Common::TPXMLNode* channel);

}  // namespace Tarnex
