/*
 * Exports the values stored in a database to legacy files, either one file or several numbered
 * parts, through the legacy-format library. ConvertHdsToDwk sets the order: open the source, let
 * AnalyseDwkPart find the end of each part when the source is over the size limit, then create,
 * fill and close each file. The source class works on the shared ConvertDataBase and its group
 * ConvertGroupId, while the writer keeps the library handle, error codes and counts between the
 * steps. Values pass from the source through DrainRead to WriteValue, which splits blocks into
 * samples. Once the handle is acquired, CloseCreatedDwkFile must follow, even after a failed
 * create.
 */
#include "Morvane/Legacy/DwkWriter.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <thread>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/ExportOverSource.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Legacy/DwkReader.h"
#include "Morvane/Legacy/LegacyChannels.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/SourceTimeRange.h"
#include "Morvane/StaleTemporaries.h"
#include "Platform/FileSystem.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

using Client::TPValueState;
using Client::TPValueType;

constexpr int32_t kHandle = 2;
constexpr uint8_t kRawValues = 1;
constexpr uint64_t kSamples = 1;
// Together with kPumpAt: a counter that rises by one pumps at 500, 1500, 2500 and so on, so the
// first pump comes before a full thousand.
constexpr uint64_t kPumpEvery = 1000;
constexpr uint64_t kPumpAt = 500;
constexpr uint8_t kDefaultDigits = 2;
constexpr const char* kCreatedComment = "ConvertedFromHDS";
constexpr uint64_t kUnusable = TPValueState::InvalidUnusable | TPValueState::Infinite | TPValueState::NaN;

// The time is taken by value, so switching it to local display does not reach the caller's copy.
TDateTime LocalDateTime(TPUTCTime time) {
  time.displayMode = TPUTCTime::DisplayLocal;
  return time.ToDateTime();
}

// Casting a finite double outside the float range is undefined in C++, so such numbers are clamped
// first: 1e39 becomes FLT_MAX and -1e39 becomes -FLT_MAX. NaN and true infinities stay what they
// are.
float SaturatedFloat(double number) {
  if (std::isnan(number)) return std::numeric_limits<float>::quiet_NaN();
  if (number > FLT_MAX) return std::isinf(number) ? INFINITY : FLT_MAX;
  if (number < -FLT_MAX) return std::isinf(number) ? -INFINITY : -FLT_MAX;
  return static_cast<float>(number);
}

// The 8-bit text of a channel text, cut to 255 bytes with a Warning.
std::string LegacyText(const std::string& text, int64_t channelId) {
  // The length is measured after the conversion. Code page 1252 has one byte per character, so the
  // cut cannot split one; a text of 300 such characters keeps its first 255. The Warning shows the
  // uncut text.
  std::string bytes = Utf8ToCp1252(text);
  if (bytes.size() > 255) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyTextCut), ChannelIdText(channelId).c_str(),
              text.c_str());
    bytes.resize(255);
  }
  return bytes;
}

// A value of a type the read returns only to count it.
bool LeftOut(TPValueType type) {
  switch (type) {
    case TPValueType::Time:
    case TPValueType::String:
    case TPValueType::Utf8String:
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      return true;
    default:
      return false;
  }
}

// A type outside this list costs a Warning in Declare, not the export: the channel is declared all
// the same.
bool Carried(uint16_t valueType) {
  switch (static_cast<TPValueType>(valueType)) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::None:
    case TPValueType::BlockTime:
      return true;
    default:
      return false;
  }
}

void LogCreateFailed(const std::string& path, int error) {
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM,
            WithSystemReason(CFormat(MorvaneText("CREATE_FILE_FAILED").c_str(), path.c_str()), error),
            QuietMode.load() ? 0 : LOG_FLAG_MSGBOX);
}

void LogInfo(const char* key, const std::string& argument = {}) {
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), argument.c_str());
}

