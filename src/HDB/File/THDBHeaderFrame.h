#pragma once
// The header frame: the first frame of every database file, behind the signature at offset
// 32. Its 256-byte payload holds the file's counters, the positions of the first frames of
// its chains and directories, its time range and the options in force when the file was
// made. The file classes own it; its setters mark it modified only when a value changes, and
// the change reaches the file with the next save. Database thread (see TPFileFrame).
#include <cstdint>

#include "HDB/File/THDBFileFrame.h"

namespace HDB {

// The payload as it lies in the file (little-endian). Positions are frames of the same file,
// 0 none; times are ns since 1979-12-30 00:00 UTC.
struct SPHeaderPayload {
  int64_t ValueCount = 0;
  int32_t ValueDirCount = 0;  // value frame-directory frames
  int32_t MeanDirCount0 = 0;  // mean frame-directory frames of mean class 0
  int64_t FirstValueDirPosition = 0;
  int64_t FirstMeanDirPosition0 = 0;
  int64_t FirstConfigLogPosition = 0;
  int64_t FirstDataDirPosition = 0;      // directory file
  int64_t FirstMeanFileDirPosition = 0;  // directory file
  int64_t FirstTime = 0;
  int64_t LastTime = 0;
  int64_t FirstNoMeanPosition = 0;
  int64_t UserConfigPosition = 0;
  int64_t FileTimeRange = 0;  // directory file: the span of one data part
  int32_t MeanDirCount1 = 0;
  uint8_t Reserved1[4] = {};
  int64_t FirstMeanDirPosition1 = 0;
  int64_t MeanFileTimeRange = 0;  // directory file: the span of one long-time mean part
  uint8_t Reserved2[8] = {};
  uint8_t StoreMeanMinMaxValues = 0;
  uint8_t StoreMeanMinMaxValuesSet = 0;
  uint8_t CleanlyClosed = 0;
  uint8_t MeanPrecision0 = 0;  // time-base code
  uint8_t StoreLongtimeMeanValues = 0;
  uint8_t StoreLongtimeMeanValuesSet = 0;
  uint8_t CleanlyClosedCompanion = 0;  // cleared with the cleanly-closed flag, never set
  uint8_t MeanPrecision1 = 0;
  uint8_t SingleFileParts = 0;  // directory file: one .hdp file per data part
  uint8_t SingleFilePartsSet = 0;
  uint8_t Reserved3[118] = {};
};
static_assert(sizeof(SPHeaderPayload) == 256);

class TPHeaderFrame : public TPFileFrame {
 public:
  static constexpr int64_t kPosition = 32;
  static constexpr int32_t kFrameSize = 320;

  // A new header frame: every field 0, so the file it heads says not cleanly closed until a
  // flush sets the flag; its first save places it behind the signature.
  TPHeaderFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream);
  // The header frame of an existing file at `position`; fields 0 until it is loaded.
  TPHeaderFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position);
  ~TPHeaderFrame() override;

  const SPHeaderPayload& Fields() const { return fields_; }

  void SetValueCount(int64_t count);
  void SetValueDirCount(int32_t count);
  void SetFirstValueDirPosition(int64_t position);
  void SetFirstConfigLogPosition(int64_t position);
  void SetFirstDataDirPosition(int64_t position);
  void SetFirstMeanFileDirPosition(int64_t position);
  void SetFirstNoMeanPosition(int64_t position);
  void SetUserConfigPosition(int64_t position);
  void SetFirstTime(int64_t time);
  void SetLastTime(int64_t time);
  void SetFileTimeRange(int64_t span);
  void SetMeanFileTimeRange(int64_t span);
  // By mean class: 0, or any other value for class 1.
  void SetMeanDirCount(int meanClass, int32_t count);
  void SetFirstMeanDirPosition(int meanClass, int64_t position);
  void SetMeanPrecision(int meanClass, uint8_t code);
  // Options written once: only while their marker is 0, which they then set.
  void SetStoreMeanMinMaxValues(uint8_t value);
  void SetStoreLongtimeMeanValues(uint8_t value);
  void SetSingleFileParts(uint8_t value);
  // Lets the next SetStoreMeanMinMaxValues write the option again.
  void UnlockStoreMeanMinMaxValues();
  // Clearing the flag (and its companion) saves the frame at once, so that a file is marked
  // on disk as not cleanly closed as soon as it changes: answers the save's ticket or its
  // negative result. Setting it answers 1 and is written with the next save; a value the
  // flag already has answers itself.
  int SetCleanlyClosed(bool value);

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  int GetFrameSize() override { return kFrameSize; }

 private:
  template <class T>
  void SetField(T SPHeaderPayload::*field, T value);
  void SetOnce(uint8_t SPHeaderPayload::*field, uint8_t SPHeaderPayload::*marker, uint8_t value);

  SPHeaderPayload fields_;
};

// The header payload of the file as it lies on disk, unchecked (a peek before the file is opened
// as a part); false when the file is too short to hold it.
bool PeekHeaderPayload(Common::TPFileStream& stream, SPHeaderPayload& payload);

}  // namespace HDB
