/*
 * Forwards the export's calls to function pointers looked up in a shared library that is opened on
 * first use. Each typed method turns its strings and references into C pointers and goes through
 * Call, which has Functions() load the library once, picks the entry and keeps the system's reason
 * for a failure. A failed load is not tried again: the entries stay null and the calls answer with
 * a fixed code. The handles build on each other, from file to group to channel, so calls have to
 * follow that order. The failure reason is kept per thread and lasts until that thread's next
 * call.
 */
#include "Morvane/Export/TdmLibrary.h"

#include <cerrno>

#include "Common/Runtime/ProgramFolders.h"
#include "Platform/FileSystem.h"

namespace Morvane {

namespace {

// Shared by all TTdmLibrary objects used on one thread; a failure on another thread cannot
// overwrite it.
thread_local int lastSystemError = 0;  // TdmSystemError

}  // namespace

int TdmSystemError() { return lastSystemError; }

// The chain stops at the first name that cannot be bound. A pointer added to TTdmFunctions needs
// its line here as well, or it stays null and its calls answer kTdmLibraryMissing.
bool LoadTdmFunctions(Platform::TPSharedLibrary& library, const std::string& path, TTdmFunctions& functions,
                      std::string& error) {
  return library.Load(path, functions, [&library](TTdmFunctions& f) {
    return library.Bind("DDC_CreateFile", f.DDC_CreateFile) &&
           library.Bind("DDC_AddChannelGroup", f.DDC_AddChannelGroup) &&
           library.Bind("DDC_AddChannel", f.DDC_AddChannel) &&
           library.Bind("DDC_SetChannelPropertyV", f.DDC_SetChannelPropertyV) &&
           library.Bind("DDC_CreateChannelPropertyV", f.DDC_CreateChannelPropertyV) &&
           library.Bind("DDC_ChannelPropertyExists", f.DDC_ChannelPropertyExists) &&
           library.Bind("DDC_CreateChannelPropertyTimestampComponents",
                        f.DDC_CreateChannelPropertyTimestampComponents) &&
           library.Bind("DDC_GetDataType", f.DDC_GetDataType) &&
           library.Bind("DDC_AppendDataValues", f.DDC_AppendDataValues) &&
           library.Bind("DDC_AppendDataValuesTimestampComponents", f.DDC_AppendDataValuesTimestampComponents) &&
           library.Bind("DDC_SaveFile", f.DDC_SaveFile) &&
           library.Bind("DDC_CloseFile", f.DDC_CloseFile);
  }, error);
}

TTdmLibrary::TTdmLibrary(const TTdmFunctions& functions) : functions_(functions) {
  // Uses up once_ with an empty step, so that Functions() never runs its loading step over the
  // given functions; Loads() stays 0.
  std::call_once(once_, [] {});
}

// Threads that arrive during the first load wait for it and then see its finished results. The
// answer of LoadTdmFunctions is not needed here, since null entries and loadError_ carry a
// failure. The step counts as done either way, so loads_ becomes 1 after a failed load too.
const TTdmFunctions& TTdmLibrary::Functions() {
  std::call_once(once_, [this] {
    LoadTdmFunctions(library_, path_, functions_, loadError_);
    loads_.fetch_add(1);
  });
  return functions_;
}

// Takes the entry as a member pointer, because its value may be read only after Functions() has
// filled the table. The arguments go on as they are, so pointers to a caller's locals or
// parameters stay valid for the whole call.
template <typename Function, typename... Args>
int32_t TTdmLibrary::Call(Function TTdmFunctions::*entry, Args... args) {
  const Function function = Functions().*entry;
  // Cleared before the null check, so that a missing library does not leave the reason of an
  // earlier call standing.
  lastSystemError = 0;
  if (function == nullptr) return kTdmLibraryMissing;
  // Functions that succeed need not reset errno, and loading the library may have changed it.
  // Without this, an old value could pass for the reason of this call's failure.
  errno = 0;
  const int32_t result = function(args...);
  // The library leaves the reason of a failed file step in errno (TdmWriter.h); its out-of-memory
  // code is the system's ENOMEM.
  if (result == DDC_IOError || result == DDC_CannotCreateFile) lastSystemError = errno;
  if (result == DDC_OutOfMemory) lastSystemError = ENOMEM;
  return result;
}

// loadError_ is written inside the once_ step, so going through Functions() first makes the text
// both present and finished before it is read.
const std::string& TTdmLibrary::LoadError() {
  Functions();
  return loadError_;
}

// The C strings end at the first zero byte and are borrowed from the arguments for the call. When
// the library is missing nothing is called, and `file` keeps what the caller had in it.
int32_t TTdmLibrary::CreateFile(const std::string& path, const std::string& fileType, const std::string& name,
                                const std::string& description, const std::string& title,
                                const std::string& author, DDCFileHandle& file) {
  return Call(&TTdmFunctions::DDC_CreateFile, path.c_str(), fileType.c_str(), name.c_str(), description.c_str(),
              title.c_str(), author.c_str(), &file);
}

int32_t TTdmLibrary::AddChannelGroup(DDCFileHandle file, const std::string& name, const std::string& description,
                                     DDCChannelGroupHandle& group) {
  return Call(&TTdmFunctions::DDC_AddChannelGroup, file, name.c_str(), description.c_str(), &group);
}

int32_t TTdmLibrary::AddChannel(DDCChannelGroupHandle group, int32_t dataType, const std::string& name,
                                const std::string& description, const std::string& unit,
                                DDCChannelHandle& channel) {
  return Call(&TTdmFunctions::DDC_AddChannel, group, dataType, name.c_str(), description.c_str(), unit.c_str(),
              &channel);
}

// The value travels as an untyped address, so the tag before it must name the type it really
// points to. Here that is the by-value parameter, which lives until the call returns.
int32_t TTdmLibrary::SetChannelProperty(DDCChannelHandle channel, const std::string& property, double value) {
  return Call(&TTdmFunctions::DDC_SetChannelPropertyV, channel, property.c_str(), int32_t{DDC_Double},
              static_cast<const void*>(&value));
}

int32_t TTdmLibrary::SetChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t value) {
  return Call(&TTdmFunctions::DDC_SetChannelPropertyV, channel, property.c_str(), int32_t{DDC_Int32},
              static_cast<const void*>(&value));
}