// Whether `path` exists or cannot be looked at; `error` is EEXIST or the look's errno.
bool Exists(const std::string& path, int& error) {
  Platform::TPFileStatus status;
  errno = 0;
  if (Platform::GetPathStatus(path, status)) {
    error = EEXIST;
    return true;
  }
  // A look that fails for a reason other than ENOENT, such as EACCES, counts as existing, so
  // CreateDwkFile refuses a path whose state is unknown.
  error = errno;
  return error != ENOENT;
}

// The read group of the conversion with one more reference, released by the destructor.
class TPGroupHold {
public:
  // Without a database the group is null, so users test get() first. Copying is deleted because
  // two holders would release one reference twice.
  TPGroupHold() : group_(ConvertDataBase != nullptr ? ConvertDataBase->GetReadGroupRef(ConvertGroupId) : nullptr) {}
  ~TPGroupHold() {
    if (group_ != nullptr) Client::TPChannelGroup::Release(group_);
  }
  TPGroupHold(const TPGroupHold&) = delete;
  TPGroupHold& operator=(const TPGroupHold&) = delete;
  HDB::TPHDBReadChannelGroup* get() const { return group_; }

private:
  HDB::TPHDBReadChannelGroup* group_;
};

}  // namespace

// The valid bit goes for Invalid 0x1000 too, not only for the unusable states: a legacy value
// without it comes into a database as Invalid 0x1000, and must not turn valid on its way back.
uint8_t LegacyStateByte(uint64_t state, bool sample) {
  // Each bit is set on its own: 0x01 valid, 0x02 offline, 0x04 over or under range, 0x08 wire
  // break. A state of 0 gives 0x01; Invalid together with Wirebreak leaves 0x01 clear and sets
  // 0x08. Samples taken out of a block never carry the offline bit.
  uint8_t byte = 0;
  if ((state & (TPValueState::Invalid | kUnusable)) == 0) byte |= 0x01;
  if (!sample && (state & TPValueState::Offline) != 0) byte |= 0x02;
  if ((state & (TPValueState::Overrange | TPValueState::Underrange)) != 0) byte |= 0x04;
  if ((state & TPValueState::Wirebreak) != 0) byte |= 0x08;
  return byte;
}

// GetFloat is the payload of a float without an unusable state, and for an unusable value 0 in
// place of a NaN or an infinity: only a usable float goes as a NaN or an infinity.
float LegacyFloat(const Client::TPValue& value) { return value.GetFloat(); }

// Takes the digit from a four-character format: "%.3f" gives 3. Another length or ending, such as
// "%.10f" or an empty format, gives the default of 2.
uint8_t LegacyDigits(const std::string& format) {
  if (format.size() != 4 || format[3] != 'f' || format[2] < '0' || format[2] > '9') return kDefaultDigits;
  return static_cast<uint8_t>(format[2] - '0');
}

bool TPHdsExportSource::Open(const std::string& path) { return OpenHdsFile(path, true, 5); }

// Having no database counts as closed, so ConvertHdsToDwk can call this after a failed Open as
// well.
bool TPHdsExportSource::Close() { return ConvertDataBase == nullptr || CloseHdsFile(); }

// Needs a successful Open, as do FirstTime and LastTime: ConvertDataBase is used directly.
int64_t TPHdsExportSource::TotalFileSize() { return ConvertDataBase->GetTotalFileSize(); }

TPUTCTime TPHdsExportSource::FirstTime() {
  TPUTCTime first;
  TPUTCTime last;
  StoredRange(*ConvertDataBase, first, last);
  return first;
}

TPUTCTime TPHdsExportSource::LastTime() {
  TPUTCTime first;
  TPUTCTime last;
  StoredRange(*ConvertDataBase, first, last);
  return last;
}

bool TPHdsExportSource::IsOpen() {
  return ConvertDataBase != nullptr && ConvertDataBase->State.load() == HDB::dsOpen;
}

std::vector<int64_t> TPHdsExportSource::ChannelIds() {
  std::vector<int64_t> ids;
  TPGroupHold group;
  if (group.get() == nullptr) return ids;
  group.get()->Lock();
  // ID 0 marks the end of the list. The lock spans the whole loop, so that the index keeps its
  // meaning from call to call.
  for (unsigned n = 0; group.get()->GetChannelID(n) != 0; ++n) ids.push_back(group.get()->GetChannelID(n));
  group.get()->UnlockQuiet();
  return ids;
}

