// The WAVE export driver: settings, rows, ranges, the read loop and the two files.
#include "Morvane/Export/WaveExportMain.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/ExportReadLoop.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Morvane/Export/WaveFileLayout.h"
#include "Morvane/Export/WaveSamples.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/ExportOverSource.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/StaleTemporaries.h"
#include "Platform/FileSystem.h"
#include "Platform/PendingFile.h"

namespace Morvane {

namespace {

// Exports one read group as a WAVE file and a CSV description. ConvertToWave empties the context,
// reads the settings and installs the completion; ExportRows makes the refusal checks and builds
// the rows before it creates a file. WriteFiles then measures ranges, fixes the scales, writes a
// provisional header and streams the samples window by window, and FinishFiles patches that header
// and places the pair. The context's rows carry channel order, ranges and scales from step to
// step, while its results table passes calculation values from the completion to the waiting
// export.
constexpr int8_t kCalcMinimum = 3;
constexpr int8_t kCalcMaximum = 4;
constexpr uint64_t kReadValueTypes = 2048;
constexpr uint16_t kWaitStep = 1;

// The waits and clock of one export, with the program's defaults.
struct SPWaits {
  // An option left empty gets its default here, so the code below can call both functions without
  // testing them. The clock counts nanoseconds of the steady clock, so changes of the system time
  // do not disturb timeouts.
  explicit SPWaits(const SPWaveExportOptions& options)
      : wait(options.wait ? options.wait : [](uint16_t ms) { WaitProcessingMessages(ms); }),
        now(options.now ? options.now : [] {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
        }) {}
  std::function<void(uint16_t)> wait;
  std::function<int64_t()> now;
};

// Sets the display mode on a copy, so the caller's time keeps its own mode.
std::string TimeText(const TPUTCTime& time) {
  TPUTCTime utc = time;
  utc.displayMode = TPUTCTime::DisplayUTC;
  return utc.ToString(TPUTCTime::PrecisionMs, true);
}

// Logs the failed write, sync or rename of `file` with the errno it left.
void LogWriteFailure(const Platform::PendingFile& file) {
  // Must stay the first statement: the calls that build the message may change errno.
  const int error = errno;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveWriteFailed), file.FinalPath().c_str(),
            Platform::SystemErrorText(error).c_str());
}

// The pair of files of one export.
struct SPWaveFiles {
  // Both pending files start out without a path; CreateFiles opens them after the destination
  // checks, which need the two names only.
  SPWaveFiles(const std::string& dest) : wavePath(dest), descriptionPath(WaveDescriptionPath(dest)) {}
  std::string wavePath;
  std::string descriptionPath;
  Platform::PendingFile wave;
  Platform::PendingFile description;
};

// FILE_OPEN_ERROR for `path` with the system's reason.
void LogOpenFailed(const std::string& path, int error) {
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM,
            WithSystemReason(CFormat(MorvaneText("FILE_OPEN_ERROR").c_str(), path.c_str()), error), 0);
}

// Both creations are tried even when the first fails, so one run logs every path that cannot be
// opened. Each errno is saved at once because the next call may overwrite it. Unless both succeed,
// both are discarded, so the caller gets a whole pair or none.
bool CreateFiles(SPWaveFiles& files) {
  RemoveStalePendingFiles(files.wavePath);
  RemoveStalePendingFiles(files.descriptionPath);
  const bool waveMade = files.wave.Create(files.wavePath);
  const int waveError = waveMade ? 0 : errno;
  const bool descriptionMade = files.description.Create(files.descriptionPath);
  const int descriptionError = descriptionMade ? 0 : errno;
  if (waveMade && descriptionMade) return true;
  if (!waveMade) LogOpenFailed(files.wavePath, waveError);
  if (!descriptionMade) LogOpenFailed(files.descriptionPath, descriptionError);
  files.wave.Discard();
  files.description.Discard();
  return false;
}

