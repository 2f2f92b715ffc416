#pragma once
// Files and folders as the rest of the program needs them: folder creation and
// tests, permissions, renames and links, plain file handles (descriptors) with
// share locks, what a safe save needs (exclusive creation, uniquely named new
// files, syncing of files and folders), file sizes and times, and the system's
// error texts. Stateless but for the test seam; any thread.
#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// Creates the folder and each missing parent with `mode` (the umask still
// applies). True when the folder exists afterwards; false for an empty path.
bool CreateFolders(const std::string& path, mode_t mode);

bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);  // a regular file, following links

// What a path names, links followed. Missing also stands for a path that cannot be looked at
// (no search permission on the way, a loop of links): its open names why.
enum class TPFileKind { Missing, Regular, Folder, Fifo, Socket, CharacterDevice, BlockDevice };
struct TPFileNode {
  TPFileKind kind = TPFileKind::Missing;
  bool link = false;  // the path's last part is a symbolic link
};
// Looked at without opening it (stat and lstat), so that a FIFO never holds the caller. A
// check before an open is only a look: an open that must not wait is OpenFile's regularOnly.
TPFileNode LookAtFile(const std::string& path);
// A FIFO, socket or device: a node that no file of the program's is read from or written to.
bool IsSpecialFile(TPFileKind kind);

// Whether both paths exist and name one file (the same device and inode, links followed): a
// path, a symbolic link to it or another hard link of it.
bool SameFile(const std::string& a, const std::string& b);

// How a file's name was found when its letters may differ in case from the name asked for.
enum class TPNameMatch { Missing, Found, Ambiguous };

// Looks `path` up as it is spelt, then once without regard to the case of ASCII letters among
// the regular files of its folder. Found: `found` is the path as spelt, or else the one file
// whose name differs in case only. Ambiguous: the spelling asked for does not exist and two or
// more files differ from it in case only; `variants` holds their paths, sorted.
TPNameMatch FindFileIgnoringCase(const std::string& path, std::string& found, std::vector<std::string>& variants);

// What keeps a path from being a folder of one user alone, looked at without following a
// symbolic link at its end.
enum class TPFolderPrivacy { Private, Missing, SymbolicLink, NotAFolder, ForeignOwner, OpenMode };

// Whether `path` is a folder itself (not a symbolic link), owned by `owner` and with the
// permission bits 0700 exactly.
TPFolderPrivacy CheckPrivateFolder(const std::string& path, unsigned owner);

// Makes a new folder with mode 0700 named `prefix` followed by six random characters; its
// path, or empty (with errno) when none can be made.
std::string CreateUniqueFolder(const std::string& prefix);

// Whether this process may create files in the folder.
bool IsFolderWritable(const std::string& path);

// The path made absolute against the current folder and with "." and ".."
// resolved as text; a trailing "/" is kept.
std::string FullPath(const std::string& path);

// The folder the process runs in, empty when it cannot be read.
std::string CurrentFolder();

// The process's file-creation mask; 077 when it cannot be read.
mode_t ProcessUmask();

// Sets the permission bits of a file or folder; false on failure.
bool SetFileMode(const std::string& path, mode_t mode);

// Renames a file; fails (false) when `newName` exists, never replacing it.
bool RenameNoReplace(const std::string& oldName, const std::string& newName);

bool RemoveFile(const std::string& name);

// Renames a file, replacing `newName` in one step when it exists.
bool RenameFile(const std::string& oldName, const std::string& newName);

// Gives the file a second name (a hard link; a symbolic link is linked
// itself, not its target); fails when `newName` exists.
bool LinkFile(const std::string& existingName, const std::string& newName);

// The permission bits of a file, following links; false when it cannot be read.
bool GetFileMode(const std::string& path, mode_t& mode);

// Whether the file may not be written: its mode bits let nobody write, or an
// open for writing is refused (the mode bits matter even to a privileged user).
// An open that fails for another reason (no descriptor left) says nothing of it.
bool IsFileReadOnly(const std::string& path);

// Writes the entries of the folder (names created, renamed, removed) to the disk.
bool SyncFolder(const std::string& path);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

// How an open file keeps other openers out: a writer takes the lock
// exclusively, a reader shared; `None` takes no lock.
enum class TPFileLock { None, Shared, Exclusive };

