/*
 * Wraps the system's file calls in functions that report failure through their result and, where
 * the system or the seam sets it, errno. A call that can be made to fail loads the fileFaults
 * pointer, asks its specific hook where there is one, passes a TPFileCall to Before, makes the
 * system call and hands the outcome to After. The Seam templates keep that order. Functions that
 * add or remove a file's name tell the folder listings once the system has accepted the change,
 * and FindFileIgnoringCase looks names up there. Renames, links, locks, modes and status queries
 * go straight to the system.
 */
#include "Platform/FileSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "Platform/FolderListing.h"

namespace Platform {

namespace {

// Used when the real umask cannot be read; the strictest guess for others, as it leaves group and
// world no rights.
constexpr mode_t FallbackUmask = 077;
constexpr mode_t NewFileMode = 0666;  // narrowed by the umask
constexpr mode_t AnyWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PermissionBits = 07777;
constexpr mode_t PrivateFolderMode = 0700;
constexpr int kUniqueNameAttempts = 100;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Not owned. The seam templates load it once per call, so Before and After reach the same object
// even if another is set in between; the old one must outlive the calls still using it.
std::atomic<FileFaults*> fileFaults{nullptr};

// The path of an open file as the system names it; empty when it cannot be read.
std::string HandlePath(int handle) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(handle), error);
  return error ? std::string() : path.string();
}

bool OpenFails(FileFaults* faults, const std::string& path) {
  // Without a seam this is one test of a pointer. The failure is shown through errno, so callers
  // cannot tell it from a real one.
  if (!faults || !faults->FailOpen(path)) return false;
  errno = faults->OpenErrorCode(path);
  return true;
}

void NoteOpened(FileFaults* faults, const std::string& path, int handle, bool mayCreate) {
  if (handle >= 0 && faults) faults->Opened(path, handle, mayCreate);
}

bool SetSizeFails(FileFaults* faults, int handle) {
  if (!faults || !faults->FailSetSize(handle)) return false;
  errno = faults->SetSizeErrorCode(handle);
  return true;
}

bool SyncFails(FileFaults* faults, int handle) {
  // The path is looked up only when a seam is set, as the test stops at a null pointer first.
  if (!faults || !faults->FailSync(HandlePath(handle))) return false;
  errno = EIO;
  return true;
}

bool FolderSyncFails(FileFaults* faults, const std::string& path) {
  if (!faults || !faults->FailFolderSync(path)) return false;
  errno = EIO;
  return true;
}

bool WriteFails(FileFaults* faults, int handle) {
  if (!faults || !faults->FailWrite(handle)) return false;
  errno = faults->WriteErrorCode(handle);
  return true;
}

// Asks the seam before a call; true, with errno set, when the call is to fail.
bool Refused(FileFaults* faults, TPFileCall& call) {
  if (!faults) return false;
  // Before gets the call itself, not a copy, and may lower its count or set its cutError;
  // SeamWrite reads both afterwards. A refused call returns before After is told of it.
  const int error = faults->Before(call);
  if (error == 0) return false;
  errno = error;
  return true;
}

// Tells the seam how a call ended; errno stays.
template <typename Result>
Result Reported(FileFaults* faults, const TPFileCall& call, Result result, void* bytes = nullptr) {
  if (!faults) return result;
  // After may do file work of its own, which could change errno, so the value the caller is to see
  // is saved and put back. The result reaches After as a number: a handle, a byte count, or 1 and
  // 0 for success and failure.
  const int error = errno;
  faults->After(call, static_cast<int64_t>(result), error, bytes);
  errno = error;
  return result;
}

// Whether an open with these flags makes the file or finds it empty.
bool OpenCreates(const std::string& path, int flags) {
  // Must run before the open, since afterwards a new file and one that was empty all along look
  // the same. O_EXCL needs no look at the file: such an open succeeds only by making it.
  if ((flags & O_CREAT) == 0) return false;
  if ((flags & O_EXCL) != 0) return true;
  struct stat info {};
  return stat(path.c_str(), &info) != 0 || (S_ISREG(info.st_mode) && info.st_size == 0);
}

