#include "HDB/Parts/THDBDataFile.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <tuple>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

// The unit's message texts: key, English, German.
constexpr int kMessageTexts = 2;
const char* const MESSAGES[] = {
    "OpenException", "Open file failed: %s", "Öffnen der Datei fehlgeschlagen: %s",
    "CreateException", "Create file failed: %s", "Erzeugen der Datei fehlgeschlagen: %s",
    "OpenFileError", "Can not open file: %s", "Datei kann nicht geöffnet werden: %s",
    "CreateFileError", "Can not create file: %s", "Datei kann nicht erzeugt werden: %s",
    "UnknownFileError", "Unknown filetype, file: %s", "Unbekannter Dateityp: %s",
    "ReadOnlyFile", "Can not write value into readonly file: %s",
    "Messwert kann nicht in schreibgeschützte Datei geschrieben werden: %s",
    "CannotWriteValue", "Can not write value(s) (0x%16.16llX) into database (%d)",
    "Messwert(e) (0x%16.16llX) können nicht gespeichert werden (%d)",
    "NotCleanClosed", "The file(s) %s.* was not properly closed, file may be corrupted.",
    ("Die Datei(en) %s.* wurde(n) nicht ordentlich geschlossen. Die Daten sind möglicherweise beschädigt / "
     "unvollständig."),
    "MissingChannelConfig", "Channel 0x%16.16llX has no configuration stored in file: %s.*.",
    "Für Kanal 0x%16.16llX ist in Datei(en) %s.* keine Konfiguration gespeichert.",
    "MissingChannelConfigs", "Channels without a configuration stored in file %s.*: %d (the log names each).",
    "Kanäle ohne in Datei(en) %s.* gespeicherte Konfiguration: %d (das Log nennt jeden).",
};
constexpr int kMessageRows = static_cast<int>(std::size(MESSAGES)) / (kMessageTexts + 1);

// A new part's stores reach the index as soon as the open has finished; reads of a part that
// just opened keep it for this long before the idle release may take it.
constexpr int64_t kOpenGraceNs = 5'000'000'000;
constexpr int64_t kNoArgument = 0;
std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// Whether the header frame of the index file, read as it lies, may stand for stored values: it
// counts some, or the part was not closed cleanly (its count is that of the last flush).
bool MayHoldValues(const SPHeaderPayload& payload) { return payload.ValueCount != 0 || payload.CleanlyClosed == 0; }

bool HeaderStandsForValues(Common::TPFileStream& index) {
  SPHeaderPayload payload;
  return PeekHeaderPayload(index, payload) && MayHoldValues(payload);
}

// Whether the header names frames of the mean file: the no-mean chain, or means of values.
bool HeaderNamesMeanFrames(Common::TPFileStream& index) {
  SPHeaderPayload payload;
  if (!PeekHeaderPayload(index, payload)) return false;
  return payload.FirstNoMeanPosition != 0 || (MayHoldValues(payload) && payload.MeanPrecision0 != 0);
}

}  // namespace

void HDBDataFileStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    GlobalTranslator().AddStringArray(MESSAGES, kMessageRows, kMessageTexts);
    HDBFileDirFileStartup();
    RegisterCommandStep<&TPDataFile::DoOpen>(TPCommandStepTag::DataFile_DoOpen);
    RegisterCommandStep<&TPDataFile::OpenDone>(TPCommandStepTag::DataFile_OpenDone);
    RegisterCommandStep<&TPDataFile::CloseDone>(TPCommandStepTag::DataFile_CloseDone);
    RegisterCommandStep<&TPDataFile::DoFlush>(TPCommandStepTag::DataFile_DoFlush);
    RegisterCommandStep<&TPDataFile::DoFlush2>(TPCommandStepTag::DataFile_DoFlush2);
    RegisterCommandStep<&TPDataFile::FlushDone>(TPCommandStepTag::DataFile_FlushDone);
    RegisterCommandStep<&TPDataFile::UnloadDone>(TPCommandStepTag::DataFile_UnloadDone);
    RegisterCommandStep<&TPDataFile::DoReadValues>(TPCommandStepTag::DataFile_DoReadValues);
    RegisterCommandStep<&TPDataFile::DoSearchPreValues>(TPCommandStepTag::DataFile_DoSearchPreValues);
    RegisterCommandStep<&TPDataFile::ReadValuesDone>(TPCommandStepTag::DataFile_ReadValuesDone);
    RegisterCommandStep<&TPDataFile::SearchPreValuesDone>(TPCommandStepTag::DataFile_SearchPreValuesDone);
    RegisterCommandStep<&TPDataFile::ReadNextSlices>(TPCommandStepTag::DataFile_ReadNextSlices);
    RegisterCommandStep<&TPDataFile::CountStores>(TPCommandStepTag::DataFile_CountStores);
    RegisterCommandStep<&TPDataFile::CountNextSlice>(TPCommandStepTag::DataFile_CountNextSlice);
  });
}

