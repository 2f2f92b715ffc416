// The directory file's messages, part names, opening and creation, the reading of its two
// chains (outside input: every link is checked before it is followed) and the listing of new
// parts in the chains.
#include "HDB/Parts/THDBFileDirFile.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

// The unit's message texts: key, English, German.
constexpr int kMessageTexts = 2;
// Rows of three strings in a fixed order. The row count below is derived from the array's size, so
// a row with one text too few or too many would shift each later key into a text column without a
// compile error. Both languages of a row must take the same arguments, here one %s for a name.
const char* const MESSAGES[] = {
    "DataBaseLimitReached", "Measurementfile reached size / timerange limit. Try to shrink measurementfile: %s",
    "Messdatei hat Zeit- / Größenlimit erreicht: Es wird versucht die Messdatei %s zu verkleinern",
    "DataBaseLimitTryCloseFile", "Try close measurementfile part %s",
    "Versuche den Teil %s der Messdatei zu schliessen",
    "DataBaseLimitTryCloseFileFailed", "Try close measurementfile part %s impossible",
    "Versuch den Teil %s der Messdatei zu schliessen ist nicht möglich",
    "DataBaseLimitDeleteFile", "Delete measurementfile part %s", "Teil %s der Messdatei gelöscht",
    "DataBaseLimitDeleteFileFailed", "Delete measurementfile part %s failed",
    "Teil %s der Messdatei kann nicht gelöscht werden",
    "DataBaseLimitDeleteFile2", "Delete measurementfile long time part %s", "Langzeitteil %s der Messdatei gelöscht",
    "DataBaseLimitDeleteFileFailed2", "Delete measurementfile long time part %s failed",
    "Langzeitteil %s der Messdatei kann nicht gelöscht werden",
};
// One key plus two texts make a row: 21 strings / 3 = 7 rows.
constexpr int kMessageRows = static_cast<int>(std::size(MESSAGES)) / (kMessageTexts + 1);

// The steps are given the address of their argument, so this constant sits at namespace scope: its
// address is still good when a step runs long after the function that queued it has returned.
constexpr int64_t kNoArgument = 0;
// Length of "2011-07-21_00-00-00": 14 digits and 5 separators.
constexpr int64_t kPartTimeChars = 19;
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // The calculation counts years from March, which puts the leap day at the end of a year; January
  // and February therefore belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years. Division truncates toward zero, so the 399 is taken off first to round
  // negative years down and keep yearOfEra within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Days since 1 March. For 1979-12-30 the month index is 9: (153 * 9 + 2) / 5 = 275, plus 30 - 1,
  // gives day 304.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 moves the zero from 0000-03-01 to 1970-01-01. For
  // 1979-12-30: era 4, dayOfEra 138730, so 584388 + 138730 - 719468 = 3650.
  return era * 146097 + dayOfEra - 719468;
}

