#pragma once
// The export benchmarks' database of block channels: a minute at 50 kHz of Raw Track samples per
// channel, written in blocks through the conversion's open and close.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Write/THDBWriteChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"

namespace BenchExport {

inline constexpr int64_t kRate = 50000;
inline constexpr int64_t kInterval = 1'000'000'000 / kRate;
inline constexpr int64_t kSeconds = 60;
inline constexpr uint32_t kBlockSamples = 5000;
inline const int64_t kStart = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true).count;

inline TPUTCTime At(int64_t ns) {
  TPUTCTime time = TPUTCTime::MinTime();
  time.count = ns;
  return time;
}

// Adds the channels 1..`channels` named ch<id> of `type` to the open database's group; false
// when a configuration was refused.
inline bool AddChannels(int channels, Client::TPValueType type, uint16_t typeMajor, double rangeMin,
                        double rangeMax) {
  HDB::TPWriteDataBase& db = *Morvane::ConvertDataBase;
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(Morvane::ConvertGroupId);
  group->Lock();
  for (int64_t id = 1; id <= channels; ++id) group->AddChannel(id);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  bool handed = true;
  for (int64_t id = 1; handed && id <= channels; ++id) {
    auto* config = new Client::TPChannel(id, 0);
    config->SetName("ch" + std::to_string(id));
    config->TypeMajor = typeMajor;
    config->ValueType = static_cast<uint16_t>(type);
    config->RangeMin = rangeMin;
    config->RangeMax = rangeMax;
    config->ChangeTime = At(kStart - 1'000'000'000);
    handed = db.AddChannelConfig(config, Morvane::ConvertGroupId, config->ChangeTime);
  }
  return handed;
}

// Hands `value` to the open database, waiting while its queue is full.
inline bool HandOver(Client::TPValue* value) {
  HDB::TPWriteDataBase& db = *Morvane::ConvertDataBase;
  while (db.GetFull()) usleep(1000);
  return db.AddValue(value, Morvane::ConvertGroupId);
}

// Opens `path` for the conversion from a second before kStart; false on a failure.
inline bool OpenForWriting(const std::string& path) {
  Morvane::ConvertTimeFrom = At(kStart - 1'000'000'000);
  Morvane::ConvertTimeTo = TPUTCTime::MaxTime();
  return Morvane::OpenHdsFile(path, false, 5);
}

// Writes `channels` Raw Track channels of a minute at 50 kHz in blocks of kBlockSamples with
// `typeMajor`; false on a failure.
inline bool WriteBlockTimeDataBase(const std::string& path, int channels, uint16_t typeMajor) {
  if (!OpenForWriting(path)) return false;
  bool handed = AddChannels(channels, Client::TPValueType::BlockTime, typeMajor, -2000, 2000);
  const int64_t blocks = kSeconds * kRate / kBlockSamples;
  for (int64_t block = 0; handed && block < blocks; ++block) {
    for (int64_t id = 1; handed && id <= channels; ++id) {
      std::vector<int32_t> raw(kBlockSamples);
      for (uint32_t n = 0; n < kBlockSamples; ++n) raw[n] = static_cast<int32_t>((n * 37 + id * 11) % 4000) - 2000;
      handed = HandOver(Client::TPValue::NewBlockTime(
          id, At(kStart + block * kBlockSamples * kInterval), 0,
          new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, kBlockSamples, kInterval << 16, 1.0f, 0.0f, raw.data())));
    }
  }
  return Morvane::CloseHdsFile() && handed;
}

}  // namespace BenchExport
