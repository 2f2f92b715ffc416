/*
 * Walks ring files entry by entry, rebuilds each entry in memory as a big-endian value record and
 * decodes it into a value that the walk's callback then owns. Registration opens a file, takes its
 * time range from the header or from a full walk, and closes it again. Conversion walks an already
 * open file, batches the values inside the asked range for the database and carries a channel's
 * last earlier value to the range start. The channel configurations come separately, from XML
 * files merged into one document, and go to the same import database.
 */
#include "Morvane/Import/ZarnRingDataConverter.h"

#include <algorithm>
#include <cinttypes>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannel.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Import/DeviceSource.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/XmlFiles.h"
#include "Platform/FileSystem.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

// Others may read the file while it is open; nobody may write it.
constexpr uint16_t kRingOpenMode = 0x0020;
constexpr int kSeekBegin = 0;
// Taken from the counter array itself, so the loops and the bounds check in DecodeEntry follow its
// size.
constexpr size_t kNoValueReasons = std::tuple_size_v<decltype(SPRingWalkCounts::noValue)>;

// Built from single bytes, so neither alignment nor the host's byte order matters: 58 51 read
// big-endian and 51 58 read little-endian both give 0x5851.
uint16_t Read16(const uint8_t* bytes, bool little) {
  return little ? static_cast<uint16_t>(bytes[0] | bytes[1] << 8) : static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t Read32(const uint8_t* bytes, bool little) {
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 as a plain int would
  // reach the sign bit.
  const uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  return little ? (b3 << 24 | b2 << 16 | b1 << 8 | b0) : (b0 << 24 | b1 << 16 | b2 << 8 | b3);
}

void Write32BigEndian(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// Takes 12 stored bytes. The first two are single-byte fields and need no byte order; zone,
// seconds and microseconds follow the file's.
Tarnex::SPDeviceTime ReadDeviceTime(const uint8_t* bytes, bool little) {
  Tarnex::SPDeviceTime time;
  time.flags = bytes[0];
  time.reserved = bytes[1];
  time.zone = static_cast<int16_t>(Read16(bytes + 2, little));
  time.seconds = static_cast<int32_t>(Read32(bytes + 4, little));
  time.microseconds = static_cast<int32_t>(Read32(bytes + 8, little));
  return time;
}

// The type codes whose payload is a body with its length in front.
bool HasBodyLength(uint8_t type) {
  switch (type) {
    case Tarnex::DeviceUnsupported:
    case Tarnex::DeviceText:
    case Tarnex::DeviceUtf8Text:
    case Tarnex::DeviceComplex:
    case Tarnex::DeviceBlockV4:
    case Tarnex::DeviceOpaque:
      return true;
    default:
      return false;
  }
}

void LogEndOfFile(int64_t start) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Unexpected ring binaery data end of file reached @ 0x%lx",
            static_cast<unsigned long>(static_cast<uint32_t>(start)));
}

}  // namespace

SPRingFileHeader ParseRingFileHeader(const uint8_t* bytes) {
  SPRingFileHeader header;
  // Read first and with a fixed order, because bit 3 of the flags decides how the other fields are
  // read. Bytes 00 08 at offset 8 give 0x0008, so the rest is taken as little-endian.
  header.flags = Read16(bytes + 8, false);
  const bool little = header.LittleEndian();
  header.magic = Read16(bytes, little);
  header.headerVersion = static_cast<int16_t>(Read16(bytes + 2, little));
  header.groupId = Read32(bytes + 4, little);
  header.dataOffset = static_cast<int16_t>(Read16(bytes + 10, little));
  header.reserved12 = static_cast<int32_t>(Read32(bytes + 12, little));
  header.tag = Read32(bytes + 16, little);
  header.reserved20 = Read32(bytes + 20, little);
  header.reserved24 = Read32(bytes + 24, little);
  header.first = ReadDeviceTime(bytes + 28, little);
  header.last = ReadDeviceTime(bytes + 40, little);
  header.reserved52 = static_cast<int32_t>(Read32(bytes + 52, little));
  header.reserved56 = static_cast<int32_t>(Read32(bytes + 56, little));
  return header;
}