uint8_t TPDataFile::SecondMeanPrecision(uint8_t precision) {
  switch (precision) {
    case 2:  // 1 s
      return 5;
    case 19:  // 10 ms
      return 2;
    case 20:  // 50 ms
      return 3;
    case 21:  // 200 ms
      return 4;
    default:
      return 0;
  }
}

TPDataFile::TPDataFile(TPHistoricalDataBase* database, const std::string& name, int64_t begin, int64_t end,
                       uint8_t meanPrecision)
    : database_(database),
      name_(name),
      begin_(begin),
      end_(end),
      meanPrecision_(meanPrecision),
      secondMeanPrecision_(SecondMeanPrecision(meanPrecision)),
      formatVersion_(database->GetFileVersion()),
      lastAccess_(TPUTCTime::NowNs(false)),
      firstTime_(end),
      lastTime_(begin) {
  HDBDataFileStartup();
  HDBObjectMemory.fetch_add(sizeof(TPDataFile));
}

bool TPDataFile::IsSingleFileDataBase() const { return !database_->IsMultiPart(); }

bool TPDataFile::IsOneFilePart() const { return IsSingleFileDataBase() || database_->OnePartFiles; }

int64_t TPDataFile::Clock() const { return database_->LastTimerTime.load(std::memory_order_acquire); }