bool TPHdsExportSource::StartChannelConfig(const TPUTCTime& time) {
  return ConvertDataBase->StartChannelConfig(ConvertGroupId, time);
}

Client::TPValue* TPHdsExportSource::NextConfigValue() { return ConvertDataBase->ReadNextValue(ConvertGroupId, false); }

// Leaves a single channel in the group, so that what the next read delivers can be credited to
// that channel. Restore must follow, or later ChannelIds calls and reads would see this one
// channel.
void TPHdsExportSource::Narrow(int64_t channelId) {
  TPGroupHold group;
  if (group.get() == nullptr) return;
  group.get()->Lock();
  group.get()->DelAllChannel();
  group.get()->AddChannel(channelId);
  group.get()->Unlock();
}

void TPHdsExportSource::Restore(const std::vector<int64_t>& ids) {
  TPGroupHold group;
  if (group.get() == nullptr) return;
  Client::TPChannelIDSet set(ids.begin(), ids.end());
  group.get()->Lock();
  group.get()->SetChannelList(set);
  group.get()->Unlock();
}

// Callers treat both bounds as inclusive: a window ends one nanosecond before the next one starts.
bool TPHdsExportSource::StartData(const TPUTCTime& from, const TPUTCTime& to, uint64_t types) {
  return ConvertDataBase->StartData(ConvertGroupId, from, to, kRawValues, types, kSamples, 0, 0);
}

bool TPHdsExportSource::ReadFinished() { return ConvertDataBase->IsReadFinished(ConvertGroupId); }

void TPHdsExportSource::Drain(Common::TPValueList& values) { ConvertDataBase->ReadValueBuffer(ConvertGroupId, values); }

int32_t TPHdsExportSource::ReadResult() { return ConvertDataBase->GetReadResult(ConvertGroupId); }

void TPDwkWriter::Pump() { PumpMessages(pump); }

void TPDwkWriter::Idle() {
  if (idle) {
    idle();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads the channel from a configuration value that the caller still owns and releases. False when
// the value has no channel or the library refuses it. The full name is kept in names_ for
// WarnLeftOut, before the cut to the legacy length.
bool TPDwkWriter::Declare(Client::TPValue* config) {
  const auto* channel = static_cast<const Client::TPChannel*>(config->GetChannelConfig());
  if (channel == nullptr) return false;
  const int64_t id = channel->GetID();
  if (!Carried(channel->ValueType)) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyTypeNotCarried), ChannelIdText(id).c_str(),
              std::to_string(channel->ValueType).c_str());
  }
  names_[id] = channel->GetName();
  const std::string name = LegacyText(channel->GetName(), id);
  const std::string unit = LegacyText(channel->GetUnit(), id);
  const std::string description = LegacyText(channel->Description, id);
  const float tolerance = SaturatedFloat(channel->StoreTolerance);
  return library_.MemFileCreateChannel(kHandle, id, name.c_str(), unit.c_str(), description.c_str(),
                                       SaturatedFloat(channel->RangeMin), SaturatedFloat(channel->RangeMax),
                                       tolerance, tolerance, LegacyDigits(channel->ValueFormat)) != 0;
}

// Returns false in every case, so a failing step can log and leave in one statement. createError_
// stays 0 when no system reason is known.
bool TPDwkWriter::CreateFailed(const std::string& path) const {
  LogCreateFailed(path, createError_);
  return false;
}