// Asks for the minimum and maximum of the row and waits for both; false (with a Warning) when
// the database refused or a calculation failed.
bool MeasureRange(TPWaveExportDatabase& database, SPWaveChannelInfo& row, TPWaveResults& results, TPUTCTime from,
                  TPUTCTime to, const SPWaits& waits) {
  int64_t minimumId = 0, maximumId = 0;
  {
    // The calculation IDs are known only when the calls return, yet results come in on a database
    // thread. The table's lock is therefore held from the first request until both IDs are
    // entered, so a completion that needs this lock cannot look for an ID that is not there yet.
    const std::lock_guard<TPCriticalSection> hold(results.Lock());
    int32_t refused = database.DatabaseCalculation(row.ChannelId, kCalcMinimum, from, to, &minimumId);
    // The maximum is requested only when the minimum was accepted (-1). If either is refused,
    // neither ID is entered and the row keeps its range.
    if (refused <= 0) refused = database.DatabaseCalculation(row.ChannelId, kCalcMaximum, from, to, &maximumId);
    if (refused > 0) {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveRangeRefused), row.Name.c_str(),
                static_cast<int>(refused));
      return false;
    }
    results.Enter(minimumId);
    results.Enter(maximumId);
  }
  for (;;) {
    const TPWaveResults::TPState minimum = results.State(minimumId);
    const TPWaveResults::TPState maximum = results.State(maximumId);
    // Waiting goes on while one result is pending and the other is not gone. Once either is gone
    // the pair cannot be completed, so the loop ends without waiting for the other; for example
    // minimum Gone and maximum Pending goes straight to the Take calls.
    if (minimum == TPWaveResults::TPState::Pending || maximum == TPWaveResults::TPState::Pending) {
      if (minimum != TPWaveResults::TPState::Gone && maximum != TPWaveResults::TPState::Gone) {
        waits.wait(kWaitStep);
        continue;
      }
    }
    Client::TPValue* minimumValue = results.Take(minimumId);
    Client::TPValue* maximumValue = results.Take(maximumId);
    // Minimum and maximum are stored only together: a single delivered value would mix a measured
    // bound with a configured one.
    const bool delivered = minimumValue && maximumValue;
    if (delivered) {
      row.Minimum = WaveSampleNumber(*minimumValue);
      row.Maximum = WaveSampleNumber(*maximumValue);
    } else {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveRangeFailed), row.Name.c_str());
    }
    // Take hands over a reference that this method has to give back, also when only one of the two
    // values came.
    if (minimumValue) Client::TPValue::Release(minimumValue);
    if (maximumValue) Client::TPValue::Release(maximumValue);
    return delivered;
  }
}

void MeasureRanges(TPWaveExportDatabase& database, const SPWaveConfig& config, SPWaveExportContext& context,
                   TPUTCTime from, TPUTCTime to, const SPWaits& waits) {
  // With the other normalisations the rows keep the ranges BuildWaveChannelList gave them, and the
  // database is not asked to calculate.
  if (!config.NormMinMaxChannel && !config.NormMinMaxAll) return;
  // A range without a time (its database holds no value) has nothing to measure: the rows keep
  // their channels' ranges.
  if (!from.IsValid() || !to.IsValid()) return;
  // The start values are the reverse of a range, so the first delivered row replaces both. Rows
  // measured as 2 .. 5 and -1 .. 3 give -1 .. 5.
  double overallMinimum = DBL_MAX, overallMaximum = -DBL_MAX;
  bool anyDelivered = false;
  for (SPWaveChannelInfo& row : context.Rows.Rows) {
    if (!MeasureRange(database, row, context.Results, from, to, waits)) continue;
    anyDelivered = true;
    overallMinimum = std::min(overallMinimum, row.Minimum);
    overallMaximum = std::max(overallMaximum, row.Maximum);
  }
  // Per-channel normalisation is finished here, as MeasureRange has already written each delivered
  // range into its row.
  if (!config.NormMinMaxAll) return;
  // Without this return the start values DBL_MAX and -DBL_MAX would be copied into the rows as
  // their range.
  if (!anyDelivered) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveNoRanges));
    return;
  }
  // Rows whose own measurement was not delivered take the common range too, so that all channels
  // share one scale.
  for (SPWaveChannelInfo& row : context.Rows.Rows) {
    row.Minimum = overallMinimum;
    row.Maximum = overallMaximum;
  }
}

