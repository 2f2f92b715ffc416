// The memory-export reader: value files, the device id, the configuration versions.
#include "Morvane/Import/VorkDataConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "Morvane/CommandLine.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/XmlFiles.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

namespace fs = std::filesystem;

// The bytes the reader keeps of the file at a time: a few of the largest records.
constexpr int64_t kChunkBytes = 4 * Tarnex::kMaxRecordSize;
// The bytes GetValueRecordSize looks at: the header and a length payload's body length.
constexpr int64_t kSizingBytes = Tarnex::kRecordHeaderSize + Tarnex::kBodyLengthSize;
// The name of a channel's configuration versions after its hex number.
constexpr char kConfigMask[] = "*.xml";

// A channel configuration version, read-only; one that is there but does not load is named with
// why in a Warning (it is never chosen).
std::unique_ptr<Common::TPXMLConfig> LoadVersion(const std::string& path) {
  // `cause` receives the loader's reason and goes into the Warning. A path that no longer exists
  // stays silent here, and AddMemExportChannelConfigs logs that case itself.
  std::string cause;
  std::unique_ptr<Common::TPXMLConfig> config = LoadXmlFile(path, cause);
  if (config == nullptr && fs::exists(path)) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kChannelConfigNotUsed), path.c_str(), cause.c_str());
  }
  return config;
}

// The part of `path` up to and including its last slash, so a name can be appended directly:
// "a/b.xml" gives "a/". A bare name gives an empty folder, which the callers turn into "." before
// they search.
std::string FolderWithSeparator(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The top of the export tree of a value file: two folders above the file's own.
std::string TreeTop(const std::string& path) {
  // With "/exp/mem/G1/a.memexport" the folder starts as "/exp/mem/G1/". Each round drops the
  // closing slash and cuts back to the one before it: "/exp/mem/", then "/exp/". A lone "/" is too
  // short to pop and stays the root, and a relative path that runs out of folders ends as an empty
  // string.
  std::string folder = FolderWithSeparator(path);
  for (int level = 0; level < 2; ++level) {
    if (folder.size() >= 2) folder.pop_back();
    folder = FolderWithSeparator(folder);
  }
  return folder;
}

// The device id of the status file's "Hardware" node: its "HighID", else (only when there is
// no "HighID" at all, even one that reads as 0) its "SerialNo". 0, none, without the node or
// when the attribute does not read (not 8 hexadecimal digits, or FFFFFFFF).
uint32_t StatusDeviceId(Common::TPXMLNode* hardware) {
  if (hardware == nullptr) return 0;
  uint32_t id = 0;
  // Both failure cases end as 0, which OpenMemExport takes as the sign to use a made-up id
  // instead.
  return hardware->GetAttributeHex32(hardware->FindAttribute("HighID") ? "HighID" : "SerialNo", id) ? id : 0;
}

// Eight upper-case digits with leading zeros, so 255 gives "000000FF". The text serves in messages
// and as the start of a channel's configuration file mask. The buffer is exactly the eight digits
// and the terminator.
std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Whether a name's time text is a real date and time: YYYY-MM-DDThh_mm_ss.fff+hh_mm (":" also
// taken for "_"), every field in its range. The time reader alone would carry a month 13 over.
bool RealNameTime(const std::string& text) {
  // Reads `count` decimal digits from `at` without a bounds check of its own. The length test that
  // opens the condition below must therefore stay first.
  const auto digits = [&](size_t at, size_t count, int& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  const auto separator = [&](size_t at) { return text[at] == '_' || text[at] == ':'; };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, zoneHour = 0, zoneMinute = 0;
  if (text.size() != kNameTimeLength || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || !separator(13) ||
      !digits(14, 2, minute) || !separator(16) || !digits(17, 2, second) || text[19] != '.' ||
      !digits(20, 3, millis) || (text[23] != '+' && text[23] != '-') || !digits(24, 2, zoneHour) ||
      !separator(26) || !digits(27, 2, zoneMinute)) {
    return false;
  }
  // February is listed with 29 days, and the leap test then refuses the 29th in common years:
  // 2000-02-29 passes, 1900-02-29 does not, because 1900 divides by 100 but not by 400.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return false;
  }
  return hour < 24 && minute < 60 && second < 60 && zoneHour < 24 && zoneMinute < 60;
}

}  // namespace

