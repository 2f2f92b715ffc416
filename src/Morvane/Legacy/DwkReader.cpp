/*
 * Reads a legacy value file through a library handle and feeds its channels to an import database.
 * Opening checks the file's time span, sets the conversion range and fills the channel table, both
 * of which the conversion then uses to open the destination and announce the channels. Reading
 * asks the library for a value at a time, moves on by the step it answers, and collects the values
 * in runs that are handed over together. A reader that opened successfully has to be closed,
 * because the file and the handle stay taken until then.
 */
#include "Morvane/Legacy/DwkReader.h"

#include <cerrno>
#include <cmath>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/ConverterState.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Legacy/LegacyChannels.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"
#include "Platform/LocalZone.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

// All library calls of this reader use this one number, so a failed open has to give the handle
// back before another can succeed.
constexpr int32_t kHandle = 2;
constexpr TDateTime kFirstDay = 32874.0;   // 1990-01-01
constexpr TDateTime kLastDay = 135141.0;   // 2269-12-31
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kHourNs = 3'600 * kNsPerSecond;
constexpr int64_t kEndCutBelowNs = 4 * kNsPerMs;
constexpr uint64_t kPumpEvery = 1000;
constexpr uint64_t kPumpAt = 500;
constexpr int64_t kDefaultKeyId = 1023;
// 3,650 days of 86,400 seconds after 1970-01-01; added to a time count in seconds it gives Unix
// seconds.
constexpr int64_t kUnixSecondsAtEpoch = 315'360'000;  // 1979-12-30 00:00 UTC
constexpr int32_t kSecondsPerZoneUnit = 600;

void LogKey(int priority, const char* key, const std::string& argument = {}) {
  LogFormat(priority, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), argument.c_str());
}

// Quiet mode drops the message box; the line is logged in either case.
void LogBoxed(const char* key, const std::string& path) {
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(key), path.c_str());
}

std::string DateTimeText(TDateTime value) { return TPUTCTime::FromDateTime(value).ToShortString(); }

// The value's state from the library's state byte and the value.
uint64_t LegacyState(uint8_t byte, float& value) {
  // Bit 0 works the other way round from the rest: set means valid. Byte 0x03 gives just Offline,
  // 0x00 gives Invalid, and 0x05 gives Overrange and Underrange together.
  uint64_t state = Client::TPValueState::ScalarPayload;
  if ((byte & 0x01) == 0) state |= Client::TPValueState::Invalid;
  if ((byte & 0x02) != 0) state |= Client::TPValueState::Offline;
  if ((byte & 0x04) != 0) state |= Client::TPValueState::Overrange | Client::TPValueState::Underrange;
  if ((byte & 0x08) != 0) state |= Client::TPValueState::Wirebreak;
  if (std::isnan(value)) {
    state |= Client::TPValueState::NaN;
    // Changes the caller's value: NaN and infinity survive as state bits, and the number stored
    // with them is 0.
    value = 0;
  } else if (std::isinf(value)) {
    state |= Client::TPValueState::Infinite;
    value = 0;
  }
  return state;
}

// The text of a library answer without its code; "unknown cause" for a code it does not give.
std::string LegacyCodeText(int32_t code) {
  // The index is the library's code, so the order must stay: 8 is the header CRC mismatch, and the
  // filler at 11 keeps 12 and above in place.
  static const char* const texts[] = {
      "open",
      "no more values",
      "the library refused the call",
      "the file cannot be opened",
      "an I/O error, or the file became shorter",
      "shorter than the 128-byte header",
      "not a legacy file (wrong magic)",
      "unsupported major version",
      "header CRC mismatch",
      "header size or reserved header bytes wrong",
      "file size field differs from the real size",
      "unknown cause",
      "directory place impossible",
      "directory magic or CRC mismatch",
      "directory structure damaged",
      "a text holding a zero byte",
      "a block value count of 0 or above 65,536",
      "a time that is not finite",
      "channel, block or value totals disagree",
      "two channels with the same ID",
      "blocks misplaced",
      "block head differing from its directory entry",
      "block CRC mismatch",
      "block padding not zero",
      "block times disagreeing with their smallest or largest time",
      "out of memory",
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(texts))) return "unknown cause";
  return texts[code];
}

}  // namespace

