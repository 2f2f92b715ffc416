#pragma once
// A file written under a hidden temporary name in its destination folder and put in place by
// a rename once it is complete and on the disk, so that the final name shows either the older
// file or the whole new one. Anything not put in place is removed with the object. One thread.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform {

class TPPendingFile {
 public:
  explicit TPPendingFile(std::string finalPath);
  ~TPPendingFile();
  TPPendingFile(const TPPendingFile&) = delete;
  TPPendingFile& operator=(const TPPendingFile&) = delete;

  // Makes the temporary ("." + file name + "." + a unique suffix) beside the final path; never
  // an existing file.
  bool Create();
  // All bytes at the position, or at `offset`; false when fewer went out.
  bool Write(const void* bytes, int64_t count);
  bool WriteAt(int64_t offset, const void* bytes, int64_t count);
  // Syncs and closes the temporary.
  bool Complete();
  // Renames the completed temporary to the final name, replacing an older regular file there
  // (a folder, link or other special file at that name refuses), then syncs the folder. A
  // failed folder sync leaves the file placed (Placed()) and answers false.
  bool Place();
  // Closes and removes the temporary unless placed.
  void Discard();

  // The errno of the last failure.
  int Error() const { return error_; }
  bool Placed() const { return placed_; }
  const std::string& FinalPath() const { return finalPath_; }
  const std::string& TempPath() const { return tempPath_; }

 private:
  bool Fail();
  void Close();

  std::string finalPath_;
  std::string tempPath_;
  int handle_ = -1;
  int error_ = 0;
  bool completed_ = false;
  bool placed_ = false;
};

}  // namespace Platform
