#include "Morvane/Export/DIAdemExportMain.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPEquidistantValueBuffer.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/DIAdemChannelList.h"
#include "Morvane/Export/ExportGrid.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Text/FloatText.h"
#include "Morvane/ExportOverSource.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Morvane/StaleTemporaries.h"

namespace Morvane {

namespace {

constexpr const char* kFileName = "Keldrun TDM-Export";

// Rows whose channel gets no "Minimum"/"Maximum": booleans, texts, channels without values.
bool HasRange(uint8_t sampleType) {
  return sampleType != 1 && sampleType != 7 && sampleType != 11 && sampleType != 16;
}

// The calls of a layout in order, each one library call; the first failing code stays, with
// the system's reason the library gave with it, and ends the layout in both modes: a row whose
// channel the library refused would take its samples nowhere while the export went on.
class TPLayout {
public:
  explicit TPLayout(TTdmLibrary& library) : library_(library) {}

  bool Ok() const { return status_ == 0; }
  int32_t Status() const { return status_; }
  int SystemError() const { return systemError_; }
  template <typename Call>
  void Do(Call call) {
    if (status_ != 0) return;
    status_ = call(library_);
    if (status_ != 0) systemError_ = TdmSystemError();
  }

private:
  TTdmLibrary& library_;
  int32_t status_ = 0;
  int systemError_ = 0;
};

// The Error line of a failed library code with its cause: the system's reason the library gave,
// or for a library that is not there why the loader could not load it.
void LogTdmFailure(TTdmLibrary& library, const char* key, const std::string& destination, int32_t code,
                   int systemError) {
  std::string text = WithSystemReason(CFormat(MorvaneText(key).c_str(), destination.c_str(), static_cast<int>(code)),
                                      systemError);
  if (code == kTdmLibraryMissing && !library.LoadError().empty()) text += " (" + library.LoadError() + ")";
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, 0);
}

void AddValueChannel(TPLayout& layout, DDCChannelGroupHandle group, SPDIAdemChannelInfo& row) {
  layout.Do([&](TTdmLibrary& l) {
    return l.AddChannel(group, TdmDataType(row.SampleType), row.Name, row.Comment, row.Unit, row.Handles[0]);
  });
  if (!HasRange(row.SampleType)) return;
  layout.Do([&](TTdmLibrary& l) { return l.SetChannelProperty(row.Handles[0], "Minimum", row.RangeMin); });
  layout.Do([&](TTdmLibrary& l) { return l.SetChannelProperty(row.Handles[0], "Maximum", row.RangeMax); });
}

void AddWaveform(TPLayout& layout, DDCChannelHandle channel, const SPWaveformInterval& waveform) {
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_xname", DDC_String, std::string("Zeit")); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_xunit_string", DDC_String, waveform.unit); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_increment", DDC_Double, waveform.increment); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_start_offset", DDC_Double, 0.0); });
  layout.Do([&](TTdmLibrary& l) {
    return l.CreateChannelProperty(channel, "wf_time_pref", DDC_String, std::string("absolute"));
  });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_samples", DDC_Int32, int32_t{0}); });
}

void LayOut(TPLayout& layout, DDCFileHandle file, TPDIAdemContext& context, const SPWaveformInterval& waveform) {
  if (context.Config().BlockMode) {
    for (SPDIAdemChannelInfo& row : context.Rows) {
      const std::string name = "Group for channel " + row.Name;
      DDCChannelGroupHandle group = nullptr;
      layout.Do([&](TTdmLibrary& l) { return l.AddChannelGroup(file, name, name, group); });
      AddValueChannel(layout, group, row);
      const std::string stamps = row.Name + "_Timestamp";
      layout.Do([&](TTdmLibrary& l) { return l.AddChannel(group, DDC_Timestamp, stamps, stamps, "", row.Handles[1]); });
    }
    return;
  }
  DDCChannelGroupHandle group = nullptr;
  layout.Do([&](TTdmLibrary& l) { return l.AddChannelGroup(file, "Group", "Data for an equidistant export", group); });
  for (SPDIAdemChannelInfo& row : context.Rows) {
    AddValueChannel(layout, group, row);
    AddWaveform(layout, row.Handles[0], waveform);
  }
}