// The channels are declared on the handle before the file is created, with their configuration as
// of `end`. An existing file is never replaced. A failure after the handle was acquired leaves it
// held, for CloseCreatedDwkFile to release.
bool TPDwkWriter::CreateDwkFile(const std::string& path, const TPUTCTime& start, const TPUTCTime& end) {
  createError_ = 0;
  int error = 0;
  if (Exists(path, error)) {
    createError_ = error;
    return CreateFailed(path);
  }
  if (library_.MemFileAcquireHandle(kHandle) == 0) return CreateFailed(path);
  acquired_ = true;
  LogInfo("OPEN_DWK_FILE", path);
  const size_t channels = source_.ChannelIds().size();
  if (channels > 0 && !source_.StartChannelConfig(end)) return CreateFailed(path);
  for (size_t n = 0; n < channels; ++n) {
    Client::TPValue* config = source_.NextConfigValue();
    // The count of waits starts again for each channel. Without the idle hook a wait sleeps at
    // least one millisecond, so the limit is roughly milliseconds per channel.
    for (int waits = 0; config == nullptr && waits < limits_.configWaits; ++waits) {
      Idle();
      config = source_.NextConfigValue();
    }
    // No file without every channel: a file created with the channels declared so far would
    // have the other channels' values refused, or, with none in the span, lack those channels
    // while the export counts as done.
    if (config == nullptr) {
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyConfigMissing), path.c_str());
      return CreateFailed(path);
    }
    const bool declared = Declare(config);
    // Released before the result is tested, so the failing way out does not leak the value.
    Client::TPValue::Release(config);
    if (!declared) return CreateFailed(path);
  }
  RemoveStaleDwkTemporaries(path);
  errno = 0;
  if (library_.MemFileCreate(kHandle, path.c_str(), kCreatedComment, LocalDateTime(start)) == 0) {
    createError_ = errno;  // the library's reason (docs/legacy-format.md)
    return CreateFailed(path);
  }
  return true;
}

// A plain value gives one write, a block one write per sample with the sample's own time and
// state. The first failure stops the block, and samples written before it stay counted in
// written_.
bool TPDwkWriter::WriteValue(int64_t channelId, const Client::TPValue& value) {
  const auto write = [&](const Client::TPValue& one, bool sample) {
    errno = 0;
    const bool done = library_.MemFileWriteValue(kHandle, channelId, LegacyFloat(one), LocalDateTime(one.GetStamp()),
                                                 LegacyStateByte(one.state, sample), 1) != 0;
    // EIO stands in when errno was not set, so a refused write always leaves a nonzero error.
    // ConvertHdsToDwk relies on that to tell a write failure from a read failure; a block sample
    // that cannot be read sets no error here.
    if (!done) writeError_ = errno != 0 ? errno : EIO;
    written_ += done ? 1 : 0;
    return done;
  };
  if (value.type != TPValueType::BlockTime) return write(value, false);
  Client::SPBlockReadCursor cursor;
  const uint32_t count = value.GetBlockSampleCount();
  for (uint32_t n = 0; n < count; ++n) {
    Client::TPValue* sample = value.GetBlockSample(n, &cursor);
    const bool done = sample != nullptr && write(*sample, true);
    if (sample != nullptr) Client::TPValue::Release(sample);
    if (!done) return false;
  }
  return true;
}

// Hands each value to `take` until the read is over, which needs two empty drains in a row with
// the read reported finished. An empty drain during a running read sets the count back to 0. A
// stop request, a database no longer open, a refusal by `take` or a negative read result gives
// false.
bool TPDwkWriter::DrainRead(const std::function<bool(Client::TPValue*)>& take) {
  int quiet = 0;
  while (quiet < 2) {
    if (Platform::StopRequested()) return false;
    // Asked before the drain: asked afterwards, values arriving between an empty drain and the
    // answer could be taken for the end and lost.
    const bool ended = source_.ReadFinished();
    Common::TPValueList values;
    source_.Drain(values);
    if (values.empty()) {
      quiet = ended ? quiet + 1 : 0;
      if (!source_.IsOpen()) return false;
      if (quiet == 2) break;
      Idle();
      Pump();
      continue;
    }
    quiet = 0;
    bool taken = true;
    for (Client::TPValue* value : values) {
      // After a refusal `take` is no longer called, but the remaining values of the batch are
      // still released.
      taken = taken && take(value);
      Client::TPValue::Release(value);
    }
    if (!taken) return false;
  }
  return source_.ReadResult() >= 0;
}