// 1979-12-30 counted from 1970-01-01.
constexpr int64_t kEpochDays = DaysFromCivil(1979, 12, 30);
// Ten years of 365 days: the leap days of 1972 and 1976 are made up for by stopping two days short
// of 1980-01-01. Part names depend on this offset, so a slip in the calendar arithmetic stops the
// build.
static_assert(kEpochDays == 3'650);

// Exact inverse of DaysFromCivil, again with years that begin in March. Day 3650 becomes 723118
// after the shift, then era 4, yearOfEra 379 and dayOfYear 304, which reads as 1979-12-30.
// ParsePartTime relies on the two functions agreeing for every real date.
void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
  // spill into the next one. For dayOfEra 138730: (138730 - 95 + 3 - 0) / 365 = 379.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Does not check the length: the caller must make sure that at + count lies within the text, as
// ParsePartTime does with its size test. On a non-digit, value is left with what was read so far,
// so it counts only when the answer is true.
bool ReadDigits(const std::string& text, size_t at, size_t count, int64_t& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Safe to call from each constructor: std::call_once runs the body once and lets concurrent
// callers wait until it has finished. If the body throws, the next call tries again.
void HDBFileDirFileStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    GlobalTranslator().AddStringArray(MESSAGES, kMessageRows, kMessageTexts);
    RegisterCommandStep<&TPFileDirFile::DoOpen>(TPCommandStepTag::FileDirFile_DoOpen);
    RegisterCommandStep<&TPFileDirFile::DoReadNextDataDir>(TPCommandStepTag::FileDirFile_DoReadNextDataDir);
    RegisterCommandStep<&TPFileDirFile::DoReadNextMeanDir>(TPCommandStepTag::FileDirFile_DoReadNextMeanDir);
    RegisterCommandStep<&TPFileDirFile::DoClose>(TPCommandStepTag::FileDirFile_DoClose);
    RegisterCommandStep<&TPFileDirFile::CloseDone>(TPCommandStepTag::FileDirFile_CloseDone);
    RegisterCommandStep<&TPFileDirFile::DoFlush>(TPCommandStepTag::FileDirFile_DoFlush);
    RegisterCommandStep<&TPFileDirFile::DoFlush2>(TPCommandStepTag::FileDirFile_DoFlush2);
    RegisterCommandStep<&TPFileDirFile::FlushDone>(TPCommandStepTag::FileDirFile_FlushDone);
    RegisterCommandStep<&TPFileDirFile::NewDataFrameWritten>(TPCommandStepTag::FileDirFile_NewDataFrameWritten);
    RegisterCommandStep<&TPFileDirFile::NewMeanFrameWritten>(TPCommandStepTag::FileDirFile_NewMeanFrameWritten);
    RegisterCommandStep<&TPFileDirFile::DoAddChannelConfig>(TPCommandStepTag::FileDirFile_DoAddChannelConfig);
  });
}

std::string FormatPartTime(int64_t begin) {
  // Division truncates toward zero, so a time before the epoch with a broken second needs one more
  // step down: begin -1 gives 0 - 1 = -1, the last second of 1979-12-29. Subtracting before the
  // division could overflow at the lowest time.
  const int64_t seconds = begin / kNsPerSecond - (begin % kNsPerSecond < 0 ? 1 : 0);  // floor, also at the lowest time
  // Days are rounded down as well, so the second of the day stays within 0 to 86399 for times
  // before the epoch: second -1 is day -1, second 86399, written as 23-59-59.
  const int64_t days = FloorToMultiple(seconds, 86'400) / 86'400;
  const int64_t second = seconds - days * 86'400;
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  CivilFromDays(days + kEpochDays, year, month, day);
  char text[64];
  // The zero-padded fields give the fixed 19 characters that ParsePartTime demands, as the years
  // of a 64-bit nanosecond time have four digits. Fractions of a second are lost here, so two
  // begins within one second would get the same name.
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld_%02lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(second / 3600),
                static_cast<long long>(second / 60 % 60), static_cast<long long>(second % 60));
  return text;
}

// Works back from the longest part file name, so that a database is not given a name whose parts
// could not be created. With a longest part extension of four characters such as ".hdi", a part
// adds 1 + 19 + 4 = 24 bytes, which leaves 231 for the base and 235 with ".hdd".
size_t LongestDirectoryFileName() {
  constexpr size_t kLongestFileName = 255;
  const auto length = [](const char* text) { return std::char_traits<char>::length(text); };
  const size_t longestPartExtension =
      std::max({length(TPDataFile::kOnePartExtension), length(TPDataFile::kIndexExtension),
                length(TPDataFile::kValueExtension), length(TPDataFile::kMeanExtension),
                length(TPMeanValueFile::kExtension)});
  const size_t partAddition = 1 + static_cast<size_t>(kPartTimeChars) + longestPartExtension;
  return kLongestFileName - partAddition + length(TPFileDirFile::kExtension);
}

