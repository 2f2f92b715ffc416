#pragma once
// Helpers of the calculation tests against the reference (tests/oracles/calculations.py): the
// values a database holds as the reference reads them (JSON), the results the event callback
// reports, and the result record decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPValue.h"

namespace CalcReference {

using Client::TPValue;
using Client::TPValueType;

// A number as JSON; NaN and infinities as the reference's reader takes them.
inline std::string NumberJson(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

inline std::string StringJson(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') json += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      json += escaped;
      continue;
    }
    json += c;
  }
  return json + "\"";
}

// The reference's name of a value type ("" for one it does not take).
inline std::string TypeName(TPValueType type) {
  switch (type) {
    case TPValueType::Double:
      return "double";
    case TPValueType::Float:
      return "float";
    case TPValueType::Int64:
      return "int64";
    case TPValueType::Bool:
      return "bool";
    case TPValueType::BlockTime:
      return "blocktime";
    case TPValueType::BlockBool:
      return "blockbool";
    case TPValueType::Spectrum:
      return "spectrum";
    case TPValueType::String:
    case TPValueType::Utf8String:
      return "text";
    case TPValueType::ChannelConfig:
      return "config";
    default:
      return "";
  }
}

// One stored value as the reference's series entry.
inline std::string ValueJson(const TPValue& value) {
  const std::string head =
      "{\"t\":" + std::to_string(value.timeNs) + ",\"state\":" + std::to_string(value.state & ~uint64_t{0x1});
  switch (value.type) {
    case TPValueType::None:
      return head + ",\"none\":true}";
    case TPValueType::Bool:
      return head + ",\"v\":" + (value.GetBool() ? "true" : "false") + "}";
    case TPValueType::Int64:
      return head + ",\"v\":" + std::to_string(value.GetInt64()) + "}";
    case TPValueType::Float:
    case TPValueType::Double:
      return head + ",\"v\":" + NumberJson(value.GetDouble()) + "}";
    case TPValueType::String:
    case TPValueType::Utf8String:
      return head + ",\"v\":" + StringJson(value.GetText()) + "}";
    case TPValueType::Spectrum:
      return head + ",\"lines\":[" + NumberJson(value.GetBlockActualValue()) + "]}";
    case TPValueType::BlockTime: {
      std::string samples;
      Client::SPBlockReadCursor cursor;
      for (uint32_t n = 0; n < value.GetBlockSampleCount(); ++n) {
        TPValue* sample = value.GetBlockSample(n, &cursor);
        samples += (n ? ",[" : "[") + std::to_string(sample->timeNs) + "," + NumberJson(sample->GetDouble()) + "]";
        TPValue::Release(sample);
      }
      return head + ",\"duration\":" + std::to_string(value.GetBlockDuration()) + ",\"samples\":[" + samples + "]}";
    }
    case TPValueType::BlockBool: {
      std::string samples;
      Client::SPBoolBlockReadCursor cursor;
      for (uint32_t n = 0; n < value.GetBoolBlockSampleCount(); ++n) {
        TPValue* sample = value.GetBoolBlockSample(n, &cursor);
        samples += (n ? ",[" : "[") + std::to_string(sample->timeNs) + "," + (sample->GetBool() ? "true" : "false") +
                   "]";
        TPValue::Release(sample);
      }
      return head + ",\"duration\":" + std::to_string(value.GetBoolBlockDuration()) + ",\"samples\":[" + samples +
             "]}";
    }
    default:
      ADD_FAILURE() << "no reference form for value type " << static_cast<int>(value.type);
      return head + ",\"none\":true}";
  }
}

// What the event callback reported for one calculation.
struct SPReport {
  int64_t code = 0;
  std::string data;
  int calls = 0;  // final reports (code -2 not counted)
};

// The event callback's reports by calculation ID.
class SPReports {
 public:
  void Note(int64_t id, int64_t code, const void* data, int32_t size) {
    if (code == -2) return;
    const std::lock_guard<std::mutex> hold(lock_);
    SPReport& report = reports_[id];
    if (report.calls++ == 0) {
      report.code = code;
      if (data && size > 0) report.data.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    }
  }
  bool Has(const std::vector<int64_t>& ids) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const int64_t id : ids) {
      if (reports_.count(id) == 0) return false;
    }
    return true;
  }
  SPReport Get(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = reports_.find(id);
    return found == reports_.end() ? SPReport{} : found->second;
  }

 private:
  std::mutex lock_;
  std::map<int64_t, SPReport> reports_;
};

// The result value of a report's bytes (one record written without a previous value), null when
// they do not decode as exactly one record.
inline TPValue* DecodeResult(const std::string& data) {
  Common::TPMemoryStream stream;
  stream.Write(data.data(), static_cast<int64_t>(data.size()));
  stream.Seek(0, Common::soBeginning);
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
  working->type = static_cast<TPValueType>(0);
  if (!Client::ReadValueDelta(working, stream) || stream.Position() != stream.Size()) {
    TPValue::Release(working);
    return nullptr;
  }
  return working;
}

}  // namespace CalcReference
