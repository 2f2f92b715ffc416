// The WAVE export's results table and its completion callback.
#include "Morvane/Export/WaveResults.h"

#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/Values/TPValue.h"

namespace Morvane {

namespace {

// Tracks calculations by ID and owns their decoded values until Take passes them on or they are
// released. Enter must come first: it puts in a null entry, which CommandComplete fills, or erases
// when nothing can be decoded. State reads that entry, so a null value means pending and a missing
// entry means failed, taken, cleared or never entered. The methods using the table take the lock
// themselves.
constexpr uint32_t kResultsSpinCount = 2048;

// One value record of the bytes, or null.
Client::TPValue* DecodeResult(const void* bytes, int32_t count) {
  if (!bytes || count <= 0) return nullptr;
  Common::TPMemoryStream stream;
  stream.Write(bytes, count);
  // Writing leaves the position at the end, so it goes back before the read.
  stream.Seek(0, Common::soBeginning);
  Client::TPValue* value = Client::TPValue::NewNone(0, TPUTCTime::ZeroTime(), Client::TPValueState::Offline,
                                                    Client::TPValueKind::Unspecified);
  value->type = static_cast<Client::TPValueType>(0);
  if (Client::ReadValueDelta(value, stream)) return value;
  // The value was made here, so a failed read has to release it or it would leak.
  Client::TPValue::Release(value);
  return nullptr;
}

void ReleaseValue(Client::TPValue* value) {
  if (value) Client::TPValue::Release(value);
}

}  // namespace

TPWaveResults::TPWaveResults() : lock_(kResultsSpinCount) {}

TPWaveResults::~TPWaveResults() { Clear(); }

void TPWaveResults::CommandComplete(int64_t calculationId, int64_t, const void* bytes, int32_t count) {
  GuardCall("SPCallbacks::CommandComplete", [&] {
    const std::lock_guard<TPCriticalSection> hold(lock_);
    const auto entry = table_.find(calculationId);
    if (entry == table_.end()) return;
    Client::TPValue* value = DecodeResult(bytes, count);
    if (!value) {
      ReleaseValue(entry->second);
      table_.erase(entry);
      return;
    }
    // A second completion for the same ID replaces the first value, which is released here.
    ReleaseValue(entry->second);
    entry->second = value;
  });
}

void TPWaveResults::Enter(int64_t calculationId) {
  const std::lock_guard<TPCriticalSection> hold(lock_);
  Client::TPValue*& entry = table_[calculationId];
  ReleaseValue(entry);
  entry = nullptr;
}

TPWaveResults::TPState TPWaveResults::State(int64_t calculationId) {
  const std::lock_guard<TPCriticalSection> hold(lock_);
  const auto entry = table_.find(calculationId);
  if (entry == table_.end()) return TPState::Gone;
  return entry->second ? TPState::Delivered : TPState::Pending;
}

Client::TPValue* TPWaveResults::Take(int64_t calculationId) {
  const std::lock_guard<TPCriticalSection> hold(lock_);
  const auto entry = table_.find(calculationId);
  if (entry == table_.end()) return nullptr;
  Client::TPValue* value = entry->second;
  // Taking a pending entry also returns null and removes it, so a later completion for that ID is
  // dropped; ask State first to tell the cases apart.
  table_.erase(entry);
  return value;
}

size_t TPWaveResults::Count() {
  const std::lock_guard<TPCriticalSection> hold(lock_);
  return table_.size();
}

void TPWaveResults::Clear() {
  const std::lock_guard<TPCriticalSection> hold(lock_);
  for (auto& entry : table_) ReleaseValue(entry.second);
  table_.clear();
}

}  // namespace Morvane
