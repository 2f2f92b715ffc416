#pragma once
// Files written inside a file-system transaction. Linux file systems offer no
// transactions, so `TransactionApisAvailable` and `CanUseTransactedFile`
// answer false and callers save the ordinary way; the operations below are
// the plain file operations that stand in when transactions are missing.
#include <cstdint>
#include <memory>
#include <string>

#include "Common/Runtime/FileUtils.h"

// A transaction handle; `NoTransaction` stands for none.
using TPTransaction = intptr_t;
inline constexpr TPTransaction NoTransaction = -1;

// False: there are no transaction functions.
bool TransactionApisAvailable();

// `NoTransaction`: nothing can be created.
TPTransaction CreateFileTransaction();

// Without transactions there is nothing to end: true.
bool CommitFileTransaction(TPTransaction transaction);
bool RollbackFileTransaction(TPTransaction transaction);

// Renames the file; fails when `newName` exists, which is never replaced.
bool MoveFileInTransaction(TPTransaction transaction, const std::string& oldName, const std::string& newName);

// Deletes the file; true on success.
bool DeleteFileInTransaction(TPTransaction transaction, const std::string& name);

// False without transactions (callers ask only when they are available).
bool FileExistsInTransaction(TPTransaction transaction, const std::string& name);

// False: no path can take a transacted file. Nothing is created.
bool CanUseTransactedFile(const std::string& path);

// A file stream that would live inside a transaction; without transactions a
// plain file stream, opened as `FileStreamOpenMode` (FileUtils.h) says. A
// stream "with a transaction of its own" gets none, as no transaction can be
// created, and writes the file directly. Used by one thread; the owner
// closes it with `Close`, which reports failure, and the destructor only
// releases what is left.
class TPTransactedFileStream {
 public:
  static constexpr uint16_t CreateMode = FileStreamCreateMode;

  // Opens `fileName` in `transaction`; check `IsOpen`.
  TPTransactedFileStream(const std::string& fileName, uint16_t mode, TPTransaction transaction);
  // A stream with a transaction of its own (none here); check `IsOpen`.
  static std::unique_ptr<TPTransactedFileStream> CreateOwnTransaction(const std::string& fileName, uint16_t mode);
  ~TPTransactedFileStream();
  TPTransactedFileStream(const TPTransactedFileStream&) = delete;
  TPTransactedFileStream& operator=(const TPTransactedFileStream&) = delete;

  bool IsOpen() const { return handle_ >= 0; }
  // "Create file '<name>' failed" or "Open file '<name>' failed" after a failed open.
  const std::string& OpenError() const { return openError_; }

  // The count written; a short write marks the stream for rollback.
  int64_t Write(const void* buffer, int64_t count);
  int64_t Read(void* buffer, int64_t count);
  // `origin` 0 from the start, 1 from the position, 2 from the end; the new
  // position or -1.
  int64_t Seek(int64_t offset, int origin);

  // Closes the file; false when closing reported an error (written data may
  // be lost). Later calls answer true.
  bool Close();

  TPTransaction Transaction() const { return transaction_; }
  // Set by a short write: the file did not get everything.
  bool RollbackRequested() const { return rollback_; }

 private:
  void OpenFile(const std::string& fileName, uint16_t mode);

  int handle_ = -1;
  TPTransaction transaction_;
  bool rollback_ = false;
  std::string openError_;
};
