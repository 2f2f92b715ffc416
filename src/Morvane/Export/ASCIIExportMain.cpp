// The CSV, plain-text and XML export: driver and adaptive read loop.
#include "Morvane/Export/ASCIIExportMain.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Values/TimeBase.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/AsciiHeaders.h"
#include "Morvane/Export/AsciiLineAssembly.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/ExportGrid.h"
#include "Morvane/Export/ExportReadLoop.h"
#include "Morvane/Export/XmlExportWriter.h"
#include "Morvane/ExportOverSource.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Morvane/StaleTemporaries.h"
#include "Platform/FileSystem.h"
#include "Platform/PendingFile.h"

namespace Morvane {

namespace {

using Client::TPValue;
using Client::TPValueType;

// Value-type bits of a read (one per type as the group's type filter assigns them).
constexpr uint64_t kNumberTypes = 2'063;  // Bool, Int64, Float, Double, BlockTime
constexpr uint64_t kSpectrumType = 4'096;
constexpr uint64_t kTextTypes = 32'800;   // String, Utf8String
constexpr uint64_t kNoneType = 1'024;
// Kind bits of a read.
constexpr uint64_t kSampleKind = 1;
constexpr uint64_t kMeanLastKinds = 18;
constexpr uint64_t kMinMaxKinds = 12;
// Output flags of the interval buffer.
constexpr uint8_t kOutputLast = 16;
constexpr uint8_t kOutputMean = 2;
constexpr uint8_t kOutputMinMax = 4 | 8;

std::string Printed(const char* format, long long number) {
  char text[512];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

std::string Printed(const char* format, const std::string& argument) {
  char text[1024];
  std::snprintf(text, sizeof text, format, argument.c_str());
  return text;
}

// The pending file as a stream for the writers; the first failed write keeps its errno.
class TPPendingFileStream : public Common::TPStream {
 public:
  explicit TPPendingFileStream(Platform::PendingFile& file) : file_(file) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (error_ != 0) return 0;
    if (file_.Write(buffer, count)) {
      size_ += count;
      return count;
    }
    error_ = errno != 0 ? errno : EIO;
    return 0;
  }
  int64_t Seek(int64_t, int) override { return size_; }
  int64_t Size() const override { return size_; }
  int Error() const { return error_; }

 private:
  Platform::PendingFile& file_;
  int64_t size_ = 0;
  int error_ = 0;
};

bool Fits(const SPAsciiConfig& config, uint8_t code) {
  if (code >= Client::kTimeBaseCodeCount || config.TimebaseSection) return false;
  const int64_t interval = Client::TimeBaseIntervals[code];
  if (interval <= 0 || config.Interval % interval != 0) return false;
  return config.TimebaseAbsolute || (config.TimebaseFile && config.TimebaseOrigin.count % interval == 0);
}

// One export: its settings, rows, buffers, file and the state of the read loop.
class TPAsciiExport {
 public:
  TPAsciiExport(TPExportDatabase& database, int64_t groupId, TPUTCTime begin, TPUTCTime end,
                const SPExportTimings& timings, const std::string& source)
      : database_(database), groupId_(groupId), begin_(begin), end_(end), timings_(timings), source_(source) {}

  bool Run(const std::string& destination, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml);

 private:
  void Fail(const std::string& cause) {
    if (success_) cause_ = cause;
    success_ = false;
  }
  bool Wrote(bool written) {
    if (!written && success_) Fail(Printed(AsciiText(kAsciiCauseWrite).c_str(), Platform::SystemErrorText(stream_->Error() ? stream_->Error() : EIO)));
    return success_;
  }
  bool Settings(const std::string& destination, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml);
  void MakeBuffers();
  bool WriteDocumentStart();
  void WriteDocumentEnd();
  void Section(unsigned index, unsigned count);
  void ReadFailure(const SPReadLoopOutcome& outcome);
  void Progress(unsigned index, unsigned count, const TPUTCTime& windowStart);
  void PrepareAndWrite(unsigned index, TPUTCTime flushLimit, TPUTCTime& gridPoint);
  void WriteValues(unsigned index, const TPUTCTime& flushLimit, TPUTCTime& gridPoint);
  void CloseGrid(unsigned index, TPUTCTime& gridPoint);
  bool Offer(TPValue* value);
  bool Finish();