std::string LegacyReasonText(int32_t code) { return LegacyCodeText(code) + " (code " + std::to_string(code) + ")"; }

std::string LegacyReasonText(int32_t code, int error) {
  return LegacyCodeText(code) + " (" + Platform::SystemErrorText(error) + ")";
}

// A local clock reading occurs twice when the clocks go back. If the instant one hour after the
// earlier one shows the same reading, it is the second. Where 03:00 goes back to 02:00, 02:30 has
// two instants and later picks the second; 12:00 would become 13:00, so the first stays.
TPUTCTime LocalInstant(TDateTime value, bool later) {
  TPUTCTime taken;
  taken.SetDateTime(value, true);  // of two instants the earlier
  if (!later || !taken.IsValid() || taken.IsDuration()) return taken;
  TPUTCTime other = taken.PlusNs(kHourNs);
  // Both sides must be shown as local time, otherwise the comparison below would not find the
  // repeated reading.
  other.displayMode = TPUTCTime::DisplayLocal;
  if (!other.IsValid() || other.ToDateTime() != taken.ToDateTime()) return taken;
  // Asked for the later instant, because the two instants of a repeated reading differ in their
  // offsets.
  const Platform::ZoneOffsets offsets = Platform::LocalZoneOffsetsAt(other.count / kNsPerSecond + kUnixSecondsAtEpoch);
  TPUTCTime chosen = taken;
  chosen.count = other.count;
  // Zones are kept in units of 10 minutes: an offset of 3,600 seconds is stored as 6.
  chosen.zone = static_cast<int8_t>(offsets.standard / kSecondsPerZoneUnit);
  chosen.daylight = static_cast<int8_t>(offsets.daylight / kSecondsPerZoneUnit);
  return chosen;
}

TPUTCTime LegacyToTime(TDateTime end) {
  TPUTCTime to = LocalInstant(end, true);
  if (!to.IsValid()) return to;
  // The second modulo keeps the part below a second positive for negative counts too: -1 ns gives
  // 999,999,999.
  const int64_t below = ((to.count % kNsPerSecond) + kNsPerSecond) % kNsPerSecond;
  // An end more than 4 ms past a full second moves back by 2 ms, so 5.250 s becomes 5.248 s.
  // Anything closer is set to 1 ms past that second, so both 5.000 s and 5.003 s become 5.001 s.
  if (below > kEndCutBelowNs) {
    to.count -= 2 * kNsPerMs;
  } else {
    to.count = to.count - below + kNsPerMs;
  }
  return to;
}

void PumpMessages(const std::function<void()>& pump) {
  if (pump) {
    pump();
  } else if (ConversionFront() != nullptr) {
    ConversionFront()->Pump();
  }
}

void TPDwkReader::Release() { library_.MemFileReleaseHandle(kHandle); }

