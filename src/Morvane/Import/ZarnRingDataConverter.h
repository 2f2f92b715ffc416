#pragma once
// ZarnRingDataConverter: the ring files of a storage group (docs/ring-data.md). A ring file is a
// 60-byte header and entries that each carry one device value record. TPRingFile opens one file,
// checks its header and walks its entries, rebuilding each as a value record and decoding it;
// RegisterRingFile finds a file's time range. One thread at a time per object; the decoded
// values belong to the callback that receives them.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Common/Streams/TPCachedFileStream.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Driver/Tarnex/TPTarnexClasses.h"

namespace Client {
class TPValue;
}

namespace Morvane {

class TPDeviceSource;
class TPImportDataBase;

inline constexpr int64_t kRingHeaderSize = 60;
inline constexpr int64_t kRingEntryHeaderSize = 32;
// A payload of this many bytes or more is skipped.
inline constexpr uint32_t kRingMaxPayload = 0x40400;
// The floor of the stream that one rebuilt record at a time is written into.
inline constexpr uint32_t kRingRecordStreamFloor = 0x80000;
inline constexpr uint16_t kRingMagic = 0x5851;  // "X" high, "Q" low
inline constexpr uint16_t kRingFlagRefuse0 = 0x0001;
inline constexpr uint16_t kRingFlagRefuse1 = 0x0002;
inline constexpr uint16_t kRingFlagLittleEndian = 0x0008;
inline constexpr uint16_t kRingFlagTrusted = 0x4000;
inline constexpr int16_t kRingHeaderVersion = 2;

// The header in host order.
struct SPRingFileHeader {
  uint16_t magic = 0;
  int16_t headerVersion = 0;
  uint32_t groupId = 0;
  uint16_t flags = 0;  // stored big-endian in every file
  int16_t dataOffset = 0;
  int32_t reserved12 = 0;
  uint32_t tag = 0;
  uint32_t reserved20 = 0;
  uint32_t reserved24 = 0;
  Tarnex::SPDeviceTime first;
  Tarnex::SPDeviceTime last;
  int32_t reserved52 = 0;
  int32_t reserved56 = 0;

  bool LittleEndian() const { return (flags & kRingFlagLittleEndian) != 0; }
  bool Trusted() const { return (flags & kRingFlagTrusted) != 0; }
};

// The header of 60 stored bytes: the flags big-endian, the rest in the order flag bit 3 gives.
SPRingFileHeader ParseRingFileHeader(const uint8_t* bytes);
// The magic, or version 2 with the asked group and neither refusing flag.
bool RingHeaderAccepted(const SPRingFileHeader& header, uint32_t groupId);
// A header time from 1990 on as a time; MinTime before.
TPUTCTime RingHeaderTime(const Tarnex::SPDeviceTime& time);

// Time comparisons of the ring files: earlier only between valid times; equal when the valid
// flags and the counts are equal.
bool RingEarlier(const TPUTCTime& a, const TPUTCTime& b);
bool RingEqual(const TPUTCTime& a, const TPUTCTime& b);

// What one walk met.
struct SPRingWalkCounts {
  int64_t entries = 0;          // entry headers read
  int64_t values = 0;           // decoded values handed to the callback
  int64_t unreadable = 0;       // records the record reader refused
  int64_t decoderErrors = 0;    // exceptions of the decoder
  int64_t skippedLarge = 0;     // payloads of kRingMaxPayload bytes or more
  std::array<int64_t, 6> noValue{};  // decoded to no value, by Tarnex::TPNoValueReason
  bool cut = false;             // an entry or a tail ran past the end of the file

  void Add(const SPRingWalkCounts& other);
  int64_t Refused() const;  // records that gave no value, whatever the reason
  // "before 1990 3, not a value type 1, unreadable 2": the reasons met, "none" without.
  std::string RefusalText() const;
};

// Receives each decoded value (count 1, the callee's); false stops the walk.
using TPRingValueSink = std::function<bool(Client::TPValue* value)>;

// One open ring file with its header.
class TPRingFile {
 public:
  TPRingFile();
  ~TPRingFile();
  TPRingFile(const TPRingFile&) = delete;
  TPRingFile& operator=(const TPRingFile&) = delete;

  // Opens the file and checks its header and data offset; logged and false when it is no
  // regular file (FILE_NOT_REGULAR), cannot be read (FILE_READ_ERROR with the system's reason)
  // or is refused (UNSUPPORTED_SOURCE_FORMAT). An open file is closed first.
  bool Open(const std::string& fileName, uint32_t groupId);
  // False only when freeing the stream failed; the file counts as closed all the same.
  bool Close();
  bool IsOpen() const { return stream_ != nullptr; }
  const SPRingFileHeader& Header() const { return header_; }
  int64_t Size() const { return stream_ ? stream_->Size() : 0; }
  const std::string& FileName() const { return fileName_; }

  // Walks all entries from the data offset, decoding each record with `deviceId` as the high
  // half of its channel ID and `rawSamples` as the decoder's flag. False when no file is open,
  // an entry runs past the end or cannot be read (logged) or the sink stopped the walk; fewer
  // than 32 bytes behind the last entry are no entry.
  bool Walk(uint32_t deviceId, bool rawSamples, const TPRingValueSink& sink, SPRingWalkCounts& counts);

