// The export seam over an open database.
#include "Morvane/Export/TPExportDatabase.h"

#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace Morvane {

int32_t TPHdbExportDatabase::GroupChannelCount(int64_t groupId) {
  HDB::TPHDBReadChannelGroup* group = database_.GetReadGroupRef(groupId);
  if (!group) return -1;
  const int32_t count = group->GetChannelCount();
  Client::TPChannelGroup::Release(group);
  return count;
}

bool TPHdbExportDatabase::StartChannelConfig(int64_t groupId, const TPUTCTime& time) {
  return database_.StartChannelConfig(groupId, time);
}

Client::TPValue* TPHdbExportDatabase::ReadNextValue(int64_t groupId) { return database_.ReadNextValue(groupId, false); }

TPUTCTime TPHdbExportDatabase::GetFirstTime() { return database_.GetFirstTime(); }

TPUTCTime TPHdbExportDatabase::GetLastTime() { return database_.GetLastTime(); }

std::string TPHdbExportDatabase::GetBasePath() { return database_.GetDataBasePath(); }

bool TPHdbExportDatabase::IsMultiPart() { return database_.IsMultiPart(); }

bool TPHdbExportDatabase::StoresMeans() { return database_.StoreMeanMinMaxValues.load(); }

uint8_t TPHdbExportDatabase::GetMeanCode() { return database_.GetMeanPrecision(); }

}  // namespace Morvane
