#include "Common/Xml/TPXMLConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/CrypUtils.h"
#include "Common/Streams/TPTransactedFileStream.h"
#include "Common/Xml/TPXMLLocks.h"
#include "Platform/FileSystem.h"

namespace Common {

namespace {

constexpr char kRootName[] = "Root";
constexpr char kTempSuffix[] = ".tmp";
// Tries of a creation's temporary that another run's clean-up took before it was held.
constexpr int kTemporaryAttempts = 3;
constexpr char kPreviousSuffix[] = ".bak.tmp";  // the previous file while a save replaces it
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask
constexpr size_t kMaxPathRest = 999;   // a path is followed for at most this many characters after each "/"

std::atomic<int64_t> maxDocumentBytes{SPXMLReadLimits().maxDocumentBytes};
std::atomic<int32_t> maxDepth{SPXMLReadLimits().maxDepth};

// Change stamps come from one process-wide sequence, so a stamp never repeats
// in another tree that happens to live at the same address.
std::atomic<uint64_t> lastTreeStamp{0};
uint64_t NextTreeStamp() { return lastTreeStamp.fetch_add(1, std::memory_order_relaxed) + 1; }

// A file through its descriptor (not owned), at the descriptor's position.
class TPXMLFileStream final : public TPStream {
 public:
  explicit TPXMLFileStream(int handle) : handle_(handle) {}

  int64_t Read(void* buffer, int64_t count) override {
    return count > 0 ? Platform::ReadFile(handle_, buffer, count) : 0;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    return count > 0 ? Platform::WriteFile(handle_, buffer, count) : 0;
  }
  int64_t Seek(int64_t offset, int origin) override { return Platform::SeekFile(handle_, offset, origin); }
  int64_t Size() const override { return Platform::FileSize(handle_); }

 private:
  int handle_;
};

std::string ContentOf(const TPMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void LogSaveFailure(const char* what, const std::string& fileName) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Saving settings file %s failed: %s (%s)", fileName.c_str(), what,
            std::strerror(errno));
}

std::string SetAsideName(const std::string& fileName, int number) {
  const std::string name = fileName + kXMLSetAsideSuffix;
  return number == 0 ? name : name + "." + std::to_string(number);
}

// Gives a copy that did not read the first free set-aside name, never one that is taken: a
// second name when `keepName` (the file stays until a save replaces it), else a new one in
// place of its own. False, with the reason in `why`, when no name could be given: the file
// keeps its name.
bool SetAsideCopy(const std::string& fileName, bool keepName, std::string& aside, std::string& why) {
  for (int number = 0; number <= kXMLMaxSetAsideNumber; ++number) {
    aside = SetAsideName(fileName, number);
    if (keepName ? Platform::LinkFile(fileName, aside) : Platform::RenameNoReplace(fileName, aside)) return true;
    if (errno != EEXIST) {
      why = aside + ": " + std::strerror(errno);
      aside.clear();
      return false;
    }
  }
  why = "the names " + SetAsideName(fileName, 0) + " to " + SetAsideName(fileName, kXMLMaxSetAsideNumber) +
        " are all taken";
  aside.clear();
  return false;
}

void LogSetAside(const std::string& fileName, const std::string& aside) {
  LogPrintf(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, 0, "Settings file %s did not read; it was set aside as %s",
            fileName.c_str(), aside.c_str());
}

}  // namespace

// ---- Limits and options ----

SPXMLReadLimits GetXMLReadLimits() { return {maxDocumentBytes.load(), maxDepth.load()}; }

void SetXMLReadLimits(const SPXMLReadLimits& limits) {
  maxDocumentBytes.store(limits.maxDocumentBytes);
  maxDepth.store(limits.maxDepth);
}

bool TPXMLConfig::SetTransactedSaving(bool enable) { return enable && TransactionApisAvailable(); }

// ---- Life ----