bool RingHeaderAccepted(const SPRingFileHeader& header, uint32_t groupId) {
  // The magic alone is enough: with it, neither the version, the group nor the refusing flags are
  // looked at.
  if (header.magic == kRingMagic) return true;
  return header.headerVersion == kRingHeaderVersion && header.groupId == groupId &&
         (header.flags & (kRingFlagRefuse0 | kRingFlagRefuse1)) == 0;
}

TPUTCTime RingHeaderTime(const Tarnex::SPDeviceTime& time) {
  // The test is on the raw seconds, before any conversion, so an unset time of 0 becomes MinTime
  // too.
  if (time.seconds < Tarnex::kDeviceSeconds1990) return TPUTCTime::MinTime();
  TPUTCTime result;
  Tarnex::DeviceTimeToUTCTime(result, time);
  return result;
}

// An invalid time on either side gives false, so a negated call does not prove "at or after".
// Callers that need that also test IsValid, as Take does.
bool RingEarlier(const TPUTCTime& a, const TPUTCTime& b) { return a.IsValid() && b.IsValid() && a.count < b.count; }

bool RingEqual(const TPUTCTime& a, const TPUTCTime& b) { return a.IsValid() == b.IsValid() && a.count == b.count; }

// Counters are summed, while cut stays true once one of the walks was cut.
void SPRingWalkCounts::Add(const SPRingWalkCounts& other) {
  entries += other.entries;
  values += other.values;
  unreadable += other.unreadable;
  decoderErrors += other.decoderErrors;
  skippedLarge += other.skippedLarge;
  for (size_t i = 0; i < noValue.size(); ++i) noValue[i] += other.noValue[i];
  cut = cut || other.cut;
}

// Payloads skipped for their size are not part of this sum, though RefusalText lists them. With
// unreadable 2, decoderErrors 1 and reason counters adding up to 4, the result is 7.
int64_t SPRingWalkCounts::Refused() const {
  int64_t refused = unreadable + decoderErrors;
  for (const int64_t count : noValue) refused += count;
  return refused;
}

std::string SPRingWalkCounts::RefusalText() const {
  std::string text;
  const auto append = [&text](const char* reason, int64_t count) {
    if (count == 0) return;
    if (!text.empty()) text += ", ";
    text += reason;
    text += " " + std::to_string(count);
  };
  // Starts at 1 because index 0 stands for None, which is no reason to name.
  for (size_t i = 1; i < kNoValueReasons; ++i) {
    append(Tarnex::NoValueReasonText(static_cast<Tarnex::TPNoValueReason>(i)), noValue[i]);
  }
  append("unreadable", unreadable);
  append("decoder error", decoderErrors);
  append("too large", skippedLarge);
  return text.empty() ? "none" : text;
}

// One stream serves all entries in turn. Its floor of 0x80000 lies well above the payload limit of
// 0x40400, which leaves room for the record header and body length in front.
TPRingFile::TPRingFile() { record_.SetMinCapacity(kRingRecordStreamFloor); }

TPRingFile::~TPRingFile() { Close(); }

bool TPRingFile::Open(const std::string& fileName, uint32_t groupId) {
  Close();
  fileName_ = fileName;
  if (RefusedAsIrregular(fileName)) return false;
  try {
    stream_ = std::make_unique<Common::TPCachedFileStream>(fileName, kRingOpenMode, true);
  } catch (const std::exception&) {
    // A constructor that throws and a stream that did not open share the branch below; without a
    // stream there is no open error to ask for, so 0 is logged.
    stream_.reset();
  }
  if (!stream_ || !stream_->IsOpen()) {
    LogConversionError("FILE_READ_ERROR", fileName, stream_ ? stream_->OpenError() : 0);
    stream_.reset();
    return false;
  }
  bool accepted = false;
  uint8_t bytes[kRingHeaderSize];
  // A file of exactly 60 bytes is refused. One of 61 bytes with data offset 60 can be accepted,
  // and its walk then finds no entry, since 60 + 32 is more than 61.
  if (stream_->Size() > kRingHeaderSize && stream_->Seek(0, kSeekBegin) == 0 &&
      stream_->Read(bytes, kRingHeaderSize) == kRingHeaderSize) {
    header_ = ParseRingFileHeader(bytes);
    // A data offset inside the header or behind the end leaves no entry to walk.
    accepted = RingHeaderAccepted(header_, groupId) && header_.dataOffset >= kRingHeaderSize &&
               header_.dataOffset <= stream_->Size();
  }
  if (!accepted) {
    // header_ and fileName_ may keep what the refused file held; stream_ alone tells whether a
    // file is open.
    stream_.reset();
    LogConversionError("UNSUPPORTED_SOURCE_FORMAT", fileName);
    return false;
  }
  return true;
}

