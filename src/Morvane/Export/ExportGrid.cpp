#include "Morvane/Export/ExportGrid.h"

#include "Common/Values/PayloadRecord.h"

namespace Morvane {

TPUTCTime GridStep(const TPUTCTime& time, int64_t ns) {
  TPUTCTime stepped = time;
  stepped.count = Client::SaturateToInt64(static_cast<__int128>(time.count) + ns);
  return stepped;
}

}  // namespace Morvane
