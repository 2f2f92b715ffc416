#pragma once
// A file written under a hidden temporary name beside its final name and put in place by one
// rename: `.<name>.<16 hex digits>` in the destination folder, created exclusively (never through
// a symbolic link) with mode 0666 under the umask, and held under an exclusive lock until it is
// renamed or removed, so that a clean-up of another run (RemoveUnheldFiles) leaves it alone.
// Until Commit the final name is untouched; a failure, Discard or destruction without Commit
// removes the temporary file. One owner thread; not copyable.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

// A file name cut to `limit` bytes, not inside a UTF-8 sequence: how temporaries carry a long
// name.
std::string ShortenedName(const std::string& name, size_t limit);

class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file for `finalPath`; false, with errno, when it cannot be made
  // (a missing folder, say). The name part is shortened so that the temporary name fits
  // NAME_MAX.
  bool Create(const std::string& finalPath);

  // Appends all `count` bytes; false, with errno, when any of them could not be written.
  bool Write(const void* data, int64_t count);
  bool Write(const std::string& text) { return Write(text.data(), static_cast<int64_t>(text.size())); }
  // Writes all `count` bytes at `offset` (a header patched after the data); false, with errno.
  bool WriteAt(int64_t offset, const void* data, int64_t count);

  // Puts the written bytes on the disk (fdatasync); false, with errno.
  bool Sync();

  // Closes the file, renames it over the final name and syncs the folder. False, with errno,
  // when any step fails; the temporary file is then removed. After a failed folder sync the
  // file already stands under its final name.
  bool Commit();

  // Closes and removes the temporary file; nothing when none is open.
  void Discard();

  bool IsOpen() const { return handle_ >= 0; }
  // Whether Commit renamed the file into place (also when its folder sync failed after).
  bool Placed() const { return placed_; }
  int Handle() const { return handle_; }
  const std::string& FinalPath() const { return finalPath_; }
  const std::string& TemporaryPath() const { return temporaryPath_; }

  // The temporary file's path that Create would choose, without its 16 hex digits.
  static std::string TemporaryPrefix(const std::string& finalPath);
  // Whether `name`, a name in the folder of `finalPath`, has the form of its temporary files.
  static bool IsTemporaryName(const std::string& name, const std::string& finalPath);

 private:
  int handle_ = -1;
  std::string finalPath_;
  std::string temporaryPath_;
  bool placed_ = false;
};

}  // namespace Platform