bool TPRingFile::Close() {
  return GuardCall("CloseRingFile", false, [this] {
    // Moved out first, so stream_ is already null if destroying the stream throws and the object
    // counts as closed either way.
    auto stream = std::move(stream_);
    stream.reset();
    return true;
  });
}

bool TPRingFile::Walk(uint32_t deviceId, bool rawSamples, const TPRingValueSink& sink, SPRingWalkCounts& counts) {
  if (!stream_) return false;
  const bool little = header_.LittleEndian();
  const int64_t size = stream_->Size();
  int64_t position = header_.dataOffset;
  uint8_t entry[kRingEntryHeaderSize];
  while (position + kRingEntryHeaderSize <= size) {
    if (stream_->Seek(position, kSeekBegin) != position ||
        stream_->Read(entry, kRingEntryHeaderSize) != kRingEntryHeaderSize) {
      break;
    }
    // Counted once its header is read, so an entry that turns out to be cut is included.
    ++counts.entries;
    const uint32_t length = Read32(entry + 20, little);
    // The stored length includes the 32 header bytes, so 48 means a payload of 16. A length below
    // 32 wraps around here, which is harmless only because the next line tests length before it
    // uses the payload length.
    const uint32_t payloadLength = length - static_cast<uint32_t>(kRingEntryHeaderSize);
    if (length < kRingEntryHeaderSize || position + kRingEntryHeaderSize + payloadLength > size) break;
    // The payload is not read at all; the step at the end of the loop still moves past it, so the
    // entries behind it are reached.
    if (payloadLength >= kRingMaxPayload) {
      ++counts.skippedLarge;
      // Holds the 16 hex digits a 64-bit offset can need, plus the terminator.
      char offset[20];
      std::snprintf(offset, sizeof(offset), "%" PRIx64, static_cast<uint64_t>(position));
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingEntrySkipped), std::to_string(length).c_str(),
                offset, fileName_.c_str());
    } else if (Client::TPValue* value =
                   DecodeEntry(entry, position, payloadLength, deviceId, rawSamples, counts)) {
      ++counts.values;
      // Returns without setting cut, so a caller can tell a stop asked for by the sink from a
      // damaged file.
      if (!sink(value)) return false;
    }
    // The next place is computed from the entry's start, not from the stream's position, which
    // decoding and the undecodable dump move. An entry at 60 with length 48 is followed by one at
    // 108.
    position += kRingEntryHeaderSize + payloadLength;
  }
  // Fewer than 32 bytes behind the last whole entry hold no entry. Whatever else stopped the
  // loop, an entry running past the end or a failed read, fails the file.
  if (position + kRingEntryHeaderSize > size) return true;
  // Reached by the breaks alone, while a whole entry header still fits. In a file of 100 bytes, an
  // entry at 60 with length 80 would end at 140, so the walk is cut at 60.
  counts.cut = true;
  LogEndOfFile(position);
  return false;
}