  TPExportDatabase& database_;
  const int64_t groupId_;
  const TPUTCTime begin_;
  const TPUTCTime end_;
  const SPExportTimings& timings_;
  const std::string source_;
  SPAsciiConfig config_;
  TPAsciiExportContext context_;
  SPStoredMeansChoice means_;
  std::unique_ptr<Common::TPValueBuffer> interval_;
  Common::TPValueBuffer read_;
  Platform::PendingFile file_;
  std::unique_ptr<TPPendingFileStream> stream_;
  std::string finalPath_;
  bool success_ = true;
  std::string cause_;
  // Equidistant sections: the latest time of a value given to the interval buffer (in the frame
  // of the interval values), and whether the section has written lines of values.
  int64_t latestValueNs_ = INT64_MIN;
  bool linesStarted_ = false;
};

bool TPAsciiExport::Settings(const std::string& destination, Common::TPXMLNode* asciiNode, bool csv, bool ascii,
                             bool xml) {
  ReadAsciiConfig(config_, asciiNode, csv, ascii, xml, database_.GetFirstTime(), begin_);
  if (config_.FileExt.find('/') != std::string::npos || config_.FileExt.find('\0') != std::string::npos) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiFileExtRefused), config_.FileExt.c_str());
    return false;
  }
  finalPath_ = AsciiDestination(destination, config_.FileExt);
  return !config_.ModeEquidistant || AcceptExportInterval(config_.IntervalRead, SettingsFileOf(asciiNode), finalPath_);
}

void TPAsciiExport::MakeBuffers() {
  if (config_.ModeEquidistant) {
    means_ = ChooseStoredMeans(config_, database_.IsMultiPart(), database_.StoresMeans(), database_.GetMeanCode());
    auto intervals = std::make_unique<Common::TPMeanValueBuffer>();
    uint8_t flags = kOutputLast;
    if (config_.MeanValue) flags |= kOutputMean;
    if (config_.MinMaxValues) flags |= kOutputMinMax;
    intervals->SetMeanInterval(means_.code);
    intervals->SetSourceInterval(config_.Interval, flags);
    interval_ = std::move(intervals);
  } else {
    interval_ = std::make_unique<Common::TPValueBuffer>();
  }
  interval_->SetMaxSize(timings_.fullCount);
  read_.SetMaxSize(timings_.fullCount);
  database_.SetReadBufferFullCount(groupId_, timings_.fullCount);
}

bool TPAsciiExport::WriteDocumentStart() {
  const std::string source = database_.GetBasePath() + (database_.IsMultiPart() ? ".hdd" : ".hds");
  if (config_.TypeXml) return Wrote(WriteXmlHeader(*stream_, config_, source, begin_, end_, ProgramFolders().install));
  if (config_.TypeCsv && !Wrote(WriteAll(*stream_, "\"sep=" + config_.ColumnSeparator + "\"" + config_.LineSeparator)))
    return false;
  if (!config_.Header) return true;
  return Wrote(WriteAsciiFileHeader(*stream_, config_, context_, finalPath_, source, begin_, end_, timings_.Now()));
}

void TPAsciiExport::WriteDocumentEnd() {
  if (config_.TypeXml) {
    Wrote(WriteXmlExportEnd(*stream_));
  } else if (config_.Header) {
    Wrote(WriteAll(*stream_, config_.LineSeparator + AsciiText("FILE_HEADER_END") + config_.LineSeparator));
  }
}

// The cause of a read loop that ended early; a failed hand-over has given its own.
void TPAsciiExport::ReadFailure(const SPReadLoopOutcome& outcome) {
  switch (outcome.end) {
    case TPReadLoopEnd::Done:
    case TPReadLoopEnd::HandOverFailed:
      return;
    case TPReadLoopEnd::TimedOut:
      return Fail(Printed(AsciiText(kAsciiCauseTimeOut).c_str(), static_cast<long long>(timings_.readTimeoutNs / 1'000'000)));
    case TPReadLoopEnd::Refused:
      return Fail(AsciiText(kAsciiCauseRefused));
    case TPReadLoopEnd::ReadFailed:
      return Fail(Printed(AsciiText(outcome.readResult < 0 ? kAsciiCauseReadFailed : kAsciiCauseReadStopped).c_str(),
                          static_cast<long long>(outcome.readResult)));
    case TPReadLoopEnd::OverflowAtMinimum:
      return Fail(Printed(AsciiText(kAsciiCauseOverflow).c_str(), static_cast<long long>(timings_.fullCount)));
    case TPReadLoopEnd::Stopped:
      return Fail(MorvaneText(kStoppedCause));
  }
}

