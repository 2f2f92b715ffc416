/*
 * Puts the current activity into the out-of-memory line when constructed and brings the earlier
 * line back when destroyed, so nested activities have to end in reverse order.
 */
#include "Morvane/RunActivity.h"

#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/OutOfMemory.h"

namespace Morvane {

TPRunActivity::TPRunActivity(const char* key, const std::string& first, const std::string& second)
    : before_(Platform::OutOfMemoryLine()) {
  const std::string activity = CFormat(MorvaneText(key).c_str(), first.c_str(), second.c_str());
  Platform::SetOutOfMemoryLine(CFormat(MorvaneText(kOutOfMemory).c_str(), activity.c_str()));
}

TPRunActivity::~TPRunActivity() { Platform::SetOutOfMemoryLine(before_); }

}  // namespace Morvane
