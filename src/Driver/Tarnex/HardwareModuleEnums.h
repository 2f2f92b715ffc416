#pragma once
// HardwareModuleEnums: the fixed tables that turn hardware identifier texts of
// device channel configurations into numbers: the module kinds (looked up by
// the channel builder) and the logger models. One immutable instance, made on
// first use; any thread may read it.
#include <cstdint>
#include <map>
#include <string>

namespace Tarnex {

// Text to number, ordered byte by byte.
using StringMap = std::map<std::string, int32_t>;

class HardwareModuleEnums {
 public:
  HardwareModuleEnums();
  virtual ~HardwareModuleEnums() = default;
  HardwareModuleEnums(const HardwareModuleEnums&) = delete;
  HardwareModuleEnums& operator=(const HardwareModuleEnums&) = delete;

  // The single instance.
  static const HardwareModuleEnums& Instance();

  const StringMap& ModuleKinds() const { return moduleKinds_; }
  const StringMap& LoggerModels() const { return loggerModels_; }

 private:
  StringMap moduleKinds_;
  StringMap loggerModels_;
};

// The number of a text in the map: an empty text gives 0 silently; a text not
// in the map gives 0 and one Error line quoting it (cut at 256 bytes).
int32_t getEnum(const StringMap& map, const std::string& text);

}  // namespace Tarnex
