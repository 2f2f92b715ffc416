#pragma once
// Command tickets: one unit of a database's file work with up to three steps bound to objects
// (IO, done, abort), up to two tickets it waits for, the tickets that wait for it, a 64-bit
// argument and a result. The database that made a ticket owns it and changes its fields only
// under its "DataBaseCommand" lock; the threads that run a step work on a copy taken when the
// step started. The step names are process-wide: register them once, read them from any thread.
#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>

namespace HDB {

struct SPCommandTicket;
class TPCachedDataObject;

// Result codes of the ticket engine.
enum : int {
  HDBERR_DONE_STEP_FAILED = -1,        // a foreign exception left a done step on the database thread
  HDBERR_COMMAND_EXCEPTION = -99,      // a step threw the program's own exception type
  HDBERR_BAD_WAIT_TICKET = -501,       // a wait ID below 0
  HDBERR_IO_STEP_FAILED = -1111,       // a foreign exception left an IO step
  HDBERR_UNPACK_STEP_FAILED = -1112,   // a foreign exception left a done step on the unpack thread
};

// The first wait of a gate ticket: it waits until SetCommandDone releases it.
inline constexpr int HDB_INFINITE_WAIT = INT_MAX;
// The wait ID with which a caller asks a store for an ordered load; never a ticket ID.
inline constexpr int HDB_ORDERED_LOAD_ID = 0x7FFFFFFE;
// Ticket IDs run from 1 to this and then start at 1 again.
inline constexpr int HDB_MAX_TICKET_ID = 0x7FFFFFFD;
// Waiters a ticket lists by ID; further ones are only counted.
inline constexpr int kListedWaiters = 10;
// The frame type of a closure that is no frame step.
inline constexpr int32_t kNoFrameType = -1;

// A step function: the object, the result the ticket carries so far, the ticket (the running
// thread's copy, taken when the step started) and its argument. Answers below 0 an error code,
// 0 success, above 0 the ID of a follow-up ticket, which then takes over the ticket's waiters.
using TPCommandCode = int (*)(void* object, int previousResult, SPCommandTicket* ticket, int64_t argument);

// A step bound to its object; without a function the closure is null. A frame step also keeps
// the type number of its frame, which its printable name shows.
struct TPCommandClosure {
  TPCommandCode Code = nullptr;
  void* Object = nullptr;
  int32_t FrameType = kNoFrameType;
  // The address under which AbortObjectCommands finds the step's tickets (CommandOwner);
  // null: Object.
  const void* Owner = nullptr;

  explicit operator bool() const { return Code != nullptr; }
};

struct SPCommandTicket {
  int32_t Wait1 = 0;      // 0 none, HDB_INFINITE_WAIT a closed gate
  int32_t Wait2 = 0;      // 0 none; a step's follow-up is kept here
  int32_t Result = 0;     // handed to the next step
  int32_t WaitCount = 0;  // registrations of waiters; may exceed kListedWaiters
  int32_t Waiters[kListedWaiters] = {};
  int64_t Argument = 0;
  TPCommandClosure IOFunc;
  TPCommandClosure DoneFunc;
  TPCommandClosure AbortFunc;
  bool IOCalled = false;       // the IO step has run or is not needed
  bool IOAsync = false;        // the IO step (and an unpack done step) may run ahead of the waits
  bool IOAsyncCalled = false;  // the IO step ran ahead and the ticket counts in AsyncCount
  bool DoneCalled = false;     // the done step has run or is not needed
  bool UnpackThread = false;   // the done step runs on the unpack thread
  bool AbortCalled = false;    // the abort step ran and answered above 0
  // Result is a read step's answer that its read group is gone: it ends that read's chain
  // only, and never reaches a ticket of another argument that waited for it for order.
  bool ReadGroupGone = false;
  uint64_t Sequence = 0;       // the order of creation: older tickets have smaller ones (IDs wrap)
  // The read (by range) the ticket is a step of, 0 for none: StartData's steps carry their
  // read's serial, and a ticket made by a step for the step's own argument inherits the step's.
  // A stop, an abort and a group-gone answer reach only the tickets of their read, also when a
  // later group takes the ID of a deleted one.
  uint64_t ReadSerial = 0;
};

// The read of the step that the calling thread runs now: its argument and read serial (0: the
// thread runs no step of a read).
struct SPCurrentRead {
  int64_t Argument = 0;
  uint64_t Serial = 0;
};
SPCurrentRead CurrentRead();

// Makes (argument, serial) the calling thread's current read for its lifetime: around a step
// (RunCommandStep) and while StartData queues a read's steps.
class TPReadScope {
 public:
  TPReadScope(int64_t argument, uint64_t serial);
  ~TPReadScope();
  TPReadScope(const TPReadScope&) = delete;
  TPReadScope& operator=(const TPReadScope&) = delete;