std::string TPDataFile::GetPartName() {
  const std::string& path = indexPath_.empty() ? name_ : indexPath_;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void TPDataFile::ExtendEnd(int64_t time) {
  if (time > end_) end_ = time;
}

int TPDataFile::Join(int first, int second) {
  if (first <= 0) return second;
  if (second <= 0 || second == first) return first;
  return database_->CreateCommand(first, second, {}, &kNoArgument);
}

// --- Opening.

int TPDataFile::Open(int waitTicket) {
  writable_ = false;
  DropStreams();
  const int result = GuardCall("TPDataFile::Open", int{HDBERR_COMMAND_EXCEPTION}, [&] {
    int opened = IsOneFilePart() ? OpenOneFile() : OpenThreeFiles();
    if (opened < 0) return opened;
    opened = CheckSignatures();
    if (opened < 0) return opened;
    valueIndex_ = std::make_unique<TPValueFrameManager>(database_, this);
    configLog_ = std::make_unique<TPConfigLog>(database_, this);
    return new_ ? OpenNewPart(waitTicket) : OpenExistingPart(waitTicket);
  });
  if (result < 0) return result;
  opened_ = true;
  return openTicket_;
}

// A read-only database makes no file: a part file that is missing fails its open with the
// system's reason, instead of leaving an empty database behind where the user only read.
int TPDataFile::OpenOneFile() {
  const bool readOnly = database_->ReadOnly.load();
  const char* extension = IsSingleFileDataBase() ? kSingleFileExtension : kOnePartExtension;
  SPPartFile file;
  const int result =
      OpenPartFile({extension, readOnly, !readOnly, false, HDBERR_PART_OPEN, HDBERR_PART_CREATE}, file);
  if (result < 0) return result;
  SPPartFile none;
  TakeFiles(file, none, none);
  return 0;
}

int TPDataFile::OpenThreeFiles() {
  const bool readOnly = database_->ReadOnly.load();
  SPPartFile index;
  int result = OpenPartFile(
      {kIndexExtension, readOnly, !readOnly, false, HDBERR_PART_OPEN_INDEX, HDBERR_PART_CREATE_INDEX}, index);
  if (result < 0) return result;
  // A writable part makes the value and mean files it misses; when its index file was made now
  // too, they belong to a new part.
  const int valueFailure = index.created ? HDBERR_PART_CREATE_VALUES : HDBERR_PART_OPEN_VALUES;
  const int meanFailure = index.created ? HDBERR_PART_CREATE_MEANS : HDBERR_PART_OPEN_MEANS;
  // A value file is made anew only while the header counts no value: else the index names
  // frames of the missing file, which a fresh one would answer with other values.
  const bool holdsValues = !index.created && HeaderStandsForValues(*index.stream);
  SPPartFile values;
  result = OpenPartFile({kValueExtension, readOnly, !readOnly && !holdsValues, true, valueFailure, valueFailure}, values);
  if (result < 0) return result;
  if (!readOnly && !values.stream) {
    return FailFile(HDBERR_PART_OPEN_VALUES, "OpenException", "OpenFileError", name_ + kValueExtension,
                    "the part holds values, its value file is missing");
  }
  // So is a mean file while the header names frames in it. A read-only part opens without it:
  // its raw values read as ever, while its means and markers fail their reads.
  const bool holdsMeans = !index.created && HeaderNamesMeanFrames(*index.stream);
  SPPartFile means;
  result = OpenPartFile({kMeanExtension, readOnly, !readOnly && !holdsMeans, true, meanFailure, meanFailure}, means);
  if (result < 0) return result;
  if (!readOnly && !means.stream) {
    return FailFile(HDBERR_PART_OPEN_MEANS, "OpenException", "OpenFileError", name_ + kMeanExtension,
                    "the part holds means, its mean file is missing");
  }
  if (holdsMeans && !means.stream) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0,
              "Mean file %s%s is missing: the means and markers of the part cannot be read, its raw values can",
              name_.c_str(), kMeanExtension);
  }
  TakeFiles(index, values, means);
  return 0;
}

int TPDataFile::OpenPartFile(const SPFileRole& role, SPPartFile& file) {
  const std::string spelt = name_ + role.extension;
  std::vector<std::string> variants;
  const Platform::TPNameMatch match = Platform::FindFileIgnoringCase(spelt, file.path, variants);
  if (match == Platform::TPNameMatch::Ambiguous) {
    return FailFile(role.openFailure, "OpenException", "OpenFileError", spelt,
                    "file names that differ in case only: " + JoinNames(variants));
  }
  if (match == Platform::TPNameMatch::Missing) {
    if (role.createMissing) return CreatePartFile(role, file);
    if (role.optional) return 0;
    // Opened as it is, read-only: it fails with the system's reason.
    file.path = spelt;
  }
  try {
    file.stream = std::make_unique<Common::TPFileStream>(
        file.path, Common::TPFileStreamOptions{.readOnly = role.readOnly,
                                               .preallocate = !database_->OnePartFiles,
                                               .fence = &database_->WriteFence, .fenceLock = &database_->WriteFenceLock});
    // The index role's file starts with the part's header; the value and mean files do not.
    const bool headed = role.extension != kValueExtension && role.extension != kMeanExtension;
    if (!role.readOnly) {
      file.fresh = HDB::StartBlankFile(*file.stream, formatVersion_, headed ? TPHeaderFrame::kFrameSize : 0);
    }
  } catch (const std::exception& exception) {
    file.stream.reset();
    return FailFile(role.openFailure, "OpenException", "OpenFileError", file.path, exception.what());
  }
  return 0;
}

