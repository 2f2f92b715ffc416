#include "Morvane/Export/ExportGrid.h"

#include <string>

#include "Common/Values/PayloadRecord.h"
#include "Common/Xml/TPXMLNode.h"

namespace Morvane {

bool ReadExportInterval(Common::TPXMLNode* parameter, TPUTCTime& interval) {
  if (!parameter->GetAttributeTime("Interval", interval)) return false;
  std::string text;
  parameter->GetAttribute("Interval", text);
  // The time parser makes a duration negative by its leading "-" only and reads past a minus
  // before a number; in a grid interval that minus is taken as meant. The duration forms
  // begin with "P" or "-P".
  const size_t sign = text.rfind("-P", 0) == 0 ? 1 : 0;
  const bool inner = text.compare(sign, 1, "P") == 0 && text.find('-', sign + 1) != std::string::npos;
  if (inner && interval.count > 0) interval.count = -interval.count;
  return true;
}

TPUTCTime GridStep(const TPUTCTime& time, int64_t ns) {
  TPUTCTime stepped = time;
  stepped.count = Client::SaturateToInt64(static_cast<__int128>(time.count) + ns);
  return stepped;
}

}  // namespace Morvane