// Logs why the read loop of an export ended early; a failed hand-over has logged its own.
void LogReadFailure(const SPReadLoopOutcome& outcome, const SPWaveExportOptions& options) {
  // The start of the window in which the loop ended; the messages name it so the place in the data
  // can be found.
  const std::string start = TimeText(outcome.windowStart);
  switch (outcome.end) {
    case TPReadLoopEnd::Done:
    case TPReadLoopEnd::HandOverFailed:
    case TPReadLoopEnd::Stopped:  // the run reports its stop
      return;
    case TPReadLoopEnd::TimedOut:
      // The timeout is kept in nanoseconds and logged in milliseconds: the default 60000000000
      // appears as 60000.
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveReadStalled), start.c_str(),
                static_cast<long long>(options.windowTimeoutNs / 1000000));
      return;
    case TPReadLoopEnd::Refused:
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveReadRefused), start.c_str());
      return;
    case TPReadLoopEnd::ReadFailed:
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveReadFailed), start.c_str(),
                static_cast<int>(outcome.readResult));
      return;
    case TPReadLoopEnd::OverflowAtMinimum:
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveReadOverflow),
                static_cast<long long>(outcome.windowLength), start.c_str(), static_cast<int>(options.fullCount));
      return;
  }
}

// Patches the header, writes the description and puts both files in place, description first.
bool FinishFiles(SPWaveFiles& files, SPWaveConfig& config, const SPWaveExportContext& context, uint64_t samples,
                 TPUTCTime from, TPUTCTime to) {
  const auto channels = static_cast<uint16_t>(context.Rows.Rows.size());
  // The header was written with a sample count of 0, because the count is known only after the
  // read loop. The patches overwrite its 32-bit fields at their offsets.
  for (const SPWavePatch& patch : WaveHeaderPatches(config, channels, samples)) {
    uint8_t bytes[4];
    // WAVE fields are little-endian, whatever the machine's byte order: 0x12345678 is written as
    // 78 56 34 12.
    for (int n = 0; n < 4; ++n) bytes[n] = static_cast<uint8_t>(patch.Value >> (8 * n));
    if (!files.wave.WriteAt(patch.Offset, bytes, 4)) {
      LogWriteFailure(files.wave);
      return false;
    }
  }
  const std::string description = WaveDescriptionText(config, context.Rows.Rows, from, to);
  if (!files.description.Write(description.data(), static_cast<int64_t>(description.size()))) {
    LogWriteFailure(files.description);
    return false;
  }
  // Both files are synced before either is committed, so a failed sync is noticed while any older
  // pair is still in place.
  for (Platform::PendingFile* file : {&files.wave, &files.description}) {
    if (!file->Sync()) {
      LogWriteFailure(*file);
      return false;
    }
  }
  // Commit can report a failure although the file already has its final name, so Placed decides.
  // Not placed means nothing was replaced, and this ends as an ordinary write failure.
  const bool descriptionPlaced = files.description.Commit();
  if (!files.description.Placed()) {
    LogWriteFailure(files.description);
    return false;
  }
  const int descriptionError = descriptionPlaced ? 0 : errno;
  // The WAVE file is committed only after a fully successful description commit. Any failure from
  // here on leaves a new description without its new WAVE file, which the message below says.
  if (descriptionPlaced && files.wave.Commit()) return true;
  const int error = descriptionError != 0 ? descriptionError : errno;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWavePlaceFailed), files.descriptionPath.c_str(),
            files.wavePath.c_str(), Platform::SystemErrorText(error).c_str());
  return false;
}

// One export's database, range and tuning, for the steps after the rows are built.
struct SPWaveRun {
  // Holds references only, so database, options and waits must outlive the run; ConvertToWave
  // keeps them alive for the whole call.
  TPWaveExportDatabase& database;
  int64_t groupId;
  TPUTCTime from;
  TPUTCTime to;
  const SPWaveExportOptions& options;
  const SPWaits& waits;
};