// Writes time only when the whole text is accepted; on false the caller's value is untouched. The
// length test must come first, since the fixed positions read after it rely on it.
bool ParsePartTime(const std::string& text, int64_t& time) {
  if (static_cast<int64_t>(text.size()) != kPartTimeChars) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != '_' || text[13] != '-' || text[16] != '-') return false;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) || !ReadDigits(text, 8, 2, day) ||
      !ReadDigits(text, 11, 2, hour) || !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second)) {
    return false;
  }
  // The day has no upper bound here, because that depends on month and year; the conversion back
  // below settles it.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = DaysFromCivil(year, month, day) - kEpochDays;
  // A day beyond its month's end does not read back as written.
  int64_t checkYear = 0, checkMonth = 0, checkDay = 0;
  CivilFromDays(days + kEpochDays, checkYear, checkMonth, checkDay);
  // 2011-02-30 comes back as 2011-03-02 and is refused. The year need not be compared: a two-digit
  // day that is too large moves the date on by a few months at most, so the month already differs.
  if (checkMonth != month || checkDay != day) return false;
  // Only times inside the 64-bit nanosecond range (1687-2272) name parts; the second that holds the
  // lowest time (1687) reads as that time, as its name was made from it.
  const __int128 ns = static_cast<__int128>(days * 86'400 + hour * 3600 + minute * 60 + second) * kNsPerSecond;
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  // Four-digit years reach far beyond 64 bits of nanoseconds, hence the 128-bit product. The
  // lowest time lies within second -9223372037, whose start is below the 64-bit range; adding one
  // second lifts it above kLowest, so that name is accepted and the next line clamps it.
  if (ns > std::numeric_limits<int64_t>::max() || ns + kNsPerSecond <= kLowest) return false;
  time = ns < kLowest ? kLowest : static_cast<int64_t>(ns);
  return true;
}

// The time range starts inverted, first at the maximum and last at the minimum, so that the first
// real time replaces both ends. Single-file parts start with ranges of 0, the others with the
// defaults; for an existing file DoOpen replaces the ranges and the part mode with what the header
// says.
TPFileDirFile::TPFileDirFile(TPHistoricalDataBase* database, const std::string& name, bool singleFileParts)
    : database_(database),
      name_(name),
      singleFileParts_(singleFileParts),
      formatVersion_(database->GetFileVersion()),
      firstTime_(TPUTCTime::MaxTime().count),
      lastTime_(TPUTCTime::MinTime().count),
      partRange_(singleFileParts ? 0 : kDefaultPartRange),
      meanPartRange_(singleFileParts ? 0 : kDefaultMeanPartRange) {
  HDBFileDirFileStartup();
  HDBMeanValueFileStartup();
  HDBObjectMemory.fetch_add(sizeof(TPFileDirFile));
}

// Pending commands go first: they hold steps bound to this object, and none may run once CloseDone
// has begun to take its state apart.
TPFileDirFile::~TPFileDirFile() {
  database_->AbortObjectCommands(this);
  CloseDone(0, nullptr, 0);
  HDBObjectMemory.fetch_sub(sizeof(TPFileDirFile));
}

int64_t TPFileDirFile::Clock() const { return database_->LastTimerTime.load(std::memory_order_acquire); }

// Applies to new frames only; a frame read from disk is constructed from its position instead.
// DoOpen can change singleFileParts_, so the capacity is asked for at each creation and not kept.
int32_t TPFileDirFile::NewFrameCapacity() const {
  return singleFileParts_ ? TPFileDirFrame::kOneFileCapacity : TPFileDirFrame::kThreeFileCapacity;
}

std::string TPFileDirFile::PartName(int64_t begin) const { return name_ + "." + FormatPartTime(begin); }

void TPFileDirFile::SetPartSizes(int64_t rollOverSize, int64_t maxPartSize, int64_t totalSizeLimit) {
  partRollOverSize_ = rollOverSize;
  maxPartSize_ = maxPartSize;
  totalSizeLimit_ = totalSizeLimit;
}

// The version only goes up, and the answer tells whether it did. Without a stream just the member
// changes, and Open writes it into the signature if it creates the file.
bool TPFileDirFile::RaiseFileVersion(int32_t version) {
  if (formatVersion_ >= version) return false;
  formatVersion_ = version;
  if (!stream_) return true;
  try {
    WriteFileSignature(*stream_, version, true);
  } catch (const std::exception& exception) {
    database_->FatalFileError(MessageText("FileWriteError2", stream_->FileName().c_str(), exception.what()));
  }
  return true;
}

// --- Opening.

int TPFileDirFile::FailOpen(int result, const char* exceptionKey, const char* errorKey, const std::string& reason) {
  // Hands the result back so that Open can report, clean up and return in one statement. The
  // message names the path as requested, while the reason carries the cause.
  database_->FileOpenFailed(exceptionKey, reason, MessageText(errorKey, (name_ + kExtension).c_str()));
  DropStream();
  writable_ = false;
  return result;
}

