// A source database for the WAVE settings.
#include "WaveSourceDataBase.h"

#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveDataBaseSupport.h"

namespace SettingsDialogTest {

// The IDs ascend while the names are in no alphabetical order, so a list sorted by name differs
// from one sorted by ID.
void WriteWaveSourceDataBase(const std::string& base) {
  using Morvane::kWaveChannelTypeMajor;
  using WaveTest::SPChannelData;
  const int64_t start = WaveTest::kMatrixStart;
  // The block channels carry their samples in the first list. "Level" leaves that list empty and
  // puts its one value, 3.0, in the second. All data begin at the same start.
  WaveTest::WriteWaveDataBase(
      base, start,
      {SPChannelData{0x71, "mic", kWaveChannelTypeMajor, Client::TPValueType::BlockTime, 0, 10,
                     {{start, 20000, {0, 5, 10}}}},
       SPChannelData{0x72, "Bass", kWaveChannelTypeMajor, Client::TPValueType::BlockTime, 0, 10,
                     {{start, 20000, {1, 2}}}},
       SPChannelData{0x73, "Level", 1, Client::TPValueType::Float, 0, 10, {}, {{start, 3.0f}}},
       SPChannelData{0x74, "alpha", kWaveChannelTypeMajor, Client::TPValueType::BlockTime, 0, 10,
                     {{start, 20000, {4}}}}});
}

}  // namespace SettingsDialogTest
