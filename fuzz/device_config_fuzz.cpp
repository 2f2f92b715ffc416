// Arbitrary bytes as a device channel-configuration document, loaded through
// the settings store with the program's limits: every `Config` is built with
// device IDs 0 and 0x0012AB34 and every property reader runs on each channel.
// A built channel must be complete: its ID from the document, its range ordered.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannel.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "Driver/Tarnex/TarnexChannelProperties.h"
#include "FuzzSupport.h"

namespace {

using Common::TPXMLNode;

constexpr uint32_t kDevice = 0x0012AB34;

void ReadProperties(TPXMLNode* channel, Common::TPXMLConfig* config) {
  Tarnex::TPReferencedIds refs;
  TPXMLNode* type = channel->GetChild("Type");
  int32_t module = 0;
  int32_t number = 0;
  uint32_t lines = 0;
  float resolution = 0;
  Tarnex::GetParentModuleNumber(channel, config, refs);
  Tarnex::GetParentChannelNumber(channel, config, refs, module, number);
  Tarnex::GetBlockCycleTime(channel, config);
  Tarnex::GetRecordingDuration(channel, config);
  Tarnex::GetRecordingSpectrum(channel, lines, resolution, config);
  Tarnex::GetTriggerPeriod(channel, config, refs, 0);
  Tarnex::GetTrackSpectrum(channel, lines, resolution, config, refs);
  Tarnex::ReadMachineGeometry(type);
  Tarnex::ReadComPortProperties(type);
  Tarnex::ReadRedundancyMode(type);
  Tarnex::ReadModuleProperties(type);
  Tarnex::ReadVibroLimits(type);
  Tarnex::ReadTrackSampling(type);
  Tarnex::ReadChannelCapabilities(channel, config);
  Tarnex::ReadSequencerProperties(channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPXMLConfig config({});
  if (!config.LoadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  TPXMLNode* list = config.Root()->GetChild("ChannelList");
  if (!list) return 0;
  for (TPXMLNode* node = list->InternalGetFirstChild(false); node; node = list->InternalGetNextChild(node, false)) {
    for (const uint32_t device : {0u, kDevice}) {
      Tarnex::TPReferencedIds refs;
      Client::TPChannel* channel = Tarnex::BuildChannelFromConfig(node, device, &config, refs);
      if (!channel) continue;
      uint32_t id = 0;
      if (device == 0 || !Tarnex::ReadChannelIdAttribute(node->GetChild("Channel"), "ID", id) ||
          channel->ID != ((int64_t{device} << 32) | id) || channel->RangeMin > channel->RangeMax) {
        FuzzSupport::Fail();
      }
      channel->ReleaseReference();
    }
    if (TPXMLNode* channel = node->GetChild("Channel")) ReadProperties(channel, &config);
  }
  return 0;
}