// Reads one channel at a time over the span. Invalid times skip the loop and succeed, which leaves
// a file with channels and no values. The read and written counts start anew for each file, while
// leftOut_ goes on adding up over the parts.
bool TPDwkWriter::ReadHDSFile(const TPUTCTime& start, const TPUTCTime& end) {
  LogInfo("READ_HDS_FILE");
  read_ = 0;
  written_ = 0;
  const std::vector<int64_t> ids = source_.ChannelIds();
  bool result = true;
  uint64_t taken = 0;
  const bool timed = start.IsValid() && end.IsValid();
  for (size_t n = 0; timed && n < ids.size() && result; ++n) {
    UpdateProgress(n + 1, ids.size());
    source_.Narrow(ids[n]);
    result = source_.StartData(start, end, kLegacyCarriedTypes | kLegacyLeftOutTypes) &&
             DrainRead([&](Client::TPValue* value) {
               if (++taken % kPumpEvery == kPumpAt) Pump();
               if (LeftOut(value->type)) {
                 ++leftOut_[ids[n]];
                 return true;
               }
               // A block counts as one value read but each of its samples as one written: a block
               // of 10 adds 1 here and 10 to written_.
               ++read_;
               return WriteValue(ids[n], *value);
             });
  }
  // Runs after a failure too. The next part's analysis and reading depend on the full channel
  // list.
  source_.Restore(ids);
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText("READ_INFO"), static_cast<int>(read_),
            static_cast<int>(written_));
  return result;
}

// With `complete` the file is finished with its end time, otherwise merely closed. An incomplete
// file on an acquired handle always gives false, so the caller looks at the result only for a file
// that was fully written.
bool TPDwkWriter::CloseCreatedDwkFile(const TPUTCTime& end, bool complete) {
  if (!acquired_) return !complete;
  // Cleared first, so a second call does not touch the handle again.
  acquired_ = false;
  errno = 0;
  const bool closed = complete ? library_.MemFileCloseCreated(kHandle, LocalDateTime(end)) != 0
                               : library_.MemFileClose(kHandle) != 0;
  if (!closed && complete) writeError_ = errno != 0 ? errno : EIO;
  if (closed && complete) LogInfo("CLOSE_DWK_FILE");
  // The handle is released even when the close failed; otherwise it would stay taken for the next
  // part.
  const bool released = library_.MemFileReleaseHandle(kHandle) != 0;
  return closed && released && complete;
}

// Finds the end of a part by counting values in consecutive windows from `start` until
// limits_.partValues is reached. The part ends with a whole window, so it can exceed the limit by
// what that window holds. A start past the last value reads nothing and returns true with `end`
// before `start`.
bool TPDwkWriter::AnalyseDwkPart(const TPUTCTime& start, TPUTCTime& end) {
  const TPUTCTime first = source_.FirstTime();
  const TPUTCTime last = source_.LastTime();
  // A thousandth of the stored span: 5,000,000 ns gives windows of 5000 ns, such as 0 to 4999 and
  // 5000 to 9999. The minimum of 1 keeps the cursor moving when the span is below 1000 ns.
  const int64_t step = std::max<int64_t>(1, (last.count - first.count) / 1000);
  TPUTCTime cursor = start;
  uint64_t count = 0;
  while (count < limits_.partValues) {
    TPUTCTime windowEnd = cursor.PlusNs(step - 1);
    // The last window is cut at the last value. The next cursor then lies beyond it, which ends
    // the loop below with `end` at the last value.
    if (last.IsValid() && windowEnd.IsValid() && last.count < windowEnd.count) windowEnd = last;
    end = windowEnd;
    if (windowEnd.IsValid() && cursor.IsValid() && windowEnd.count < cursor.count) break;
    if (!source_.StartData(cursor, windowEnd, kLegacyCarriedTypes)) return false;
    const bool drained = DrainRead([&](Client::TPValue* value) {
      // Blocks count by their samples, since each sample becomes a value of its own in the file.
      count += value->type == TPValueType::BlockTime ? value->GetBlockSampleCount() : 1;
      if (count % kPumpEvery == kPumpAt) {
        UpdateProgress(count, limits_.partValues);
        Pump();
      }
      return true;
    });
    if (!drained) return false;
    cursor = cursor.PlusNs(step);
  }
  return true;
}