// The data file the library writes beside `tdm`: the name up to its last dot (a leading dot
// kept) with ".tdx", in the same folder.
std::string TdxPath(const std::string& tdm) {
  const size_t slash = tdm.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = tdm.rfind('.');
  const size_t stemEnd = dot == std::string::npos || dot <= nameStart ? tdm.size() : dot;
  return tdm.substr(0, stemEnd) + ".tdx";
}

}  // namespace

SPWaveformInterval ExportWaveformInterval(const SPDIAdemConfig& config) {
  const SPWaveformInterval waveform = WaveformInterval(config, GlobalTranslator().CurrentLanguage());
  if (!waveform.derived || !config.IntervalStated) return waveform;
  const std::string increment = FloatToStr(waveform.increment);
  LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmIntervalDerived), config.IntervalValue,
            config.IntervalUnit.c_str(), static_cast<long long>(config.Interval), increment.c_str(),
            waveform.unit.c_str());
  return waveform;
}

bool OpenDIAdemFile(TTdmLibrary& library, const std::string& destination, TPDIAdemContext& context,
                    const SPWaveformInterval& waveform, DDCFileHandle& file) {
  file = nullptr;
  TPLayout layout(library);
  RemoveStaleTdmWorkFiles(destination);
  layout.Do([&](TTdmLibrary& l) { return l.CreateFile(destination, "TDM", kFileName, kFileName, "", "", file); });
  const bool created = layout.Ok();
  if (created) LayOut(layout, file, context, waveform);
  if (layout.Ok()) return true;
  if (created) library.CloseFile(file);
  file = nullptr;
  LogTdmFailure(library, kTdmFileOpenError, destination, layout.Status(), layout.SystemError());
  return false;
}

bool CloseDIAdemFile(TTdmLibrary& library, const std::string& destination, DDCFileHandle file, bool save) {
  TPLayout calls(library);
  if (save) calls.Do([&](TTdmLibrary& l) { return l.SaveFile(file); });
  const int32_t closed = library.CloseFile(file);
  calls.Do([&](TTdmLibrary&) { return closed; });  // the close's reason is still the last one
  if (calls.Ok()) return true;
  LogTdmFailure(library, kTdmFileWriteError, destination, calls.Status(), calls.SystemError());
  return false;
}

namespace {

constexpr int32_t kBufferValues = 393'216;
constexpr int64_t kCollectionBytes = 15'728'640;
constexpr uint64_t kEquidistantTypes = 0x80F;
constexpr uint64_t kBlockTypes = 0x882F;

const char* ReasonKey(TPReadLoopEnd end) {
  switch (end) {
    case TPReadLoopEnd::TimedOut: return kTdmReasonTimeOut;
    case TPReadLoopEnd::Refused: return kTdmReasonRefused;
    case TPReadLoopEnd::ReadFailed: return kTdmReasonReadFailed;
    case TPReadLoopEnd::OverflowAtMinimum: return kTdmReasonOverflow;
    case TPReadLoopEnd::Stopped: return kStoppedCause;
    default: return kTdmReasonWrite;
  }
}

TPUTCTime TimeAt(const TPUTCTime& like, int64_t ns) {
  TPUTCTime time = like;
  time.count = ns;
  return time;
}

// The equidistant hand-over: values offered to the grid buffer in time order, the grid filled
// in steps of at most kBufferValues / rows intervals, each step written up to its time. Block
// values go in sample by sample through the same steps; samples after the window's end wait
// for the next window (the grid is filled no further than the values read); after the last
// window's fill those past the export's end are offered 1 ns after it (their channel's grid
// reaches the end, as their own times would take it, without the points beyond it); a value
// before the read's begin is offered at the begin, so no grid point before it (no row) is
// filled. A stop of the run ends the filling between two steps: a fine grid may hold billions
// of points between two values.
class TPGridFeeder {
 public:
  TPGridFeeder(TPDIAdemContext& context, Common::TPEquidistantValueBuffer& grid, int64_t filledNs, int64_t endNs,
               const SPExportTimings& timings)
      : context_(context), grid_(grid), timings_(timings), begin_(filledNs), end_(endNs), filled_(filledNs) {
    const int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(context.Rows.size()));
    // Intervals of hours and more make the step longer than any span of times: one step then.
    step_ = Client::SaturateToInt64(static_cast<__int128>(std::max<int64_t>(1, kBufferValues / rows)) *
                                    context.Config().Interval);
  }

