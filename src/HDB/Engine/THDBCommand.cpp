/*
 * Gives step functions printable names and runs single ticket steps for the threads of the engine.
 * RegisterCommandStep binds a function's address to a row of the name table, and
 * GetCommandFunctionName looks that address up to build the text for logs and dumps. The bindings
 * are shared by the whole process behind a reader-writer lock, so a step prints as "Unknown" until
 * its class has registered it. RunCommandStep sets the thread's current read, calls the function,
 * turns exceptions into negative answers and logs failures; it works on the ticket copy it is
 * handed and takes no lock itself.
 */
#include "HDB/Engine/THDBCommand.h"

#include <cxxabi.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

constexpr size_t kStepCount = static_cast<size_t>(TPCommandStepTag::Count);

// In the order of TPCommandStepTag.
constexpr std::array<const char*, kStepCount> kStepNames = {
    "TPChannelValueContainer::DoReadValues",
    "TPChannelValueContainer::DoSearchPreValues",
    "TPChannelValueContainer::DoSaveToFile",
    "TPChannelValueContainer::DoSaveToFileDone",
    "TPChannelValueContainer::LoadFromFileDone",
    "TPChannelValueContainer::DoAbortLoadFromFile",
    "TPChannelValueContainer::DoCountValues",
    "TPFileFrame::DoSaveToFile Type: %d",
    "TPFileFrame::DoStoreToFileDone Type: %d",
    "TPFileFrame::DoLoadFromFileDone Type: %d",
    "TPFileFrame::DoStoreToFile Type: %d",
    "TPFileFrame::DoLoadFromFile Type: %d",
    "TPConfigLog::NewFrameWritten",
    "TPConfigLog::LoadNextFrame",
    "TPValueFrameManager::LoadDirDone",
    "TPValueFrameManager::SaveDirFrames",
    "TPValueFrameManager::SaveDirFramesDone",
    "TPValueFrameManager::SaveDirDone",
    "TPValueFrameManager::AddFrameDone",
    "TPValueFrameManager::FrameUpdateLoadDone",
    "TPMeanValueFrameManager::LoadDirDone",
    "TPMeanValueFrameManager::SaveContainerDone",
    "TPMeanValueFrameManager::SaveDirFrames",
    "TPMeanValueFrameManager::SaveDirFramesDone",
    "TPMeanValueFrameManager::AddFrameDone",
    "TPMeanValueFrameManager::FrameUpdateLoadDone",
    "TPChannelMeanValueContainer::DoReadValues",
    "TPChannelMeanValueContainer::DoSearchPreValues",
    "TPChannelMeanValueContainer::DoSaveToFile",
    "TPChannelMeanValueContainer::DoSaveToFileDone",
    "TPChannelMeanValueContainer::LoadFromFileDone",
    "TPChannelMeanValueContainer::DoAbortLoadFromFile",
    "TPMeanValueFile::DoOpen",
    "TPMeanValueFile::CloseDone",
    "TPMeanValueFile::DoFlush",
    "TPMeanValueFile::FlushDone",
    "TPMeanValueFile::DoReadValues",
    "TPMeanValueFile::DoSearchPreValues",
    "TPMeanValueFile::OpenDone",
    "TPMeanValueFile::ReadValuesDone",
    "TPMeanValueFile::SearchPreValuesDone",
    "TPMeanValueFile::UnloadDone",
    "TPNoMeanValueContainer::LoadNextFrame",
    "TPNoMeanValueContainer::NewFrameWritten",
    "TPNoMeanValueContainer::DoSaveToFile",
    "TPNoMeanValueContainer::DoSaveToFileDone",
    "TPNoMeanValueContainer::DoReadValues",
    "TPUserConfig::LoadFromFileDone",
    "TPUserConfig::DoSaveToFile",
    "TPUserConfig::DoSaveToFileDone",
    "TPDataFile::DoOpen",
    "TPDataFile::OpenDone",
    "TPDataFile::CloseDone",
    "TPDataFile::DoFlush",
    "TPDataFile::DoFlush2",
    "TPDataFile::FlushDone",
    "TPDataFile::UnloadDone",
    "TPDataFile::DoReadValues",
    "TPDataFile::DoSearchPreValues",
    "TPDataFile::ReadValuesDone",
    "TPDataFile::SearchPreValuesDone",
    "TPDataFile::ReadNextSlices",
    "TPDataFile::CountStores",
    "TPDataFile::CountNextSlice",
    "TPFileDirFile::DoOpen",
    "TPFileDirFile::DoReadNextDataDir",
    "TPFileDirFile::DoReadNextMeanDir",
    "TPFileDirFile::DoClose",
    "TPFileDirFile::CloseDone",
    "TPFileDirFile::DoFlush",
    "TPFileDirFile::NewDataFrameWritten",
    "TPFileDirFile::NewMeanFrameWritten",
    "TPFileDirFile::DoAddChannelConfig",
    "TPFileDirFile::FlushDone",
    "TPFileDirFile::DoFlush2",
    "TPHistoricalDataBase::DoOpen",
    "TPHistoricalDataBase::OpenDone",
    "TPHistoricalDataBase::DoClose",
    "TPHistoricalDataBase::CloseDone",
    "TPHistoricalDataBase::DoFlush",
    "TPHistoricalDataBase::FlushDone",
    "TPHistoricalDataBase::FindBeginTimes",
    "TPHistoricalDataBase::DoFindBeginTimes",
    "TPHistoricalDataBase::DoStartData",
    "TPHistoricalDataBase::DoStartChannelConfig",
    "TPHistoricalDataBase::DoGetChannelList",
    "TPHistoricalDataBase::ReadDataDone",
    "TPHistoricalDataBase::ReadNextData",
    "TPHistoricalDataBase::DoDatabaseCalculation",
    "TPHistoricalDataBase::DoBackup",
    "TPHistoricalDataBase::DoFlush2",
    "TPHistoricalDataBase::DoCloseWait",
    "TPHistoricalDataBase::AddLatestValues",
};
// A std::array fills missing trailing initializers with null, so a tag added without a name stops
// the build here. Two names in the wrong order pass this check and would print for each other's
// tags.
static_assert(kStepNames.back() != nullptr, "a step tag without its name");