 private:
  // Rebuilds the entry as a value record in record_ and decodes it; null without a value.
  Client::TPValue* DecodeEntry(const uint8_t* entry, int64_t start, uint32_t payloadLength, uint32_t deviceId,
                               bool rawSamples, SPRingWalkCounts& counts);
  void LogUndecodable(int64_t start, int64_t end);

  std::unique_ptr<Common::TPCachedFileStream> stream_;
  SPRingFileHeader header_;
  std::string fileName_;
  Common::TPMemoryStream record_;
};

// The time range of one file, as registration finds it.
struct SPRingFileRange {
  TPUTCTime from;
  TPUTCTime to;
  TPUTCTime endTo;  // the latest value end (a block's last sample); the header's To unscanned
  bool scanned = false;
  SPRingWalkCounts counts;
};

// Walks the open file for its earliest and latest value time and latest value end; a file
// without a value keeps from MaxTime and to MinTime. False when the walk was cut.
bool ScanRingFile(TPRingFile& file, uint32_t deviceId, bool rawSamples, SPRingFileRange& range);

// How the registration of one file ended.
enum class TPRingRegistration {
  Registered,
  Refused,   // not opened, header refused, or a scan cut short before any value
  NoValue,   // entries, none of which gave a value
  NoEntry,   // no entry at all
};

// The registration of one ring file.
struct SPRingDataFileInfo {
  TPUTCTime From;   // the first value's time
  TPUTCTime To;     // the last value's time: order, supersede and the range dialog
  TPUTCTime EndTo;  // the latest value end: whether the file reaches into a range
  uint32_t Tag = 0;
  std::string FileName;
  int64_t FileSize = 0;
};

// Opens the file, finds its range (the header's when trusted with a set first time before its
// last, else a scan) and closes it again. `info` gets the range, tag and size when it registers;
// `counts` what a scan met.
TPRingRegistration RegisterRingFile(const std::string& fileName, uint32_t groupId, uint32_t deviceId,
                                    bool rawSamples, SPRingDataFileInfo& info, SPRingWalkCounts& counts);

// Lets the conversion's front process its pending messages; nothing without a front.
void PumpConversionFront();

// What the conversion of ring files met.
struct SPRingConversionCounts {
  SPRingWalkCounts walk;
  int64_t filesRead = 0;
  int64_t inRange = 0;   // values inside the range, handed over
  int64_t carried = 0;   // held values carried to the range start
  int64_t dropped = 0;   // values before the range not carried (replaced, left over, or of a type not carried)
  int64_t outside = 0;   // values after the range or without a valid time
  int64_t batches = 0;
  int64_t fullWaits = 0; // 1 ms waits while the database was full
};

// The conversion walk: the values of each file inside from..to go to the database in batches
// sorted by channel; per file, the last value of a channel before the range is carried to the
// range start when the channel has a value inside it. Every channel met joins the write group
// and the source's channel IDs.
class TPRingConversion {
 public:
  TPRingConversion(TPImportDataBase& database, TPDeviceSource& source, const TPUTCTime& from, const TPUTCTime& to,
                   bool rawSamples);
  ~TPRingConversion();
  TPRingConversion(const TPRingConversion&) = delete;
  TPRingConversion& operator=(const TPRingConversion&) = delete;

  // Converts the open file; false when its walk was cut or the database refused a batch (the
  // values met before are handed over).
  bool ConvertFile(TPRingFile& file);
  const SPRingConversionCounts& Counts() const { return counts_; }
  // Whether the database refused values since the start.
  bool Refused() const { return refused_; }

 private:
  bool Take(Client::TPValue* value);
  // The held value of the channel carried to the range start into the batch.
  bool Carry(Client::TPValue* held);
  bool AddToBatch(Client::TPValue* value);
  bool HandOver();
  void ReleaseHeld();

  TPImportDataBase& database_;
  TPDeviceSource& source_;
  TPUTCTime from_;
  TPUTCTime to_;
  bool rawSamples_;
  std::unordered_map<int64_t, Client::TPValue*> held_;  // one reference each
  Common::TPValueBuffer batch_;
  int64_t pumpClock_ = 0;
  bool refused_ = false;
  SPRingConversionCounts counts_;
};

// The configurations of every channel of `source`, built from all "????????.xml" files of
// `folder` merged into one document and handed to the database valid from `time`. False when the
// folder cannot be searched (named with the system's reason, nothing handed over), a channel has
// none ("Missing channel configuration ..." logged, then the files that loaded but hold no
// channel named as not used), the database refused one (named, unless the database stopped
// storing: then nothing more is handed over), or one of the files is no regular file (refused,
// named). A file that does not load is named as not used, with its cause.
// `configured` counts the configurations the database took.
bool ReadRingChannelConfigs(const std::string& folder, const TPUTCTime& time, TPImportDataBase& database,
                            const TPDeviceSource& source, const std::string& sourceName, int64_t& configured);

}  // namespace Morvane
