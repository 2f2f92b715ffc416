#pragma once
// A marker value for the tests and the programs they start (no test framework here).
#include <cstdint>
#include <string>

#include "Common/Values/TPMarker.h"
#include "Common/Values/TPValue.h"

namespace TestSupport {

// A marker of the channel at `time` with a text, its last change at `time` too; one reference.
inline Client::TPValue* MarkerValue(int64_t channel, const TPUTCTime& time, const std::string& text,
                                    int64_t markerId = 0) {
  auto* marker = new Client::TPMarker;
  marker->ID = markerId;
  marker->Text = text;
  marker->LastChange = time;
  Client::TPValue* value = Client::TPValue::NewNone(channel, time, 0, Client::TPValueKind::Sample);
  value->type = Client::TPValueType::Marker;
  value->state |= Client::TPValueState::HeapPayload;
  value->SetHeapPayload(marker, static_cast<uint32_t>(marker->GetStreamSize(Client::TPTextEncoding::Cp1252)));
  return value;
}

}  // namespace TestSupport