TPXMLConfig::TPXMLConfig(SPXMLConfigSettings settings)
    : fileName_(std::move(settings.fileName)),
      cipherSeed_(settings.cipherSeed),
      prologRequired_(settings.prologRequired),
      callerReports_(settings.callerReports),
      readOnly_(settings.readOnly),
      treeStamp_(NextTreeStamp()) {
  nodeLock_.SetName("XMLConfig");
  ioLock_.SetName("XMLConfigIO");
  saveLock_.SetName("XMLConfigSave");
  GuardCall("TPXMLConfig::TPXMLConfig", [&] {
    ReplaceTree();
    if (fileName_.empty()) return;
    if (Platform::FileExists(fileName_)) {
      Load(fileName_, readOnly_, cipherSeed_);
    } else if (readOnly_) {
      error_ = true;
    }
  });
}

TPXMLConfig::~TPXMLConfig() {
  GuardCall("TPXMLConfig::~TPXMLConfig", [&] {
    TPXMLExclusiveEntry entry(nodeLock_);
    TPXMLNode::DeleteTree(root_.exchange(nullptr));
    ReleaseHeldFile();
    cache_.clear();
    cacheIndex_.clear();
  });
}

void TPXMLConfig::TreeChanged() { treeStamp_.store(NextTreeStamp(), std::memory_order_relaxed); }

void TPXMLConfig::ReplaceTree() {
  TPXMLExclusiveEntry entry(nodeLock_);
  auto* root = new TPXMLNode(this, nullptr);  // when this fails, the old tree stays
  TPXMLNode::DeleteTree(root_.exchange(root));
  TreeChanged();
  root->SetMyName(kRootName);
}

void TPXMLConfig::ReleaseHeldFile() {
  if (heldFile_ < 0) return;
  Platform::CloseFile(heldFile_);
  heldFile_ = -1;
}

// ---- Loading ----

uint32_t TPXMLConfig::ReportFlags() const { return callerReports_ ? LOG_FLAG_SHOWN : 0; }

// A Notice: only the owner knows whether a save that will not happen matters (a run may save
// nothing), so the owner tells the user when a save is refused.
void TPXMLConfig::LogHeldElsewhere(const std::string& fileName) {
  LogPrintf(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, 0,
            "Settings file %s is in use by another program; its settings will not be saved", fileName.c_str());
}

