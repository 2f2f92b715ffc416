#pragma once
// The database an importer writes into: values, the channels of the write group and channel
// configurations, with the back-pressure signal and whether values are still taken. The real
// one works over the driver's ConvertDataBase and ConvertGroupId; tests, fuzz targets and the
// decode-only benchmark put a fake in its place. Used by the thread that drives the conversion.
#include <cstddef>
#include <cstdint>

#include "Common/Time/UTCTime.h"

namespace Client {
class TPChannel;
class TPValue;
}  // namespace Client

namespace Common {
class TPValueBuffer;
}

namespace HDB {
class TPHDBWriteChannelGroup;
}

namespace Morvane {

class TPImportDataBase {
 public:
  virtual ~TPImportDataBase() = default;

  // True: wait before handing over more values.
  virtual bool GetFull() = 0;
  // One wait while GetFull answers true, at most `milliseconds`; this one sleeps that long.
  virtual void WaitWhileFull(int milliseconds);
  // Hands `value` over (the database owns it from the call on); true when it was taken, false
  // when refused (outside the storage window, or no longer storing).
  virtual bool AddValue(Client::TPValue* value) = 0;
  // Hands `values` over in order as AddValue hands over each. False when a value was refused
  // because the database no longer stores: the hand-over ends there (`handed` counts that value,
  // the values after it stay the caller's). `refused` counts the other refusals (the storage
  // window's). `taken` (when given, one entry a value) tells which of the handed values were
  // taken. This one calls AddValue for each.
  virtual bool AddValues(Client::TPValue* const* values, size_t count, size_t& handed, size_t& refused,
                         bool* taken);
  // Hands every value of `buffer` over (the database owns them from the call on; the buffer is
  // empty afterwards); false when the database no longer stores.
  virtual bool AddValueBuffer(Common::TPValueBuffer* buffer) = 0;
  // Adds the channel ID to the write group; false when the group refuses it.
  virtual bool AddChannel(int64_t channelId) = 0;
  // Hands a channel configuration over, applied from `time` (the database owns it from the
  // call on); true when it was queued.
  virtual bool AddChannelConfig(Client::TPChannel* channel, const TPUTCTime& time) = 0;
  // Whether the database is open and storing: a refused value then was the window's refusal.
  virtual bool Storing() = 0;
};

// The conversion's database (ConvertDataBase, group ConvertGroupId), which must be open. Holds
// a reference on the write group from construction to destruction.
class TPConvertImportDataBase : public TPImportDataBase {
 public:
  TPConvertImportDataBase();
  ~TPConvertImportDataBase() override;
  TPConvertImportDataBase(const TPConvertImportDataBase&) = delete;
  TPConvertImportDataBase& operator=(const TPConvertImportDataBase&) = delete;

  // False when there is no database or its write group is gone.
  bool Usable() const { return group_ != nullptr; }

  bool GetFull() override;
  // Ends early when the database's drain pass ends.
  void WaitWhileFull(int milliseconds) override;
  bool AddValue(Client::TPValue* value) override;
  // One hold of the database's lock and one wake of its thread for all of them.
  bool AddValues(Client::TPValue* const* values, size_t count, size_t& handed, size_t& refused,
                 bool* taken) override;
  bool AddValueBuffer(Common::TPValueBuffer* buffer) override;
  bool AddChannel(int64_t channelId) override;
  bool AddChannelConfig(Client::TPChannel* channel, const TPUTCTime& time) override;
  bool Storing() override;

 private:
  HDB::TPHDBWriteChannelGroup* group_ = nullptr;  // one reference, released by the destructor
};

// The cell caches of the thread that makes values, on for the scope (when they were off).
class TPImportThreadScope {
 public:
  TPImportThreadScope();
  ~TPImportThreadScope();
  TPImportThreadScope(const TPImportThreadScope&) = delete;
  TPImportThreadScope& operator=(const TPImportThreadScope&) = delete;

 private:
  bool switched_ = false;
};

}  // namespace Morvane