int TPDataFile::CreatePartFile(const SPFileRole& role, SPPartFile& file) {
  file.path = name_ + role.extension;
  try {
    file.stream = std::make_unique<Common::TPFileStream>(
        file.path,
        Common::TPFileStreamOptions{.preallocate = !database_->OnePartFiles, .fence = &database_->WriteFence, .fenceLock = &database_->WriteFenceLock});
    file.created = true;
    database_->FolderSyncNeeded = true;
    WriteFileSignature(*file.stream, formatVersion_, false);
    // The signature is on the disk before anything names the file: a power cut cannot leave the
    // name with a blank first page.
    int error = 0;
    if (!file.stream->Flush(&error)) {
      throw TPException("Sync of the new file failed, " + Platform::SystemErrorText(error));
    }
  } catch (const std::exception& exception) {
    file.stream.reset();
    return FailFile(role.createFailure, "CreateException", "CreateFileError", file.path, exception.what());
  }
  file.fresh = true;
  return 0;
}

int TPDataFile::FailFile(int result, const char* exceptionKey, const char* errorKey, const std::string& path,
                         const std::string& reason) {
  database_->FileOpenFailed(exceptionKey, reason, MessageText(errorKey, path.c_str()));
  writable_ = false;
  return result;
}

void TPDataFile::TakeFiles(SPPartFile& index, SPPartFile& values, SPPartFile& means) {
  new_ = index.fresh;
  cutShort_ = index.fresh && !index.created;
  writable_ = !index.stream->ReadOnly();
  ownedIndex_ = std::move(index.stream);
  indexStream_ = ownedIndex_.get();
  indexPath_ = index.path;
  valueStream_ = indexStream_;
  meanStream_ = indexStream_;
  if (!IsOneFilePart()) {
    ownedValues_ = std::move(values.stream);
    ownedMeans_ = std::move(means.stream);
    valueStream_ = ownedValues_.get();
    meanStream_ = ownedMeans_.get();
    valuePath_ = valueStream_ ? values.path : std::string();
    meanPath_ = meanStream_ ? means.path : std::string();
  }
  for (Common::TPFileStream* stream : {indexStream_, valueStream_, meanStream_}) releaseList_.Register(stream);
}

void TPDataFile::DropStreams() {
  // What a pass whose end never ran kept is written before its streams go.
  TPFileFrame::EndAllSavePasses(database_, releaseList_, savePasses_);
  for (Common::TPFileStream* stream : {indexStream_, valueStream_, meanStream_}) releaseList_.Unregister(stream);
  indexStream_ = valueStream_ = meanStream_ = nullptr;
  ownedMeans_.reset();
  ownedValues_.reset();
  ownedIndex_.reset();
}

int TPDataFile::CheckSignatures() {
  formatVersion_ = ReadFileSignature(*indexStream_);
  if (formatVersion_ == 0) {
    database_->FatalFileError(MessageText("UnknownFileError", indexPath_.c_str()));
    return HDBERR_PART_INDEX_SIGNATURE;
  }
  if (IsSingleFileDataBase() && formatVersion_ > database_->GetFileVersion()) {
    database_->RaiseFileVersion(formatVersion_);
  }
  if (ownedValues_ && ReadFileSignature(*ownedValues_) == 0) {
    database_->FatalFileError(MessageText("UnknownFileError", valuePath_.c_str()));
    return HDBERR_PART_VALUE_SIGNATURE;
  }
  if (ownedMeans_ && ReadFileSignature(*ownedMeans_) == 0) {
    database_->FatalFileError(MessageText("UnknownFileError", meanPath_.c_str()));
    return HDBERR_PART_MEAN_SIGNATURE;
  }
  return 0;
}

void TPDataFile::CreateStores() {
  noMeanStore_ = std::make_unique<TPNoMeanValueContainer>(database_, header_.get(), meanStream_, this);
  CreateMeanClasses();
  if (IsSingleFileDataBase()) userConfig_ = std::make_unique<TPUserConfig>(database_, this);
}