// The first rows whose names carry the frame type.
constexpr TPCommandStepTag kFirstFrameStep = TPCommandStepTag::FileFrame_DoSaveToFile;
// The range covers rows 7 to 11. A tag inserted between the two ends counts as a frame step as
// well, so its name must carry the %d.
constexpr TPCommandStepTag kLastFrameStep = TPCommandStepTag::FileFrame_DoLoadFromFile;

constexpr size_t kNameBuffer = 160;
// "0x", 16 digits and the terminating zero need 19 bytes.
constexpr size_t kAddressBuffer = 24;

bool ShowsFrameType(TPCommandStepTag tag) { return tag >= kFirstFrameStep && tag <= kLastFrameStep; }

// Step functions by code, bound by RegisterCommandStep.
struct StepRegistry {
  std::shared_mutex lock;
  std::unordered_map<TPCommandCode, TPCommandStepTag> tags;  // guarded by lock
};

StepRegistry& Registry() {
  // Allocated on the first call, which the language makes thread-safe, and never deleted, so
  // lookups still work while static objects are being destroyed at exit.
  static StepRegistry* const registry = new StepRegistry;
  return *registry;
}

}  // namespace

const char* CommandStepName(TPCommandStepTag tag) {
  const auto row = static_cast<size_t>(tag);
  // Count itself and any value beyond it fall outside the table and give "Unknown".
  return row < kStepCount ? kStepNames[row] : "Unknown";
}