// Expects the stream to stand directly behind the entry header, where the read in Walk left it,
// since the payload is copied from the current position. The numeric header fields are turned to
// big-endian, while the payload bytes go in as stored. A null answer is not fatal: the cause is
// counted and the walk goes on.
Client::TPValue* TPRingFile::DecodeEntry(const uint8_t* entry, int64_t start, uint32_t payloadLength,
                                         uint32_t deviceId, bool rawSamples, SPRingWalkCounts& counts) {
  const bool little = header_.LittleEndian();
  // The record's header in the value record's byte order; byte 5 keeps the type code.
  uint8_t header[Tarnex::kRecordHeaderSize];
  Write32BigEndian(header, Read32(entry, little));
  header[4] = entry[4];
  header[5] = entry[5];
  header[6] = static_cast<uint8_t>(Read16(entry + 6, little) >> 8);
  header[7] = static_cast<uint8_t>(Read16(entry + 6, little));
  Write32BigEndian(header + 8, Read32(entry + 8, little));
  Write32BigEndian(header + 12, Read32(entry + 12, little));
  Write32BigEndian(header + 16, Read32(entry + 16, little));
  const uint8_t type = entry[5];
  // The record repeats the type code directly behind the 20 header bytes, in front of the payload.
  header[20] = type;

  record_.Clear();
  record_.Write(header, sizeof(header));
  if (payloadLength > 0) {
    if (HasBodyLength(type)) {
      uint8_t bodyLength[Tarnex::kBodyLengthSize];
      // The entry has no body length of its own, so it is derived from the entry length: a payload
      // of 16 bytes is announced as 00 00 00 10.
      Write32BigEndian(bodyLength, payloadLength);
      record_.Write(bodyLength, sizeof(bodyLength));
    }
    if (record_.CopyFromStream(stream_.get(), payloadLength) != payloadLength) {
      ++counts.unreadable;
      LogUndecodable(start, start + kRingEntryHeaderSize + payloadLength);
      return nullptr;
    }
  } else {
    // An entry without payload keeps its data in the last 8 bytes of its own header, bytes 24 to
    // 31, and these take the payload's place.
    record_.Write(entry + 24, kRingEntryHeaderSize - 24);
  }
  // Writing left the position behind the record; the reader has to start at its first byte.
  record_.SetPosition(0);
  Tarnex::TPVorkValue record;
  if (!Tarnex::ReadValueRecord(record, record_)) {
    ++counts.unreadable;
    LogUndecodable(start, start + kRingEntryHeaderSize + payloadLength);
    return nullptr;
  }
  Tarnex::TPNoValueReason reason = Tarnex::TPNoValueReason::None;
  Client::TPValue* value = nullptr;
  try {
    value = record.GetValue(deviceId, rawSamples, &reason);
  } catch (...) {
    // A decoder exception ends this record and not the walk, so the entries behind it are still
    // converted.
    REPORT_CURRENT_EXCEPTION("ReadRingDataFile");
    ++counts.decoderErrors;
    return nullptr;
  }
  if (value == nullptr) {
    const auto index = static_cast<size_t>(reason);
    // The bounds test keeps a reason beyond the counters from writing outside the array; such a
    // record stays uncounted.
    if (index < kNoValueReasons) ++counts.noValue[index];
  }
  return value;
}

// Moves the stream back to the entry's start, which Walk tolerates because it seeks before each
// entry. Entries shorter than the dump leave zeros behind their bytes.
void TPRingFile::LogUndecodable(int64_t start, int64_t end) {
  uint8_t bytes[kDumpBytes] = {};
  stream_->Seek(start, kSeekBegin);
  stream_->Read(bytes, std::min(end - start, static_cast<int64_t>(kDumpBytes)));
  LogUndecodedRecord(bytes, static_cast<size_t>(end - start), start);
}

bool ScanRingFile(TPRingFile& file, uint32_t deviceId, bool rawSamples, SPRingFileRange& range) {
  // Starting from the opposite extremes lets the first valid time set both ends of the range.
  range.from = TPUTCTime::MaxTime();
  range.to = TPUTCTime::MinTime();
  range.endTo = TPUTCTime::MinTime();
  range.scanned = true;
  return file.Walk(deviceId, rawSamples, [&range](Client::TPValue* value) {
    const TPUTCTime time = value->GetStamp();
    if (RingEarlier(time, range.from)) range.from = time;
    if (RingEarlier(range.to, time)) range.to = time;
    // A block reaches beyond its own stamp: one at 10 s lasting 5 s gives a To of 10 s but an end
    // of 15 s.
    const TPUTCTime end = time.PlusNs(value->GetAnyBlockDuration());
    if (RingEarlier(range.endTo, end)) range.endTo = end;
    // The sink owns the value and needs just its times, so the reference is given back here.
    Client::TPValue::Release(value);
    return true;
  }, range.counts);
}