TPUTCTime NameTime(const std::string& text, const char* marker) {
  TPUTCTime time = TPUTCTime::ZeroTime();
  // Without flags the time counts as invalid, so both early returns below hand back an invalid
  // time and not a real one at zero.
  time.flags = 0;
  const size_t at = text.find(marker);
  if (at == std::string::npos) return time;
  const size_t start = at + std::char_traits<char>::length(marker);
  // The whole time text must fit behind the marker. "__fromtime__" has 12 characters, so a marker
  // found at 5 starts the time at 17 and the name needs at least 46 characters.
  if (start + kNameTimeLength > text.size()) return time;
  const std::string timeText = text.substr(start, kNameTimeLength);
  // The field check comes first because FromString alone would accept out-of-range fields. Text
  // that reads as a duration is no point in time and is refused as well.
  if (!RealNameTime(timeText) || !time.FromString(timeText) || time.IsDuration()) time.flags = 0;
  return time;
}

SPNameSpan ReadNameSpan(const std::string& name) {
  SPNameSpan span;
  span.from = NameTime(name, kFromTimeMarker);
  span.to = NameTime(name, kToTimeMarker);
  // Both ends must read. A name with a single usable marker has no valid span, though the end that
  // did read stays in its field.
  span.valid = span.from.IsValid() && span.to.IsValid();
  return span;
}

std::vector<std::string> SearchSorted(const std::string& folder, const std::string& pattern, int* error) {
  std::vector<std::string> names;
  if (error != nullptr) *error = 0;
  // A match that carries an error stands for a failed search, not for an entry, so its name is
  // left out. Callers that pass no `error` see such a failure as an empty result.
  for (const TPPatternMatch& match : SearchFolder(folder, pattern)) {
    if (match.error == 0) {
      names.push_back(match.name);
    } else if (error != nullptr) {
      *error = match.error;
    }
  }
  std::sort(names.begin(), names.end(), SourceNameLess);
  return names;
}

TPFixedName ResolveFixedName(const std::string& folder, const std::string& name, std::string& path) {
  path = folder + name;
  // The error_code overload keeps an unreadable folder from throwing; the search below then
  // decides. An exact spelling wins at once, even when variants in other case lie beside it.
  std::error_code error;
  if (fs::exists(path, error)) return TPFixedName::Found;
  const std::vector<std::string> found = SearchSorted(folder.empty() ? "." : folder, name);
  if (found.empty()) return TPFixedName::Missing;
  if (found.size() == 1) {
    path = folder + found.front();
    return TPFixedName::Found;
  }
  // `path` still holds the name as spelt here, so the message gives the wanted path first and then
  // the quoted variants, separated by commas.
  std::string list;
  for (const std::string& variant : found) list += (list.empty() ? "'" : ", '") + folder + variant + "'";
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kFixedNameAmbiguous), path.c_str(), list.c_str());
  return TPFixedName::Ambiguous;
}

uint64_t SPImportCounts::SkippedTotal() const {
  uint64_t total = 0;
  // Slot 0 is part of this sum, while SkippedText starts at reason 1. The total can therefore be
  // larger than the numbers in the text add up to.
  for (const uint64_t count : skipped) total += count;
  return total;
}

std::string SPImportCounts::SkippedText() const {
  std::string text;
  for (size_t reason = 1; reason < skipped.size(); ++reason) {
    if (skipped[reason] == 0) continue;
    if (!text.empty()) text += ", ";
    text += Tarnex::NoValueReasonText(static_cast<Tarnex::TPNoValueReason>(reason));
    text += " " + std::to_string(skipped[reason]);
  }
  return text.empty() ? "none" : text;
}

TPMemExportReader::TPMemExportReader(TPDeviceSource& source) : source_(source) {}
TPMemExportReader::~TPMemExportReader() = default;

TPMemExportReader& MemExportReader() {
  // The reader keeps a reference to the source, so the source must be constructed first. Function
  // statics are destroyed in reverse order, which lets the source outlive the reader.
  static TPDeviceSource source;
  static TPMemExportReader reader(source);
  return reader;
}

void TPMemExportReader::Pump() {
  // A callback set on the reader takes precedence over the conversion front. With neither, pumping
  // does nothing.
  if (pump) {
    pump();
  } else if (ConversionFront() != nullptr) {
    ConversionFront()->Pump();
  }
}

