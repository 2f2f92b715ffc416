#pragma once
// Reading a database back as the converter's read mode does: a read group takes the channels of
// the database's last time (GetChannelList, answered through the event callback), then one read
// from the first to the last time at time-base code 1 with every value type, drained until the
// read has finished, and its result taken after; once with all channels and once per channel.
// No test framework here: the fuzz targets include it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Config/TPChannel.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace ReadBack {

constexpr uint64_t kAllTypes = ~uint64_t{0};
constexpr uint64_t kSamples = 1;
constexpr int32_t kFullCount = 1 << 22;  // the largest full count of a read buffer
// The pass of the read of all channels.
constexpr int kAllChannels = -1;

// One read through the group.
struct SPRead {
  bool started = false;   // StartData took it
  bool finished = false;  // IsReadFinished turned true (false: the pump gave up)
  int32_t result = 0;     // GetReadResult after it finished
};

struct SPReadBack {
  bool opened = true;                   // the open ended with the database open
  bool listed = false;                  // the channel list was answered
  std::vector<int64_t> listedChannels;  // the group's channels after it
  SPRead all;                           // the read of the listed channels
  std::vector<SPRead> single;           // one read per channel asked for
  bool fatal = false;                   // the database ended in fatal error

  // Damage the database reported: a negative read result or the fatal state.
  bool Damaged() const {
    if (fatal || all.result < 0) return true;
    for (const SPRead& read : single) {
      if (read.result < 0) return true;
    }
    return false;
  }
  // Every read started and finished.
  bool Complete() const {
    if (!listed || !all.started || !all.finished) return false;
    for (const SPRead& read : single) {
      if (!read.started || !read.finished) return false;
    }
    return true;
  }
};

// The requests the event callback answered.
class SPReports {
 public:
  void Note(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    ids_.push_back(id);
  }
  bool Has(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const int64_t noted : ids_) {
      if (noted == id) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<int64_t> ids_;
};

// Whether the database met a fatal error: the state passes on to closed soon after, the failure
// record keeps the count.
inline bool FatalSeen(HDB::TPWriteDataBase& db) {
  return db.State.load() == HDB::dsFatalError || db.GetFailureRecord().FatalErrors > 0;
}

// Waits until `done` holds, calling `pump` between looks; false when `pump` gave up.
template <class Pump>
bool PumpUntil(Pump& pump, const std::function<bool()>& done) {
  while (!done()) {
    if (!pump()) return false;
  }
  return true;
}

// One read of the group from the first to the last time at time-base code `code` of the value
// kinds `kinds`, drained as the converter does: a drain that brought nothing after the read had
// finished ends it. `take`(value) owns each value.
template <class Pump, class Take>
SPRead ReadGroupAt(HDB::TPWriteDataBase& db, int64_t groupId, uint8_t code, uint64_t kinds, Pump& pump, Take&& take) {
  SPRead read;
  read.started = db.StartData(groupId, db.GetFirstTime(), db.GetLastTime(), code, kAllTypes, kinds, 0, 0);
  if (!read.started) return read;
  read.finished = PumpUntil(pump, [&] {
    const bool finished = db.IsReadFinished(groupId);
    Common::TPValueList drained;
    db.ReadValueBuffer(groupId, drained);
    for (Client::TPValue* value : drained) take(value);
    return finished && drained.empty();
  });
  if (read.finished) read.result = db.GetReadResult(groupId);
  return read;
}

// The raw samples of the group (ReadGroupAt with code 1).
template <class Pump, class Take>
SPRead ReadGroup(HDB::TPWriteDataBase& db, int64_t groupId, Pump& pump, Take&& take) {
  return ReadGroupAt(db, groupId, 1, kSamples, pump, std::forward<Take>(take));
}

// Reads the open database as the converter does: the channel list of the last time, a read of
// all its channels, then one read per channel of `channels` (empty: of the listed channels).
// `take`(pass, value) owns each value; pass is kAllChannels or the channel's index. `pump`() lets the database work
// between looks (sleeps, or plays its threads) and answers false when it gives up.
template <class Pump, class Take>
SPReadBack ReadAsConverter(HDB::TPWriteDataBase& db, std::vector<int64_t> channels, Pump&& pump, Take&& take) {
  SPReadBack back;
  auto reports = std::make_shared<SPReports>();
  db.SetEventCallback([reports](int64_t* id, int64_t*, void*, int32_t) { reports->Note(*id); });
  const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  int64_t requestId = 0;
  if (group && db.GetChannelList(groupId, db.GetLastTime(), &requestId) == -1) {
    PumpUntil(pump, [&] {
      const HDB::TPDataBaseState state = db.State.load();
      return reports->Has(requestId) || state == HDB::dsFatalError || state == HDB::dsClosed;
    });
    back.listed = reports->Has(requestId);
  }
  if (group && back.listed) {
    for (unsigned n = 0; group->GetChannelID(n) != 0; ++n) back.listedChannels.push_back(group->GetChannelID(n));
    if (channels.empty()) channels = back.listedChannels;
    db.SetReadBufferFullCount(groupId, kFullCount);
    back.all = ReadGroup(db, groupId, pump, [&](Client::TPValue* value) { take(kAllChannels, value); });
    for (size_t n = 0; n < channels.size(); ++n) {
      group->Lock();
      group->DelAllChannel();
      group->AddChannel(channels[n]);
      group->Unlock();
      back.single.push_back(
          ReadGroup(db, groupId, pump, [&](Client::TPValue* value) { take(static_cast<int>(n), value); }));
    }
  }
  Client::TPChannelGroup::Release(group);
  db.DeleteReadGroup(groupId);
  back.fatal = FatalSeen(db);
  return back;
}

// A read group of the channels listed at the open database's last time (the event callback
// notes the reports); 0 when the list did not come.
template <class Pump>
int64_t CreateListedReadGroup(HDB::TPWriteDataBase& db, Pump&& pump) {
  auto reports = std::make_shared<SPReports>();
  db.SetEventCallback([reports](int64_t* id, int64_t*, void*, int32_t) { reports->Note(*id); });
  const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  int64_t requestId = 0;
  if (db.GetChannelList(groupId, db.GetLastTime(), &requestId) == -1 &&
      PumpUntil(pump, [&] { return reports->Has(requestId); }))
    return groupId;
  db.DeleteReadGroup(groupId);
  return 0;
}

// The pump of a database on its own threads: sleeps 1 ms; gives up after `polls` calls (a bound
// by count: a machine that stalls the database's threads stalls the pump's sleeps too).
class SPSleepPump {
 public:
  explicit SPSleepPump(int64_t polls = 120'000) : left_(polls) {}
  bool operator()() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return --left_ > 0;
  }