bool TPXMLConfig::Load(const std::string& fileName, bool readOnly, int64_t cipherSeed) {
  SPXMLLoadReport report;
  const auto body = [&]() -> std::optional<bool> {
    const bool exists = Platform::FileExists(fileName);
    {
      TPXMLExclusiveEntry entry(nodeLock_);
      fileName_ = fileName;
      cipherSeed_ = cipherSeed;
      readOnly_ = readOnly;
      error_ = false;
      ownsFile_ = exists;
      damagedFile_ = false;
      ReleaseHeldFile();
      ReplaceTree();
    }
    if (!exists) return false;
    TPXMLReadOutcome outcome = LoadConfiguredFile();
    if (outcome == TPXMLReadOutcome::Read) return true;
    report.fallback = TPXMLLoadFallback::Empty;
    report.outcome = outcome;
    report.error = LastReadError();
    const std::string backup = fileName + kXMLBackupSuffix;
    if (outcome == TPXMLReadOutcome::Damaged && Platform::FileExists(backup)) {
      LogPrintf(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Try load backup file of %s", fileName.c_str());
      {
        TPXMLExclusiveEntry entry(nodeLock_);
        outcome = LoadFile(backup, false);
      }
      report.backupTried = true;
      report.backupOutcome = outcome;
      report.backupError = LastReadError();
      if (outcome == TPXMLReadOutcome::Read) {
        // The damaged file stays held: the backup's settings are saved over it (setting it
        // aside, the backup kept), and a second writer let in meanwhile would have its own
        // save replace them unseen.
        report.fallback = TPXMLLoadFallback::Backup;
        error_ = false;
        return true;
      }
      if (outcome == TPXMLReadOutcome::Damaged && !readOnly_) return SetAsideDamagedFiles(report);
    }
    if (outcome != TPXMLReadOutcome::Damaged) MakeReadOnly();
    error_ = true;
    return false;
  };
  // Empty when an exception ended the load: the file may well be good.
  const std::optional<bool> loaded = GuardCall("TPXMLConfig::Load", std::optional<bool>(), body);
  if (!loaded) {
    MakeReadOnly();
    error_ = true;
    if (report.fallback == TPXMLLoadFallback::None) report.fallback = TPXMLLoadFallback::Empty;
    if (report.outcome == TPXMLReadOutcome::Read) report.outcome = TPXMLReadOutcome::Unreadable;
  }
  TPXMLExclusiveEntry entry(ioLock_);
  loadReport_ = std::move(report);
  return loaded.value_or(false);
}

bool TPXMLConfig::Load() {
  const bool failed =
      GuardCall("TPXMLConfig::Load", true, [&] { return LoadConfiguredFile() != TPXMLReadOutcome::Read; });
  error_ = failed;
  return failed;
}

TPXMLReadOutcome TPXMLConfig::LoadConfiguredFile() {
  TPXMLExclusiveEntry entry(nodeLock_);
  if (fileName_.empty() || !Root()) return TPXMLReadOutcome::Unreadable;
  ReleaseHeldFile();
  const TPXMLReadOutcome outcome = LoadFile(fileName_, !readOnly_);
  if (outcome != TPXMLReadOutcome::Read && outcome != TPXMLReadOutcome::Damaged) MakeReadOnly();
  damagedFile_ = outcome == TPXMLReadOutcome::Damaged;
  error_ = outcome != TPXMLReadOutcome::Read;
  return outcome;
}

// Neither the file nor its ".bak" read: each takes a set-aside name of its own, where no save
// and no later set-aside replaces it, and the tree starts empty; the first save makes the file
// anew, with no ".bak" (an empty document written here would become the next save's ".bak").
// The ".bak" goes first: with the file gone and the ".bak" left, the next saves would replace it.
bool TPXMLConfig::SetAsideDamagedFiles(SPXMLLoadReport& report) {
  const std::string fileName = fileName_;
  const std::string backup = fileName + kXMLBackupSuffix;
  std::string why;
  const bool backupAside = SetAsideCopy(backup, false, report.backupSetAside, why);
  if (backupAside) LogSetAside(backup, report.backupSetAside);
  if (!backupAside || !SetAsideCopy(fileName, false, report.setAside, why)) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0,
              "Settings file %s did not read, nor did its backup, and %s cannot be set aside (%s); it is kept and "
              "the settings are not saved",
              fileName.c_str(), (backupAside ? fileName : backup).c_str(), why.c_str());
    MakeReadOnly();
    error_ = true;
    return false;
  }
  LogSetAside(fileName, report.setAside);
  TPXMLExclusiveEntry entry(nodeLock_);
  ReleaseHeldFile();
  ownsFile_ = false;
  damagedFile_ = false;
  report.fallback = TPXMLLoadFallback::SetAside;
  error_ = false;
  return true;
}

// A settings file that could not be read must never be saved over its file:
// what the tree holds then is no change to the file.
void TPXMLConfig::MakeReadOnly() {
  TPXMLExclusiveEntry entry(nodeLock_);
  readOnly_ = true;
  modified_ = false;
  ReleaseHeldFile();
}