  ~TPGridFeeder() {
    for (Client::TPValue* value : later_) Client::TPValue::Release(value);
  }
  TPGridFeeder(const TPGridFeeder&) = delete;
  TPGridFeeder& operator=(const TPGridFeeder&) = delete;

  // False when a write failed, the grid buffer refused a value at its limit or the run is to
  // stop.
  bool HandOver(Common::TPValueBuffer& values, const TPUTCTime& windowEnd) {
    values.ExpandBlocks();
    std::vector<Client::TPValue*> carried;
    carried.swap(later_);
    bool taken = true;
    for (Client::TPValue* value : carried) taken = values.Add(value, true) && taken;
    if (!taken) return false;  // the read buffer's byte limit: fails, never drops
    values.SortByTime();
    while (Client::TPValue* value = values.GetNextValue(false)) {
      if (value->timeNs > windowEnd.count) {
        later_.push_back(value);
        continue;
      }
      if (value->timeNs < begin_) value = At(value, begin_);
      const int64_t time = value->timeNs;
      if (!FillTo(windowEnd, time)) {
        Client::TPValue::Release(value);
        return false;
      }
      grid_.Add(value);
      if (grid_.Count() <= kBufferValues && grid_.Bytes() <= kCollectionBytes) continue;
      while (Client::TPValue* same = values.GetNextValueUntil(time))
        grid_.Add(same->timeNs < begin_ ? At(same, begin_) : same);
      if (!Write(TimeAt(windowEnd, time))) return false;
    }
    if (!FillTo(windowEnd, windowEnd.count)) return false;
    if (windowEnd.count >= end_) {
      for (Client::TPValue* value : later_) grid_.Add(At(value, end_ + 1));
      later_.clear();
    }
    return Write(windowEnd);
  }

 private:
  // A copy of `value` (released) at `timeNs`; the value itself when no copy could be made.
  static Client::TPValue* At(Client::TPValue* value, int64_t timeNs) {
    Client::TPValue* copy = Client::TPValue::NewCopy(*value);
    if (copy == nullptr) return value;
    Client::TPValue::Release(value);
    copy->timeNs = timeNs;
    return copy;
  }
  bool FillTo(const TPUTCTime& like, int64_t time) {
    while (filled_ < time) {
      if (timings_.Stopped()) return false;
      filled_ = static_cast<__int128>(time) - filled_ <= step_ ? time : filled_ + step_;
      grid_.FillUntil(TimeAt(like, filled_));
      if (!Write(TimeAt(like, filled_))) return false;
    }
    return true;
  }
  bool Write(const TPUTCTime& until) {
    if (grid_.IsOverflowed()) return false;
    grid_.SortByTime();
    return context_.WriteEquidistantValues(until, grid_);
  }

  TPDIAdemContext& context_;
  Common::TPEquidistantValueBuffer& grid_;
  const SPExportTimings& timings_;
  const int64_t begin_;
  const int64_t end_;
  int64_t filled_;
  std::vector<Client::TPValue*> later_;  // block samples after the handed window's end (owned)
  int64_t step_ = 0;
};

void ReportProgress(const SPDIAdemExportSeams& seams, uint64_t done, uint64_t total) {
  if (seams.progress) {
    seams.progress(done, total);
  } else {
    UpdateProgress(done, total);
  }
}

void ReportPercent(const SPDIAdemExportSeams& seams, double percent) {
  const int value = std::isfinite(percent) ? std::clamp(static_cast<int>(percent), 0, 100) : 0;
  ReportProgress(seams, static_cast<uint64_t>(value), 100);
}

void WarnClamped(const TPDIAdemContext& context) {
  for (const SPDIAdemChannelInfo& row : context.Rows) {
    if (row.ClampedSamples == 0) continue;
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmValuesClamped),
              static_cast<long long>(row.ClampedSamples), row.Name.c_str());
  }
}

}  // namespace