bool TPMemExportReader::OpenMemExport(const std::string& path) {
  // Closing first drops an earlier file together with its device id. The status flag is cleared
  // before the open, so a value file that does not open is reported with StatusFileFailed() false.
  CloseMemExport();
  statusFileFailed_ = false;
  try {
    Common::TPFileStreamOptions options;
    options.readOnly = true;
    options.sequential = true;
    options.regularOnly = true;
    stream_ = std::make_unique<Common::TPFileStream>(path, options);
  } catch (const std::exception&) {
    return false;
  }
  path_ = path;
  fileSize_ = stream_->Size();
  position_ = 0;
  chunkStart_ = 0;
  chunkLength_ = 0;
  // A 0 here means "not fixed yet". A missing status file and one without a usable id both leave
  // it at 0 and so reach the made-up id below.
  source_.ConvertDeviceId = 0;
  const std::string top = TreeTop(path);
  const bool opened = GuardCall("OpenMemExport", false, [&] {
    std::string statusPath;
    const TPFixedName status = ResolveFixedName(top, kStatusFileName, statusPath);
    // An irregular file is refused before the XML loader touches it. A status file that is merely
    // missing is no failure, and the open goes on with a made-up id.
    statusFileFailed_ =
        status == TPFixedName::Ambiguous || (status == TPFixedName::Found && RefusedAsIrregular(statusPath));
    if (statusFileFailed_) return false;
    if (status == TPFixedName::Found) {
      std::string cause;
      const std::unique_ptr<Common::TPXMLConfig> document = LoadXmlFile(statusPath, cause);
      if (document == nullptr) {
        LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStatusFileUnreadable), statusPath.c_str(),
                  cause.c_str());
        statusFileFailed_ = true;
        return false;
      }
      source_.ConvertDeviceId = StatusDeviceId(document->Root()->GetChild("Hardware"));
    }
    // The id belongs to the top of the tree, not to the value file, so the top folder is the key
    // passed on. The Warning appears just when the source reports through `made` that it made the
    // id up.
    if (source_.ConvertDeviceId == 0) {
      bool made = false;
      source_.ConvertDeviceId = source_.MadeUpDeviceId(top, made);
      if (made) {
        LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kDeviceIdMadeUp), top.c_str(),
                  Hex8(source_.ConvertDeviceId).c_str());
      }
    }
    return true;
  });
  // Covers the refusals above as well as a failure caught by the guard. With the stream gone,
  // DecodeMemExport refuses to run.
  if (!opened) {
    stream_.reset();
    source_.ConvertDeviceId = 0;
  }
  return opened;
}

bool TPMemExportReader::CloseMemExport() {
  const bool closed = GuardCall("CloseMemExport", false, [&] {
    stream_.reset();
    return true;
  });
  // The cleanup is outside the guard, so it happens even when the guarded close failed. Clearing
  // the vector alone would keep its memory, hence the request to shrink. The counts and the cached
  // version times survive a close.
  stream_.reset();
  source_.ConvertDeviceId = 0;
  chunk_.clear();
  chunk_.shrink_to_fit();
  chunkLength_ = 0;
  return closed;
}

bool TPMemExportReader::DecodeMemExport(TPImportDataBase& database) {
  if (stream_ == nullptr) return false;
  // The source's channel list is to hold this file's channels alone, because
  // AddMemExportChannelConfigs walks that list afterwards. Call it before the next decode.
  // `position_` is not rewound here: a second decode without reopening goes on where the first one
  // stopped.
  source_.ForgetChannels();
  valueCount_ = 0;
  const bool read = GuardCall("DecodeMemExport", false, [&] { return ReadRecords(database); });
  // Done after a failed read too, since its values up to the failure may already be in the
  // database. The set keeps a channel from counting once per file: files with channels {1, 2} and
  // {2, 3} give 3.
  channelsMet_.insert(source_.ConvertChannelIds().begin(), source_.ConvertChannelIds().end());
  counts_.channels = channelsMet_.size();
  return read;
}

// Makes the bytes from `position` on available in the chunk; false on a read error or a short
// read. It does not compare the result with `wanted`, so the caller must ask for no more than the
// file has left and no more than one largest record.
bool TPMemExportReader::Refill(int64_t position, int64_t wanted) {
  if (position >= chunkStart_ && position + wanted <= chunkStart_ + chunkLength_) return true;
  if (chunk_.size() < static_cast<size_t>(kChunkBytes)) chunk_.resize(kChunkBytes);
  // Keep what the chunk holds from `position` on and read behind it.
  int64_t kept = 0;
  // The kept bytes may overlap their new place, so this needs memmove. With 400 bytes held from
  // offset 0 and position 300, the last 100 move to the front and reading goes on at offset 400.
  if (position >= chunkStart_ && position < chunkStart_ + chunkLength_) {
    kept = chunkStart_ + chunkLength_ - position;
    std::memmove(chunk_.data(), chunk_.data() + (position - chunkStart_), static_cast<size_t>(kept));
  }
  chunkStart_ = position;
  chunkLength_ = kept;
  // Limited by the free room in the chunk and by the end of the file. At the end nothing is left
  // to read, and 0 equals 0 counts as success.
  const int64_t toRead = std::min<int64_t>(kChunkBytes - kept, fileSize_ - (position + kept));
  int error = 0;
  const int64_t got = toRead > 0 ? stream_->ReadAt(position + kept, chunk_.data() + kept, toRead, &error) : 0;
  if (got > 0) chunkLength_ += got;
  return got == toRead;
}