TPRingRegistration RegisterRingFile(const std::string& fileName, uint32_t groupId, uint32_t deviceId,
                                    bool rawSamples, SPRingDataFileInfo& info, SPRingWalkCounts& counts) {
  TPRingFile file;
  if (!file.Open(fileName, groupId)) return TPRingRegistration::Refused;
  // Stays usable after Close, which frees the stream but not the header; the tag is read from it
  // at the end.
  const SPRingFileHeader& header = file.Header();
  SPRingFileRange range;
  range.from = RingHeaderTime(header.first);
  range.to = RingHeaderTime(header.last);
  range.endTo = range.to;
  // A trusted header with a set first time before its last keeps its range; otherwise the
  // entries decide.
  const bool headerRange = header.Trusted() && header.first.seconds >= Tarnex::kDeviceSeconds1990 &&
                           RingEarlier(range.from, range.to);
  if (!headerRange) {
    // The answer is not needed: a file cut after at least one value still registers with the range
    // found so far, and the counts below sort out the rest.
    ScanRingFile(file, deviceId, rawSamples, range);
    counts.Add(range.counts);
    if (range.counts.values == 0) {
      file.Close();
      if (range.counts.cut) return TPRingRegistration::Refused;
      return range.counts.entries == 0 ? TPRingRegistration::NoEntry : TPRingRegistration::NoValue;
    }
  }
  // When none of the scanned values had a valid time, from is still MaxTime and to still MinTime.
  // The swap turns them into MinTime and MaxTime, which the test further down answers with
  // NoValue.
  if (RingEarlier(range.to, range.from)) std::swap(range.from, range.to);
  if (RingEarlier(range.endTo, range.to)) range.endTo = range.to;
  // Asked before closing, because Size gives 0 without a stream.
  const int64_t size = file.Size();
  if (!file.Close()) {
    LogConversionError("FILE_CLOSE_ERROR", fileName);
    return TPRingRegistration::Refused;
  }
  if (RingEqual(range.from, TPUTCTime::MinTime()) || RingEqual(range.to, TPUTCTime::MaxTime())) {
    return TPRingRegistration::NoValue;
  }
  info = SPRingDataFileInfo{range.from, range.to, range.endTo, header.tag, fileName, size};
  return TPRingRegistration::Registered;
}

}  // namespace Morvane