void TPAsciiExport::Progress(unsigned index, unsigned count, const TPUTCTime& windowStart) {
  const double range = static_cast<double>(end_.count - begin_.count);
  const double done = static_cast<double>(windowStart.count - begin_.count);
  double percent = 0;
  if (range != 0) {
    percent = config_.ModeBlock ? done * (100.0 / count) / range + index * 100.0 / count : done * 100.0 / range;
  }
  if (!std::isfinite(percent)) percent = 0;
  const double limited = std::clamp(std::trunc(percent), 0.0, 100.0);
  UpdateProgress(static_cast<uint64_t>(limited), 100);
}

// The value 1 ns earlier, its reference handed on: moved in place when the caller holds it
// alone and its payload lies in the cell, else a copy.
TPValue* EarlierByOneNs(TPValue* value) {
  if (value->RefCount() == 1 && !value->HasHeapPayload()) {
    value->timeNs -= 1;
    return value;
  }
  TPValue* copy = TPValue::NewCopy(*value, value->timeNs - 1, value->state);
  TPValue::Release(value);
  return copy;
}

// The interval buffer takes the value; false (the export fails) when it is full.
bool TPAsciiExport::Offer(TPValue* value) {
  if (!value) {
    Fail(AsciiText(kAsciiCauseIntervalFull));
    return false;
  }
  if (interval_->Add(value) || !interval_->IsOverflowed()) return true;
  Fail(AsciiText(kAsciiCauseIntervalFull));
  return false;
}

void TPAsciiExport::PrepareAndWrite(unsigned index, TPUTCTime flushLimit, TPUTCTime& gridPoint) {
  const bool relative = config_.TimebaseFile || config_.TimebaseSection;
  if (config_.TimebaseAbsolute && !config_.HasSpectrum && !config_.ModeEquidistant) {
    if (!read_.CopyTo(*interval_, true)) return Fail(AsciiText(kAsciiCauseIntervalFull));
  } else {
    if (relative) flushLimit = flushLimit.Minus(config_.TimebaseOrigin);
    const bool shift = config_.ModeEquidistant && !means_.precalculated;
    while (TPValue* value = read_.GetNextValue(false)) {
      if (value->type == TPValueType::Spectrum && !config_.ModeBlock && !config_.TypeXml) {
        TPValue* largest = value->GetSpectrumMaxValue();
        TPValue::Release(value);
        if (!(value = largest)) return Fail(AsciiText(kAsciiCauseIntervalFull));
      }
      TPValue* offered = value;
      if (relative) {
        TPUTCTime time = value->GetStamp().Minus(config_.TimebaseOrigin);
        if (shift) time.MinusNsAssign(1);
        offered = TPValue::NewCopy(*value, time);
        TPValue::Release(value);
      } else if (shift) {
        offered = EarlierByOneNs(value);
      }
      if (offered) latestValueNs_ = std::max(latestValueNs_, offered->timeNs);
      if (!Offer(offered)) return;
    }
    if (config_.ModeEquidistant) static_cast<Common::TPMeanValueBuffer&>(*interval_).Flush(flushLimit, false);
  }
  WriteValues(index, flushLimit, gridPoint);
}

// The lines of the interval buffer's values up to `flushLimit`; later ones stay for the next call.
void TPAsciiExport::WriteValues(unsigned index, const TPUTCTime& flushLimit, TPUTCTime& gridPoint) {
  if (interval_->IsOverflowed()) return Fail(AsciiText(kAsciiCauseIntervalFull));
  if (config_.ModeAdaptive) interval_->ExpandBlocks();
  interval_->SortByTime();
  if (config_.ModeBlock) {
    Wrote(WriteAsciiBlock(*stream_, index, begin_, end_, config_, context_, *interval_));
  } else {
    if (interval_->Count() > 0) linesStarted_ = true;
    Wrote(WriteAsciiLines(*stream_, begin_, flushLimit, gridPoint, config_, context_, *interval_,
                          [this] { return timings_.Stopped(); }));
  }
  if (timings_.Stopped()) Fail(MorvaneText(kStoppedCause));
}