struct TPFileOpen {
  bool read = false;
  bool write = false;
  bool create = false;  // create or empty the file; a read-only open never creates
  bool append = false;  // with write: create the file when missing, keep its bytes, write at its end
  bool createMissing = false;  // with write: create the file when missing, keep its bytes
  bool writeThrough = false;   // with write: each write reaches the disk before it returns
  // Only a regular file opens, never through a symbolic link as the last part of the path
  // (ELOOP, unless followLinks); a folder (EISDIR) or other special file (EINVAL, also a FIFO
  // that a write-only open finds without a reader) fails without blocking.
  bool regularOnly = false;
  bool followLinks = false;  // with regularOnly: a symbolic link at the end is followed to its file
  bool sequential = false;  // the file will be read from front to back
  TPFileLock lock = TPFileLock::None;
};

// An open file descriptor or -1, with errno telling why. A lock that another
// opener holds fails the open at once.
int OpenFile(const std::string& path, const TPFileOpen& how);

// A new file for writing, or -1 when the name exists (a symbolic link
// included) or cannot be created; `mode` is narrowed by the umask.
int CreateNewFile(const std::string& path, mode_t mode);

// A new file for writing (as CreateNewFile) in `folder`, named `prefix` and a
// suffix that no file there has; its path in `path`. -1, with errno, on failure.
int CreateUniqueFile(const std::string& folder, const std::string& prefix, mode_t mode, std::string& path);

// Takes the exclusive lock that marks a temporary file as in use, on a file just created; the
// lock lasts until its last handle closes. False when the file lost its name first (a clean-up
// of another run, RemoveUnheldFiles, took it before the lock): the caller closes it and makes
// another.
bool HoldNewFile(int handle);

// Removes the regular files of `folder` whose names `chosen` accepts and that no open file
// holds a lock on: the temporaries of runs that ended without removing them. Symbolic links
// are not followed and files that cannot be opened are left alone. The paths removed, in
// name order.
std::vector<std::string> RemoveUnheldFiles(const std::string& folder,
                                           const std::function<bool(const std::string&)>& chosen);

// Size and times (ns since 1970-01-01 UTC) of a file.
struct TPFileStatus {
  int64_t size = 0;
  int64_t modified = 0;  // the last change of the contents
  int64_t changed = 0;   // the last change of the contents or of the file's attributes
};
// Of an open file, and of a path (following links); false, with errno, on failure.
bool GetFileStatus(int handle, TPFileStatus& status);
bool GetPathStatus(const std::string& path, TPFileStatus& status);

// Sets the modification time of an open file (ns since 1970-01-01 UTC),
// leaving its access time; false, with errno, on failure.
bool SetFileModifiedTime(int handle, int64_t modified);

// The system's text for an error number.
std::string SystemErrorText(int error);

// Takes a lock on an open file without waiting; false when another opener
// holds one that conflicts. `None` releases the handle's lock.
bool TryLockFile(int handle, TPFileLock lock);

// The size of an open file, -1 on failure.
int64_t FileSize(int handle);

// Sets the permission bits of an open file.
bool SetFileHandleMode(int handle, mode_t mode);

// Writes the file's data and metadata to the disk.
bool SyncFile(int handle);

// Writes the file's data, and only the metadata needed to read it back, to the disk; the
// test seam's FailSync fails it (EIO).
bool SyncFileData(int handle);

// Tells the system how the file will be read: front to back, or at random.
void AdviseFileAccess(int handle, bool sequential);

// The block size of the file system that holds the open file, 0 when it
// cannot be asked.
int64_t FileSystemBlockSize(int handle);

// Each returns the bytes moved, fewer than asked at the end of the file or on
// an error; interrupted calls are repeated.
int64_t WriteFile(int handle, const void* data, int64_t count);
int64_t ReadFile(int handle, void* data, int64_t count);
// The same at a file offset, leaving the handle's position alone; a negative
// offset moves nothing. Any number of threads may use one handle so.
int64_t WriteFileAt(int handle, int64_t offset, const void* data, int64_t count);
int64_t ReadFileAt(int handle, int64_t offset, void* data, int64_t count);

// `origin` 0 from the start, 1 from the position, 2 from the end; the new
// position or -1.
int64_t SeekFile(int handle, int64_t offset, int origin);

// Cuts or extends the file (new bytes are zero); false on failure.
bool SetFileSize(int handle, int64_t size);

// A second handle on the open file, sharing its position and locks, closed on exec; -1 on
// failure.
int DuplicateHandle(int handle);

// Closes the handle; false when the close reported an error.
bool CloseFile(int handle);

// Puts the file's written bytes on the disk; false on failure.
bool FlushFile(int handle);

