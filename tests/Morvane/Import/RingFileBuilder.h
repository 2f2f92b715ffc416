#pragma once
// Small ring files built byte by byte for the ring-data tests: a header and entries in either
// byte order, each field written explicitly, and the description and configuration files
// beside them.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace RingTest {

// Device seconds of 2024-03-05 10:00:00 UTC; the tests' times are offsets from it.
inline constexpr int32_t kTen = 1'709'632'800;
inline constexpr uint32_t kGroup = 0x0000BEEF;
inline constexpr uint32_t kSerial = 0x00C0FFEE;
inline constexpr uint32_t kDevice = 0x00C0FFEE;

// Program ns of device seconds and microseconds.
inline int64_t ProgramNs(int32_t seconds, int32_t microseconds = 0) {
  return int64_t{seconds} * 1'000'000'000 + int64_t{microseconds} * 1000 - 315'360'000'000'000'000;
}

class Bytes {
 public:
  explicit Bytes(bool little) : little_(little) {}
  void U8(uint8_t value) { bytes_.push_back(value); }
  void U16(uint16_t value) { Put(value, 2, little_); }
  void U32(uint32_t value) { Put(value, 4, little_); }
  void U16BigEndian(uint16_t value) { Put(value, 2, false); }
  void U32BigEndian(uint32_t value) { Put(value, 4, false); }
  void Raw(const std::vector<uint8_t>& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
  // A device time block: flags, reserved (an entry's type code), zone, seconds, microseconds.
  void Time(int32_t seconds, int32_t microseconds = 0, uint8_t reserved = 0, uint8_t flags = 0, int16_t zone = 0) {
    U8(flags);
    U8(reserved);
    U16(static_cast<uint16_t>(zone));
    U32(static_cast<uint32_t>(seconds));
    U32(static_cast<uint32_t>(microseconds));
  }
  std::vector<uint8_t>& Data() { return bytes_; }

 private:
  void Put(uint64_t value, int width, bool little) {
    for (int i = 0; i < width; ++i) {
      const int shift = little ? 8 * i : 8 * (width - 1 - i);
      bytes_.push_back(static_cast<uint8_t>(value >> shift));
    }
  }

  bool little_;
  std::vector<uint8_t> bytes_;
};

// The payload of a double value as a record carries it (big-endian).
inline std::vector<uint8_t> DoublePayload(double value) {
  uint64_t bits = 0;
  static_assert(sizeof(bits) == sizeof(value));
  __builtin_memcpy(&bits, &value, sizeof(bits));
  std::vector<uint8_t> bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return bytes;
}

inline std::vector<uint8_t> FloatPayload(float value) {
  uint32_t bits = 0;
  __builtin_memcpy(&bits, &value, sizeof(bits));
  return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

struct Header {
  bool little = false;
  bool magic = true;
  int16_t version = 2;
  uint32_t group = kGroup;
  uint16_t flags = 0;  // bit 3 is set from `little`
  int16_t dataOffset = 60;
  uint32_t tag = 7;
  int32_t firstSeconds = 0;  // 0: unset
  int32_t lastSeconds = 0;
};

// A ring file: the header, then the entries added.
class RingFile {
 public:
  explicit RingFile(const Header& header = {}) : header_(header), bytes_(header.little) {
    const bool little = header.little;
    if (header.magic) {
      bytes_.U16(0x5851);
    } else {
      bytes_.U16(0);
    }
    bytes_.U16(static_cast<uint16_t>(header.version));
    bytes_.U32(header.group);
    bytes_.U16BigEndian(static_cast<uint16_t>(header.flags | (little ? 0x0008 : 0)));
    bytes_.U16(static_cast<uint16_t>(header.dataOffset));
    bytes_.U32(0);
    bytes_.U32(header.tag);
    bytes_.U32(0);
    bytes_.U32(0);
    bytes_.Time(header.firstSeconds);
    bytes_.Time(header.lastSeconds);
    bytes_.U32(0);
    bytes_.U32(0);
  }

  // An entry with `payload` behind its header (length 32 + size) or, with `inlined`, in its
  // 8 inline bytes (length 32). Status bytes S0..S3 as a record has them.
  RingFile& Entry(uint32_t channel, int32_t seconds, uint8_t type, const std::vector<uint8_t>& payload,
                  bool inlined = false, int32_t microseconds = 0, std::vector<uint8_t> status = {0, 0, 0, 0}) {
    bytes_.U32(channel);
    bytes_.Time(seconds, microseconds, type);
    if (header_.little) {
      for (int i = 3; i >= 0; --i) bytes_.U8(status[i]);
    } else {
      for (int i = 0; i < 4; ++i) bytes_.U8(status[i]);
    }
    const uint32_t length = inlined ? 32 : static_cast<uint32_t>(32 + payload.size());
    bytes_.U32(length);
    std::vector<uint8_t> inline8(8, 0);
    if (inlined) std::copy(payload.begin(), payload.begin() + std::min<size_t>(8, payload.size()), inline8.begin());
    bytes_.Raw(inline8);
    if (!inlined) bytes_.Raw(payload);
    return *this;
  }
  RingFile& Double(uint32_t channel, int32_t seconds, double value, int32_t microseconds = 0) {
    return Entry(channel, seconds, 10, DoublePayload(value), true, microseconds);
  }
  // An entry header with any length field and no payload.
  RingFile& RawEntry(uint32_t channel, int32_t seconds, uint8_t type, uint32_t length) {
    bytes_.U32(channel);
    bytes_.Time(seconds, 0, type);
    bytes_.U32(0);
    bytes_.U32(length);
    bytes_.Raw(std::vector<uint8_t>(8, 0));
    return *this;
  }
  RingFile& Tail(size_t count, uint8_t fill = 0xEE) {
    bytes_.Raw(std::vector<uint8_t>(count, fill));
    return *this;
  }
  // Drops the last `count` bytes written.
  RingFile& Cut(size_t count) {
    bytes_.Data().resize(bytes_.Data().size() - count);
    return *this;
  }
  std::vector<uint8_t>& Data() { return bytes_.Data(); }

  void Write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto& data = const_cast<RingFile*>(this)->Data();
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  Header header_;
  Bytes bytes_;
};

// The name the ring-file pattern matches for the serial and group.
inline std::string RingName(uint32_t serial, uint32_t group, int index) {
  char name[96];
  std::snprintf(name, sizeof(name), "Quenix_SN-%8.8x_MEM-%8.8x_IDX-%8.8d_TIME-240305-%6.6d.ring", serial, group,
                index, index);
  return name;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A description with the given element texts; an empty misc leaves `Misc` out.
inline std::string Description(const std::string& configPath, const std::string& dataPath, const std::string& name,
                               const std::string& id, const std::string& serial, const std::string& highId = {}) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ExternalDataStorage>\n";
  text += "  <ConfigPath>" + configPath + "</ConfigPath>\n  <DataPath>" + dataPath + "</DataPath>\n";
  text += "  <StorageGroup Name=\"" + name + "\" ID=\"" + id + "\"/>\n";
  text += "  <Status>\n    <Hardware SerialNo=\"" + serial + "\"/>\n";
  if (!highId.empty()) text += "    <Misc HighID=\"" + highId + "\"/>\n";
  text += "  </Status>\n</ExternalDataStorage>\n";
  return text;
}

// A configuration file of one channel that the builder makes a channel of.
inline std::string ChannelConfig(uint32_t channel, const std::string& name) {
  char id[9];
  std::snprintf(id, sizeof(id), "%08X", channel);
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config><Channel ID=\"") + id +
         "\" Parent=\"00000000\"><Type><Device/></Type><Name>" + name + "</Name></Channel></Config>\n";
}

}  // namespace RingTest