 private:
  SPCurrentRead saved_;
};

// Both tickets are steps of the same read (or of no read, with the same argument).
inline bool SameRead(const SPCommandTicket& a, const SPCommandTicket& b) {
  return a.Argument == b.Argument && a.ReadSerial == b.ReadSerial;
}

// The answer `code` of a read step (given the running copy of its ticket) that found its
// read group gone.
inline int ReadGroupGoneAnswer(SPCommandTicket* ticket, int code) {
  if (ticket) ticket->ReadGroupGone = true;
  return code;
}

template <class Method>
struct TPCommandStepClass;
template <class T>
struct TPCommandStepClass<int (T::*)(int, SPCommandTicket*, int64_t)> {
  using type = T;
};

// The step function that calls Method on its object.
template <auto Method>
int CallCommandStep(void* object, int previousResult, SPCommandTicket* ticket, int64_t argument) {
  using T = typename TPCommandStepClass<decltype(Method)>::type;
  return (static_cast<T*>(object)->*Method)(previousResult, ticket, argument);
}

// The address under which the tickets of `object` are filed and aborted: a cached object's
// TPCachedDataObject base, whichever class's step is bound and whatever the base's offset,
// so that the base can abort them even from its own destructor; any other object itself.
template <class Object>
const void* CommandOwner(Object* object) {
  if constexpr (std::is_base_of_v<TPCachedDataObject, Object>) {
    return static_cast<const TPCachedDataObject*>(object);
  } else {
    return object;
  }
}

// The closure of Method on `object`. An object is aborted (AbortObjectCommands) under its
// CommandOwner address.
template <auto Method, class Object>
TPCommandClosure CommandStep(Object* object, int32_t frameType = kNoFrameType) {
  using T = typename TPCommandStepClass<decltype(Method)>::type;
  T* const bound = object;
  return {&CallCommandStep<Method>, bound, frameType, CommandOwner(object)};
}

// The rows of the step-name table: every step of the engine classes, in the table's order.
enum class TPCommandStepTag : uint8_t {
  ChannelValueContainer_DoReadValues,
  ChannelValueContainer_DoSearchPreValues,
  ChannelValueContainer_DoSaveToFile,
  ChannelValueContainer_DoSaveToFileDone,
  ChannelValueContainer_LoadFromFileDone,
  ChannelValueContainer_DoAbortLoadFromFile,
  ChannelValueContainer_DoCountValues,
  FileFrame_DoSaveToFile,
  FileFrame_DoStoreToFileDone,
  FileFrame_DoLoadFromFileDone,
  FileFrame_DoStoreToFile,
  FileFrame_DoLoadFromFile,
  ConfigLog_NewFrameWritten,
  ConfigLog_LoadNextFrame,
  ValueFrameManager_LoadDirDone,
  ValueFrameManager_SaveDirFrames,
  ValueFrameManager_SaveDirFramesDone,
  ValueFrameManager_SaveDirDone,
  ValueFrameManager_AddFrameDone,
  ValueFrameManager_FrameUpdateLoadDone,
  MeanValueFrameManager_LoadDirDone,
  MeanValueFrameManager_SaveContainerDone,
  MeanValueFrameManager_SaveDirFrames,
  MeanValueFrameManager_SaveDirFramesDone,
  MeanValueFrameManager_AddFrameDone,
  MeanValueFrameManager_FrameUpdateLoadDone,
  ChannelMeanValueContainer_DoReadValues,
  ChannelMeanValueContainer_DoSearchPreValues,
  ChannelMeanValueContainer_DoSaveToFile,
  ChannelMeanValueContainer_DoSaveToFileDone,
  ChannelMeanValueContainer_LoadFromFileDone,
  ChannelMeanValueContainer_DoAbortLoadFromFile,
  MeanValueFile_DoOpen,
  MeanValueFile_CloseDone,
  MeanValueFile_DoFlush,
  MeanValueFile_FlushDone,
  MeanValueFile_DoReadValues,
  MeanValueFile_DoSearchPreValues,
  MeanValueFile_OpenDone,
  MeanValueFile_ReadValuesDone,
  MeanValueFile_SearchPreValuesDone,
  MeanValueFile_UnloadDone,
  NoMeanValueContainer_LoadNextFrame,
  NoMeanValueContainer_NewFrameWritten,
  NoMeanValueContainer_DoSaveToFile,
  NoMeanValueContainer_DoSaveToFileDone,
  NoMeanValueContainer_DoReadValues,
  UserConfig_LoadFromFileDone,
  UserConfig_DoSaveToFile,
  UserConfig_DoSaveToFileDone,
  DataFile_DoOpen,
  DataFile_OpenDone,
  DataFile_CloseDone,
  DataFile_DoFlush,
  DataFile_DoFlush2,
  DataFile_FlushDone,
  DataFile_UnloadDone,
  DataFile_DoReadValues,
  DataFile_DoSearchPreValues,
  DataFile_ReadValuesDone,
  DataFile_SearchPreValuesDone,
  DataFile_ReadNextSlices,
  DataFile_CountStores,
  DataFile_CountNextSlice,
  FileDirFile_DoOpen,
  FileDirFile_DoReadNextDataDir,
  FileDirFile_DoReadNextMeanDir,
  FileDirFile_DoClose,
  FileDirFile_CloseDone,
  FileDirFile_DoFlush,
  FileDirFile_NewDataFrameWritten,
  FileDirFile_NewMeanFrameWritten,
  FileDirFile_DoAddChannelConfig,
  FileDirFile_FlushDone,
  FileDirFile_DoFlush2,
  HistoricalDataBase_DoOpen,
  HistoricalDataBase_OpenDone,
  HistoricalDataBase_DoClose,
  HistoricalDataBase_CloseDone,
  HistoricalDataBase_DoFlush,
  HistoricalDataBase_FlushDone,
  HistoricalDataBase_FindBeginTimes,
  HistoricalDataBase_DoFindBeginTimes,
  HistoricalDataBase_DoStartData,
  HistoricalDataBase_DoStartChannelConfig,
  HistoricalDataBase_DoGetChannelList,
  HistoricalDataBase_ReadDataDone,
  HistoricalDataBase_ReadNextData,
  HistoricalDataBase_DoDatabaseCalculation,
  HistoricalDataBase_DoBackup,
  HistoricalDataBase_DoFlush2,
  HistoricalDataBase_DoCloseWait,
  HistoricalDataBase_AddLatestValues,
  Count
};

// The printable name of a row: "Class::Method", or for frame steps a format with one %d for
// the frame type.
const char* CommandStepName(TPCommandStepTag tag);

// Binds a step function to its row; each class registers its steps once (a later binding of
// the same function replaces the earlier one). Any thread.
void RegisterCommandStep(TPCommandCode code, TPCommandStepTag tag);
template <auto Method>
void RegisterCommandStep(TPCommandStepTag tag) {
  RegisterCommandStep(&CallCommandStep<Method>, tag);
}

// The row a closure's step is bound to; false for a step that was never registered.
bool FindCommandStepTag(const TPCommandClosure& closure, TPCommandStepTag& tag);

// An object's address as the engine prints it: "0x" and 16 lower-case hexadecimal digits.
std::string FormatObjectAddress(const void* object);

// The printable name of a closure: "None" without an object; else its row's name (a frame
// step's with the frame type of the closure) or "Unknown", a blank and the object's address
// (FormatObjectAddress). Reads nothing of the object.
std::string GetCommandFunctionName(const TPCommandClosure& closure);

// Runs one step of `ticket` (the thread's copy), giving its answer. An exception of the
// program's own type is logged with `exceptionFormat` (one %s) and answers -99; any other
// answers `foreignFailure`, reported as an exception of `reportFunction` when that is given.
// A negative answer of the step itself is logged as a command error with the step's name.
int RunCommandStep(const TPCommandClosure& step, SPCommandTicket& ticket, const char* exceptionFormat,
                   int foreignFailure, const char* reportFunction);

}  // namespace HDB
