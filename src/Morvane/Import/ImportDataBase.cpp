// The importers' database over the conversion's ConvertDataBase.
#include "Morvane/Import/ImportDataBase.h"

#include <chrono>
#include <thread>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Config/TPChannel.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Write/THDBWriteChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"

namespace Morvane {

TPConvertImportDataBase::TPConvertImportDataBase() {
  // Without a database, or when no group comes back, group_ stays null: Usable then answers false
  // and AddChannel refuses each ID. ConvertRingData ends this object's block before FinishImport
  // closes the database, so the reference is given back first.
  if (ConvertDataBase != nullptr) group_ = ConvertDataBase->GetWriteGroupRef(ConvertGroupId);
}

TPConvertImportDataBase::~TPConvertImportDataBase() {
  if (group_ != nullptr) Client::TPChannelGroup::Release(group_);
}

void TPImportDataBase::WaitWhileFull(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool TPImportDataBase::AddValues(Client::TPValue* const* values, size_t count, size_t& handed, size_t& refused,
                                 bool* taken) {
  handed = 0;
  refused = 0;
  // With three values of which the window refuses the second, handed ends at 3, refused at 1 and
  // the answer is true. If storing has stopped by the second, handed is 2, refused 0, the answer
  // false, and the third is still the caller's to release.
  while (handed < count) {
    const bool added = AddValue(values[handed]);
    if (taken) taken[handed] = added;
    // Counted before the outcome is looked at, because AddValue owns a refused value too.
    ++handed;
    if (added) continue;
    if (!Storing()) return false;
    ++refused;
  }
  return true;
}

bool TPConvertImportDataBase::GetFull() { return ConvertDataBase != nullptr && ConvertDataBase->GetFull(); }

void TPConvertImportDataBase::WaitWhileFull(int milliseconds) {
  if (ConvertDataBase == nullptr) {
    TPImportDataBase::WaitWhileFull(milliseconds);
    return;
  }
  ConvertDataBase->WaitWhileFull(milliseconds);
}

bool TPConvertImportDataBase::AddValue(Client::TPValue* value) {
  if (ConvertDataBase == nullptr) {
    // Ownership passed with the call, so the value is released here although nobody stores it.
    Client::TPValue::Release(value);
    return false;
  }
  return ConvertDataBase->AddValue(value, ConvertGroupId);
}

bool TPConvertImportDataBase::AddValues(Client::TPValue* const* values, size_t count, size_t& handed,
                                        size_t& refused, bool* taken) {
  // The base loop calls this class's AddValue, which releases the first value; Storing is false
  // without a database, so the loop ends with handed at 1.
  if (ConvertDataBase == nullptr) return TPImportDataBase::AddValues(values, count, handed, refused, taken);
  return ConvertDataBase->AddValues(values, count, ConvertGroupId, handed, refused, taken);
}

bool TPConvertImportDataBase::AddValueBuffer(Common::TPValueBuffer* buffer) {
  if (ConvertDataBase == nullptr) {
    buffer->Clear();
    return false;
  }
  return ConvertDataBase->AddValueBuffer(buffer, ConvertGroupId);
}

bool TPConvertImportDataBase::AddChannel(int64_t channelId) {
  if (group_ == nullptr) return false;
  // The lock is held only around the insertion, and the answer is kept until after Unlock.
  group_->Lock();
  const bool added = group_->AddChannel(channelId);
  group_->Unlock();
  return added;
}

bool TPConvertImportDataBase::AddChannelConfig(Client::TPChannel* channel, const TPUTCTime& time) {
  if (ConvertDataBase == nullptr) {
    channel->ReleaseReference();
    return false;
  }
  return ConvertDataBase->AddChannelConfig(channel, ConvertGroupId, time);
}

bool TPConvertImportDataBase::Storing() {
  return ConvertDataBase != nullptr && ConvertDataBase->State.load() == HDB::dsOpen &&
         ConvertDataBase->StoringAllowed.load();
}

// Remembers whether this scope does the switching: an inner scope finds the caches on and leaves
// them on for the outer one.
TPImportThreadScope::TPImportThreadScope() : switched_(!Common::ThreadMemCacheEnabled()) {
  if (switched_) Common::EnableThreadMemCache(true);
}

TPImportThreadScope::~TPImportThreadScope() {
  if (switched_) Common::EnableThreadMemCache(false);
}

}  // namespace Morvane