// An open the seam may refuse; `open` makes it (a handle or -1).
template <typename Open>
int SeamOpen(const std::string& path, int flags, bool emptied, Open open) {
  FileFaults* faults = fileFaults.load();
  if (OpenFails(faults, path)) return -1;
  TPFileCall call{.path = &path};
  // An open that empties the file counts as a create without a stat, and no stat is made when no
  // seam is set.
  if (faults && (emptied || OpenCreates(path, flags))) call.operation = TPFileOperation::Create;
  if (Refused(faults, call)) return -1;
  const int handle = open();
  // Told only of opens that succeeded, and before After hears the result.
  NoteOpened(faults, path, handle, (flags & O_CREAT) != 0);
  return Reported(faults, call, handle);
}

// A read the seam may refuse or change; `move` reads.
template <typename Move>
int64_t SeamRead(int handle, int64_t offset, void* data, int64_t count, Move move) {
  FileFaults* faults = fileFaults.load();
  TPFileCall call{.operation = TPFileOperation::Read, .handle = handle, .offset = offset, .count = count};
  // A refused read returns 0 with errno set, just as a read that fails before its first byte does.
  if (Refused(faults, call)) return 0;
  // The buffer goes along so that After can alter the bytes read before the caller sees them.
  return Reported(faults, call, move(), data);
}

// A write the seam may refuse or cut; `move` writes the first bytes it is given the count of.
template <typename Move>
int64_t SeamWrite(int handle, int64_t offset, const void* data, int64_t count, Move move) {
  FileFaults* faults = fileFaults.load();
  if (WriteFails(faults, handle)) return 0;
  TPFileCall call{
      .operation = TPFileOperation::Write, .handle = handle, .offset = offset, .count = count, .data = data};
  if (Refused(faults, call)) return 0;
  // The seam can only lower the count; a higher one would make `move` read past the caller's data.
  const int64_t cut = std::min(call.count, count);
  const int64_t moved = move(cut);
  // A write of 100 bytes cut to 10 that moves all 10 returns 10 with the seam's error, like a disk
  // that filled up on the way. If the real write stopped earlier still, its own errno stays.
  if (moved == cut && cut < count) errno = call.cutError;
  if (moved > 0 && faults) faults->Written(handle);
  return Reported(faults, call, moved);
}

// A call by handle or path that succeeds or fails, which the seam may refuse; `make` makes it.
template <typename Make>
bool SeamCall(FileFaults* faults, TPFileCall call, Make make) {
  // The call is taken by value, so what Before changes in it stays here and goes on to After.
  if (Refused(faults, call)) return false;
  return Reported(faults, call, make());
}

// open() repeated while a signal interrupts it.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int handle = -1;
  do {
    handle = open(path.c_str(), flags, mode);
  } while (handle < 0 && errno == EINTR);
  return handle;
}

// Closes a handle whose open failed on the way; errno keeps the failure.
int CloseKeepingError(int handle) {
  const int error = errno;
  close(handle);
  errno = error;
  return -1;
}