 private:
  int64_t left_;
};

// Opens the database at `path` read-only on its own threads, runs `use`(database, pump) while it
// is open and closes it; false when the open failed (`use` not run then). `fatal` tells whether
// the open met a fatal error.
template <class Use>
bool WithDataBase(const std::string& path, bool multiPart, bool& fatal, Use&& use) {
  HDB::HDBWriteStartup();
  HDB::TPWriteDataBase db(1);
  SPSleepPump pump;
  db.Resume();
  PumpUntil(pump, [&] { return db.Initialized.load() || db.InitializationFailed.load(); });
  bool opened = db.Initialized.load() && db.Open(path, true, false, multiPart, false);
  if (opened) {
    PumpUntil(pump, [&] {
      const HDB::TPDataBaseState state = db.State.load();
      return state == HDB::dsOpen || state == HDB::dsFatalError ||
             (state == HDB::dsClosed && db.GetOpenTicketId() == 0);
    });
    opened = db.State.load() == HDB::dsOpen;
    fatal = FatalSeen(db);
  }
  if (opened) use(db, pump);
  db.Close();
  PumpUntil(pump, [&] { return db.State.load() == HDB::dsClosed || !db.Initialized.load(); });
  db.Stop();
  PumpUntil(pump, [&] { return !db.Initialized.load(); });
  db.WaitFor();
  return opened;
}

// Opens the database at `path` read-only on its own threads, reads it as the converter does
// (ReadAsConverter) and closes it; `opened` false when the open failed (nothing read then).
template <class Take>
SPReadBack ReadDataBase(const std::string& path, bool multiPart, const std::vector<int64_t>& channels, Take&& take) {
  SPReadBack back;
  bool fatal = false;
  back.opened = WithDataBase(path, multiPart, fatal, [&](HDB::TPWriteDataBase& db, SPSleepPump& pump) {
    back = ReadAsConverter(db, channels, pump, take);
  });
  if (!back.opened) back.fatal = fatal;
  return back;
}

// The names of the channel configurations in force at `time` (ns) per channel (low 32 bits), as
// the read path answers them: the channel list of that time, then its configurations.
inline std::map<uint32_t, std::string> ConfigNamesAt(const std::string& path, bool multiPart, int64_t time) {
  std::map<uint32_t, std::string> names;
  bool fatal = false;
  WithDataBase(path, multiPart, fatal, [&](HDB::TPWriteDataBase& db, SPSleepPump& pump) {
    auto reports = std::make_shared<SPReports>();
    db.SetEventCallback([reports](int64_t* id, int64_t*, void*, int32_t) { reports->Note(*id); });
    const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
    TPUTCTime at = TPUTCTime::MinTime();
    at.count = time;
    at.ValidateWithZone(TPUTCTime::MinTime());
    int64_t requestId = 0;
    if (db.GetChannelList(groupId, at, &requestId) != HDB::HDB_CHANNEL_LIST_QUEUED ||
        !PumpUntil(pump, [&] { return reports->Has(requestId); })) {
      return;
    }
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
    size_t channels = 0;
    while (group != nullptr && group->GetChannelID(static_cast<unsigned>(channels)) != 0) ++channels;
    Client::TPChannelGroup::Release(group);
    if (!db.StartChannelConfig(groupId, at)) return;
    size_t taken = 0;
    PumpUntil(pump, [&] {
      Common::TPValueList values;
      db.ReadValueBuffer(groupId, values);
      for (Client::TPValue* value : values) {
        if (const auto* channel = dynamic_cast<const Client::TPChannel*>(value->GetChannelConfig())) {
          names[static_cast<uint32_t>(value->channelId)] = channel->GetName();
        }
        ++taken;
        Client::TPValue::Release(value);
      }
      return taken >= channels;
    });
    db.DeleteReadGroup(groupId);
  });
  return names;
}

}  // namespace ReadBack
