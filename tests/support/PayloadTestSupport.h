#pragma once
// Helpers of the payload tests: the output of tests/oracles/payload_records.py
// taken apart, streams loaded with record bytes, owner values, and constructors
// that must refuse with their messages.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPValue.h"
#include "support/HexText.h"
#include "support/Oracle.h"
#include "support/ValueTestSupport.h"

namespace PayloadTest {

// One run of the payload oracle: the record, "field" lines, "text" lines (as
// bytes) and the rows of the other kinds ("sample", "transition", "line",
// "raw", "group"), each split into its words after the kind.
struct OracleRecord {
  std::string record;
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::vector<std::vector<std::string>>> rows;
  std::string firstLine;

  int64_t Field(const std::string& name) const { return std::stoll(fields.at(name)); }
  uint64_t UnsignedField(const std::string& name) const { return std::stoull(fields.at(name)); }
  float FloatField(const std::string& name) const {
    return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(fields.at(name), nullptr, 16)));
  }
  const std::vector<std::vector<std::string>>& Rows(const std::string& kind) const {
    static const std::vector<std::vector<std::string>> none;
    const auto found = rows.find(kind);
    return found == rows.end() ? none : found->second;
  }
};

inline OracleRecord RunPayloadOracle(const std::vector<std::string>& args, const std::string& input = {}) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("payload_records.py", args, input);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  OracleRecord parsed;
  for (const std::string& line : TestSupport::Lines(result.output)) {
    if (parsed.firstLine.empty()) parsed.firstLine = line;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::vector<std::string> rest;
    for (std::string word; words >> word;) rest.push_back(word);
    if (kind == "record" && rest.size() == 1) {
      parsed.record = TestSupport::BytesFromHex(rest[0]);
    } else if (kind == "field" && rest.size() == 2) {
      parsed.fields[rest[0]] = rest[1];
    } else if (kind == "text" && !rest.empty()) {
      parsed.texts[rest[0]] = TestSupport::BytesFromHex(rest.size() > 1 ? rest[1] : "");
    } else {
      parsed.rows[kind].push_back(rest);
    }
  }
  return parsed;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<uint8_t>(c) >> 4];
    hex += kDigits[static_cast<uint8_t>(c) & 0xF];
  }
  return hex;
}

inline std::string Content(const Common::TPMemoryStream& stream) {
  return {reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())};
}

// A stream holding `bytes`, positioned at 0.
inline void Load(Common::TPMemoryStream& stream, const std::string& bytes) {
  stream.Clear();
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.Seek(0, Common::soBeginning);
}

// Reads `value` from a stream holding `bytes`.
template <typename Value>
bool ReadRecord(Value& value, const std::string& bytes) {
  Common::TPMemoryStream stream;
  Load(stream, bytes);
  return value.Read(stream);
}

// Parses the record that `write` puts into a fresh stream with the oracle's `command`.
template <typename Write>
OracleRecord ParseWritten(const std::string& command, Write&& write, std::vector<std::string> extra = {}) {
  Common::TPMemoryStream stream;
  EXPECT_TRUE(write(stream));
  std::vector<std::string> args{command};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunPayloadOracle(args, Hex(Content(stream)));
}

// The header fields of a device complex-value record.
struct DeviceHeader {
  uint8_t kind = 5;
  uint8_t compression = 0;
  uint16_t count = 1;
  uint8_t flags = 0;
  uint16_t triggerOrSpeed = 0;
  uint32_t interval = 10;
  float scale = 1.0f;
  float offset = 0;
  int16_t actual = 0;
};

// A device complex-value record: the 32-byte header, then `data`.
inline std::string DeviceRecord(const DeviceHeader& header, const std::string& data) {
  std::string record(32, '\0');
  const auto size = static_cast<uint16_t>(32 + data.size());
  std::memcpy(record.data(), &size, 2);
  record[2] = static_cast<char>(header.kind);
  record[3] = static_cast<char>(header.compression);
  std::memcpy(record.data() + 6, &header.triggerOrSpeed, 2);
  record[9] = static_cast<char>(header.flags);
  std::memcpy(record.data() + 10, &header.count, 2);
  std::memcpy(record.data() + 12, &header.interval, 4);
  std::memcpy(record.data() + 16, &header.scale, 4);
  std::memcpy(record.data() + 20, &header.offset, 4);
  std::memcpy(record.data() + 24, &header.actual, 2);
  return record + data;
}

inline float FloatOfBits(const std::string& hex) {
  return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

// The time a "sample" or "transition" row gives: an offset from `ownerNs`, or "at NS".
inline int64_t RowTime(const std::vector<std::string>& row, size_t at, int64_t ownerNs) {
  if (row[at] == "at") return std::stoll(row[at + 1]);
  return ownerNs + std::stoll(row[at]);
}

// Owner values: a None value carrying time, channel and state, released at the end of the test.
class Owners {
 public:
  ~Owners() {
    for (Client::TPValue* value : values_) Client::TPValue::Release(value);
  }
  const Client::TPValue* Make(uint64_t state = 0, int64_t channelId = 42) {
    values_.push_back(Client::TPValue::NewNone(channelId, ValueTest::Stamp(), state, Client::TPValueKind::Sample));
    return values_.back();
  }
  // Keeps a value made by a test for release at the end.
  Client::TPValue* Keep(Client::TPValue* value) {
    values_.push_back(value);
    return value;
  }

 private:
  std::vector<Client::TPValue*> values_;
};

// A constructor call that must throw `message`.
struct ThrowCase {
  const char* what;
  std::function<void()> make;
  const char* message;
};

template <size_t N>
void ExpectRefusals(const ThrowCase (&cases)[N]) {
  for (const ThrowCase& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const Client::EPayloadError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.what;
    }
  }
}

}  // namespace PayloadTest