// For a text the pointer is the characters themselves, not the address of a pointer to them.
int32_t TTdmLibrary::SetChannelProperty(DDCChannelHandle channel, const std::string& property,
                                        const std::string& value) {
  return Call(&TTdmFunctions::DDC_SetChannelPropertyV, channel, property.c_str(), int32_t{DDC_String},
              static_cast<const void*>(value.c_str()));
}

// Two types are passed: `dataType` as the caller gave it, then the tag of the value handed over.
// An int32_t value with `dataType` DDC_Double, for example, sends DDC_Double followed by
// DDC_Int32.
int32_t TTdmLibrary::CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType,
                                           double value) {
  return Call(&TTdmFunctions::DDC_CreateChannelPropertyV, channel, property.c_str(), dataType, int32_t{DDC_Double},
              static_cast<const void*>(&value));
}

int32_t TTdmLibrary::CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType,
                                           int32_t value) {
  return Call(&TTdmFunctions::DDC_CreateChannelPropertyV, channel, property.c_str(), dataType, int32_t{DDC_Int32},
              static_cast<const void*>(&value));
}

int32_t TTdmLibrary::CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType,
                                           const std::string& value) {
  return Call(&TTdmFunctions::DDC_CreateChannelPropertyV, channel, property.c_str(), dataType, int32_t{DDC_String},
              static_cast<const void*>(value.c_str()));
}

// Look at the result before `exists`, which is not written when the library is missing.
int32_t TTdmLibrary::ChannelPropertyExists(DDCChannelHandle channel, const std::string& property, int32_t& exists) {
  return Call(&TTdmFunctions::DDC_ChannelPropertyExists, channel, property.c_str(), &exists);
}

int32_t TTdmLibrary::CreateChannelPropertyTimestampComponents(DDCChannelHandle channel, const std::string& property,
                                                              uint32_t year, uint32_t month, uint32_t day,
                                                              uint32_t hour, uint32_t minute, uint32_t second,
                                                              double milliseconds) {
  return Call(&TTdmFunctions::DDC_CreateChannelPropertyTimestampComponents, channel, property.c_str(), year, month,
              day, hour, minute, second, milliseconds);
}

int32_t TTdmLibrary::GetDataType(DDCChannelHandle channel, int32_t& dataType) {
  return Call(&TTdmFunctions::DDC_GetDataType, channel, &dataType);
}

// Unlike the property calls this one sends no type tag, so the elements must already have the
// channel's data type, which GetDataType can tell. `count` is passed as given, not scaled by the
// element size.
int32_t TTdmLibrary::AppendDataValues(DDCChannelHandle channel, const int32_t* values, uint64_t count) {
  return Call(&TTdmFunctions::DDC_AppendDataValues, channel, static_cast<const void*>(values), count);
}

int32_t TTdmLibrary::AppendDataValues(DDCChannelHandle channel, const float* values, uint64_t count) {
  return Call(&TTdmFunctions::DDC_AppendDataValues, channel, static_cast<const void*>(values), count);
}

int32_t TTdmLibrary::AppendDataValues(DDCChannelHandle channel, const double* values, uint64_t count) {
  return Call(&TTdmFunctions::DDC_AppendDataValues, channel, static_cast<const void*>(values), count);
}

int32_t TTdmLibrary::AppendDataValues(DDCChannelHandle channel, const char* const* texts, uint64_t count) {
  return Call(&TTdmFunctions::DDC_AppendDataValues, channel, static_cast<const void*>(texts), count);
}

// The seven arrays run in parallel: entry n of each together makes one time, so each needs at
// least `count` entries.
int32_t TTdmLibrary::AppendDataValuesTimestampComponents(DDCChannelHandle channel, const uint32_t* years,
                                                         const uint32_t* months, const uint32_t* days,
                                                         const uint32_t* hours, const uint32_t* minutes,
                                                         const uint32_t* seconds, const double* milliseconds,
                                                         uint64_t count) {
  return Call(&TTdmFunctions::DDC_AppendDataValuesTimestampComponents, channel, years, months, days, hours, minutes,
              seconds, milliseconds, count);
}

// Read TdmSystemError() after a failed save before calling CloseFile, since that call resets the
// reason.
int32_t TTdmLibrary::SaveFile(DDCFileHandle file) { return Call(&TTdmFunctions::DDC_SaveFile, file); }

int32_t TTdmLibrary::CloseFile(DDCFileHandle file) { return Call(&TTdmFunctions::DDC_CloseFile, file); }

// Joined without a separator, so the program folder must end in one.
std::string TdmLibraryPath() { return ProgramFolders().program + kTdmLibraryName; }

// The path is fixed at the first use; the file itself is opened only by the first call made
// through the object.
TTdmLibrary& TdmLibrary() {
  static TTdmLibrary library(TdmLibraryPath());
  return library;
}

// Tests only that the file is there and opens nothing, so a true does not promise that all entry
// points can be bound.
bool TdmLibraryAvailable(const std::string& path) {
  return Platform::FileExists(path.empty() ? TdmLibraryPath() : path);
}

}  // namespace Morvane