TPXMLReadOutcome TPXMLConfig::LoadFile(const std::string& fileName, bool hold) {
  heldElsewhere_ = false;
  // Settings are regular files: a FIFO put in a file's place must not hold the open.
  const int handle = Platform::OpenFile(fileName, {.read = true, .regularOnly = true, .followLinks = true});
  if (handle < 0) {
    const std::string reason = std::strerror(errno);
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, ReportFlags(), "Cannot open settings file %s (%s)", fileName.c_str(),
              reason.c_str());
    TPXMLExclusiveEntry ioEntry(ioLock_);
    readError_ = reason;
    readOutcome_ = TPXMLReadOutcome::Unreadable;
    return readOutcome_;
  }
  if (hold && !Platform::TryLockFile(handle, Platform::TPFileLock::Exclusive)) {
    LogHeldElsewhere(fileName);
    heldElsewhere_ = true;
    readOnly_ = true;
    hold = false;
  }
  TPXMLFileStream stream(handle);
  TPXMLNode* target = Root();
  const TPXMLReadOutcome outcome = LoadFromStreamOutcome(&target, &stream, 0);
  if (outcome == TPXMLReadOutcome::Unreadable) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, ReportFlags(), "Cannot read settings file %s", fileName.c_str());
  }
  // Only a file whose content was seen is held: one that could not be read is
  // never saved over.
  if (hold && (outcome == TPXMLReadOutcome::Read || outcome == TPXMLReadOutcome::Damaged)) {
    heldFile_ = handle;
  } else {
    Platform::CloseFile(handle);
  }
  if (!hold && outcome == TPXMLReadOutcome::Read) modified_ = false;
  return outcome;
}

TPXMLReadOutcome TPXMLConfig::LastReadOutcome() {
  TPXMLExclusiveEntry entry(ioLock_);
  return readOutcome_;
}

std::string TPXMLConfig::LastReadError() {
  TPXMLExclusiveEntry entry(ioLock_);
  return readError_;
}

SPXMLLoadReport TPXMLConfig::LastLoadReport() {
  TPXMLExclusiveEntry entry(ioLock_);
  return loadReport_;
}

void TPXMLConfig::ReportReadError(const std::string& text) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG | ReportFlags(), "%s", text.c_str());
  TPXMLExclusiveEntry entry(ioLock_);
  readError_ = text;
}

bool TPXMLConfig::LoadFromStream(TPXMLNode** target, TPStream* stream, int64_t count) {
  return LoadFromStreamOutcome(target, stream, count) == TPXMLReadOutcome::Read;
}

TPXMLReadOutcome TPXMLConfig::LoadFromStreamOutcome(TPXMLNode** target, TPStream* stream, int64_t count) {
  {
    TPXMLExclusiveEntry ioEntry(ioLock_);
    readError_.clear();
  }
  // An exception (out of memory among them) is no sign of a damaged document.
  const TPXMLReadOutcome outcome = GuardCall("TPXMLConfig::LoadFromStream", TPXMLReadOutcome::Unreadable,
                                             [&] { return ReadFromStream(target, stream, count); });
  TPXMLExclusiveEntry ioEntry(ioLock_);
  readOutcome_ = outcome;
  return outcome;
}

TPXMLReadOutcome TPXMLConfig::ReadFromStream(TPXMLNode** target, TPStream* stream, int64_t count) {
  std::string document;
  TPXMLReadOutcome outcome = ReadStream(stream, count, document);
  TPXMLExclusiveEntry nodeEntry(nodeLock_);
  if (outcome == TPXMLReadOutcome::Read && cipherSeed_ != 0) {
    TPMemoryStream enciphered;
    enciphered.Write(document.data(), static_cast<int64_t>(document.size()));
    if (DecipherStream(&enciphered, cipherSeed_)) {
      document = ContentOf(enciphered);
    } else {
      ReportReadError("XML Parser Error: The document cannot be deciphered");
      outcome = TPXMLReadOutcome::Damaged;
    }
  }
  if (outcome == TPXMLReadOutcome::Read && document.size() < 2) {
    ReportReadError(document.empty() ? "XML Parser Error: The document is empty"
                                     : "XML Parser Error: The document holds a single byte");
    outcome = TPXMLReadOutcome::Damaged;
  }
  if (outcome != TPXMLReadOutcome::Read) return outcome;
  TPXMLExclusiveEntry ioEntry(ioLock_);
  TPXMLNode* node = target && *target ? *target : Root();
  if (target) *target = node;
  // The document's memory goes with the read, also when it ends in an exception.
  struct ForgetDocument {
    TPXMLConfig& io;
    ~ForgetDocument() {
      std::string().swap(io.ioBuffer_);
      io.token_ = {};
      TPXMLNode::ForgetRememberedChild();
    }
  } forget{*this};
  ioBuffer_ = std::move(document);
  return ReadDocument(node);
}