bool TPDwkReader::OpenDwkFile(const std::string& path, bool useChannelList, bool autoAppend,
                              bool useTessaryConfig, bool autoIgnore, bool collectSimilarChannels) {
  path_ = path;
  reason_.clear();
  if (library_.MemFileAcquireHandle(kHandle) == 0) {
    LogConversionError("FILE_OPEN_ERROR", path);
    return false;
  }
  LogKey(LOG_INFO, "OPEN_DWK_FILE", path);
  int32_t count = 0;
  double start = 0;
  double end = 0;
  // Cleared so that a value other than 0 after the call comes from this open and not from an
  // earlier failure.
  errno = 0;
  const int32_t opened = library_.MemFileOpen(kHandle, path.c_str(), &count, &start, &end);
  if (opened != 0) {
    // A file the library cannot open has the system's reason (docs/legacy-format.md) in place
    // of the code; one line names the file and the cause.
    const int error = errno;
    reason_ = opened == kLegacyCannotOpen && error != 0 ? LegacyReasonText(opened, error) : LegacyReasonText(opened);
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, ImporterText(kLegacyFileReason),
              path.c_str(), reason_.c_str());
    // The file did not open, so only the handle is given back; from here on, failures go through
    // fail, which closes the file first.
    Release();
    return false;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText("DWK_FILE_INFO"), count, DateTimeText(start).c_str(),
            DateTimeText(end).c_str());
  const auto fail = [&] {
    library_.MemFileClose(kHandle);
    Release();
    return false;
  };
  if (start < kFirstDay || start > kLastDay || end < kFirstDay || end > kLastDay) {
    LogBoxed("WRONG_TIME", path);
    return fail();
  }
  ConvertTimeFrom = TPUTCTime::MinTime();
  ConvertTimeTo = LegacyToTime(end);
  for (int32_t index = 0; index < count; ++index) {
    SPChannelInfo info;
    char name[256] = {};
    char unit[256] = {};
    char comment[256] = {};
    uint8_t digits = 0;
    // 0 means failure here, the opposite of MemFileOpen, where 0 is success.
    if (library_.MemFileGetChannelInfo(kHandle, index, &info.Handle, &info.SpecialHandle, name, unit, comment,
                                       &info.ScaleMin, &info.ScaleMax, &info.TolMin, &info.TolMax, &digits) == 0) {
      LogBoxed("FILE_NOT_OPENED", path);
      return fail();
    }
    info.Name = Cp1252ToUtf8(name);
    info.Unit = Cp1252ToUtf8(unit);
    info.Comment = Cp1252ToUtf8(comment);
    info.Nk = digits;
    info.TimeZone = 0;
    info.ModuleType = 0;
    info.ModuleNumber = -1;
    info.ChannelType = 255;
    info.ChannelNumber = -1;
    // Handle goes through an unsigned 32-bit type so that a negative one does not spill into the
    // upper half. SpecialHandle 1 and Handle 5 give 0x0000000100000005.
    const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(info.SpecialHandle)) << 32) |
                                             static_cast<uint32_t>(info.Handle));
    // Only the channel ID is replaced; the table keeps key 0, which the library is asked with
    // later.
    int64_t id = key == 0 ? kDefaultKeyId : key;
    if (useChannelList) id = GetListChannelId(info, autoAppend, useTessaryConfig, autoIgnore, collectSimilarChannels);
    // An ID of 0 leaves the channel out, and of several channels with the same key the first one
    // stays.
    if (id == 0 || ConvertChannels.count(key) != 0) continue;
    ConvertChannels.emplace(key, SPConvertChannel{id, CreateConvertChannel(id, info)});
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText("RECOGNIZED_CHANNELS"),
            static_cast<int>(ConvertChannels.size()));
  return true;
}

bool TPDwkReader::ReadChannel(TPImportDataBase& database, int64_t key, int64_t channelId, uint64_t& refused,
                              uint64_t& merged) {
  SPValueRun run;
  run.values.reserve(kPumpEvery);
  run.sameTime.reserve(kPumpEvery);
  // Has room for exactly one full run, so a run must not grow beyond kPumpEvery values;
  // ReadChannelValues hands over as soon as it reaches that size.
  run.taken = std::make_unique<bool[]>(kPumpEvery);
  bool read = false;
  try {
    read = ReadChannelValues(database, key, channelId, run, refused, merged);
  } catch (...) {
    // What was read before the failure is handed over, as it would have been value by value.
    HandOver(database, run, refused, merged);
    throw;
  }
  HandOver(database, run, refused, merged);
  return read;
}

