#pragma once
// One TDM pair being built: the root, groups and channels with their properties, each
// channel's values in its own hidden spill file beside the destination, and the safe save
// (docs/tdm-format.md). Every working file is locked while open, so that a clean-up of another
// run leaves it alone. Owned by the library's handle registry, which serialises all calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TdmWriter/TdmTime.h"

namespace TdmWriter {

struct TdmProperty {
  std::string name;
  int32_t type = 0;  // DDC_Int32, DDC_Double, DDC_String or DDC_Timestamp
  std::string text;
  double number = 0;
  int32_t integer = 0;
  TdmTime time;
};

// A channel's appended values: raw little-endian values (times as 16 bytes), texts as a
// 32-bit length and their bytes. A failed append is cut off again.
class TdmSpill {
public:
  ~TdmSpill();
  int32_t Open(const std::string& path);
  // Appends `size` bytes holding `values` values; DDC_IOError leaves the spill as before.
  int32_t Append(const void* data, size_t size, uint64_t values);
  // Cuts the spill back to an earlier size and count (a chunked append that failed).
  void RollBack(uint64_t bytes, uint64_t count);
  uint64_t Count() const { return count_; }
  uint64_t Bytes() const { return bytes_; }
  int Fd() const { return fd_; }
  void Remove();

private:
  std::string path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
  uint64_t count_ = 0;
};

struct TdmChannel {
  size_t group = 0;
  int32_t type = 0;
  std::string name, description, unit;
  std::optional<double> minimum, maximum;
  std::vector<TdmProperty> attributes;  // custom properties, creation order
  TdmSpill spill;
};

struct TdmGroup {
  std::string name, description;
  std::vector<size_t> channels;
};

// Test seam: called after each step of a save (kSave... below) in the saving thread.
using SaveStepHook = void (*)(int step);
void SetSaveStepHook(SaveStepHook hook);
enum SaveStep {
  kSaveTdxWritten = 1,
  kSaveTdmWritten,
  kSaveOldRemoved,
  kSaveTdxRenamed,
  kSaveTdmRenamed,
  kSaveFolderSynced
};

class TdmDocument {
public:
  // Checks the path and creates the hidden working files; 0 or a DDC_ code.
  static int32_t Create(const std::string& path, std::string name, std::string description,
                        std::string title, std::string author,
                        std::unique_ptr<TdmDocument>& document);
  ~TdmDocument();  // removes every working file

  size_t AddGroup(std::string name, std::string description);
  int32_t AddChannel(size_t group, int32_t type, std::string name, std::string description,
                     std::string unit, size_t& channel);
  TdmChannel& Channel(size_t index) { return *channels_[index]; }
  int32_t Save();

private:
  TdmDocument() = default;
  int32_t WriteTdx(int fd, std::vector<uint64_t>& offsets);
  int32_t WriteTdm(int fd, const std::vector<uint64_t>& offsets);
  std::string WorkPath(const std::string& suffix) const;
  // The temporary of `suffix` open as `fd`: removed and closed; emptied, or made when an
  // earlier save renamed it; renamed to `path` and closed.
  void RemoveTemporary(int& fd, const char* suffix);
  bool EmptyTemporary(int& fd, const char* suffix);
  bool PlaceTemporary(int& fd, const char* suffix, const std::string& path);

  int tdxTemp_ = -1, tdmTemp_ = -1;  // the open temporaries of the save, -1 when none
  std::string folder_, tdmPath_, tdxPath_, tdxName_, workPrefix_;
  std::string name_, description_, title_, author_;
  std::vector<TdmGroup> groups_;
  std::vector<std::unique_ptr<TdmChannel>> channels_;
};

}  // namespace TdmWriter
