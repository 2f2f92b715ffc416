#include "Morvane/Legacy/MemFileLoader.h"

#include <atomic>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPLog.h"
#include "Morvane/Import/ImporterMessages.h"

namespace Morvane {

namespace {

// Null selects the real library. Only the pointer is kept, so a replacement must outlive every
// call made through it.
std::atomic<const TMemFileFunctions*> replaced{nullptr};

}  // namespace

const TMemFileFunctions& MissingMemFileFunctions() {
  static const TMemFileFunctions missing = [] {
    TMemFileFunctions f;
    f.MemFileAcquireHandle = [](int32_t) -> int32_t { return 0; };
    f.MemFileReleaseHandle = [](int32_t) -> int32_t { return 0; };
    f.MemFileOpen = [](int32_t, const char*, int32_t*, double*, double*) -> int32_t { return 2; };
    f.MemFileGetChannelInfo = [](int32_t, int32_t, int32_t*, int32_t*, char*, char*, char*, float*, float*, float*,
                                 float*, uint8_t*) -> int32_t { return 0; };
    f.MemFileReadValue = [](int32_t, int64_t, double, float*, double*, double*, uint8_t*) -> int32_t { return 2; };
    f.MemFileClose = [](int32_t) -> int32_t { return 0; };
    f.MemFileCreateChannel = [](int32_t, int64_t, const char*, const char*, const char*, float, float, float, float,
                                uint8_t) -> int32_t { return 0; };
    f.MemFileCreate = [](int32_t, const char*, const char*, double) -> int32_t { return 0; };
    f.MemFileWriteValue = [](int32_t, int64_t, float, double, uint8_t, int32_t) -> int32_t { return 0; };
    f.MemFileCloseCreated = [](int32_t, double) -> int32_t { return 0; };
    return f;
  }();
  return missing;
}

bool LoadMemFileFunctions(Platform::TPSharedLibrary& library, const std::string& path,
                          TMemFileFunctions& functions, std::string& error) {
  return library.Load(path, functions, [&library](TMemFileFunctions& f) {
    // The chain stops at the first name that cannot be bound, leaving the later ones unbound.
    return library.Bind("MemFileAcquireHandle", f.MemFileAcquireHandle) &&
           library.Bind("MemFileReleaseHandle", f.MemFileReleaseHandle) &&
           library.Bind("MemFileOpen", f.MemFileOpen) &&
           library.Bind("MemFileGetChannelInfo", f.MemFileGetChannelInfo) &&
           library.Bind("MemFileReadValue", f.MemFileReadValue) &&
           library.Bind("MemFileClose", f.MemFileClose) &&
           library.Bind("MemFileCreateChannel", f.MemFileCreateChannel) &&
           library.Bind("MemFileCreate", f.MemFileCreate) &&
           library.Bind("MemFileWriteValue", f.MemFileWriteValue) &&
           library.Bind("MemFileCloseCreated", f.MemFileCloseCreated);
  }, error);
}

const TMemFileFunctions& TMemFileLoader::Functions() {
  // Concurrent first callers wait for the one load. A failed load counts as done too, so it is
  // neither retried nor logged again.
  std::call_once(once_, [this] {
    std::string error;
    if (!LoadMemFileFunctions(library_, path_, functions_, error)) {
      // Replaces the whole table, so no pointer bound before the failure stays in use.
      functions_ = MissingMemFileFunctions();
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kLegacyLibraryMissing), path_.c_str(),
                error.c_str());
    }
  });
  return functions_;
}

const TMemFileFunctions& MemFileFunctions() {
  if (const TMemFileFunctions* replacement = replaced.load()) return *replacement;
  // The path is fixed at the first call that gets here, so the program folder must be known by
  // then.
  static TMemFileLoader loader(ProgramFolders().program + kMemFileLibraryName);
  return loader.Functions();
}

void ReplaceMemFileFunctions(const TMemFileFunctions* replacement) { replaced.store(replacement); }

}  // namespace Morvane