// The order matters: ending the save passes still needs the stream for the writes they kept, and
// the release list knows the stream by its raw pointer, so both must be done with it before it is
// destroyed.
void TPFileDirFile::DropStream() {
  if (!stream_) return;
  TPFileFrame::EndAllSavePasses(database_, releaseList_, savePasses_);
  releaseList_.Unregister(stream_.get());
  stream_.reset();
}

// Finding, opening or creating the file and checking its signature happen at once; the rest runs
// through tickets. An existing file gets its header loaded and goes on in DoOpen, a new one is
// written by OpenNewFile. The answer is the ticket to wait for, or a negative error.
int TPFileDirFile::Open(int waitTicket) {
  heldAtOpen_ = HeldBytes();
  writable_ = false;
  newFile_ = false;
  DropStream();
  const size_t slash = name_.find_last_of('/');
  // The folder keeps its trailing slash: "folder/x" gives "folder/". A name without a slash has no
  // folder part.
  listing_ = std::make_unique<Platform::TPFolderListing>(slash == std::string::npos ? std::string()
                                                                                    : name_.substr(0, slash + 1));
  // An existing file keeps its spelling; names that differ in case only are refused.
  std::string path;
  std::vector<std::string> variants;
  const Platform::TPNameMatch match = Platform::FindFileIgnoringCase(name_ + kExtension, path, variants);
  if (match == Platform::TPNameMatch::Ambiguous) {
    std::string names;
    for (const std::string& variant : variants) names += (names.empty() ? "" : ", ") + variant;
    return FailOpen(HDBERR_DIR_OPEN, "OpenException", "OpenFileError", "file names that differ in case only: " + names);
  }
  if (match == Platform::TPNameMatch::Missing) path = name_ + kExtension;
  const bool readOnly = database_->ReadOnly.load();
  Common::TPFileStreamOptions options{
      .readOnly = readOnly, .preallocate = !singleFileParts_, .fence = &database_->WriteFence, .fenceLock = &database_->WriteFenceLock};
  if (match == Platform::TPNameMatch::Found) {
    try {
      stream_ = std::make_unique<Common::TPFileStream>(path, options);
      // A creation cut short (nothing but zeros, with or without a signature, or a header that
      // never reached the disk) starts anew.
      if (!readOnly) newFile_ = StartBlankFile(*stream_, formatVersion_, TPHeaderFrame::kFrameSize);
    } catch (const std::exception& exception) {
      return FailOpen(HDBERR_DIR_OPEN, "OpenException", "OpenFileError", exception.what());
    }
    writable_ = !readOnly;
  } else {
    // Creating a file needs a writable stream whatever the database's read-only setting says, so
    // the option is overridden for this branch.
    options.readOnly = false;
    try {
      stream_ = std::make_unique<Common::TPFileStream>(path, options);
      // A new file's name is an entry in its folder, and syncing the file alone does not make that
      // entry durable. The flag asks for the folder to be synced too.
      database_->FolderSyncNeeded = true;
      WriteFileSignature(*stream_, formatVersion_, false);
    } catch (const std::exception& exception) {
      return FailOpen(HDBERR_DIR_CREATE, "CreateException", "CreateFileError", exception.what());
    }
    writable_ = true;
    newFile_ = true;
  }
  // From here the file's own version counts, not the one the constructor took from the database. 0
  // means that no known signature was found.
  formatVersion_ = ReadFileSignature(*stream_);
  if (formatVersion_ == 0) {
    database_->FatalFileError(MessageText("UnknownFileError", path.c_str()));
    DropStream();
    writable_ = false;
    return HDBERR_DIR_SIGNATURE;
  }
  releaseList_.Register(stream_.get());
  // The database follows its directory file upwards only; an older file does not lower the
  // database's version.
  if (database_->GetFileVersion() < formatVersion_) database_->RaiseFileVersion(formatVersion_);
  // Positions left from an earlier open would make CheckLink take a sound chain for a loop.
  visitedData_.clear();
  visitedMean_.clear();
  if (newFile_) return OpenNewFile(waitTicket);
  header_ = std::make_unique<TPHeaderFrame>(database_, stream_.get(), TPHeaderFrame::kPosition);
  const int load = header_->LoadFromFile(waitTicket);
  if (load < 0) return load;
  return database_->CreateCommand(load, 0, CommandStep<&TPFileDirFile::DoOpen>(this), &kNoArgument);
}