// One warning per channel for the whole conversion, all parts together; clearing the counts keeps
// them out of the next conversion.
void TPDwkWriter::WarnLeftOut() {
  for (const auto& [id, count] : leftOut_) {
    WarnUser(CFormat(ImporterText(kLegacyValuesLeftOut).c_str(), ChannelIdText(id).c_str(), names_[id].c_str(),
                     std::to_string(count).c_str()));
  }
  leftOut_.clear();
}

// Converts one source. The source is closed on every path through here, and the left-out values
// are reported only when everything succeeded.
bool ConvertHdsToDwk(TPDwkWriter& writer, TPLegacyExportSource& source, const std::string& sourcePath,
                     const std::string& dest, int64_t fileIndex, const SPDwkLimits& limits) {
  bool result = true;
  const auto onePart = [&](const std::string& path, const TPUTCTime& from, const TPUTCTime& to) {
    bool written = false;
    if (RefuseExportDestination(path, sourcePath)) return false;
    if (!writer.CreateDwkFile(path, from, to)) {
      // Named there, in the one line that a message box shows as well.
    } else if (!writer.ReadHDSFile(from, to)) {
      // A refused write names the file and the system's reason: the source was read.
      if (writer.WriteError() != 0) {
        LogExportWriteFailed(path, writer.WriteError());
      } else {
        LogSourceReadError(sourcePath);
      }
    } else {
      written = true;
    }
    // The close stands first in the condition so that it runs for a failed file as well and gives
    // back the handle. Its result matters only when the file had been written.
    if (!writer.CloseCreatedDwkFile(to, written) && written) {
      LogConversionError("FILE_CLOSE_ERROR", path);
      if (writer.WriteError() != 0) LogExportWriteFailed(path, writer.WriteError());
      written = false;
    }
    return written;
  };
  if (!source.Open(sourcePath)) {
    LogOpenError(sourcePath);
    result = false;
  } else if (!source.FirstTime().IsValid() || !source.LastTime().IsValid()) {
    WarnNoValue(sourcePath);
    result = onePart(dest, TPUTCTime(), TPUTCTime());
  } else if (source.TotalFileSize() <= limits.singleFileBytes) {
    result = onePart(dest, source.FirstTime(), source.LastTime());
  } else {
    std::vector<std::string> parts;
    const TPUTCTime last = source.LastTime();
    TPUTCTime start = source.FirstTime();
    for (int64_t n = 1; result; ++n) {
      SetCurrentFile(fileIndex, n, ", Analyse");
      TPUTCTime end;
      if (!writer.AnalyseDwkPart(start, end)) {
        result = false;
        break;
      }
      SetCurrentFile(fileIndex, n, "");
      // The regular end of the loop: after the part that ends at the last value, `start` is one
      // nanosecond past it.
      if (!start.IsValid() || !last.IsValid() || start.count > last.count) break;
      // Keeps the span from running backwards, so that the next start lies after this one.
      if (!end.IsValid() || end.count < start.count) end = last;
      // The last four characters of the destination, taken as its extension, give way to the
      // number: "run.dwk" becomes "run_1.dwk", then "run_2.dwk".
      const std::string part = dest.substr(0, dest.size() >= 4 ? dest.size() - 4 : 0) + "_" + std::to_string(n) + ".dwk";
      result = onePart(part, start, end);
      // Holds finished parts only. If a later part fails, these are removed again, so that an
      // incomplete set is not taken for the whole export.
      if (result) parts.push_back(part);
      start = end.PlusNs(1);
    }
    if (!result) {
      for (const std::string& part : parts) {
        if (Platform::RemoveFile(part)) {
          LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyPartRemoved), part.c_str());
        }
      }
    }
  }
  if (!source.Close()) {
    LogConversionError("FILE_CLOSE_ERROR", sourcePath);
    result = false;
  }
  if (result) writer.WarnLeftOut();
  return result;
}

}  // namespace Morvane
