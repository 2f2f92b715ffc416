// The module-kind and logger-model tables.
#include "Driver/Tarnex/HardwareModuleEnums.h"

#include <array>

#include "Common/Runtime/TPLog.h"

namespace Tarnex {

namespace {

constexpr size_t kQuotedBytes = 256;  // longest text quoted in the log line
constexpr const char* kFamily = "Gamma";

}  // namespace

HardwareModuleEnums::HardwareModuleEnums() {
  const std::array<const char*, 6> kinds = {"4 AI", "4 AI-RTD", "8 AI", "8 AI-RTD", "6 DI", "6 DO"};
  int32_t number = 256;
  for (const char* kind : kinds) moduleKinds_[kind] = number++;

  // The family alone is 0; the models count from 1 in this order. Number 17
  // is never used: the entry given 17 is given 18 again.
  struct Series {
    const char* line;
    const char* suffix;
    size_t kindCount;
  };
  const Series series[] = {{" Logger ", "", 6}, {" Gate ", "", 6},      {" Wireless ", "", 6},
                           {" USB ", "", 6},    {" Logger ", "-W", 6}, {" Logger ", "-Z", 3}};
  const std::array<const char*, 3> zKinds = {"4 AI", "8 AI", "6 DI"};
  loggerModels_[kFamily] = 0;
  int32_t entry = 1;
  for (const Series& s : series) {
    for (size_t k = 0; k < s.kindCount; ++k, ++entry) {
      const char* kind = s.kindCount == zKinds.size() ? zKinds[k] : kinds[k];
      loggerModels_[std::string(kFamily) + s.line + kind + s.suffix] = entry == 17 ? 18 : entry;
    }
  }
}

const HardwareModuleEnums& HardwareModuleEnums::Instance() {
  static const HardwareModuleEnums instance;
  return instance;
}

int32_t getEnum(const StringMap& map, const std::string& text) {
  if (text.empty()) return 0;
  const auto found = map.find(text);
  if (found != map.end()) return found->second;
  LogError("StringMap::getEnum() \"%s\" not found\n", text.substr(0, kQuotedBytes).c_str());
  return 0;
}

}  // namespace Tarnex