int64_t Nanoseconds(const struct timespec& time) {
  // One number for the whole time: 1 s and 500000000 ns become 1500000000, and -1 s with the same
  // part becomes -500000000. SetFileModifiedTime undoes this.
  return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

void FillStatus(const struct stat& info, TPFileStatus& status) {
  status.size = info.st_size;
  status.modified = Nanoseconds(info.st_mtim);
  status.changed = Nanoseconds(info.st_ctim);
}

// Whether the open file is a regular one; errno tells why not.
bool IsRegularHandle(int handle) {
  struct stat info {};
  // Asks the handle rather than the path, so the answer is about the file really opened, whatever
  // the name leads to by now.
  if (fstat(handle, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  return false;
}

// A suffix that differs between calls, processes and runs.
std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Two calls in one process at the same clock reading still differ through the counter. A clash
  // remains possible in principle, so CreateUniqueFile also relies on an exclusive create.
  const uint64_t mixed =
      (clock * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(1);
  // Sixteen hexadecimal digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mixed));
  return text;
}

bool IsFolderAt(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Repeats `transfer` (called with the bytes moved so far) until `count` bytes
// are moved, the file ends or an error other than an interruption occurs.
template <typename Transfer>
int64_t MoveBytes(int64_t count, Transfer transfer) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(done);
    // An interruption moved nothing, so the same part is tried again. A partial transfer is
    // continued from `done`, and a later error does not hide the bytes already moved: the caller
    // gets their number.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

bool CreateFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Each prefix ending before a "/" and the whole path, parents first.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // EEXIST is no failure, as another process may make the folder between the check and the
    // mkdir. If something else than a folder has the name, the check of the whole path at the end
    // finds out.
    if (!prefix.empty() && !IsFolderAt(prefix) && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  return IsFolderAt(path);
}

bool FolderExists(const std::string& path) { return !path.empty() && IsFolderAt(path); }

TPFolderPrivacy CheckPrivateFolder(const std::string& path, unsigned owner) {
  struct stat info {};
  // lstat looks at the name itself, so a link to a private folder is reported as a link and not
  // followed. Any failure to look counts as missing.
  if (path.empty() || lstat(path.c_str(), &info) != 0) return TPFolderPrivacy::Missing;
  if (S_ISLNK(info.st_mode)) return TPFolderPrivacy::SymbolicLink;
  if (!S_ISDIR(info.st_mode)) return TPFolderPrivacy::NotAFolder;
  if (info.st_uid != owner) return TPFolderPrivacy::ForeignOwner;
  // The mode must be exactly 0700: 0750 is refused, and so are 0500 and a folder with the sticky
  // bit.
  if ((info.st_mode & PermissionBits) != PrivateFolderMode) return TPFolderPrivacy::OpenMode;
  return TPFolderPrivacy::Private;
}

std::string CreateUniqueFolder(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so `path` holds the real name afterwards. It makes the
  // folder with mode 0700.
  std::string path = prefix + "XXXXXX";
  if (!mkdtemp(path.data())) return {};
  return path;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TPFileNode LookAtFile(const std::string& path) {
  TPFileNode node;
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0) return node;
  node.link = S_ISLNK(info.st_mode);
  // From here `info` describes the link's target. A link that leads nowhere returns with `link`
  // set and the kind left at its default.
  if (node.link && stat(path.c_str(), &info) != 0) return node;
  if (S_ISREG(info.st_mode)) node.kind = TPFileKind::Regular;
  if (S_ISDIR(info.st_mode)) node.kind = TPFileKind::Folder;
  if (S_ISFIFO(info.st_mode)) node.kind = TPFileKind::Fifo;
  if (S_ISSOCK(info.st_mode)) node.kind = TPFileKind::Socket;
  if (S_ISCHR(info.st_mode)) node.kind = TPFileKind::CharacterDevice;
  if (S_ISBLK(info.st_mode)) node.kind = TPFileKind::BlockDevice;
  return node;
}

bool IsSpecialFile(TPFileKind kind) {
  return kind == TPFileKind::Fifo || kind == TPFileKind::Socket || kind == TPFileKind::CharacterDevice ||
         kind == TPFileKind::BlockDevice;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  // Device and inode together name a file, so two hard links, or a link and its target, count as
  // the same. A path that cannot be looked at equals nothing, not even itself.
  return !a.empty() && !b.empty() && stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

TPNameMatch FindFileIgnoringCase(const std::string& path, std::string& found, std::vector<std::string>& variants) {
  variants.clear();
  found.clear();
  // An exact match wins at once, even when other spellings of the name exist beside it.
  if (FileExists(path)) {
    found = path;
    return TPNameMatch::Found;
  }
  const std::string folder = FolderOf(path);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Results are built from the caller's own prefix rather than `folder`, so "a.txt" finds "A.txt"
  // and not "./A.txt".
  const std::string stem = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::vector<std::string> listed;
  if (detail::ListedNames(stem, name, listed)) {
    // A listing's names are looked at again: one may have lost its file meanwhile.
    for (const std::string& entryName : listed) {
      if (FileExists(stem + entryName)) variants.push_back(stem + entryName);
    }
  } else {
    std::error_code error;
    // Reads the folder itself when the listing gave no answer. A folder that cannot be opened
    // yields no entries, and the result is then Missing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string entryName = entry.path().filename().string();
      if (strcasecmp(entryName.c_str(), name.c_str()) != 0) continue;
      std::error_code typeError;
      if (!entry.is_regular_file(typeError)) continue;
      variants.push_back(stem + entryName);
    }
  }
  // Folder order is arbitrary; sorting gives the caller the same list each time.
  std::sort(variants.begin(), variants.end());
  if (variants.empty()) return TPNameMatch::Missing;
  // Only here does `variants` go back filled, so the caller can show the candidates; `found` stays
  // empty.
  if (variants.size() > 1) return TPNameMatch::Ambiguous;
  found = variants.front();
  variants.clear();
  return TPNameMatch::Found;
}

bool IsFolderWritable(const std::string& path) {
  // Making or removing names in a folder needs the search right as well as the write right.
  return IsFolderAt(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

std::string FullPath(const std::string& path) {
  std::filesystem::path full(path);
  if (full.is_relative()) full = std::filesystem::path(CurrentFolder()) / full;
  // Works on the text alone, so the path need not exist and links are not resolved: "a/link/../b"
  // becomes "a/b" wherever the link leads.
  return full.lexically_normal().string();
}

std::string CurrentFolder() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::string() : current.string();
}

mode_t ProcessUmask() {
  // Read from the process status: calling umask() to read it would change it
  // for a moment under the other threads.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      // The number is octal and follows a tab, which stoul skips: "Umask:", tab, "0022" gives 022.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      return FallbackUmask;
    }
  }
  return FallbackUmask;
}

bool SetFileMode(const std::string& path, mode_t mode) { return chmod(path.c_str(), mode) == 0; }

namespace {

// A name changed by a rename: the listings of both folders follow.
bool NoteRenamed(bool renamed, const std::string& oldName, const std::string& newName) {
  if (!renamed) return false;
  detail::NoteUnnamed(oldName);
  detail::NoteNamed(newName);
  return true;
}

}  // namespace

bool RenameNoReplace(const std::string& oldName, const std::string& newName) {
  if (renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0) {
    return NoteRenamed(true, oldName, newName);
  }
  // Other errors, such as EEXIST for a taken name, are the real answer and must not lead to a
  // second try.
  if (errno != EINVAL) return false;
  // The file system cannot rename without replacing: a hard link fails on an
  // existing name just the same, then the old name goes.
  if (link(oldName.c_str(), newName.c_str()) != 0) return false;
  // Noted at once, because the new name exists even if the unlink below fails; in that case both
  // names remain and the result is false.
  detail::NoteNamed(newName);
  if (unlink(oldName.c_str()) != 0) return false;
  detail::NoteUnnamed(oldName);
  return true;
}

bool RemoveFile(const std::string& name) {
  FileFaults* faults = fileFaults.load();
  if (faults && faults->FailRemove(name)) {
    errno = faults->RemoveErrorCode(name);
    return false;
  }
  // The name leaves the listing only after the system has really removed it; a refused or failed
  // removal leaves the listing alone.
  const bool removed = SeamCall(faults, {.operation = TPFileOperation::Remove, .path = &name},
                                [&] { return unlink(name.c_str()) == 0; });
  if (removed) detail::NoteUnnamed(name);
  return removed;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
  // Unlike RenameNoReplace, this replaces an existing file of the new name in one step.
  return NoteRenamed(rename(oldName.c_str(), newName.c_str()) == 0, oldName, newName);
}

bool LinkFile(const std::string& existingName, const std::string& newName) {
  // With no flags a symbolic link is not followed: the new name becomes another name of the link
  // itself.
  if (linkat(AT_FDCWD, existingName.c_str(), AT_FDCWD, newName.c_str(), 0) != 0) return false;
  detail::NoteNamed(newName);
  return true;
}

bool GetFileMode(const std::string& path, mode_t& mode) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  mode = info.st_mode & PermissionBits;
  return true;
}

bool IsFileReadOnly(const std::string& path) {
  mode_t mode = 0;
  // A file without any write bit, such as 0444, counts as read-only even for a user like root
  // whose open would succeed.
  if (GetFileMode(path, mode) && (mode & AnyWriteBits) == 0) return true;
  // The open finds what the mode bits do not tell, such as a foreign owner or a read-only mount.
  // It neither creates nor empties anything, and it does not wait at a pipe.
  const int handle = OpenRetrying(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  // Only a refusal says read-only; another failure (no descriptor left, ...) is the open's own.
  if (handle < 0) return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY;
  close(handle);
  return false;
}

bool SyncFolder(const std::string& path) {
  FileFaults* faults = fileFaults.load();
  if (FolderSyncFails(faults, path)) return false;
  // Syncing the folder is what makes new, renamed or removed names in it last through a power
  // loss; syncing the file alone does not cover its name.
  return SeamCall(faults, {.operation = TPFileOperation::SyncFolder, .path = &path}, [&] {
    const int handle = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (handle < 0) return false;
    const bool synced = fsync(handle) == 0;
    // close stands first so that it runs even when the sync failed.
    return close(handle) == 0 && synced;
  });
}

std::string FolderOf(const std::string& path) {
  // "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/". A slash at the end counts too,
  // so "a/b/" gives "a/b".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The open itself: the lock taken, the file emptied when asked.
int OpenWithFlags(const std::string& path, const TPFileOpen& how, int flags, bool emptied) {
  const int handle = OpenRetrying(path, flags, NewFileMode);
  if (handle < 0) {
    // A write-only open of a FIFO without a reader: refused as any other special file.
    if (how.regularOnly && errno == ENXIO) errno = EINVAL;
    return -1;
  }
  // Checked on the open handle, so the name cannot be switched to another file between check and
  // use.
  if (how.regularOnly && !IsRegularHandle(handle)) return CloseKeepingError(handle);
  if (how.sequential) posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Does not wait: a lock held elsewhere makes the open fail, with errno saying that it would
  // block.
  if (how.lock != TPFileLock::None && !TryLockFile(handle, how.lock)) return CloseKeepingError(handle);
  // Emptied only once the lock is ours, so a refused open leaves the file alone.
  if (emptied && ftruncate(handle, 0) != 0) return CloseKeepingError(handle);
  return handle;
}

}  // namespace

int OpenFile(const std::string& path, const TPFileOpen& how) {
  // Refused before the seam or the system is asked, so errno is not set here.
  if (!how.read && !how.write) return -1;
  int flags = O_CLOEXEC;
  flags |= how.read && how.write ? O_RDWR : how.write ? O_WRONLY : O_RDONLY;
  // The settings for creating, appending and writing through count only together with write; a
  // read-only open ignores them.
  if ((how.create || how.append || how.createMissing) && how.write) flags |= O_CREAT;
  if (how.append && how.write) flags |= O_APPEND;
  if (how.writeThrough && how.write) flags |= O_DSYNC;
  // Non-blocking, so that a pipe does not hold the open; regular files ignore it.
  if (how.regularOnly) flags |= O_NONBLOCK | (how.followLinks ? 0 : O_NOFOLLOW);
  // The flags hold no O_TRUNC even when the file is to be emptied, since the system would do that
  // before the lock is taken. OpenWithFlags empties the file instead, and append keeps the old
  // content.
  const bool emptied = how.create && !how.append && how.write;
  const int handle = SeamOpen(path, flags, emptied, [&] { return OpenWithFlags(path, how, flags, emptied); });
  // Noted even if the file was there before, as the open does not tell which was the case.
  if (handle >= 0 && (flags & O_CREAT) != 0) detail::NoteNamed(path);
  return handle;
}

int CreateNewFile(const std::string& path, mode_t mode) {
  // O_EXCL makes a success mean that this call made the file; a link already standing at the name
  // is not followed either.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int handle = SeamOpen(path, flags, true, [&] { return OpenRetrying(path, flags, mode); });
  if (handle >= 0) detail::NoteNamed(path);
  return handle;
}

int CreateUniqueFile(const std::string& folder, const std::string& prefix, mode_t mode, std::string& path) {
  // An empty folder leaves the prefix alone, so the file is made in the current folder.
  const std::string stem = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + prefix;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    path = stem + UniqueSuffix();
    const int handle = CreateNewFile(path, mode);
    // Only a taken name is worth another try; any other error would come again. `path` keeps the
    // last name tried, also on failure.
    if (handle >= 0 || errno != EEXIST) return handle;
  }
  return -1;
}

bool HoldNewFile(int handle) {
  // Waits: a clean-up holds a lock only while it checks and removes one file. Without lock
  // support in the file system no clean-up can take the file either.
  int locked = -1;
  do {
    // The result is not checked, for the reason above. A lock obtained lasts until the handle and
    // its duplicates are closed.
    locked = flock(handle, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat info {};
  // No link left means that a clean-up removed the file before the lock came; false tells the
  // caller to make another one.
  return fstat(handle, &info) == 0 && info.st_nlink > 0;
}

std::vector<std::string> RemoveUnheldFiles(const std::string& folder,
                                           const std::function<bool(const std::string&)>& chosen) {
  const std::string stem = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> paths;
  std::error_code error;
  // Names are gathered first and files removed afterwards, so the removals do not disturb the
  // walk. If the walk breaks off, the names found so far are still handled.
  for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (chosen(name)) paths.push_back(stem + name);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> removed;
  for (const std::string& path : paths) {
    // Links are not followed and a pipe does not hold the open. A file that cannot be opened is
    // skipped and stays.
    const int handle = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) continue;
    // The lock first, then the name checked to still be this file: a run that made its file
    // but has not locked it yet finds it gone (HoldNewFile) and makes another.
    struct stat opened {}, named {};
    if (fstat(handle, &opened) == 0 && S_ISREG(opened.st_mode) && TryLockFile(handle, TPFileLock::Exclusive) &&
        lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
        RemoveFile(path)) {
      removed.push_back(path);
    }
    // Closing also gives up the lock, so it comes after the removal.
    close(handle);
  }
  return removed;
}

bool GetFileStatus(int handle, TPFileStatus& status) {
  struct stat info {};
  if (fstat(handle, &info) != 0) return false;
  FillStatus(info, status);
  return true;
}

bool GetPathStatus(const std::string& path, TPFileStatus& status) {
  struct stat info {};
  // Follows links, so it gives the status of the target.
  if (stat(path.c_str(), &info) != 0) return false;
  FillStatus(info, status);
  return true;
}

bool SetFileModifiedTime(int handle, int64_t modified) {
  struct timespec times[2] = {};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified / kNanosecondsPerSecond);
  times[1].tv_nsec = static_cast<long>(modified % kNanosecondsPerSecond);
  // Division rounds towards zero, but the nanoseconds must not be negative. For -1500000000 it
  // gives -1 s and -500000000 ns, which become -2 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += kNanosecondsPerSecond;
    --times[1].tv_sec;
  }
  return futimens(handle, times) == 0;
}

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU form: the text may be a static one instead of the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

bool TryLockFile(int handle, TPFileLock lock) {
  // Any value other than Exclusive and Shared gives the lock up.
  const int operation = lock == TPFileLock::Exclusive ? LOCK_EX : lock == TPFileLock::Shared ? LOCK_SH : LOCK_UN;
  int result = -1;
  do {
    // The lock belongs to the open file, not to the process: duplicates of the handle share it,
    // while a second open of the same file competes with it even in this process.
    result = flock(handle, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

int64_t FileSize(int handle) {
  struct stat info {};
  // An empty file gives 0, so failure needs the separate value -1.
  return fstat(handle, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool SetFileHandleMode(int handle, mode_t mode) { return fchmod(handle, mode) == 0; }

namespace {

// Shared by both kinds of sync; `sync` is the system function. Only an interruption is retried, as
// repeating a sync after a real error could report success for data already lost.
template <typename Sync>
bool SyncRetrying(int handle, Sync sync) {
  return SeamCall(fileFaults.load(), {.operation = TPFileOperation::Sync, .handle = handle}, [&] {
    int result = -1;
    do {
      result = sync(handle);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  });
}

}  // namespace

// Writes the file's times and other data about it as well, which SyncFileData leaves out where
// reading the content does not need them.
bool SyncFile(int handle) { return SyncRetrying(handle, fsync); }

bool SyncFileData(int handle) {
  // The specific sync hook comes first; the general one follows inside SyncRetrying.
  if (SyncFails(fileFaults.load(), handle)) return false;
  return SyncRetrying(handle, fdatasync);
}

void AdviseFileAccess(int handle, bool sequential) {
  posix_fadvise(handle, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
}

int64_t FileSystemBlockSize(int handle) {
  struct statvfs info {};
  if (fstatvfs(handle, &info) != 0) return 0;
  return static_cast<int64_t>(info.f_bsize);
}

int64_t WriteFile(int handle, const void* data, int64_t count) {
  const char* bytes = static_cast<const char*>(data);
  // The -1 tells the seam that the write starts at the handle's current position. `wanted` may be
  // less than `count` when the seam shortens the write.
  return SeamWrite(handle, -1, data, count, [&](int64_t wanted) {
    return MoveBytes(wanted, [&](int64_t done) { return write(handle, bytes + done, static_cast<size_t>(wanted - done)); });
  });
}

int64_t ReadFile(int handle, void* data, int64_t count) {
  char* bytes = static_cast<char*>(data);
  return SeamRead(handle, -1, data, count, [&] {
    return MoveBytes(count, [&](int64_t done) { return read(handle, bytes + done, static_cast<size_t>(count - done)); });
  });
}

int64_t WriteFileAt(int handle, int64_t offset, const void* data, int64_t count) {
  // Refused before the seam sees it, where a negative offset would stand for the current position.
  if (offset < 0) return 0;
  const char* bytes = static_cast<const char*>(data);
  return SeamWrite(handle, offset, data, count, [&](int64_t wanted) {
    return MoveBytes(wanted, [&](int64_t done) {
      // pwrite leaves the handle's position alone, so each round must add the bytes already moved
      // to the offset.
      return pwrite(handle, bytes + done, static_cast<size_t>(wanted - done), offset + done);
    });
  });
}

int64_t ReadFileAt(int handle, int64_t offset, void* data, int64_t count) {
  // As in WriteFileAt, a negative offset does not reach the seam.
  if (offset < 0) return 0;
  char* bytes = static_cast<char*>(data);
  return SeamRead(handle, offset, data, count, [&] {
    return MoveBytes(count, [&](int64_t done) {
      return pread(handle, bytes + done, static_cast<size_t>(count - done), offset + done);
    });
  });
}

int64_t SeekFile(int handle, int64_t offset, int origin) {
  // Origins 0, 1 and 2 stand for the start, the current position and the end; any other value
  // returns -1 without a system call.
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return -1;
  return lseek(handle, offset, whence);
}

bool SetFileSize(int handle, int64_t size) {
  FileFaults* faults = fileFaults.load();
  if (SetSizeFails(faults, handle)) return false;
  // The new size travels in the call's offset, which is how a plan's offset= setting can choose
  // it. Growing a file fills the new part with zeros.
  return SeamCall(faults, {.operation = TPFileOperation::SetSize, .handle = handle, .offset = size}, [&] {
    int result = 0;
    do {
      result = ftruncate(handle, size);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  });
}

// The duplicate shares the file position and any lock with the original, but is closed on its own
// and not passed on to started programs.
int DuplicateHandle(int handle) { return fcntl(handle, F_DUPFD_CLOEXEC, 0); }

bool CloseFile(int handle) {
  // Told before the close: once the number is free another thread may open a file under it, and a
  // later notice would drop that file's entry.
  if (FileFaults* faults = fileFaults.load()) faults->Closed(handle);
  // Linux releases the descriptor even when close reports an error, so it is
  // never repeated.
  return close(handle) == 0;
}

bool FlushFile(int handle) {
  FileFaults* faults = fileFaults.load();
  if (SyncFails(faults, handle)) return false;
  // Goes through both sync hooks in the same order as SyncFileData, then makes a single fdatasync.
  return SeamCall(faults, {.operation = TPFileOperation::Sync, .handle = handle}, [&] { return fdatasync(handle) == 0; });
}

int OpenNullFile() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

bool RedirectHandle(int source, int target) {
  int result = -1;
  do {
    // Closes whatever `target` was and puts the file of `source` there in one step. The system
    // refuses equal handles, so that case returns false. The new handle is not kept across an
    // exec.
    result = dup3(source, target, O_CLOEXEC);
  } while (result < 0 && errno == EINTR);
  return result == target;
}

// Only the pointer is stored, and null takes the seam out again. Calls already under way keep the
// object they loaded.
void SetFileFaults(FileFaults* faults) { fileFaults.store(faults); }

void MarkFileFaults(const std::string& text) {
  if (FileFaults* faults = fileFaults.load()) faults->Mark(text);
}

}  // namespace Platform