// A write handle on the null device, closed on exec; -1 on failure.
int OpenNullFile();

// Makes `target` a handle of the file open on `source`, in place of what it
// referred to, still closed on exec; false on failure.
bool RedirectHandle(int source, int target);

// The calls below the file streams as the test seam sees them. Create is an open that makes
// the file or finds it empty (a new name, or an emptied file).
enum class TPFileOperation { Open, Create, Read, Write, SetSize, Sync, SyncFolder, Remove };

// One such call: by handle (open files) or by path (opens, folder syncs, removals).
struct TPFileCall {
  TPFileOperation operation = TPFileOperation::Open;
  int handle = -1;
  const std::string* path = nullptr;
  int64_t offset = -1;  // where a read or write begins (-1: at the handle's position); a new size
  int64_t count = 0;    // the bytes a read or write moves; the seam may cut a write's
  const void* data = nullptr;  // the bytes a write moves
  int cutError = 0;            // the error a cut write reports
  uint64_t sequence = 0;       // the seam's own number for the call
};

// Test seam: while set, OpenFile and CreateNewFile ask it first and fail (as
// on an I/O error) for the paths it names, WriteFile and WriteFileAt ask it
// and move nothing (as on a full disk, ENOSPC) for the writes it names,
// FlushFile asks it with the path of the open file and fails (EIO) for the
// files it names, SyncFolder asks it and fails (EIO) for the folders it
// names, and RemoveFile asks it and removes nothing for the paths it names. Set it while no other thread opens, writes or syncs files; nullptr
// removes it.
//
// The error numbers of failed opens, writes and size changes are the seam's to choose, and it
// hears of every file opened (created or not) and every write that moved bytes (a test program
// may end itself there, as a killed writer).
class FileFaults {
 public:
  virtual ~FileFaults() = default;
  virtual bool FailOpen(const std::string& path) = 0;
  virtual int OpenErrorCode(const std::string& /*path*/) { return EIO; }
  virtual bool FailWrite(int /*handle*/) { return false; }
  virtual int WriteErrorCode(int /*handle*/) { return ENOSPC; }
  // SetFileSize of the handle fails (moving nothing) with SetSizeErrorCode.
  virtual bool FailSetSize(int /*handle*/) { return false; }
  virtual int SetSizeErrorCode(int /*handle*/) { return ENOSPC; }
  virtual void Opened(const std::string& /*path*/, int /*handle*/, bool /*mayCreate*/) {}
  virtual void Written(int /*handle*/) {}
  // `path` as the system names the open file (absolute, links resolved).
  virtual bool FailSync(const std::string& /*path*/) { return false; }
  virtual bool FailFolderSync(const std::string& /*path*/) { return false; }
  // RemoveFile of the path (as given) fails, removing nothing, with RemoveErrorCode.
  virtual bool FailRemove(const std::string& /*path*/) { return false; }
  virtual int RemoveErrorCode(const std::string& /*path*/) { return EIO; }
  // Every call below the file streams (every open, create, read, write, size change, data and
  // folder sync and removal), asked after the checks above: 0 lets it go on, an error number
  // fails it and it moves nothing. It may cut a write's count (the write moves that many bytes
  // and reports cutError).
  virtual int Before(TPFileCall& /*call*/) { return 0; }
  // After a call that Before let go on: `result` is the handle an open returned, the bytes moved, or 1 or 0 for
  // success and failure; `error` the errno; `bytes` what a read returned, which it may change.
  virtual void After(const TPFileCall& /*call*/, int64_t /*result*/, int /*error*/, void* /*bytes*/) {}
  virtual void Closed(int /*handle*/) {}
  // A marker a test program sets between calls (each flush report, say).
  virtual void Mark(const std::string& /*text*/) {}
};
void SetFileFaults(FileFaults* faults);

// Hands a marker to the seam; nothing without one.
void MarkFileFaults(const std::string& text);

// The seam's plan for test programs, read from the environment (see TPFileFaultPlan):
// MORVANE_FILE_FAULTS holds a plan; MORVANE_KILL_AFTER, the killed-writer action, reads
// "create:<n>:<name end>" or "write:<n>:<name end>" and ends the process with SIGKILL right after
// the n-th creation, or the n-th write, of files whose paths end with <name end>.
// Sets the plan the variables make, nothing when neither is set. Call it once, before the
// program's threads touch files; false when a variable is set but not well formed.
bool SetFileFaultsFromEnvironment();

}  // namespace Platform
