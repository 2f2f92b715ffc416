// The device-source context of the device readers.
#include "Morvane/Import/DeviceSource.h"

#include "Common/Runtime/IDFactory.h"

namespace Morvane {

uint32_t TPDeviceSource::MadeUpDeviceId(const std::string& treeKey, bool& made) {
  const auto found = madeUpIds_.find(treeKey);
  made = found == madeUpIds_.end();
  if (!made) return found->second;
  uint32_t id = 0;
  // The high half of a new ID is never 0 in practice; a 0 would mean "none", so draw again.
  while (id == 0) id = static_cast<uint32_t>(NewID() >> 32);
  madeUpIds_.emplace(treeKey, id);
  return id;
}

}  // namespace Morvane