void RegisterCommandStep(TPCommandCode code, TPCommandStepTag tag) {
  StepRegistry& registry = Registry();
  // Exclusive, because an insertion may rehash the map while another thread searches it.
  const std::unique_lock hold(registry.lock);
  registry.tags[code] = tag;
}

bool FindCommandStepTag(const TPCommandClosure& closure, TPCommandStepTag& tag) {
  StepRegistry& registry = Registry();
  const std::shared_lock hold(registry.lock);
  const auto found = registry.tags.find(closure.Code);
  // The caller's tag is left unchanged here, so it may be read only after an answer of true.
  if (found == registry.tags.end()) return false;
  tag = found->second;
  return true;
}

std::string FormatObjectAddress(const void* object) {
  char address[kAddressBuffer];
  // The precision of 16 pads with zeros: address 0x1f40 gives "0x0000000000001f40".
  std::snprintf(address, sizeof address, "0x%16.16" PRIxPTR, reinterpret_cast<uintptr_t>(object));
  return address;
}

std::string GetCommandFunctionName(const TPCommandClosure& closure) {
  // Tests the object, not the function: a closure with an object but no registered function still
  // prints "Unknown" and the address.
  if (!closure.Object) return "None";
  char name[kNameBuffer];
  TPCommandStepTag tag;
  if (!FindCommandStepTag(closure, tag)) {
    std::snprintf(name, sizeof name, "Unknown");
  } else if (ShowsFrameType(tag)) {
    // The table entry is itself the format here. Frame type 3 on the DoStoreToFile row gives
    // "TPFileFrame::DoStoreToFile Type: 3"; the other rows go through "%s" below because they take
    // no argument.
    std::snprintf(name, sizeof name, CommandStepName(tag), static_cast<int>(closure.FrameType));
  } else {
    std::snprintf(name, sizeof name, "%s", CommandStepName(tag));
  }
  return std::string(name) + ' ' + FormatObjectAddress(closure.Object);
}

namespace {

// One per thread, so steps running at the same time on different threads do not see each other's
// read. It starts as argument 0, serial 0.
thread_local SPCurrentRead currentRead;

}  // namespace

SPCurrentRead CurrentRead() { return currentRead; }

// The former read is saved before it is overwritten, so scopes can nest; each must end on the
// thread that opened it, in reverse order.
TPReadScope::TPReadScope(int64_t argument, uint64_t serial) : saved_(currentRead) { currentRead = {argument, serial}; }

TPReadScope::~TPReadScope() { currentRead = saved_; }

int RunCommandStep(const TPCommandClosure& step, SPCommandTicket& ticket, const char* exceptionFormat,
                   int foreignFailure, const char* reportFunction) {
  // Tickets made inside the step inherit this read's serial. The destructor restores the former
  // read on every way out, exceptions included.
  const TPReadScope read(ticket.Argument, ticket.ReadSerial);
  int result = 0;
  try {
    // The step gets the address of the caller's copy, so a mark it sets there, such as
    // ReadGroupGone, is visible to the caller afterwards.
    result = step.Code(step.Object, ticket.Result, &ticket, ticket.Argument);
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception. It has to be passed on, and
    // caught ahead of the catch-all, because the runtime ends the process when it is swallowed.
    throw;
  } catch (const TPException& error) {
    LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, exceptionFormat, error.what());
    // Does not return: -99 goes on to the check below, so the step's name is logged after the
    // exception text.
    result = HDBERR_COMMAND_EXCEPTION;
  } catch (...) {
    if (reportFunction) REPORT_CURRENT_EXCEPTION(reportFunction);
    // Leaves at once, without the command error line below.
    return foreignFailure;
  }
  // 0 and follow-up ticket IDs above 0 pass through unlogged.
  if (result < 0) {
    LogPrintf(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Command Error at %s, Result: %d",
              GetCommandFunctionName(step).c_str(), result);
    StopInDebugger();
  }
  return result;
}

}  // namespace HDB