// Each save waits for the ticket before it, so the writes go out as header, alignment frame, data
// frame, mean frame, and the first negative result skips the rest. The header goes first without
// chain positions, as the frames have no place yet; the NewDataFrameWritten and
// NewMeanFrameWritten steps fill them in and save it again.
int TPFileDirFile::OpenNewFile(int waitTicket) {
  database_->OnePartFiles = singleFileParts_;
  header_ = std::make_unique<TPHeaderFrame>(database_, stream_.get());
  header_->SetFileTimeRange(partRange_);
  header_->SetMeanFileTimeRange(meanPartRange_);
  header_->SetSingleFileParts(singleFileParts_ ? 1 : 0);
  const int alignment = database_->GetFileAlignment();
  if (alignment > 16) {
    // The size is what the alignment leaves after the signature and the header frame. The
    // difference goes into an unsigned type, so the alignment must not be smaller than those two
    // together.
    align_ = std::make_unique<TPAlignFrame>(
        database_, stream_.get(), static_cast<uint32_t>(alignment - TPHeaderFrame::kFrameSize - kFileSignatureSize));
  }
  data_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), NewFrameCapacity(), 0,
                                               TPFileDirFrame::kDataParts);
  mean_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), NewFrameCapacity(), 0,
                                               TPFileDirFrame::kMeanParts);
  int t = header_->SaveToFile(waitTicket);
  if (t >= 0 && align_) t = align_->SaveToFile(t);
  if (t >= 0) t = data_.Dir->SaveToFile(t);
  if (t >= 0) t = database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::NewDataFrameWritten>(this), &kNoArgument);
  if (t >= 0) t = mean_.Dir->SaveToFile(t);
  if (t >= 0) t = database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::NewMeanFrameWritten>(this), &kNoArgument);
  if (t < 0) return t;
  return database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::FreeAlignFrame>(this), &kNoArgument);
}

// Runs behind all the writes of a new file, because the alignment frame has to stay in memory
// until its own write is done.
int TPFileDirFile::FreeAlignFrame(int, SPCommandTicket*, int64_t) {
  align_.reset();
  return 0;
}

