#pragma once
// Helpers of the libFuzzer targets: streams loaded with an input; inputs
// whose CRC-16 frame (CRC at offset 0, size at offset 2) is made right so
// that mutations reach the fields, read in both text encodings; the check
// that what a reader took writes and reads back the same; frames that decode
// an input as a load does, and files of this process that hold an input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPChannelConfig.h"
#include "Platform/FileSystem.h"
#include "support/FrameFromBytes.h"

namespace FuzzSupport {

using TestSupport::FrameFromBytes;
using TestSupport::ValueFrameHeader;

// Stops the run: a reader broke its contract.
[[noreturn]] inline void Fail() { __builtin_trap(); }

inline void Load(Common::TPMemoryStream& stream, const uint8_t* data, size_t size) {
  stream.Write(data, static_cast<int64_t>(size));
  stream.Seek(0, Common::soBeginning);
}

// The input with the CRC of the record it announces; empty when the
// announced size does not fit.
inline std::vector<uint8_t> WithRightCrc(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 6;
  uint32_t announced = 0;
  if (size < kHead) return {};
  std::memcpy(&announced, data + 2, sizeof(announced));
  if (announced < 2 || announced > size) return {};
  std::vector<uint8_t> repaired(data, data + size);
  const uint16_t crc = Crc16Update(repaired.data() + 2, static_cast<int32_t>(announced - 2), kCrc16Start);
  std::memcpy(repaired.data(), &crc, sizeof(crc));
  return repaired;
}

// Calls `readAs`(bytes, size, encoding) in both text encodings, on the input
// and on the input with its CRC made right.
template <typename ReadAs>
void ReadInBothEncodings(const uint8_t* data, size_t size, ReadAs&& readAs) {
  for (const Client::TPTextEncoding encoding : {Client::TPTextEncoding::Cp1252, Client::TPTextEncoding::Utf8}) {
    readAs(data, size, encoding);
    const std::vector<uint8_t> repaired = WithRightCrc(data, size);
    if (!repaired.empty()) readAs(repaired.data(), repaired.size(), encoding);
  }
}

// Writes `object` (with `write`) into a record of `size` bytes, reads it into
// a fresh object (with `read`) and requires the whole record read and the
// fresh object to write the same bytes.
template <typename T, typename Write, typename Read>
void ExpectRewriteEqual(const T& object, int64_t size, Write&& write, Read&& read) {
  Common::TPMemoryStream written;
  if (!write(object, written) || written.Size() != size) Fail();
  written.Seek(0, Common::soBeginning);
  T again;
  if (!read(again, written) || written.Position() != written.Size()) Fail();
  Common::TPMemoryStream rewritten;
  if (!write(again, rewritten) || rewritten.Size() != size ||
      std::memcmp(rewritten.Memory(), written.Memory(), static_cast<size_t>(size)) != 0)
    Fail();
}

// The same for the classes whose Write and Read take only the stream.
template <typename T>
void ExpectRewriteEqual(const T& object) {
  ExpectRewriteEqual(
      object, object.GetStreamSize(), [](const T& o, Common::TPMemoryStream& s) { return o.Write(s); },
      [](T& o, Common::TPMemoryStream& s) { return o.Read(s); });
}

// A frame read from a file, taken from an input: its first 64 bytes are the frame header, the
// rest the payload. Calls `decode`(header, payload, size) as it is and with the payload CRC
// made right; an input too short for a header, or whose packed payload (the header's
// type-specific byte `packedByte` not 0) announces more than 1 MiB unpacked, is skipped.
template <class Header, class Decode>
void DecodeFrameInput(const uint8_t* data, size_t size, size_t packedByte, Decode&& decode) {
  constexpr uint32_t kMaxFuzzUnpackLength = 1 << 20;
  Header header;
  if (size < sizeof header) return;
  std::memcpy(&header, data, sizeof header);
  data += sizeof header;
  size -= sizeof header;
  uint32_t announced = 0;
  if (header.TypeSpecific[packedByte] != 0 && size >= sizeof announced) std::memcpy(&announced, data, sizeof announced);
  if (announced > kMaxFuzzUnpackLength) return;
  decode(header, data, size);
  header.PayloadCrc = Crc32Update(data, static_cast<int32_t>(size), kCrc32Start);
  decode(header, data, size);
}

// The folder of the files of a fuzz run: memory-backed when the machine has one (an input is
// written for every run; a disk would make the writes the run's main cost).
inline std::string FuzzFolder() {
  static const std::string folder = Platform::FolderExists("/dev/shm") ? "/dev/shm" : "/tmp";
  return folder;
}

// A file of this process for the inputs of `name`.
inline std::string FuzzFile(const char* name) {
  return FuzzFolder() + "/morvane-" + std::string(name) + "-" + std::to_string(getpid()) + ".hds";
}

// Makes the file at `path` hold the `size` bytes at `data` and nothing else; false when it
// could not be written.
inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  const int handle = Platform::OpenFile(path, {.write = true, .create = true});
  if (handle < 0) return false;
  const bool written = Platform::WriteFileAt(handle, 0, data, static_cast<int64_t>(size)) == static_cast<int64_t>(size);
  Platform::CloseFile(handle);
  return written;
}

// The file FuzzFile(name) made to hold the `size` bytes at `data` and nothing else: its path,
// or an empty one when it could not be written.
inline std::string WriteFuzzFile(const char* name, const uint8_t* data, size_t size) {
  const std::string path = FuzzFile(name);
  return WriteBytes(path, data, size) ? path : std::string();
}

}  // namespace FuzzSupport