// The ranges, the group's channel set, the header, the samples and the finished pair.
bool WriteFiles(const SPWaveRun& run, SPWaveFiles& files, SPWaveConfig& config, SPWaveExportContext& context) {
  run.database.SetReadBufferFullCount(run.groupId, run.options.fullCount);
  // Order matters: measuring may replace the rows' ranges, the scales are computed from those
  // ranges, and the frame writer is set up after both.
  MeasureRanges(run.database, config, context, run.from, run.to, run.waits);
  PrepareWaveScales(config, context.Rows);
  std::vector<int64_t> channels;
  // The group gets its channels in row order, the same order the header's channel count and the
  // samples are based on.
  for (const SPWaveChannelInfo& row : context.Rows.Rows) channels.push_back(row.ChannelId);
  run.database.SetGroupChannels(run.groupId, channels);

  // Written with 0 samples to take up its space at the front of the file; FinishFiles fills in the
  // sizes.
  const std::vector<uint8_t> header = BuildWaveHeader(config, static_cast<uint16_t>(channels.size()), 0);
  if (!files.wave.Write(header.data(), static_cast<int64_t>(header.size()))) {
    LogWriteFailure(files.wave);
    return false;
  }
  const uint64_t limit = run.options.dataLimit ? run.options.dataLimit : WaveDataLimit(config.HeaderSize);
  TPWaveFrameWriter writer(
      config, context.Rows,
      [&files](const char* bytes, size_t count) {
        // The failure is logged here, while errno still belongs to this write; LogReadFailure adds
        // nothing for a failed hand-over.
        if (files.wave.Write(bytes, static_cast<int64_t>(count))) return true;
        LogWriteFailure(files.wave);
        return false;
      },
      limit, [] { WaitProcessingMessages(0); });
  // Adaptive windows from one sample interval before the range, each read while the one
  // before is written.
  SPReadLoopPlan plan;
  plan.groupId = run.groupId;
  // At 50000 samples per second the interval is 20000 ns, so reading begins 20000 ns before the
  // range.
  plan.begin = run.from.MinusNs(config.SampleInterval);
  plan.end = run.to;
  plan.typeMask = kReadValueTypes;
  // One below the full count set on the group and on both buffers, 393215 with the default.
  plan.maxValueCount = run.options.fullCount - 1;
  plan.timings.wait = run.waits.wait;
  plan.timings.clock = run.waits.now;
  plan.timings.readTimeoutNs = run.options.windowTimeoutNs;
  Common::TPValueBuffer readBuffer, collecting;
  readBuffer.SetMaxSize(run.options.fullCount);
  collecting.SetMaxSize(run.options.fullCount);
  const double span = static_cast<double>(run.to.count - run.from.count);
  const SPReadLoopOutcome outcome = RunExportReadLoop(
      run.database, plan, readBuffer,
      [&](Common::TPValueBuffer& values, const TPUTCTime& windowEnd) {
        values.ExpandBlocks();
        while (Client::TPValue* value = values.GetNextValue(false)) collecting.Add(value);
        // Checked before sorting and writing, so an overflowed collection ends the export instead
        // of reaching the file.
        if (collecting.IsOverflowed()) {
          LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveCollectOverflow),
                    static_cast<int>(run.options.fullCount));
          return false;
        }
        // The window's values join whatever the collection still holds, so the whole collection is
        // sorted again before the writer goes through it up to the window's end.
        collecting.SortByTime();
        return writer.WriteValues(collecting, windowEnd.count);
      },
      [&](const TPUTCTime& windowStart) {
        if (!run.options.progress) return;
        // The first window starts before the range, which gives a negative value that the clamp
        // turns into 0. A window starting 2.5 s into a 10 s range reports 25; an empty range
        // reports 0.
        const double percent = span > 0 ? static_cast<double>(windowStart.count - run.from.count) * 100.0 / span : 0.0;
        run.options.progress(static_cast<int>(std::clamp(std::trunc(percent), 0.0, 100.0)));
      });
  // Drops what the writer left in the collection, also after a failed loop.
  collecting.Clear();
  LogReadFailure(outcome, run.options);
  const bool read = outcome.end == TPReadLoopEnd::Done;
  if (writer.LimitPassed())
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveSizeLimit), files.wave.FinalPath().c_str(),
              static_cast<long long>(limit));
  return read && FinishFiles(files, config, context, writer.Samples(), run.from, run.to);
}