// Hands over the collected run and leaves it empty. Each value of it ends as written or refused;
// written ones that share their time with the value before also count as merged.
void TPDwkReader::HandOver(TPImportDataBase& database, SPValueRun& run, uint64_t& refused, uint64_t& merged) {
  if (run.values.empty()) return;
  // The second condition ends the wait when the database stops storing, as it might then stay full
  // forever.
  while (database.GetFull() && database.Storing()) {
    database.WaitWhileFull(1);
    Pump();
  }
  size_t handed = 0;
  size_t windowRefused = 0;
  database.AddValues(run.values.data(), run.values.size(), handed, windowRefused, run.taken.get());
  for (size_t i = 0; i < handed; ++i) {
    if (!run.taken[i]) {
      ++refused;
      continue;
    }
    ++written_;
    merged += run.sameTime[i];
  }
  // After a refusal because the database stopped, the rest is refused too.
  for (size_t i = handed; i < run.values.size(); ++i) {
    // These were not handed on, so their references are still held here.
    Client::TPValue::Release(run.values[i]);
    ++refused;
  }
  // Both lists are cleared together because sameTime[i] belongs to values[i].
  run.values.clear();
  run.sameTime.clear();
}

bool TPDwkReader::ReadChannelValues(TPImportDataBase& database, int64_t key, int64_t channelId, SPValueRun& run,
                                    uint64_t& refused, uint64_t& merged) {
  // Starts 1 ms before the range so that a value right at its start is not missed; the comparison
  // with ConvertTimeFrom below drops what is earlier.
  TDateTime asked = ConvertTimeFrom.MinusNs(kNsPerMs).ToDateTime();
  TPUTCTime previous;
  for (;;) {
    float value = 0;
    double time = 0;
    double step = 0;
    uint8_t byte = 0;
    const int32_t answer = library_.MemFileReadValue(kHandle, key, asked, &value, &time, &step, &byte);
    // Codes from 2 up are failures, 0 and -1 come with a value, and anything else, such as 1 for
    // no more values, ends the channel normally.
    if (answer >= 2) {
      reason_ = LegacyReasonText(answer);
      return false;
    }
    if (answer != 0 && answer != -1) break;
    if (Platform::StopRequested()) {
      reason_ = MorvaneText(kStoppedCause);
      return false;
    }
    ++read_;
    // Counts over all channels of the file and falls at 500, 1,500, 2,500 and so on, so many short
    // channels still let messages through. The run is handed over first, which keeps the database
    // supplied during the pump.
    if (read_ % kPumpEvery == kPumpAt) {
      HandOver(database, run, refused, merged);
      Pump();
    }
    const uint64_t state = LegacyState(byte, value);
    TPUTCTime stamp = LocalInstant(time, false);
    // A time that does not advance may lie in the repeated hour, so its second instant is tried.
    // After 02:59 a reading of 02:00 first maps to an instant 59 minutes earlier; the later one
    // follows the previous value by a minute.
    if (previous.IsValid() && stamp.IsValid() && stamp.count <= previous.count) {
      const TPUTCTime later = LocalInstant(time, true);
      if (later.count != stamp.count) stamp = later;
    }
    if (stamp.IsValid() && stamp.count >= ConvertTimeFrom.count) {
      // The library delivers in rising time, so the first value behind the range ends the channel,
      // as a success.
      if (!ConvertTimeTo.IsValid() || stamp.count > ConvertTimeTo.count) break;
      const bool sameTime = previous.IsValid() && stamp.count == previous.count;
      previous = stamp;
      Client::TPValue* made = Client::TPValue::NewFloat(channelId, stamp, state, Client::TPValueKind::Sample, value);
      if (made == nullptr) {
        ++refused;
      } else {
        run.values.push_back(made);
        run.sameTime.push_back(sameTime ? 1 : 0);
        if (run.values.size() == kPumpEvery) HandOver(database, run, refused, merged);
      }
    }
    // No step, or one that is not a number, marks the last value.
    if (step == 0 || std::isnan(step)) break;
    const double next = time + step;
    // Guards against asking for the same value forever. Besides a negative step this catches one
    // too small to count: near day 40,000 neighbouring doubles lie about 7e-12 apart, so adding
    // 1e-13 changes nothing.
    if (!(next > time)) {
      reason_ = "the step after the value at " + DateTimeText(time) + " does not advance";
      return false;
    }
    asked = next;
  }
  return true;
}