TPXMLReadOutcome TPXMLConfig::ReadStream(TPStream* stream, int64_t count, std::string& document) {
  if (!stream) return TPXMLReadOutcome::Unreadable;
  const int64_t position = stream->Seek(0, soCurrent);
  const int64_t size = stream->Size();
  if (position < 0 || size < 0) return TPXMLReadOutcome::Unreadable;
  const int64_t rest = std::max<int64_t>(size - position, 0);
  const int64_t wanted = count > 0 ? std::min(count, rest) : rest;
  const int64_t limit = GetXMLReadLimits().maxDocumentBytes;
  if (wanted > limit) {
    ReportReadError("XML Parser Error: Document larger than " + std::to_string(limit) + " bytes refused");
    return TPXMLReadOutcome::Refused;
  }
  document.resize(static_cast<size_t>(wanted));
  if (stream->Read(document.data(), wanted) != wanted) return TPXMLReadOutcome::Unreadable;
  return TPXMLReadOutcome::Read;
}

bool TPXMLConfig::LoadFromString(TPXMLNode** target, const std::string& text) {
  return GuardCall("TPXMLConfig::LoadFromString", false, [&] {
    TPMemoryStream stream;
    stream.Write(text.data(), static_cast<int64_t>(text.size()));
    stream.SetPosition(0);
    return LoadFromStreamOutcome(target, &stream, 0) == TPXMLReadOutcome::Read;
  });
}

bool TPXMLConfig::LoadFromString(const std::string& text) { return LoadFromString(nullptr, text); }

// ---- Writing and saving ----

bool TPXMLConfig::InternalStoreToStream(TPXMLNode* start, TPStream* stream, bool withProlog, bool lockHeld) {
  return GuardCall("TPXMLConfig::InternalStoreToStream", false, [&] {
    if (!stream) return false;
    // An enciphered document is written into memory first: into the target
    // itself when that is an empty memory stream.
    std::optional<TPMemoryStream> plain;
    TPMemoryStream* memory = nullptr;
    int64_t seed = 0;
    {
      TPXMLSharedEntry nodeEntry(nodeLock_, lockHeld);
      TPXMLExclusiveEntry ioEntry(ioLock_);
      seed = cipherSeed_;
      if (seed != 0) {
        memory = dynamic_cast<TPMemoryStream*>(stream);
        if (!memory || memory->Size() != 0) memory = &plain.emplace();
      }
      TPXMLNode* node = start ? start : Root();
      if (!node || !WriteDocument(node, memory ? memory : stream, withProlog)) return false;
    }
    if (!memory) return true;
    if (!CipherStream(memory, seed)) return false;
    return memory == stream || stream->Write(memory->Memory(), memory->Size()) == memory->Size();
  });
}

bool TPXMLConfig::Save(bool force) {
  if (readOnly_) return false;
  if (!modified_ && !force) return true;
  TPXMLExclusiveEntry saveEntry(saveLock_);
  const bool saved = GuardCall("TPXMLConfig::Save", false, [&] {
    TPXMLSharedEntry nodeEntry(nodeLock_);
    if (readOnly_ || fileName_.empty() || !Root() || !WriteFileSafely()) return false;
    // Nothing can change the tree while the lock is held: the flag is cleared
    // for exactly the state that was written.
    modified_ = false;
    return true;
  });
  error_ = !saved;
  return saved;
}

