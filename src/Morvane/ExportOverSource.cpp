/*
 * Guards an export's destination: the refusal is decided and logged here, and the source path to
 * compare with comes from the conversion's file list.
 */
#include "Morvane/ExportOverSource.h"

#include "Common/Runtime/TPLog.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"

namespace Morvane {

bool RefuseExportDestination(const std::string& destination, const std::string& source) {
  if (RefusedAsDestination(destination)) return true;
  if (source.empty()) return false;
  // Equal full paths already settle it; SameFile runs only for differing ones, catching links.
  if (Platform::FullPath(destination) != Platform::FullPath(source) && !Platform::SameFile(destination, source))
    return false;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kExportOverSource), destination.c_str(), source.c_str());
  return true;
}

std::string ExportSource(int64_t index) {
  if (index < 0 || static_cast<size_t>(index) >= SourceFileList.size()) return {};
  return SourceFileList[static_cast<size_t>(index)];
}

}  // namespace Morvane