void TPMemExportReader::LogSkipped(const uint8_t* bytes, size_t size, int64_t position) {
  LogUndecodedRecord(bytes, size, position);
}

void LogUndecodedRecord(const uint8_t* bytes, size_t size, int64_t position) {
  std::string dump;
  // A record of 100 bytes shows 64 of them and then "...(100 bytes)". `item` holds exactly "$",
  // two digits and the terminator.
  const size_t shown = std::min(size, kDumpBytes);
  char item[4];
  for (size_t i = 0; i < shown; ++i) {
    std::snprintf(item, sizeof item, "$%2.2x", bytes[i]);
    dump += item;
  }
  if (size > shown) dump += "...(" + std::to_string(size) + " bytes)";
  LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Vork value decode failed: %s @ 0x%lx", dump.c_str(),
            static_cast<unsigned long>(static_cast<uint32_t>(position)));
}

bool TPMemExportReader::ReadRecords(TPImportDataBase& database) {
  // Decoded values wait here until they are handed over together: one hold of the database's
  // lock and one wake of its thread for the lot.
  std::vector<Client::TPValue*> batch;
  // A batch is handed over on reaching this size and clearing keeps the buffer, so the vector does
  // not have to grow while decoding.
  batch.reserve(kHandOverValues);
  try {
    // The batch lives in this method and goes down by reference, so the values in it are still
    // reachable after an exception has left DecodeRecords.
    return DecodeRecords(database, batch);
  } catch (...) {
    // What was decoded before the failure is handed over, as it would have been value by value.
    HandOver(database, batch);
    // Thrown on so that the guard in DecodeMemExport turns the failure into false.
    throw;
  }
}

bool TPMemExportReader::DecodeRecords(TPImportDataBase& database, std::vector<Client::TPValue*>& batch) {
  Common::TPMemoryStream record;
  // Emptied for every record: a floor keeps its buffer instead of freeing and taking it again.
  record.SetMinCapacity(static_cast<uint32_t>(Common::TPMemoryStream::kBlockCapacity));
  Tarnex::TPVorkValue vork;
  // Ends the decode at a bad record, yet the values read before it still reach the database.
  // `position_` stays on the bad record.
  const auto corrupt = [&](int64_t at) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Corrupt mem export binaery data @ 0x%lx",
              static_cast<unsigned long>(static_cast<uint32_t>(at)));
    HandOver(database, batch);
    return false;
  };
  while (position_ < fileSize_) {
    // Checked before each record, so a stop takes effect between records and keeps what has been
    // decoded so far.
    if (Platform::StopRequested()) {
      HandOver(database, batch);
      return false;
    }
    const int64_t start = position_;
    const int64_t left = fileSize_ - start;
    // A file that cannot be read fails the decode; the caller names it (FILE_READ_ERROR).
    if (!Refill(start, std::min(left, Tarnex::kMaxRecordSize))) {
      HandOver(database, batch);
      return false;
    }
    // Points into the chunk, so it holds only until the next Refill, which may move the bytes.
    const uint8_t* bytes = chunk_.data() + (start - chunkStart_);
    // The size from the header alone; a record longer than the bytes left or than any record
    // can be is corrupt before anything is copied.
    record.SetSize(0);
    record.SetPosition(0);
    record.Write(bytes, std::min(left, kSizingBytes));
    record.SetPosition(0);
    const int64_t size = Tarnex::GetValueRecordSize(record);
    // A size of 0 has to be refused as well, since the position would not advance and the loop
    // would not end.
    if (size == 0 || size > left || size > Tarnex::kMaxRecordSize) return corrupt(start);
    record.SetSize(0);
    record.SetPosition(0);
    record.Write(bytes, size);
    record.SetPosition(0);
    if (!Tarnex::ReadValueRecord(vork, record)) return corrupt(start);
    ++counts_.records;
    // Advanced before the value is looked at, so a whole record that gives no value is logged,
    // counted and passed over instead of stopping the decode.
    position_ = start + size;
    Tarnex::TPNoValueReason reason = Tarnex::TPNoValueReason::None;
    Client::TPValue* value = vork.GetValue(source_.ConvertDeviceId, true, &reason);
    if (value == nullptr) {
      // A reason beyond the array is counted in slot 0, which keeps the index in bounds.
      ++counts_.skipped[static_cast<size_t>(reason) < counts_.skipped.size() ? static_cast<size_t>(reason) : 0];
      LogSkipped(bytes, static_cast<size_t>(size), start);
      continue;
    }
    ++valueCount_;
    // True at the 5,000th value, the 15,000th and so on. The current value is not in the batch
    // yet, so the first hand-over here carries 4,999 values.
    if (valueCount_ % kPumpEvery == kPumpAt) {
      if (!HandOver(database, batch)) return false;
      Pump();
    }
    const int64_t channelId = value->channelId;
    // The channel is made known to the database while its value is still waiting in the batch, so
    // the channel arrives before the value.
    if (source_.NoteChannel(channelId)) database.AddChannel(channelId);
    batch.push_back(value);
    // After the first pump, values 5,000 to 14,999 fill a batch of exactly 10,000. The hand-over
    // before the next pump then finds nothing to do.
    if (batch.size() == kHandOverValues && !HandOver(database, batch)) return false;
  }
  // Hands over the remainder, which is less than a full batch. If the database has stopped
  // storing, the whole decode still fails here.
  return HandOver(database, batch);
}