// Writes F.tmp, renames it over F and then makes the previous F the new
// F.bak; F exists at every moment, and the old F.bak is replaced only once the
// new F is in place. The previous F keeps a second name, F.bak.tmp, in
// between. A previous F that did not read is never made the F.bak (that may
// be the only good copy): it keeps a set-aside name instead, and a save that
// cannot give it one fails with F as it was. Where this document found no F,
// the new F is only created (a rename that replaces nothing), so an F that
// another program made meanwhile stays: a check before a plain rename would
// let one made in between be replaced. Then holds the new F and syncs the
// folder. The caller holds the save lock and the node lock (shared).
bool TPXMLConfig::WriteFileSafely() {
  const std::string& fileName = fileName_;
  const std::string previous = fileName + kPreviousSuffix;
  const bool existed = ownsFile_ && Platform::FileExists(fileName);
  if (existed && Platform::IsFileReadOnly(fileName)) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Settings file %s is read-only; it was not saved", fileName.c_str());
    return false;
  }
  mode_t mode = kNewFileMode;
  const bool keepMode = existed && Platform::GetFileMode(fileName, mode);
  std::string temporary;
  int handle = CreateTemporary(fileName, existed, temporary);
  // A folder that start-up could not make is made now, or the save names why it cannot be.
  if (handle < 0 && errno == ENOENT && !Platform::FolderExists(Platform::FolderOf(fileName))) {
    if (!CreateFolderPath(Platform::FolderOf(fileName))) {
      LogSaveFailure(("cannot make its folder " + Platform::FolderOf(fileName)).c_str(), fileName);
      return false;
    }
    handle = CreateTemporary(fileName, existed, temporary);
  }
  if (handle < 0) {
    LogSaveFailure("cannot create the temporary file", fileName);
    return false;
  }
  TPXMLFileStream stream(handle);
  bool written = (!keepMode || Platform::SetFileHandleMode(handle, mode)) &&
                 InternalStoreToStream(nullptr, &stream, true, true) && Platform::SyncFile(handle);
  // A creation's temporary stays held until it is in place: another run's clean-up takes only
  // unheld ones.
  int held = -1;
  if (existed) {
    written = Platform::CloseFile(handle) && written;
  } else {
    held = handle;
  }
  const auto letGo = [&held] {
    if (held >= 0) Platform::CloseFile(std::exchange(held, -1));
  };
  const char* failure = written ? nullptr : "cannot write the temporary file";
  const bool setAside = existed && damagedFile_;
  // A FIFO, socket or device at the backup's name stays as it is: then no backup is kept.
  const bool backedUp =
      existed && !setAside && !Platform::IsSpecialFile(Platform::LookAtFile(fileName + kXMLBackupSuffix).kind);
  std::string aside;  // the set-aside name of a previous F that did not read
  if (!failure && setAside) {
    std::string why;
    if (!SetAsideCopy(fileName, true, aside, why)) {
      LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0,
                "Saving settings file %s failed: the file did not read and cannot be set aside (%s); it is kept",
                fileName.c_str(), why.c_str());
      Platform::RemoveFile(temporary);
      letGo();
      return false;
    }
  } else if (!failure && backedUp) {
    Platform::RemoveFile(previous);
    if (!Platform::LinkFile(fileName, previous)) failure = "cannot keep the previous file";
  }
  if (!failure) {
    const bool placed =
        existed ? Platform::RenameFile(temporary, fileName) : Platform::RenameNoReplace(temporary, fileName);
    if (!placed && !existed && errno == EEXIST) {
      LogPrintf(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, 0,
                "Settings file %s was made by another program after it was loaded; its settings will not be saved",
                fileName.c_str());
      heldElsewhere_ = true;
      readOnly_ = true;
      Platform::RemoveFile(temporary);
      letGo();
      return false;
    }
    if (!placed) failure = existed ? "cannot replace the file" : "cannot create the file";
  }
  letGo();
  if (failure) {
    LogSaveFailure(failure, fileName);
    Platform::RemoveFile(temporary);
    if (!aside.empty()) {
      Platform::RemoveFile(aside);
    } else if (backedUp) {
      Platform::RemoveFile(previous);
    }
    return false;
  }
  ownsFile_ = true;
  HoldFile(fileName);
  if (setAside) {
    LogSetAside(fileName, aside);
    damagedFile_ = false;
  } else if (backedUp && !Platform::RenameFile(previous, fileName + kXMLBackupSuffix)) {
    LogSaveFailure("cannot keep the backup", fileName);
    Platform::RemoveFile(previous);
  }
  if (!Platform::SyncFolder(Platform::FolderOf(fileName))) {
    LogSaveFailure("cannot sync the folder", fileName);
    return false;
  }
  return true;
}