int TPDataFile::OpenNewPart(int wait) {
  header_ = std::make_unique<TPHeaderFrame>(database_, indexStream_);
  header_->SetStoreMeanMinMaxValues(meanPrecision_ != 0 ? 1 : 0);
  header_->SetStoreLongtimeMeanValues(0);
  header_->SetMeanPrecision(0, meanPrecision_);
  header_->SetMeanPrecision(1, secondMeanPrecision_);
  CreateStores();
  int ticket = header_->SaveToFile(wait);
  if (ticket < 0) return ticket;
  ticket = LoadStores(ticket);
  // The header that names the stores' first frames is written within the making: a part killed
  // before its first flush says, from its making on, that it was not closed cleanly, and its
  // stores are found.
  if (ticket >= 0) ticket = header_->SaveToFileAfter(ticket);
  if (ticket < 0) return ticket;
  // The new files and their names reach the disk before the directory file names the part (it
  // waits for the open) and before the header counts a value.
  return database_->CreateCommand(ticket, 0, CommandStep<&TPDataFile::OpenDone>(this), &kNoArgument,
                                  CommandStep<&TPDataFile::SyncNewFiles>(this), false, false, {}, &openTicket_);
}

int TPDataFile::SyncNewFiles(int result, SPCommandTicket*, int64_t) {
  if (result < 0) return result;
  Common::TPFileStream* const streams[] = {indexStream_, ownedValues_.get(), ownedMeans_.get()};
  for (Common::TPFileStream* stream : streams) {
    if (stream && !SyncStream(stream)) return HDBERR_FRAME_WRITE;
  }
  return SyncFolderIfNeeded() ? result : HDBERR_FRAME_WRITE;
}

int TPDataFile::OpenExistingPart(int wait) {
  header_ = std::make_unique<TPHeaderFrame>(database_, indexStream_, TPHeaderFrame::kPosition);
  const int load = header_->LoadFromFile(wait);
  if (load < 0) return load;
  const int doOpen = database_->CreateCommand(load, 0, CommandStep<&TPDataFile::DoOpen>(this), &kNoArgument);
  if (doOpen < 0) return doOpen;
  return database_->CreateCommand(doOpen, 0, CommandStep<&TPDataFile::OpenDone>(this), &kNoArgument, {}, false, false,
                                  {}, &openTicket_);
}

int TPDataFile::LoadStores(int wait) {
  // A new part's value index and mean classes write their first directory frames at once.
  int ticket = valueIndex_->LoadFromFile(wait);
  if (ticket >= 0 && new_) ticket = valueIndex_->SaveToFile(ticket);
  for (TPMeanValueClass* meanClass : MeanClasses()) {
    if (ticket >= 0) ticket = meanClass->LoadFromFile(ticket);
    if (ticket >= 0 && new_) ticket = meanClass->SaveToFile(ticket);
  }
  if (ticket < 0) return ticket;
  ticket = configLog_->LoadFromFile(ticket);
  if (ticket < 0) return ticket;
  ticket = noMeanStore_->LoadFromFile(ticket);
  if (ticket < 0 || !userConfig_) return ticket;
  return userConfig_->LoadFromFile(ticket);
}

int TPDataFile::DoOpen(int result, SPCommandTicket*, int64_t) {
  if (result != 0) {
    openTicket_ = 0;
    return result;
  }
  const SPHeaderPayload& fields = header_->Fields();
  // The header's count and times are those of its last write by a flush or an idle release, 0
  // before the first. A part that was not closed cleanly may hold values stored after that write,
  // or count values its stores never kept: its values are counted from the stores once these
  // have loaded (CountStores). A part without values has the empty range, also where a header
  // not written since its making says 0.
  const bool counted = fields.CleanlyClosed != 0;
  const bool timed = counted && (fields.FirstTime != 0 || fields.LastTime != 0);
  valueCount_ = counted ? fields.ValueCount : 0;
  firstTime_ = timed ? fields.FirstTime : end_;
  lastTime_ = timed ? fields.LastTime : begin_;
  const uint8_t codes[] = {fields.MeanPrecision0, fields.MeanPrecision1};
  uint8_t* const targets[] = {&meanPrecision_, &secondMeanPrecision_};
  for (int meanClass = 0; meanClass < 2; ++meanClass) {
    // A second class of the first class's code would name the first class's directory.
    const bool valid = codes[meanClass] < Client::kTimeBaseCodeCount && (meanClass == 0 || codes[1] != codes[0]);
    *targets[meanClass] = valid ? codes[meanClass] : 0;
    if (valid || codes[meanClass] == 0) continue;
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
              "Mean precision code %d of mean class %d in %s is no time-base code of its own: the part keeps no "
              "such means",
              codes[meanClass], meanClass, indexPath_.c_str());
  }
  if (IsSingleFileDataBase()) database_->StoreMeanMinMaxValues = fields.StoreMeanMinMaxValues != 0;
  CreateStores();
  // The loads wait for nothing: the header is in.
  const int loaded = LoadStores(0);
  if (counted || loaded < 0) return loaded;
  return database_->CreateCommand(loaded, 0, CommandStep<&TPDataFile::CountStores>(this), &kNoArgument);
}

