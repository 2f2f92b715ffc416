#pragma once
// The TDM writer library as the export calls it: its twelve calls through typed fronts (the
// two V calls get their value tagged with its type), loaded once per process from the
// program's folder ("libtdmwriter.so" beside the program, built with it). A missing file or
// entry point makes every call answer kTdmLibraryMissing. Any thread; the library serialises.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/SharedLibrary.h"
#include "TdmWriter/TdmWriter.h"

namespace Morvane {

inline constexpr const char* kTdmLibraryName = "libtdmwriter.so";
inline constexpr int32_t kTdmLibraryMissing = DDC_LibraryNotLoaded;  // -6204

struct TTdmFunctions {
  decltype(&::DDC_CreateFile) DDC_CreateFile = nullptr;
  decltype(&::DDC_AddChannelGroup) DDC_AddChannelGroup = nullptr;
  decltype(&::DDC_AddChannel) DDC_AddChannel = nullptr;
  decltype(&::DDC_SetChannelPropertyV) DDC_SetChannelPropertyV = nullptr;
  decltype(&::DDC_CreateChannelPropertyV) DDC_CreateChannelPropertyV = nullptr;
  decltype(&::DDC_ChannelPropertyExists) DDC_ChannelPropertyExists = nullptr;
  decltype(&::DDC_CreateChannelPropertyTimestampComponents) DDC_CreateChannelPropertyTimestampComponents = nullptr;
  decltype(&::DDC_GetDataType) DDC_GetDataType = nullptr;
  decltype(&::DDC_AppendDataValues) DDC_AppendDataValues = nullptr;
  decltype(&::DDC_AppendDataValuesTimestampComponents) DDC_AppendDataValuesTimestampComponents = nullptr;
  decltype(&::DDC_SaveFile) DDC_SaveFile = nullptr;
  decltype(&::DDC_CloseFile) DDC_CloseFile = nullptr;
};

// The library at the absolute `path`, loaded at the first call.
class TTdmLibrary {
public:
  explicit TTdmLibrary(std::string path) : path_(std::move(path)) {}
  // Tests: calls go to `functions` (a recording stand-in); nothing is loaded.
  explicit TTdmLibrary(const TTdmFunctions& functions);

  int32_t CreateFile(const std::string& path, const std::string& fileType, const std::string& name,
                     const std::string& description, const std::string& title, const std::string& author,
                     DDCFileHandle& file);
  int32_t AddChannelGroup(DDCFileHandle file, const std::string& name, const std::string& description,
                          DDCChannelGroupHandle& group);
  int32_t AddChannel(DDCChannelGroupHandle group, int32_t dataType, const std::string& name,
                     const std::string& description, const std::string& unit, DDCChannelHandle& channel);
  int32_t SetChannelProperty(DDCChannelHandle channel, const std::string& property, double value);
  int32_t SetChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t value);
  int32_t SetChannelProperty(DDCChannelHandle channel, const std::string& property, const std::string& value);
  int32_t CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType, double value);
  int32_t CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType,
                                int32_t value);
  int32_t CreateChannelProperty(DDCChannelHandle channel, const std::string& property, int32_t dataType,
                                const std::string& value);
  int32_t ChannelPropertyExists(DDCChannelHandle channel, const std::string& property, int32_t& exists);
  int32_t CreateChannelPropertyTimestampComponents(DDCChannelHandle channel, const std::string& property,
                                                   uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                                                   uint32_t minute, uint32_t second, double milliseconds);
  int32_t GetDataType(DDCChannelHandle channel, int32_t& dataType);
  int32_t AppendDataValues(DDCChannelHandle channel, const int32_t* values, uint64_t count);
  int32_t AppendDataValues(DDCChannelHandle channel, const float* values, uint64_t count);
  int32_t AppendDataValues(DDCChannelHandle channel, const double* values, uint64_t count);
  int32_t AppendDataValues(DDCChannelHandle channel, const char* const* texts, uint64_t count);
  int32_t AppendDataValuesTimestampComponents(DDCChannelHandle channel, const uint32_t* years,
                                              const uint32_t* months, const uint32_t* days, const uint32_t* hours,
                                              const uint32_t* minutes, const uint32_t* seconds,
                                              const double* milliseconds, uint64_t count);
  int32_t SaveFile(DDCFileHandle file);
  int32_t CloseFile(DDCFileHandle file);

  // How often the library was loaded (0 before the first call, then 1 for good).
  int Loads() const { return loads_.load(); }
  // Why the library could not be loaded (the loader's text naming the file); empty when it was
  // loaded or was given as functions. Loads it first when no call did.
  const std::string& LoadError();

private:
  const TTdmFunctions& Functions();
  template <typename Function, typename... Args>
  int32_t Call(Function TTdmFunctions::*entry, Args... args);

  std::once_flag once_;
  std::string path_;
  Platform::TPSharedLibrary library_;  // once_
  TTdmFunctions functions_;            // once_; all null when the library is missing
  std::string loadError_;              // once_
  std::atomic<int> loads_{0};
};

// Opens `library` at `path` and looks up the twelve names into `functions`. False with the
// loader's text in `error` when the file or any name is missing; `functions` stays all null.
bool LoadTdmFunctions(Platform::TPSharedLibrary& library, const std::string& path, TTdmFunctions& functions,
                      std::string& error);

// The system's reason (an errno value) the library gave with the last call of this thread
// through a TTdmLibrary: set after a DDC_IOError or DDC_CannotCreateFile, ENOMEM after a
// DDC_OutOfMemory, 0 after any other answer (and when the library gave none).
int TdmSystemError();

// Where the program's library is looked for: ProgramFolders().program + kTdmLibraryName.
std::string TdmLibraryPath();
// The program's library, at TdmLibraryPath().
TTdmLibrary& TdmLibrary();
// Whether the TDM export is offered: the library file is present at `path` (the program's
// when empty).
bool TdmLibraryAvailable(const std::string& path = {});

}  // namespace Morvane