bool ConvertToDIAdem(const std::string& destination, int64_t groupId, const TPUTCTime& start, const TPUTCTime& end,
                     Common::TPXMLNode* node, const SPDIAdemExportSeams& seams, TPDIAdemContext& context) {
  if (RefuseExportDestination(destination, seams.source) || RefuseExportDestination(TdxPath(destination), seams.source))
    return false;
  SPDIAdemConfig& config = context.Config();
  ReadDIAdemConfig(config, node);
  if (config.Equidistant && !AcceptExportInterval(config.IntervalRead, SettingsFileOf(node), destination)) return false;
  if (!BuildDIAdemChannelList(seams.database, groupId, context, seams.configWaits)) return false;
  const SPWaveformInterval waveform = config.Equidistant ? ExportWaveformInterval(config) : SPWaveformInterval{};
  DDCFileHandle file = nullptr;
  if (!OpenDIAdemFile(seams.library, destination, context, waveform, file)) {
    context.ReleaseSamples();
    return false;
  }
  seams.database.SetReadBufferFullCount(groupId, seams.fullCount);
  Common::TPValueBuffer readBuffer;
  readBuffer.SetMaxSize(kBufferValues);
  Common::TPValueBuffer blockBuffer;
  Common::TPEquidistantValueBuffer grid;
  grid.Interval = config.Interval;
  blockBuffer.SetMaxSize(kBufferValues);
  grid.SetMaxSize(kBufferValues);

  const size_t passes = config.BlockMode ? context.Rows.size() : 1;
  const double span = static_cast<double>(end.count - start.count);
  TPReadLoopEnd outcome = TPReadLoopEnd::Done;
  for (size_t pass = 0; pass < passes && outcome == TPReadLoopEnd::Done; ++pass) {
    if (config.BlockMode) ReportProgress(seams, pass, passes);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < context.Rows.size(); ++i) {
      if (!config.BlockMode || i == pass) ids.push_back(context.Rows[i].ChannelId);
    }
    seams.database.SetGroupChannels(groupId, ids);
    SPReadLoopPlan plan;
    plan.groupId = groupId;
    plan.begin = config.BlockMode ? start : GridStep(start, -config.Interval);
    plan.end = end;
    plan.typeMask = config.BlockMode ? kBlockTypes : kEquidistantTypes;
    plan.maxValueCount = seams.fullCount - 1;
    plan.timings.wait = seams.wait;
    plan.timings.clock = seams.nowNs;
    plan.timings.readTimeoutNs = seams.timeoutNs;
    if (config.Equidistant) config.StartTime = start;
    blockBuffer.Clear();
    grid.Clear();
    TPGridFeeder feeder(context, grid, plan.begin.count, plan.end.count, plan.timings);
    const auto progress = [&](const TPUTCTime& windowStart) {
      const double done = static_cast<double>(windowStart.count - start.count);
      ReportPercent(seams, config.BlockMode ? done * (100.0 / passes) / span + pass * 100.0 / passes
                                             : done * 100.0 / span);
    };
    const auto handOver = [&](Common::TPValueBuffer& values, const TPUTCTime& windowEnd) {
      if (config.Equidistant) return feeder.HandOver(values, windowEnd);
      return values.CopyTo(blockBuffer, true) && context.WriteBlockChannelValues(pass, start, end, blockBuffer);
    };
    outcome = RunExportReadLoop(seams.database, plan, readBuffer, handOver, progress).end;
  }
  const bool written = outcome == TPReadLoopEnd::Done && context.FailedStatus() == 0;
  WarnClamped(context);
  context.ReleaseSamples();
  blockBuffer.Clear();
  grid.Clear();
  if (!written) {
    const int32_t code = context.FailedStatus();
    if (code != 0) LogTdmFailure(seams.library, kTdmFileWriteError, destination, code, context.FailedSystemError());
    const bool gridFull = outcome == TPReadLoopEnd::HandOverFailed && code == 0;
    const std::string reason = MorvaneText(gridFull ? kTdmReasonBuffer : ReasonKey(outcome));
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmExportFailed), destination.c_str(), reason.c_str());
    CloseDIAdemFile(seams.library, destination, file, false);
    return false;
  }
  return CloseDIAdemFile(seams.library, destination, file, true);
}

}  // namespace Morvane
