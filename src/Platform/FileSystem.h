#pragma once
// Files and folders as the rest of the program needs them: folder creation and
// tests, permissions, a rename that never replaces, and plain file handles
// (descriptors) with share locks. Stateless; any thread.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform {

// Creates the folder and each missing parent with `mode` (the umask still
// applies). True when the folder exists afterwards; false for an empty path.
bool CreateFolders(const std::string& path, mode_t mode);

bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);  // a regular file, following links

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

// How an open file keeps other openers out: a writer takes the lock
// exclusively, a reader shared; `None` takes no lock.
enum class TPFileLock { None, Shared, Exclusive };

struct TPFileOpen {
  bool read = false;
  bool write = false;
  bool create = false;  // create or empty the file; a read-only open never creates
  bool append = false;  // with write: create the file when missing, keep its bytes, write at its end
  TPFileLock lock = TPFileLock::None;
};

// An open file descriptor or -1. A lock that another opener holds fails the
// open at once.
int OpenFile(const std::string& path, const TPFileOpen& how);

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

// Closes the handle; false when the close reported an error.
bool CloseFile(int handle);

// Puts the file's written bytes on the disk; false on failure.
bool FlushFile(int handle);

// A write handle on the null device, closed on exec; -1 on failure.
int OpenNullFile();

// Makes `target` a handle of the file open on `source`, in place of what it
// referred to, still closed on exec; false on failure.
bool RedirectHandle(int source, int target);

}  // namespace Platform