int TPFileDirFile::DoOpen(int r, SPCommandTicket*, int64_t) {
  const SPHeaderPayload& fields = header_->Fields();
  if (fields.CleanlyClosed == 0) {
    database_->LogNotCleanClosed(name_);
  }
  valueCount_ = fields.ValueCount;
  // The header outranks the constructor's argument: an existing database keeps the part mode it
  // was created with, and the database's flag is set to match.
  singleFileParts_ = fields.SingleFileParts != 0;
  database_->OnePartFiles = singleFileParts_;
  partRange_ = fields.FileTimeRange;
  meanPartRange_ = fields.MeanFileTimeRange;
  // A range of 0 is normal for single-file parts and stays. For the others it means that none was
  // stored, so the default is used and noted in the header object; nothing is saved at this point.
  if (partRange_ == 0 && !singleFileParts_) {
    partRange_ = kDefaultPartRange;
    header_->SetFileTimeRange(partRange_);
  }
  if (meanPartRange_ == 0 && !singleFileParts_) {
    meanPartRange_ = kDefaultMeanPartRange;
    header_->SetMeanFileTimeRange(meanPartRange_);
  }
  if (fields.FirstMeanFileDirPosition != 0 && fields.StoreLongtimeMeanValues == 0) {
    header_->SetStoreLongtimeMeanValues(1);
  }
  if (r != 0) return r;
  // Part names show whole seconds: parts made on a finer grid would overlap the listed ones.
  const bool fineRange = (partRange_ != 0 && partRange_ < kNsPerSecond) ||
                         (meanPartRange_ != 0 && meanPartRange_ < kNsPerSecond);
  if (fineRange && writable_) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
              "The part time ranges of %s (%lld ns, %lld ns) are not whole seconds or more: it opens only read-only",
              name_.c_str(), static_cast<long long>(partRange_), static_cast<long long>(meanPartRange_));
    return HDBERR_DIR_SUB_SECOND_RANGE;
  }
  int t = 0;
  // A chain whose last frame is already in memory is not read again. Otherwise t becomes the
  // ticket of the data chain's work, and the mean chain below is queued behind it.
  if (!data_.Dir) {
    const int64_t first = fields.FirstDataDirPosition;
    if (first == 0) {
      if (!writable_) return HDBERR_DIR_NO_DATA_CHAIN;
      // A kill before the header named the chain: the chain starts anew.
      data_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), NewFrameCapacity(), 0,
                                                   TPFileDirFrame::kDataParts);
      t = data_.Dir->SaveToFile(0);
      if (t < 0) return t;
      t = database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::NewDataFrameWritten>(this), &kNoArgument);
    } else {
      // The first position is checked like any later link, which also records it as visited, so a
      // chain that leads back to its start is caught.
      if (!CheckLink(first, visitedData_)) return HDBERR_DIR_CHAIN;
      data_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), first);
      const int u = data_.Dir->LoadFromFile(0);
      if (u < 0) return u;
      t = database_->CreateCommand(u, 0, CommandStep<&TPFileDirFile::DoReadNextDataDir>(this), &kNoArgument);
    }
  }
  if (mean_.Dir) return t;
  const int64_t firstMean = fields.FirstMeanFileDirPosition;
  if (firstMean != 0) {
    if (!CheckLink(firstMean, visitedMean_)) return HDBERR_DIR_CHAIN;
    mean_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), firstMean);
    // Waiting for t puts the mean chain after the data chain. ReadNextDir counts on that order
    // when it leaves the time range to the end of the mean chain.
    const int u = mean_.Dir->LoadFromFile(t);
    if (u < 0) return u;
    return database_->CreateCommand(u, 0, CommandStep<&TPFileDirFile::DoReadNextMeanDir>(this), &kNoArgument);
  }
  // No mean chain yet: an empty frame, written with the first long-time mean part.
  mean_.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), NewFrameCapacity(), 0,
                                               TPFileDirFrame::kMeanParts);
  return t;
}

// The upper bound leaves room for at least a frame header. Each accepted position is new and a
// file has a limited number of them, so a damaged chain cannot keep the walk going forever. A link
// of 0 would be refused as lying before the first frame, so callers test for the end of the chain
// first.
bool TPFileDirFile::CheckLink(int64_t next, std::set<int64_t>& visited) {
  const int64_t firstFrame = kFileSignatureSize + TPHeaderFrame::kFrameSize;
  const bool onGrid = next % kFramePlacement == 0 && next >= firstFrame &&
                      next <= stream_->Size() - kFrameHeaderSize;
  if (onGrid && visited.insert(next).second) return true;
  database_->FatalFileError(MessageText("FileDecodeError", stream_->FileName().c_str(), static_cast<int>(ftFileDir),
                                        static_cast<long long>(next)));
  return false;
}

// One step of the walk: copies the loaded frame's entries into the map, then replaces the frame
// with its successor and queues the same step behind its load. Only one frame per chain is in
// memory at a time, and the one left at the end is the last, where AddPartEntry puts new parts.
template <class Part>
int TPFileDirFile::ReadNextDir(SPPartList<Part>& list, int result, bool meanChain) {
  // A frame that failed to load has reported its failure already; the walk ends with it.
  if (result < 0) return result;
  {
    // The lists change under "DataBase", as the readers of other threads take them.
    TPLockHold data(database_->GetDataBaseLock());
    for (int index = 0;; ++index) {
      const SPFileDirFrameEntry* entry = list.Dir->GetEntry(index);
      if (!entry) break;
      // A begin listed twice keeps the later entry, and the memory charge is taken only when the
      // map really grew. Entries start without an object; reading the chain opens no part.
      const auto [position, made] = list.Entries.try_emplace(entry->Begin);
      if (made) HDBObjectMemory.fetch_add(kEntryCharge);
      position->second = SPPartListEntry<Part>{entry->Begin, entry->End, nullptr, false, false};
    }
  }
  const int64_t next = list.Dir->GetNextFrame();
  if (next == 0) {
    // The range is computed once, when the last chain has ended: after the mean chain if the
    // header names one, otherwise after the data chain.
    if (meanChain || header_->Fields().FirstMeanFileDirPosition == 0) CalcTimeRange();
    return 0;
  }
  if (!CheckLink(next, meanChain ? visitedMean_ : visitedData_)) return HDBERR_DIR_CHAIN;
  list.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), next);
  const int u = list.Dir->LoadFromFile(0);
  if (u < 0) return u;
  const TPCommandClosure step = meanChain ? CommandStep<&TPFileDirFile::DoReadNextMeanDir>(this)
                                          : CommandStep<&TPFileDirFile::DoReadNextDataDir>(this);
  return database_->CreateCommand(u, 0, step, &kNoArgument);
}