bool TPMemExportReader::HandOver(TPImportDataBase& database, std::vector<Client::TPValue*>& batch) {
  // An empty batch does not ask the database anything, so a database that has stopped is noticed
  // with the next batch that holds values.
  if (batch.empty()) return true;
  // Each round waits for a limited time and then pumps, so the front keeps handling input however
  // long the database stays full.
  while (database.GetFull()) {
    if (fullWait) {
      fullWait();
    } else {
      database.WaitWhileFull(kFullWaitMs);
    }
    Pump();
  }
  size_t handed = 0;
  size_t refused = 0;
  const bool storing = database.AddValues(batch.data(), batch.size(), handed, refused, nullptr);
  counts_.offered += handed;
  counts_.refused += refused;
  // Values from `handed` on were not taken and still belong to the reader, which must release
  // them. Those before it are no longer the reader's, including the ones counted as refused.
  for (size_t i = handed; i < batch.size(); ++i) Client::TPValue::Release(batch[i]);
  batch.clear();
  if (storing) return true;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kDataBaseStopped), path_.c_str());
  return false;
}

const std::optional<TPUTCTime>& TPMemExportReader::LastModified(const std::string& path) {
  const auto found = lastModified_.find(path);
  if (found != lastModified_.end()) return found->second;
  std::optional<TPUTCTime> time;
  const std::unique_ptr<Common::TPXMLConfig> config = LoadVersion(path);
  TPUTCTime read = TPUTCTime::ZeroTime();
  if (config != nullptr && config->Root()->GetAttributeTime("LastModified", read)) time = read;
  // A file without a usable time is cached as well, so its Warning is not repeated for further
  // lookups. Map entries do not move on insertion, so the returned reference stays good when other
  // paths are added.
  return lastModified_.emplace(path, time).first->second;
}

std::string TPMemExportReader::FindConfigFile(const std::string& pattern, const TPUTCTime& reference) {
  // The split is at the last slash, so wildcards work in the name part and not in the folder.
  const std::string folder = FolderWithSeparator(pattern);
  const std::string mask = pattern.substr(folder.size());
  return FindConfigFile(folder, SearchSorted(folder.empty() ? "." : folder, mask), mask, reference);
}