// Reads the channels one after another and stops at the first that fails. Refused values alone do
// not stop it while the database still stores; they are gathered per channel, logged after the
// totals and make the result false.
bool TPDwkReader::ReadDwkFile(TPImportDataBase& database) {
  LogKey(LOG_INFO, "READ_DWK_FILE");
  read_ = 0;
  written_ = 0;
  reason_.clear();
  bool result = true;
  uint64_t number = 0;
  std::vector<std::pair<int64_t, uint64_t>> refusals;  // channel, values refused
  for (const auto& [key, entry] : ConvertChannels) {
    UpdateProgress(++number, ConvertChannels.size());
    uint64_t refused = 0;
    uint64_t merged = 0;
    result = ReadChannel(database, key, entry.channelId, refused, merged);
    if (refused > 0) refusals.emplace_back(entry.channelId, refused);
    if (merged > 0) {
      WarnUser(CFormat(ImporterText(kLegacyValuesMerged).c_str(), ChannelIdText(entry.channelId).c_str(),
                       entry.channel->GetName().c_str(), std::to_string(merged).c_str()));
    }
    // A database that stopped storing refuses everything after.
    if (!result || (refused > 0 && !database.Storing())) break;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText("READ_INFO"), static_cast<int>(read_),
            static_cast<int>(written_));
  for (const auto& [channelId, refused] : refusals) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyValuesRefused), ChannelIdText(channelId).c_str(),
              std::to_string(refused).c_str());
  }
  // Applies only when reading itself succeeded, so the reason of a failed read is not overwritten.
  if (result && !refusals.empty()) {
    reason_ = "the database refused values";
    result = false;
  }
  return result;
}

bool TPDwkReader::CloseDwkFile() {
  const bool closed = library_.MemFileClose(kHandle) != 0;
  if (closed) LogKey(LOG_INFO, "CLOSE_DWK_FILE");
  // Called even when closing failed, so the handle does not stay taken. Both calls answer other
  // than 0 on success.
  const bool released = library_.MemFileReleaseHandle(kHandle) != 0;
  return closed && released;
}

bool ConvertDwkFile(TPDwkReader& reader, TPImportDestination& destination, const std::string& source,
                    const std::string& dest, const TPConversionOptions& options) {
  // A failed open has named the file and its cause.
  if (!reader.OpenDwkFile(source, options.useChannelList, options.autoAppend, options.useTessaryConfig,
                          options.autoIgnore, options.collectSimilarChannels)) {
    // An open that failed midway may already have entered channels, which must not reach the next
    // file.
    ClearConvertChannels();
    return false;
  }
  bool result = true;
  const TPUTCTime from = ConvertTimeFrom;
  // Needs the range that OpenDwkFile has just set, so the source is opened before the destination.
  TPImportDataBase* database = destination.Open(dest, from, ConvertTimeTo, options.meanCode);
  if (database == nullptr) {
    LogOpenError(dest);
    result = false;
  } else {
    for (const auto& [key, entry] : ConvertChannels) {
      database->AddChannel(entry.channelId);
      // The database gets a copy, because the table's own channel is still needed for its name
      // while reading.
      database->AddChannelConfig(new Client::TPChannel(*entry.channel, 0), from);
    }
    if (!reader.ReadDwkFile(*database)) {
      LogSourceReadError(source);
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyFileReason), source.c_str(),
                reader.Reason().c_str());
      result = false;
    }
  }
  // Also runs when the destination did not open, since the source file is open by then in any
  // case.
  if (!reader.CloseDwkFile()) {
    LogConversionError("FILE_CLOSE_ERROR", source);
    result = false;
  }
  ClearConvertChannels();
  return FinishImport(result, database != nullptr, dest, source, [&] { return destination.Close(); });
}

}  // namespace Morvane