int TPFileDirFile::DoReadNextDataDir(int result, SPCommandTicket*, int64_t) {
  return ReadNextDir(data_, result, false);
}

int TPFileDirFile::DoReadNextMeanDir(int result, SPCommandTicket*, int64_t) {
  return ReadNextDir(mean_, result, true);
}

// --- Listing new parts.

template <class Part>
int TPFileDirFile::AddPartEntry(SPPartList<Part>& list, int waitTicket, int64_t begin, int64_t end, Part* part,
                                uint8_t kind) {
  const bool meanChain = kind == TPFileDirFrame::kMeanParts;
  if (!list.Dir) return meanChain ? HDBERR_DIR_NO_MEAN_FRAME : HDBERR_DIR_NO_DATA_FRAME;
  // Lets a flush notice that parts were listed after it began, in which case its header must not
  // say cleanly closed.
  ++addSerial_;
  // An entry that already exists for this begin is overwritten, which clears its Missing and
  // Deleted marks, and is not charged a second time.
  const auto [position, made] = list.Entries.try_emplace(begin);
  if (made) HDBObjectMemory.fetch_add(kEntryCharge);
  position->second = SPPartListEntry<Part>{begin, end, part, false, false};
  const TPCommandClosure written = meanChain ? CommandStep<&TPFileDirFile::NewMeanFrameWritten>(this)
                                             : CommandStep<&TPFileDirFile::NewDataFrameWritten>(this);
  // Used where the new entry fitted into the last frame. The extra step is needed only while the
  // header names no chain, as with the first long-time mean part, whose frame DoOpen created
  // without writing it.
  const auto saveLast = [&] {
    const int t = list.Dir->SaveToFile(waitTicket);
    const int64_t first = meanChain ? header_->Fields().FirstMeanFileDirPosition : header_->Fields().FirstDataDirPosition;
    // A chain whose first frame the header does not name yet gets named once it is written.
    if (t < 0 || first != 0) return t;
    return database_->CreateCommand(t, 0, written, &kNoArgument);
  };
  if (list.Dir->AddEntry(begin, end) >= 0) return saveLast();
  if (singleFileParts_) {
    // Room in the full last frame: an entry of a missing or deleted part without an object.
    for (auto it = list.Entries.begin(); it != list.Entries.end();) {
      const SPPartListEntry<Part>& entry = it->second;
      // RemoveEntry fails for an entry that is not in the last frame; such an entry stays in the
      // map. The part being added is passed over as well, since it carries neither mark.
      if (!(entry.Missing || entry.Deleted) || entry.Object || !list.Dir->RemoveEntry(entry.Begin)) {
        ++it;
        continue;
      }
      it = list.Entries.erase(it);
      HDBObjectMemory.fetch_sub(kEntryCharge);
      if (list.Dir->AddEntry(begin, end) >= 0) return saveLast();
    }
  }
  // The full frame waits for its link beside any earlier one still waiting: links are set in
  // chain order as the frames get their places, whatever order their writes complete in.
  TPFileDirFrame& previous = *list.PreviousDirs.emplace_back(std::move(list.Dir));
  // The reference stays good although the pointer has moved: the deque owns the same frame object.
  // Its link cannot be set yet, because the new frame gets its position only when it is saved;
  // LinkWaitingFrames does it afterwards.
  int t = previous.SaveToFile(waitTicket);
  list.Dir = std::make_unique<TPFileDirFrame>(database_, stream_.get(), NewFrameCapacity(),
                                              static_cast<uint16_t>(previous.GetNumber() + 1), kind);
  list.Dir->AddEntry(begin, end);
  if (t >= 0) t = list.Dir->SaveToFile(t);
  if (t < 0) return t;
  return database_->CreateCommand(t, 0, written, &kNoArgument);
}