// The end of an Equidistant section's lines. The read loop flushes the intervals up to the
// range's end only, which leaves open the interval that holds the end and closes after it, and
// gap lines come only before a later value. So here the lines go on to the range's last grid
// point across the gap after the last value (as the TDM export's rows do), and when values lie
// after that point, their interval is closed and gives the one line past the range's end.
void TPAsciiExport::CloseGrid(unsigned index, TPUTCTime& gridPoint) {
  const TPUTCTime relativeEnd = config_.TimebaseAbsolute ? end_ : end_.Minus(config_.TimebaseOrigin);
  TPUTCTime lastGrid = relativeEnd;
  lastGrid.count = relativeEnd.count / config_.Interval * config_.Interval;
  if (lastGrid.count > relativeEnd.count) lastGrid = GridStep(lastGrid, -config_.Interval);
  // In the frame of the interval values, which stand 1 ns before their interval's end: the
  // latest value lies in the range (not in the read before begin) and after its last grid point.
  if (latestValueNs_ >= std::max(lastGrid.count, config_.RelativeStart.count - 1)) {
    const TPUTCTime closing = GridStep(GridStep(lastGrid, config_.Interval), -1);
    static_cast<Common::TPMeanValueBuffer&>(*interval_).Flush(closing, false);
    WriteValues(index, closing, gridPoint);
  }
  if (!success_ || !linesStarted_) return;
  Wrote(WriteAsciiGapLinesUntil(*stream_, GridStep(lastGrid, -1), gridPoint, config_, context_,
                                [this] { return timings_.Stopped(); }));
  if (timings_.Stopped()) Fail(MorvaneText(kStoppedCause));
}

void TPAsciiExport::Section(unsigned index, unsigned count) {
  if (config_.ModeBlock) UpdateProgress(index, count);
  if (config_.TypeXml) {
    Wrote(WriteXmlDataBegin(*stream_) &&
          (config_.ModeBlock ? WriteXmlConfig(*stream_, index, context_) : WriteXmlConfigs(*stream_, context_)));
  } else {
    Wrote(config_.ModeBlock ? WriteChannelBlockHeader(*stream_, index, config_, context_)
                            : WriteColumnHeader(*stream_, config_, context_));
  }
  if (!success_) return;
  std::vector<int64_t> channels;
  if (config_.ModeBlock) {
    channels.push_back(context_.Rows[index].ChannelId);
  } else {
    for (const SPASCIIChannelInfo& row : context_.Rows) channels.push_back(row.ChannelId);
  }
  database_.SetGroupChannels(groupId_, channels);

  const TPUTCTime sectionStart = config_.ModeEquidistant ? GridStep(begin_, -config_.Interval) : begin_;
  TPUTCTime gridPoint = TPUTCTime::ZeroTime();
  if (config_.ModeEquidistant) {
    const TPUTCTime relativeBegin = config_.TimebaseAbsolute ? begin_ : begin_.Minus(config_.TimebaseOrigin);
    // The first grid point at or after begin, 1 ns earlier: in the frame of the interval
    // values, which stand at their interval's end less 1 ns (so gap lines show grid points).
    gridPoint = relativeBegin;
    gridPoint.count = relativeBegin.count / config_.Interval * config_.Interval;
    if (gridPoint.count < relativeBegin.count) gridPoint = GridStep(gridPoint, config_.Interval);
    gridPoint.count -= 1;
    config_.RelativeStart = relativeBegin;
  }
  read_.Clear();
  interval_->Clear();
  latestValueNs_ = INT64_MIN;
  linesStarted_ = false;

  SPReadLoopPlan plan;
  plan.groupId = groupId_;
  plan.begin = sectionStart;
  plan.end = end_;
  plan.timeBaseCode = means_.code;
  plan.typeMask = kNumberTypes | (config_.HasSpectrum ? kSpectrumType : 0) | (config_.ModeEquidistant ? 0 : kTextTypes) |
                  (config_.ModeBlock || config_.TypeXml ? kNoneType : 0);
  plan.kindMask = kSampleKind;
  if (config_.ModeEquidistant && means_.code != 1)
    plan.kindMask = kMeanLastKinds | (config_.MinMaxValues ? kMinMaxKinds : 0);
  plan.maxValueCount = kAsciiReadMaxCount;
  plan.windowValues = kWindowTargetValues;
  plan.windowBytes = static_cast<double>(kWindowTargetBytes);
  plan.timings = timings_;
  ReadFailure(RunExportReadLoop(
      database_, plan, read_,
      [&](Common::TPValueBuffer&, const TPUTCTime& windowEnd) {
        PrepareAndWrite(index, windowEnd, gridPoint);
        WaitProcessingMessages(0);
        return success_;
      },
      [&](const TPUTCTime& windowStart) { Progress(index, count, windowStart); }));
  if (success_ && config_.ModeEquidistant) CloseGrid(index, gridPoint);
  if (!success_) return;
  if (config_.TypeXml)
    Wrote(WriteXmlDataEnd(*stream_));
  else if (index + 1 < count)
    Wrote(WriteAll(*stream_, config_.LineSeparator + config_.LineSeparator));
}

