#pragma once
// The legacy-format library as the converters call it: a table of its ten
// operations, loaded once per process from the program's folder
// ("libmemfile.so" beside the program). A library or name that is missing is
// logged once (LEGACY_LIBRARY_MISSING) and leaves a table whose acquire answers
// 0, so every conversion fails at its first step. Tests replace the table with
// a scripted fake. Any thread once loaded; the library itself locks per handle.
#include <mutex>
#include <string>

#include "MemFile/MemFile.h"
#include "Platform/SharedLibrary.h"

namespace Morvane {

struct TMemFileFunctions {
  decltype(&::MemFileAcquireHandle) MemFileAcquireHandle = nullptr;
  decltype(&::MemFileReleaseHandle) MemFileReleaseHandle = nullptr;
  decltype(&::MemFileOpen) MemFileOpen = nullptr;
  decltype(&::MemFileGetChannelInfo) MemFileGetChannelInfo = nullptr;
  decltype(&::MemFileReadValue) MemFileReadValue = nullptr;
  decltype(&::MemFileClose) MemFileClose = nullptr;
  decltype(&::MemFileCreateChannel) MemFileCreateChannel = nullptr;
  decltype(&::MemFileCreate) MemFileCreate = nullptr;
  decltype(&::MemFileWriteValue) MemFileWriteValue = nullptr;
  decltype(&::MemFileCloseCreated) MemFileCloseCreated = nullptr;
};

inline constexpr const char* kMemFileLibraryName = "libmemfile.so";

// Stand-ins for a library that could not be loaded: every operation refuses.
const TMemFileFunctions& MissingMemFileFunctions();

// Opens `library` at `path` and looks up the ten names into `functions`. False
// with the loader's text in `error` when the file or any name is missing.
bool LoadMemFileFunctions(Platform::TPSharedLibrary& library, const std::string& path,
                          TMemFileFunctions& functions, std::string& error);

// Loads the library at `path` on first use and keeps it loaded.
class TMemFileLoader {
public:
  explicit TMemFileLoader(std::string path) : path_(std::move(path)) {}
  // The loaded table, or the stand-ins after one LEGACY_LIBRARY_MISSING line.
  const TMemFileFunctions& Functions();

private:
  std::once_flag once_;
  std::string path_;
  Platform::TPSharedLibrary library_;  // once_
  TMemFileFunctions functions_;        // once_
};

// The table the converters use: the program folder's library unless replaced.
const TMemFileFunctions& MemFileFunctions();
// Tests: `replacement` serves every later call until null restores the library.
void ReplaceMemFileFunctions(const TMemFileFunctions* replacement);

}  // namespace Morvane
