/*
 * Runs the file operations straight on the platform's file calls, since no transaction is ever
 * created: the transaction argument is accepted and, in the stream, stored, but steers nothing. A
 * stream opens its handle in the constructor, and a handle below 0 stands for both a failed open
 * and a closed file. Write, Read, Seek and Close test it first, so they stay callable in either
 * state.
 */
#include "Common/Streams/TPTransactedFileStream.h"

#include "Common/Runtime/FileUtils.h"
#include "Platform/FileSystem.h"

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
  handle_ = Platform::OpenFile(fileName, FileStreamOpenMode(mode));
  if (handle_ < 0) openError_ = (mode == CreateMode ? "Create file '" : "Open file '") + fileName + "' failed";
}

int64_t TPTransactedFileStream::Write(const void* buffer, int64_t count) {
  const int64_t written = handle_ < 0 || count <= 0 ? 0 : Platform::WriteFile(handle_, buffer, count);
  // Asking for 10 bytes and getting 6 sets the flag, and so does a positive count on a stream
  // without a handle; a count of 0 or less does not. Nothing clears it again.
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
  // Dropped even when closing failed, so the destructor's Close cannot close the same handle
  // twice.
  handle_ = -1;
  return closed;
}