// Puts the file in place, or removes it and logs the failure.
bool TPAsciiExport::Finish() {
  if (success_ && !file_.Sync()) Fail(Printed(AsciiText(kAsciiCauseWrite).c_str(), Platform::SystemErrorText(errno)));
  const bool older = Platform::FileExists(finalPath_);
  if (success_ && !file_.Commit()) Fail(Printed(AsciiText(kAsciiCauseCommit).c_str(), Platform::SystemErrorText(errno)));
  if (success_) return true;
  file_.Discard();
  const bool kept = older && Platform::FileExists(finalPath_);
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kept ? kAsciiExportFailedKept : kAsciiExportFailedNoFile),
            finalPath_.c_str(), cause_.c_str());
  return false;
}

bool TPAsciiExport::Run(const std::string& destination, Common::TPXMLNode* asciiNode, bool csv, bool ascii,
                        bool xml) {
  context_.Clear();
  if (!Settings(destination, asciiNode, csv, ascii, xml)) return false;
  // Only a missing or regular file is replaced: a FIFO, socket or device of the name is
  // refused, where emptying and writing the path would write into it.
  if (RefuseExportDestination(finalPath_, source_)) return false;
  database_.HoldGroup(groupId_);
  RemoveStalePendingFiles(finalPath_);
  if (!file_.Create(finalPath_)) {
    const int error = errno;
    LogString(LOG_ERROR, LOG_CLASS_SYSTEM,
              WithSystemReason(CFormat(MorvaneText("FILE_OPEN_ERROR").c_str(), finalPath_.c_str()), error), 0);
    database_.ReleaseGroup();
    return false;
  }
  stream_ = std::make_unique<TPPendingFileStream>(file_);
  if (!BuildAsciiChannelList(database_, groupId_, config_, context_)) Fail(AsciiText(kAsciiCauseChannels));
  BuildEmptyChannelColumns(config_, context_);
  if (success_) {
    MakeBuffers();
    WriteDocumentStart();
  }
  const unsigned count = config_.ModeBlock ? static_cast<unsigned>(context_.Rows.size()) : 1;
  for (unsigned index = 0; index < count && success_; ++index) Section(index, count);
  if (success_) WriteDocumentEnd();
  const bool result = Finish();
  if (interval_) interval_->Clear();
  read_.Clear();
  context_.Clear();
  database_.ReleaseGroup();
  return result;
}

}  // namespace

std::string AsciiDestination(const std::string& destination, const std::string& fileExt) {
  if (fileExt.empty()) return destination;
  const size_t slash = destination.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = destination.find_last_of('.');
  const size_t cut = dot == std::string::npos || dot < nameStart ? destination.size() : dot;
  return destination.substr(0, cut) + "." + fileExt;
}

SPStoredMeansChoice ChooseStoredMeans(const SPAsciiConfig& config, bool multiPart, bool storesMeans,
                                      uint8_t meanCode) {
  if (!config.UsePreCalcValues) return {};
  if (multiPart && Fits(config, kMultiPartMeanCode)) return {kMultiPartMeanCode, true};
  if (storesMeans && Fits(config, meanCode)) return {meanCode, true};
  return {};
}

bool ExportAscii(const std::string& destination, TPExportDatabase& database, int64_t groupId, TPUTCTime begin,
                 TPUTCTime end, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                 const SPExportTimings& timings, const std::string& source) {
  TPAsciiExport run(database, groupId, begin, end, timings, source);
  return run.Run(destination, asciiNode, csv, ascii, xml);
}

bool ConvertToASCII(const std::string& destination, HDB::TPWriteDataBase* database, int64_t groupId,
                    TPUTCTime begin, TPUTCTime end, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                    int64_t sourceIndex) {
  if (!database) return false;
  // Without a program configuration the settings are the defaults of an empty node.
  Common::TPXMLConfig defaults({});
  if (!asciiNode) asciiNode = defaults.GetNode(nullptr, "Converter/ASCII", true);
  TPHdbExportDatabase seam(*database);
  return ExportAscii(destination, seam, groupId, begin, end, asciiNode, csv, ascii, xml, ExportTimings(),
                     ExportSource(sourceIndex));
}

}  // namespace Morvane
