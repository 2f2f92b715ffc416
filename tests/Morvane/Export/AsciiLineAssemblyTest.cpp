// The Equidistant line assembly's grid: gap lines between values for intervals of any length.
#include "Morvane/Export/AsciiLineAssembly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/ExportTestSupport.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;

namespace {

constexpr int64_t kLongInterval = 98'634 * 3'600 * kNsPerSecond;  // 2025-01-01 is its 4th grid point

struct GridCase {
  const char* reason;
  int64_t interval;
  int64_t valueAfterBegin;  // the value stands this long after the grid point at begin
  std::vector<std::string> lines;
};

class AsciiGrid : public ::testing::TestWithParam<GridCase> {
 protected:
  void SetUp() override { RegisterAsciiExportMessages(); }
  ScopedFormats formats_{UsFormats()};
};

// The grid point at begin is 2025-01-01 00:00 UTC; interval values stand 1 ns before their
// interval's end, lines show that end. Gap lines before the value show no value of the channel.
TEST_P(AsciiGrid, GapLinesEndAtTheValue) {
  const GridCase& c = GetParam();
  SCOPED_TRACE(c.reason);
  SPAsciiConfig config = TextSettings({{"Parameter/Mode", "Equidistant"}, {"Format/Timezone", "UTC"}});
  config.Interval = c.interval;
  const TPUTCTime begin = TPUTCTime::FromParts(2025, 1, 1, 0, 0, 0, 0, 0, 0, true);
  config.RelativeStart = begin;
  TPAsciiExportContext context;
  SPASCIIChannelInfo row;
  row.ChannelId = 1;
  row.NumberFormat = "%.1f";
  context.Rows.push_back(row);
  BuildEmptyChannelColumns(config, context);

  TPUTCTime gridPoint = begin;
  gridPoint.count -= 1;
  TPUTCTime time = begin;
  time.count += c.valueAfterBegin - 1;
  Common::TPValueBuffer values;
  values.Add(TPValue::NewDouble(1, time, 0, TPValueKind::Last, 1.5));
  Common::TPMemoryStream file;
  // A grid that never reached the value would ask every few thousand lines: stop at the first.
  int asked = 0;
  EXPECT_TRUE(WriteAsciiLines(file, begin, time, gridPoint, config, context, values, [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(gridPoint.count, time.count);
  EXPECT_EQ(values.Count(), 0);
  std::string expected;
  for (const std::string& line : c.lines) expected += line + "\n";
  EXPECT_EQ(StreamText(file), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, AsciiGrid,
    ::testing::Values(
        GridCase{"a second: two gap lines", kNsPerSecond, 3 * kNsPerSecond,
                 {"01/01/25\t00:00:01\t", "01/01/25\t00:00:02\t", "01/01/25\t00:00:03\t1.5"}},
        GridCase{"98,634 h, the value on the next grid point", kLongInterval, kLongInterval,
                 {"04/02/36\t18:00:00\t1.5"}},
        GridCase{"98,634 h, one gap line", kLongInterval, 2 * kLongInterval,
                 {"04/02/36\t18:00:00\t", "07/04/47\t12:00:00\t1.5"}},
        // Its next grid point lies beyond the 64-bit count: no gap line before the value.
        GridCase{"the longest interval", INT64_MAX, kNsPerSecond, {"01/01/25\t00:00:01\t1.5"}}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
