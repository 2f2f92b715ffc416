#pragma once
// TPPackedValue: one time stamp of a raw-value container. A plain sample (kind Sample, a
// bool, number or payload-free type, only packable state bits) is kept in place as a compact
// 24-byte record; every other value as a reference to a full TPValue (the full form).
//
// Ownership: a full-form entry holds one reference of its value; Assign, the destructor and
// ReleasePackedValueList give it back. Entries move but do not copy. GetValue hands the
// caller either its scratch value or a reference of its own to release.
// Threads: no lock; an entry is used by whichever thread owns its container's list.
#include <cstdint>
#include <list>

#include "Common/Memory/TPNodePoolAllocator.h"
#include "Common/Values/TPValue.h"

namespace HDB {

// The record. type 0 is the full form: `value` holds one reference (or is null). Any other
// type is the compact form of a value of that type: `payload` keeps its payload, the time
// fields its stamp (without the reserved byte), `packedState` its state bits in the packed
// mapping (THDBPackedValue.cpp).
struct SPPackedValue {
  union {
    uint8_t payload[8];                // compact: bool byte; int64 or double; float word at bytes 4-7
    Client::TPValue* value = nullptr;  // full form
  };
  int64_t timeNs;
  uint32_t packedState;
  uint8_t type;
  int8_t timeZone;
  int8_t timeDaylight;
  uint8_t timeFlags;
};

static_assert(sizeof(SPPackedValue) == 24, "a packed entry is 24 bytes");

class TPPackedValue : public SPPackedValue {
 public:
  // An empty full-form entry: GetValue gives null.
  TPPackedValue();
  ~TPPackedValue();
  TPPackedValue(const TPPackedValue&) = delete;
  TPPackedValue& operator=(const TPPackedValue&) = delete;
  // The source's content moves over; the source is left an empty full-form entry.
  TPPackedValue(TPPackedValue&& other) noexcept;
  TPPackedValue& operator=(TPPackedValue&& other) noexcept;

  // Stores the value: compact when it may be, else a reference or copy through
  // TPValue::Share. The value held before is released. Null leaves an empty full-form entry.
  // The caller keeps its own reference of `value`.
  void Assign(Client::TPValue* value);
  // Compact form: `scratch` rebuilt (kind Sample, channel ID as it was, conversion flags,
  // reserved time byte and heap bit 0) and returned. Full form: a reference or copy of the
  // held value (TPValue::Share) that the caller releases. Null for an empty full-form entry,
  // an unknown type code or a missing scratch.
  Client::TPValue* GetValue(Client::TPValue* scratch) const;
  // Bytes of a held full value: its payload size + 40; 0 otherwise.
  int GetMemorySize() const;

 private:
  void ReleaseHeld();
};

static_assert(sizeof(TPPackedValue) == sizeof(SPPackedValue), "the class adds no fields");

// A container's values, one entry per time stamp; positions are iterators. A node is 40 bytes
// and takes a 40-byte cell.
using TPPackedValueList = std::list<TPPackedValue, Common::TPNodePoolAllocator<TPPackedValue>>;

// Releases the value of every full-form entry and frees every node; the list is empty
// afterwards. Null does nothing.
void ReleasePackedValueList(TPPackedValueList* list);

}  // namespace HDB