// The temporary of a save: F.tmp for a save over this document's own F (no other run saves F
// while this one holds it), else "F.tmp." and 16 hexadecimal digits of its own, held locked,
// so that two runs that create F never write into one temporary; the unheld ones that runs
// left when they ended are removed first. The handle, or -1 with errno.
int TPXMLConfig::CreateTemporary(const std::string& fileName, bool existed, std::string& temporary) {
  if (existed) {
    temporary = fileName + kTempSuffix;
    Platform::RemoveFile(temporary);
    return Platform::CreateNewFile(temporary, kNewFileMode);
  }
  const std::string folder = Platform::FolderOf(fileName);
  const size_t slash = fileName.find_last_of('/');
  const std::string prefix = (slash == std::string::npos ? fileName : fileName.substr(slash + 1)) + kTempSuffix + ".";
  constexpr size_t kSuffixDigits = 16;
  Platform::RemoveUnheldFiles(folder, [&](const std::string& name) {
    return name.size() == prefix.size() + kSuffixDigits && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  });
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const int handle = Platform::CreateUniqueFile(folder, prefix, kNewFileMode, temporary);
    if (handle < 0) return handle;
    if (Platform::HoldNewFile(handle)) return handle;
    Platform::CloseFile(handle);
  }
  errno = EAGAIN;
  return -1;
}

// Takes the lock on the file just saved and lets the previous one go. A file
// that cannot be held stays saved; one that another program locked first
// makes the settings file read-only.
void TPXMLConfig::HoldFile(const std::string& fileName) {
  ReleaseHeldFile();
  const int handle = Platform::OpenFile(fileName, {.read = true});
  if (handle < 0) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, "Settings file %s was saved but cannot be held (%s)",
              fileName.c_str(), std::strerror(errno));
    return;
  }
  if (!Platform::TryLockFile(handle, Platform::TPFileLock::Exclusive)) {
    LogHeldElsewhere(fileName);
    heldElsewhere_ = true;
    Platform::CloseFile(handle);
    readOnly_ = true;
    return;
  }
  heldFile_ = handle;
}

// ---- Paths and the id cache ----

TPXMLNode* TPXMLConfig::GetNode(TPXMLNode* start, const std::string& path, bool create) {
  TPXMLNode* result = Root();
  TPXMLNode* current = start ? start : result;
  std::string rest = path;
  while (!rest.empty() && current) {
    const size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1, kMaxPathRest);
    result = current->GetChild(name.c_str(), create);
    current = result;
  }
  return result;
}

TPXMLNode* TPXMLConfig::GetCachedNode(int64_t id) {
  return GuardCall("TPXMLConfig::GetCachedNode", nullptr, [&]() -> TPXMLNode* {
    TPXMLSharedEntry entry(nodeLock_);
    const auto found = cache_.find(id);
    return found == cache_.end() ? nullptr : found->second;
  });
}

void TPXMLConfig::SetCachedNode(int64_t id, TPXMLNode* node) {
  GuardCall("TPXMLConfig::SetCachedNode", [&] {
    TPXMLExclusiveEntry entry(nodeLock_);
    const auto [cell, inserted] = cache_.try_emplace(id, node);
    if (!inserted) {
      if (cell->second == node) return;
      const auto [first, last] = cacheIndex_.equal_range(cell->second);
      const auto reverse = std::find_if(first, last, [cell = cell](const auto& entry) { return entry.second == cell; });
      if (reverse != last) cacheIndex_.erase(reverse);
      cell->second = node;
    }
    cacheIndex_.emplace(node, cell);
  });
}

void TPXMLConfig::RemoveCachedNode(TPXMLNode* node) {
  const auto [first, last] = cacheIndex_.equal_range(node);
  for (auto reverse = first; reverse != last; ++reverse) cache_.erase(reverse->second);
  cacheIndex_.erase(first, last);
}

}  // namespace Common