namespace Morvane {

namespace {

// Values inside the range between two looks at the clock for pumping the front.
constexpr int64_t kRingPumpEvery = 256;

}  // namespace

void PumpConversionFront() {
  if (TPConversionFront* front = ConversionFront()) front->Pump();
}

TPRingConversion::TPRingConversion(TPImportDataBase& database, TPDeviceSource& source, const TPUTCTime& from,
                                   const TPUTCTime& to, bool rawSamples)
    : database_(database), source_(source), from_(from), to_(to), rawSamples_(rawSamples) {}

TPRingConversion::~TPRingConversion() { ReleaseHeld(); }

bool TPRingConversion::ConvertFile(TPRingFile& file) {
  ++counts_.filesRead;
  bool result = file.Walk(source_.ConvertDeviceId, rawSamples_, [this](Client::TPValue* value) { return Take(value); },
                          counts_.walk);
  // What was met before a cut entry or a refusal is still handed over.
  if (batch_.Count() > 0 && !HandOver()) result = false;
  // Held values count for one file: what was not carried is dropped here, so a value from this
  // file is not carried into the next.
  ReleaseHeld();
  // refused_ is not reset, so after one refusal the conversion of later files fails as well.
  return result && !refused_;
}

bool TPRingConversion::Take(Client::TPValue* value) {
  if (Platform::StopRequested()) {
    Client::TPValue::Release(value);
    return false;
  }
  const int64_t channel = value->channelId;
  // Done before the range test, so a channel whose values all lie outside the range is registered
  // too.
  if (source_.NoteChannel(channel)) database_.AddChannel(channel);
  const TPUTCTime time = value->GetStamp();
  const TPUTCTime end = time.PlusNs(value->GetAnyBlockDuration());
  // The value's span from time to end must touch the range, both bounds included. For a range of
  // 100 to 200, a block at 90 lasting 15 is inside, a value at 200 is inside and one at 201 is
  // not. Validity is asked separately because RingEarlier answers false for invalid times.
  const bool inside = end.IsValid() && from_.IsValid() && !RingEarlier(end, from_) && time.IsValid() &&
                      to_.IsValid() && !RingEarlier(to_, time);
  if (inside) {
    if (++counts_.inRange % kRingPumpEvery == 0) {
      const int64_t now = TPUTCTime::NowNs(false);
      // A look at the clock every 256 values in range; the front is pumped only when the time has
      // moved since the last pump.
      if (now != pumpClock_) {
        pumpClock_ = now;
        PumpConversionFront();
      }
    }
    const auto held = held_.find(channel);
    if (held != held_.end()) {
      Client::TPValue* carried = held->second;
      // Taken out of the map before Carry, which releases it; left in, ReleaseHeld would release
      // it a second time.
      held_.erase(held);
      if (!Carry(carried)) {
        // Not yet in the batch at this point, so this reference is still ours to give back.
        Client::TPValue::Release(value);
        return false;
      }
    }
    if (!AddToBatch(value)) return false;
    if (batch_.Count() > batch_.ValueLimit() || batch_.Bytes() > batch_.NominalBytes()) return HandOver();
    return true;
  }
  if (RingEarlier(time, from_)) {
    // Keeps the last value met in file order, not the one with the latest time. With values at 80
    // and then 90 before a range from 100, the one at 80 is counted as dropped and the one at 90
    // is held.
    auto [slot, added] = held_.try_emplace(channel, value);
    if (!added) {
      ++counts_.dropped;
      Client::TPValue::Release(slot->second);
      slot->second = value;
    }
    return true;
  }
  ++counts_.outside;
  Client::TPValue::Release(value);
  return true;
}

// Takes over the reference to the held value. Single values are copied with the range start as
// their time; of a time or bool block just the last value goes on. Returns false only when the
// batch refuses.
bool TPRingConversion::Carry(Client::TPValue* held) {
  Client::TPValue* carried = nullptr;
  const Client::TPValueType type = held->type;
  switch (type) {
    case Client::TPValueType::Bool:
    case Client::TPValueType::Int64:
    case Client::TPValueType::Float:
    case Client::TPValueType::Double:
    case Client::TPValueType::Time:
    case Client::TPValueType::String:
    case Client::TPValueType::None:
    case Client::TPValueType::Spectrum:
    case Client::TPValueType::Utf8String:
    case Client::TPValueType::Characteristic:
      carried = Client::TPValue::NewCopy(*held, from_);
      break;
    case Client::TPValueType::BlockTime:
      carried = held->GetBlockLastValue();
      break;
    case Client::TPValueType::BlockBool:
      carried = held->GetBoolBlockLastValue();
      break;
    default:
      break;
  }
  Client::TPValue::Release(held);
  // A type that cannot be carried, or a copy that failed, costs this one value but does not stop
  // the conversion.
  if (carried == nullptr) {
    ++counts_.dropped;
    return true;
  }
  // The last value of a block comes without the range start as its time, unlike the copies above.
  // A bool block whose last sample lies at 95 becomes a single value at 100 when the range starts
  // there.
  if (type == Client::TPValueType::BlockTime || type == Client::TPValueType::BlockBool) carried->SetStamp(from_);
  ++counts_.carried;
  return AddToBatch(carried);
}

bool TPRingConversion::AddToBatch(Client::TPValue* value) {
  if (batch_.Add(value, true)) return true;
  refused_ = true;
  return false;
}

bool TPRingConversion::HandOver() {
  batch_.SortByChannel();
  while (database_.GetFull()) {
    ++counts_.fullWaits;
    // Waits in steps of 1 ms with a pump after each, so the front keeps responding while the
    // database is full.
    database_.WaitWhileFull(1);
    PumpConversionFront();
  }
  // Counted before the answer, so a refused batch is included.
  ++counts_.batches;
  if (database_.AddValueBuffer(&batch_)) return true;
  refused_ = true;
  return false;
}

void TPRingConversion::ReleaseHeld() {
  counts_.dropped += static_cast<int64_t>(held_.size());
  for (auto& [channel, value] : held_) Client::TPValue::Release(value);
  held_.clear();
}

bool ReadRingChannelConfigs(const std::string& folder, const TPUTCTime& time, TPImportDataBase& database,
                            const TPDeviceSource& source, const std::string& sourceName, int64_t& configured) {
  Common::TPXMLConfig merged(Common::SPXMLConfigSettings{});
  Common::TPXMLNode* channelList = nullptr;
  bool answer = true;
  int error = 0;
  const std::vector<std::string> names = SearchSorted(folder, "????????.xml", &error);
  if (error != 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kConfigFolderUnreadable), sourceName.c_str(),
              folder.c_str(), Platform::SystemErrorText(error).c_str());
    return false;
  }
  // Files that loaded but describe no channel, named when a channel lacks its configuration.
  std::vector<std::pair<std::string, std::string>> withoutChannel;
  for (const std::string& name : names) {
    if (RefusedAsIrregular(folder + name)) {
      answer = false;
      continue;
    }
    GuardCall("ReadMemExportChannelConfig", [&] {
      std::string cause;
      const std::unique_ptr<Common::TPXMLConfig> loaded = LoadXmlFile(folder + name, cause);
      if (loaded == nullptr) {
        LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kChannelConfigNotUsed), (folder + name).c_str(),
                  cause.c_str());
        return;
      }
      Common::TPXMLNode* root = loaded->Root();
      if (root->GetChild("Channel") == nullptr) {
        // Remembered and not logged at once, since such a file matters only if some channel turns
        // out to lack its configuration.
        withoutChannel.emplace_back(folder + name, root->GetMyName());
        return;
      }
      if (channelList == nullptr) channelList = merged.Root()->GetChild("ChannelList", true);
      // Each file becomes a Config node of its own, so a channel keeps its file's surroundings;
      // the build below is given the parent of the channel it found.
      Common::TPXMLNode::CopyFromNode(channelList->InternalAddChild("Config", false), root, false);
    });
    PumpConversionFront();
  }
  bool missing = false;
  Tarnex::TPReferencedIds guard;
  for (const int64_t channelId : source.ConvertChannelIds()) {
    // The low half of the channel ID is the channel's number, the high half its device:
    // 0x0000000500000012 is looked up as 0x00000012.
    const auto number = static_cast<uint32_t>(channelId);
    Common::TPXMLNode* channel = Tarnex::FindConfigChannel(number, &merged);
    Client::TPChannel* built = channel != nullptr
                                   ? Tarnex::BuildChannelFromConfig(channel->GetParent(), source.ConvertDeviceId,
                                                                    &merged, guard)
                                   : nullptr;
    // A channel not found and one that could not be built end alike; the loop goes on so that all
    // missing channels get logged.
    if (built == nullptr) {
      LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Missing channel configuration for channel 0x%8.8X", number);
      answer = false;
      missing = true;
      continue;
    }
    if (database.AddChannelConfig(built, time)) {
      ++configured;
      continue;
    }
    // A database that stopped storing refuses every configuration: its close names the loss.
    if (!database.Storing()) return false;
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%16.16llX", static_cast<unsigned long long>(channelId));
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kConfigRefused), hex, sourceName.c_str());
    answer = false;
  }
  if (!missing) return answer;
  for (const auto& [path, root] : withoutChannel) {
    const std::string cause = CFormat(ImporterText(kConfigRootWithoutChannel).c_str(), root.c_str());
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kChannelConfigNotUsed), path.c_str(), cause.c_str());
  }
  return answer;
}

}  // namespace Morvane