int TPFileDirFile::AddDataPartEntry(int waitTicket, int64_t begin, int64_t end, TPDataFile* part) {
  return AddPartEntry(data_, waitTicket, begin, end, part, TPFileDirFrame::kDataParts);
}

int TPFileDirFile::AddMeanPartEntry(int waitTicket, int64_t begin, int64_t end, TPMeanValueFile* part) {
  return AddPartEntry(mean_, waitTicket, begin, end, part, TPFileDirFrame::kMeanParts);
}

template <class Part>
int TPFileDirFile::NewFrameWritten(SPPartList<Part>& list, int result, bool meanChain) {
  // After a failed write nothing is linked, so neither the header nor a frame is changed because
  // of it.
  if (result < 0) return result;
  return LinkWaitingFrames(list, meanChain);
}

template <class Part>
int TPFileDirFile::LinkWaitingFrames(SPPartList<Part>& list, bool meanChain) {
  int t = 0;
  // While the header names no chain, the first frame is still at hand: the oldest waiting one, or
  // the last frame if none waits. Naming comes before the removal at the end, so that frame cannot
  // have been let go unnamed.
  TPFileDirFrame* const first = list.PreviousDirs.empty() ? list.Dir.get() : list.PreviousDirs.front().get();
  const SPHeaderPayload& fields = header_->Fields();
  const int64_t named = meanChain ? fields.FirstMeanFileDirPosition : fields.FirstDataDirPosition;
  if (named == 0 && first && first->GetPosition() != 0) {
    if (meanChain) {
      header_->SetFirstMeanFileDirPosition(first->GetPosition());
    } else {
      header_->SetFirstDataDirPosition(first->GetPosition());
    }
    t = header_->SaveToFile(0);
    if (t < 0) return t;
  }
  int linked = 0;
  for (size_t index = 0; index < list.PreviousDirs.size(); ++index) {
    TPFileDirFrame& frame = *list.PreviousDirs[index];
    const TPFileDirFrame* next =
        index + 1 < list.PreviousDirs.size() ? list.PreviousDirs[index + 1].get() : list.Dir.get();
    // Passes over frames that are linked already or whose successor has no place yet. With A and B
    // waiting and C last, if C is placed before B, B gets its link now and A is left for a later
    // call.
    if (frame.GetNextFrame() != 0 || !next || next->GetPosition() == 0) continue;
    frame.SetNextFramePosition(next->GetPosition());
    const int saved = frame.SaveToFile(0);
    if (saved < 0) return saved;
    linked = Join(linked, saved);
  }
  // Frames go from the front only, as a frame's link needs its successor's place.
  while (!list.PreviousDirs.empty()) {
    // In that example B stays as well, because A is still at the front. A linked frame whose write
    // is under way also has to stay in memory until the write has settled.
    const TPFileDirFrame& frame = *list.PreviousDirs.front();
    if (frame.GetNextFrame() == 0 || !frame.IsSaveSettled()) break;
    list.PreviousDirs.pop_front();
  }
  if (linked <= 0) return std::max(t, 0);
  // Runs the same step again after the link writes, so that the frames linked here can be let go.
  // The repetition ends by itself: a run that finds nothing new to link queues no further one.
  const TPCommandClosure again = meanChain ? CommandStep<&TPFileDirFile::NewMeanFrameWritten>(this)
                                           : CommandStep<&TPFileDirFile::NewDataFrameWritten>(this);
  return database_->CreateCommand(Join(t, linked), 0, again, &kNoArgument);
}

int TPFileDirFile::NewDataFrameWritten(int result, SPCommandTicket*, int64_t) {
  return NewFrameWritten(data_, result, false);
}

int TPFileDirFile::NewMeanFrameWritten(int result, SPCommandTicket*, int64_t) {
  return NewFrameWritten(mean_, result, true);
}

}  // namespace HDB
