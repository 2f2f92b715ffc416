/*
 * Serves a file through a platform handle, with access and locking decoded from a mode word. A
 * failed open does not throw: it leaves a negative handle and a text in `openError_`, after which
 * reads and writes give 0 and seeks give -1. No transactions are available here, so moves and
 * deletes act on the file system at once, and commit and rollback do nothing but report success.
 */
#include "Common/TPTransactedFileStream.h"

#include "Platform/FileSystem.h"

namespace {

using Platform::TPFileLock;

// Bits 0 and 1 of the mode hold the access, bits 4 to 7 the sharing.
constexpr uint16_t AccessMask = 0x3;
constexpr uint16_t AccessRead = 0;
constexpr uint16_t AccessWrite = 1;
constexpr uint16_t AccessReadWrite = 2;
constexpr int SharingShift = 4;
constexpr uint16_t SharingMask = 0xF;
constexpr uint16_t SharingOthersRead = 2;
constexpr uint16_t SharingHighest = 4;

}  // namespace

bool TransactionApisAvailable() { return false; }

TPTransaction CreateFileTransaction() { return NoTransaction; }

bool CommitFileTransaction(TPTransaction) { return true; }

bool RollbackFileTransaction(TPTransaction) { return true; }

bool MoveFileInTransaction(TPTransaction, const std::string& oldName, const std::string& newName) {
  return Platform::RenameNoReplace(oldName, newName);
}

bool DeleteFileInTransaction(TPTransaction, const std::string& name) { return Platform::RemoveFile(name); }

bool FileExistsInTransaction(TPTransaction, const std::string&) { return false; }

bool CanUseTransactedFile(const std::string&) { return TransactionApisAvailable(); }

TPTransactedFileStream::TPTransactedFileStream(const std::string& fileName, uint16_t mode,
                                               TPTransaction transaction)
    : transaction_(transaction) {
  OpenFile(fileName, mode);
}

std::unique_ptr<TPTransactedFileStream> TPTransactedFileStream::CreateOwnTransaction(const std::string& fileName,
                                                                                     uint16_t mode) {
  return std::make_unique<TPTransactedFileStream>(fileName, mode, CreateFileTransaction());
}

TPTransactedFileStream::~TPTransactedFileStream() { Close(); }

void TPTransactedFileStream::OpenFile(const std::string& fileName, uint16_t mode) {
  Platform::TPFileOpen how;
  // Compared as a whole before the bits are split, as it would otherwise be read as an access and
  // a sharing value.
  if (mode == CreateMode) {
    how = {.read = true, .write = true, .create = true, .lock = TPFileLock::Exclusive};
  } else {
    // Mode 0x20 is read access with sharing 2, a shared lock; 0x22 is read and write with the same
    // sharing, an exclusive lock; 0x40 is read access with sharing 4, which leaves the lock at its
    // default.
    const uint16_t access = mode & AccessMask;
    const uint16_t sharing = (mode >> SharingShift) & SharingMask;
    how.read = access == AccessRead || access == AccessReadWrite;
    how.write = access == AccessWrite || access == AccessReadWrite;
    if (sharing <= SharingOthersRead) {
      // A writer keeps everybody out; a reader lets only readers in, unless it
      // shares nothing.
      how.lock = how.write || sharing < SharingOthersRead ? TPFileLock::Exclusive : TPFileLock::Shared;
    }
    // Sharing values 5 to 15 end with neither read nor write set, as access value 3 does.
    if (sharing > SharingHighest) how.read = how.write = false;
  }
  handle_ = Platform::OpenFile(fileName, how);
  if (handle_ < 0) openError_ = (mode == CreateMode ? "Create file '" : "Open file '") + fileName + "' failed";
}

int64_t TPTransactedFileStream::Write(const void* buffer, int64_t count) {
  const int64_t written = handle_ < 0 || count <= 0 ? 0 : Platform::WriteFile(handle_, buffer, count);
  // A short write marks the stream for rollback, and so does a positive count without an open
  // file. A count of 0 or less does not.
  if (written < count) rollback_ = true;
  return written;
}

int64_t TPTransactedFileStream::Read(void* buffer, int64_t count) {
  return handle_ < 0 || count <= 0 ? 0 : Platform::ReadFile(handle_, buffer, count);
}

int64_t TPTransactedFileStream::Seek(int64_t offset, int origin) {
  return handle_ < 0 ? -1 : Platform::SeekFile(handle_, offset, origin);
}

bool TPTransactedFileStream::Close() {
  if (handle_ < 0) return true;
  const bool closed = Platform::CloseFile(handle_);
  // Cleared even when closing failed, so that a second call, such as the destructor's, does not
  // close the same handle number again.
  handle_ = -1;
  return closed;
}