// --- Counting the values of a part that was not closed cleanly: the no-mean store is in
// memory; the containers are counted one after the other in the order of their first frames,
// each loaded for its count and unloaded after it. A container that cannot be loaded counts
// nothing (its reads fail the same way); the open goes on.

int TPDataFile::CountStores(int result, SPCommandTicket*, int64_t) {
  if (result < 0) return result;
  int64_t first = 0;
  int64_t last = 0;
  if (noMeanStore_ && noMeanStore_->GetTimeRange(first, last)) NoteTimes(first, last);
  countSlices_.clear();
  valueIndex_->ForEachSlice([this](int64_t channel, SPValueContainerInfo& info) {
    if (info.Stored) countSlices_.push_back({channel, info.Begin, info.FirstFramePosition, true});
  });
  std::sort(countSlices_.begin(), countSlices_.end(), [](const SPReadSlice& a, const SPReadSlice& b) {
    return std::tie(a.Position, a.Channel, a.Time) < std::tie(b.Position, b.Channel, b.Time);
  });
  countNext_ = 0;
  return CountNextSlice(0, nullptr, 0);
}

int TPDataFile::CountNextSlice(int, SPCommandTicket*, int64_t) {
  while (countNext_ < countSlices_.size()) {
    const SPReadSlice& slice = countSlices_[countNext_++];
    SPValueContainerInfo* info = valueIndex_->FindSlice(slice.Channel, slice.Time);
    if (!info || !info->Stored) continue;
    const int counting = valueIndex_->ReadContainerOf(slice.Channel, *info)->CountValues(0);
    if (counting <= 0) continue;
    const int next =
        database_->CreateCommand(counting, 0, CommandStep<&TPDataFile::CountNextSlice>(this), &kNoArgument);
    if (next > 0) return next;
    countSlices_.clear();
    return next < 0 ? next : HDBERR_COMMAND_EXCEPTION;
  }
  countSlices_.clear();
  countSlices_.shrink_to_fit();
  LogPrintf(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "%s.*: %lld stored values counted", name_.c_str(),
            static_cast<long long>(valueCount_));
  return 0;
}

void TPDataFile::NoteStoredValues(int64_t samples, int64_t first, int64_t last) {
  valueCount_ += samples;
  NoteTimes(first, last);
}

int TPDataFile::OpenDone(int result, SPCommandTicket*, int64_t) {
  if (result == 0) {
    // A part made now says not cleanly closed until its first flush; one whose making was cut
    // short was not closed cleanly either.
    if (header_->Fields().CleanlyClosed == 0 && (!new_ || cutShort_)) {
      database_->LogNotCleanClosed(name_);
    }
    if (!IsSingleFileDataBase()) {
      if (!database_->UnloadAfterUse) TPHistoricalDataBase::CheckCache(0, false);
      database_->GarbageCollection();
    }
    lastAccess_ = Clock() + kOpenGraceNs;
    // A part closed while it opened stays unready.
    ready_ = !closing_;
    openDone_ = true;
    HandOnQueuedValues();
  }
  openTicket_ = 0;
  return result;
}

}  // namespace HDB