// Everything after the settings are read, with the callback installed.
bool ExportRows(const std::string& dest, const SPWaveRun& run, SPWaveConfig& config, SPWaveExportContext& context) {
  SPWaveFiles files(dest);
  // Both names are tested before stale temporaries are removed or new ones created, so a refused
  // destination stays untouched.
  if (RefuseExportDestination(files.wavePath, run.options.source) ||
      RefuseExportDestination(files.descriptionPath, run.options.source))
    return false;
  if (run.database.GroupChannelCount(run.groupId) < 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveUnknownGroup), static_cast<long long>(run.groupId));
    return false;
  }
  TPChannelConfigs configs;
  if (!BuildWaveChannelList(run.database, run.groupId, config.OrderIds, false, context.Rows, configs,
                            run.options.collectWaits)) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveConfigsMissing), static_cast<int>(configs.Missing),
              static_cast<int>(configs.Expected));
    return false;
  }
  if (context.Rows.Rows.empty()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveNoChannels));
    return false;
  }
  // Comes before CreateFiles, so settings that cannot be written as a WAVE header leave no
  // temporary files.
  if (!CheckWaveFormat(config, context.Rows.Rows.size())) return false;

  if (!CreateFiles(files)) return false;
  const bool done = WriteFiles(run, files, config, context);
  // Once the description is placed, older files were not both kept, so this message would be
  // untrue; FinishFiles has then logged its own.
  if (!done && !files.description.Placed())
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveExportFailed), files.wavePath.c_str(),
              files.descriptionPath.c_str());
  return done;
}

}  // namespace

int32_t TPHdbWaveExportDatabase::DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                                                     int64_t* calculationId) {
  return database_.DatabaseCalculation(channelId, type, from, to, calculationId);
}

// An empty completion is passed on as an empty callback. Wrapped in the lambda it would look
// installed and throw std::bad_function_call when an event came.
void TPHdbWaveExportDatabase::SetCompletion(TPCompletion completion) {
  if (!completion) {
    database_.SetEventCallback({});
    return;
  }
  database_.SetEventCallback([completion = std::move(completion)](int64_t* id, int64_t* result, void* data,
                                                                  int32_t size) { completion(*id, *result, data, size); });
}

// Built at the first call and kept until the program ends. Exports and UpdateWaveOrderList share
// its rows, and ConvertToWave empties them at its start and end, so nothing may rely on rows kept
// between calls.
SPWaveExportContext& ProgramWaveExportContext() {
  static SPWaveExportContext context;
  return context;
}

bool ConvertToWave(const std::string& dest, TPWaveExportDatabase& database, int64_t groupId, TPUTCTime from,
                   TPUTCTime to, Common::TPXMLNode* waveNode, SPWaveExportContext& context,
                   const SPWaveExportOptions& options) {
  context.Rows.ClearRows();
  context.Results.Clear();
  // Without a settings node (no program configuration) the defaults apply.
  Common::TPXMLConfig defaults({});
  if (!waveNode) waveNode = defaults.GetNode(nullptr, "Converter/WAVE", true);
  SPWaveConfig config;
  ReadWaveConfig(config, waveNode);
  // Returns before the completion is installed, so there is nothing to undo.
  if (!CheckWaveSampleRate(config)) return false;
  const SPWaits waits(options);
  database.SetCompletion([&context](int64_t id, int64_t result, const void* bytes, int32_t count) {
    context.Results.CommandComplete(id, result, bytes, count);
  });
  const bool done = ExportRows(dest, {database, groupId, from, to, options, waits}, config, context);
  // The completion refers to the context, so it is removed first; after that no late result can
  // enter the table being cleared. This runs for failed exports too.
  database.SetCompletion({});
  context.Results.Clear();
  context.Rows.ClearRows();
  return done;
}

bool ConvertToWave(const std::string& dest, HDB::TPWriteDataBase* database, int64_t groupId, TPUTCTime from,
                   TPUTCTime to, Common::TPXMLNode* waveNode, int64_t fileIndex) {
  // The adapter only borrows the database and lives for this call, which is enough because the
  // completion is removed before the inner call returns.
  TPHdbWaveExportDatabase seam(*database);
  SPWaveExportOptions options;
  options.source = ExportSource(fileIndex);
  options.progress = [](int percent) { UpdateProgress(percent, 100); };
  return ConvertToWave(dest, seam, groupId, from, to, waveNode, ProgramWaveExportContext(), options);
}

void UpdateWaveOrderList(HDB::TPWriteDataBase* database, int64_t groupId, Common::TPXMLNode* waveNode) {
  // A missing node ends the call before the database pointer is used.
  if (!waveNode) return;
  TPHdbWaveExportDatabase seam(*database);
  UpdateWaveOrderList(seam, groupId, waveNode, ProgramWaveExportContext().Rows);
}

}  // namespace Morvane
