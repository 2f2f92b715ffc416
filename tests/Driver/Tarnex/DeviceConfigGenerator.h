#pragma once
// The generator of device channel-configuration documents: a seeded device
// tree built node by node through the settings store, each channel with the
// channel the builder must make of it, and hostile files written byte by byte.
// Used by the channel configuration tests and by the program device_config_gen.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeviceConfigDocument.h"

namespace TarnexTest {

// What the builder must make of one `Config`.
struct SPExpectedChannel {
  uint32_t id = 0;
  uint32_t parent = 0;
  std::string name;
  std::string unit;
  uint16_t code = 1024;
  uint8_t category = 0;
  uint16_t valueType = 0;
  double minimum = 0.0;
  double maximum = 100.0;
  std::string format = "%f";
  uint64_t flags = 0;
  std::set<uint32_t> refs;
};

struct SPGeneratedCase {
  std::string what;
  SPExpectedChannel expected;
};

// Fills the document's `ChannelList` with a device tree; the cases in document order.
std::vector<SPGeneratedCase> GenerateDeviceTree(uint32_t seed, DeviceDocument& document);

// A hostile file: its bytes and what the builder makes of its channels.
struct SPHostileFile {
  std::string name;
  std::string bytes;
  bool loads = true;             // the store reads it
  std::vector<std::string> outcomes;  // per `Config`: "built" or the refusal's reason text
};
std::vector<SPHostileFile> HostileFiles();

// Writes the merged document, one file per channel (with `LastModified`) and
// the hostile files into the folder; answers the store-written paths.
std::vector<std::string> WriteGeneratedFiles(uint32_t seed, const std::string& folder);

// One document of a single channel: ID, data type ("Float", "Integer", "Block/Time" ...),
// name and unit; `templateMark` writes `Template` "true" on the root. The type is `typePath`
// (its last two parts an attribute, as "CaldorVibroTrack/RawSamples/true"), its element
// carrying `SampleFrequency` when one is given.
bool WriteSingleChannelFile(const std::string& path, uint32_t id, const std::string& dataType,
                            const std::string& name, const std::string& unit, int64_t lastModifiedSeconds,
                            bool templateMark, const std::string& typePath = "Variable",
                            const std::string& sampleFrequency = "");

}  // namespace TarnexTest