std::string TPMemExportReader::FindConfigFile(const std::string& folder, const std::vector<std::string>& names,
                                              const std::string& mask, const TPUTCTime& reference) {
  std::vector<std::pair<std::string, TPUTCTime>> versions;
  for (const std::string& name : names) {
    if (!WildcardMatch(mask, name)) continue;
    // Tested before loading. The flag outlives this call, and AddMemExportChannelConfigs reads it
    // to report the refusal in its answer.
    if (RefusedAsIrregular(folder + name)) {
      irregularMet_ = true;
      continue;
    }
    // Guarded one by one, so a version that throws drops out alone and the others remain
    // candidates.
    GuardCall("FindConfigFile", [&] {
      const std::optional<TPUTCTime>& time = LastModified(folder + name);
      if (time.has_value() && time->IsValid()) versions.emplace_back(folder + name, *time);
    });
  }
  std::string answer;
  // Takes the latest version strictly before the reference. With versions at 10, 20 and 30, a
  // reference of 25 gives 20, and a reference of exactly 20 gives 10. On equal times the first in
  // name order stays.
  TPUTCTime best = TPUTCTime::MinTime();
  for (const auto& [path, time] : versions) {
    if (reference.IsValid() && time.count < reference.count && time.count > best.count) {
      answer = path;
      best = time;
    }
  }
  if (!answer.empty()) return answer;
  // Reached when no version is older than the reference or the reference is invalid. The oldest
  // version then serves: with 10, 20 and 30 and a reference of 5, that is 10.
  best = TPUTCTime::MaxTime();
  for (const auto& [path, time] : versions) {
    if (time.count < best.count) {
      answer = path;
      best = time;
    }
  }
  return answer;
}

bool TPMemExportReader::AddMemExportChannelConfigs(TPImportDataBase& database, const std::string& sourcePath,
                                                   const TPUTCTime& reference, const std::string& configFolder) {
  std::string folder = configFolder;
  if (folder.empty()) {
    std::string resolved;
    // A missing folder is not an error at this point. The search then finds no names, and each
    // channel fails further down for want of a configuration.
    if (ResolveFixedName(TreeTop(sourcePath), "Config", resolved) == TPFixedName::Ambiguous) return false;
    folder = resolved + "/";
  }
  // The folder is read once for all channels; each channel's mask picks from its names.
  const std::string searched = FolderWithSeparator(folder + kConfigMask);
  // Empty when the folder ends with a slash. Otherwise its last part becomes the start of the file
  // name: "/d/Conf" searches "/d/" with masks such as "Conf0000000A*.xml".
  const std::string prefix = folder.substr(searched.size());
  const std::vector<std::string> names = SearchSorted(searched.empty() ? "." : searched, "*");
  Common::TPXMLConfig merged(Common::SPXMLConfigSettings{});
  bool answer = true;
  irregularMet_ = false;
  Common::TPXMLNode* list = nullptr;
  for (const int64_t channelId : source_.ConvertChannelIds()) {
    // File names and the configuration lookup use the low 32 bits of the channel ID.
    const auto number = static_cast<uint32_t>(channelId);
    const std::string chosen = FindConfigFile(searched, names, prefix + Hex8(number) + kConfigMask, reference);
    // Loaded again although its time has been read already, because the cache keeps the time and
    // not the document.
    const std::unique_ptr<Common::TPXMLConfig> loaded = chosen.empty() ? nullptr : LoadVersion(chosen);
    if (loaded == nullptr) {
      // A chosen file that exists but does not load has been named in LoadVersion's Warning, so
      // this line is for channels without a candidate or whose file has gone.
      if (chosen.empty() || !fs::exists(chosen)) {
        LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Find configuratio failed for channel: 0x%8.8x",
                  number);
      }
      continue;
    }
    if (list == nullptr) list = merged.Root()->GetChild("ChannelList", true);
    Common::TPXMLNode::CopyFromNode(list->InternalAddChild("Config", false), loaded->Root(), false);
  }
  Tarnex::TPReferencedIds guard;
  // A second pass, because the build is given the merged document as a whole, which must hold the
  // chosen versions of all channels by then.
  for (const int64_t channelId : source_.ConvertChannelIds()) {
    const auto number = static_cast<uint32_t>(channelId);
    Common::TPXMLNode* channel = Tarnex::FindConfigChannel(number, &merged);
    Client::TPChannel* built = channel != nullptr && channel->GetParent() != nullptr
                                   ? Tarnex::BuildChannelFromConfig(channel->GetParent(), source_.ConvertDeviceId,
                                                                    &merged, guard)
                                   : nullptr;
    // One channel without a configuration makes the answer false but does not keep the remaining
    // channels from getting theirs. Channels skipped in the first pass are accounted for here.
    if (built == nullptr) {
      answer = false;
      continue;
    }
    if (!database.AddChannelConfig(built, reference)) {
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kConfigRefused), Hex8(number).c_str(),
                sourcePath.c_str());
      answer = false;
      continue;
    }
    ++counts_.configs;
  }
  return answer && !irregularMet_;
}

}  // namespace Morvane
