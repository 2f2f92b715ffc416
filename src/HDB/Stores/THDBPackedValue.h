#pragma once
// TPPackedValue: one time stamp of a raw-value container. A plain sample (kind Sample, a
// bool, number or payload-free type, only packable state bits) is kept in place as a compact
// 24-byte record; every other value as a reference to a full TPValue (the full form).
//
// Ownership: a full-form entry holds one reference of its value; Assign, the destructor and
// ReleasePackedValueList give it back. Entries move but do not copy. GetValue hands the
// caller either its scratch value or a reference of its own to release.
// Threads: no lock; an entry is used by whichever thread owns its container's list.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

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

// A container's values, one entry per time stamp, kept in the order the container gives them.
// A doubly linked list whose nodes (two links and the entry, 40 bytes) are laid out in runs of
// up to 3.5 KiB from the block memory manager, in the order they are taken: a walk over appended
// entries reads memory in order, and clear() releases a run's entries in one sweep. A node never
// moves, so positions stay valid across inserts; entries are not erased one by one.
class TPPackedValueList {
  struct SPLink {
    SPLink* prev;
    SPLink* next;
  };
  struct SPNode : SPLink {
    TPPackedValue entry;
  };
  struct SPRun;

 public:
  template <bool Const>
  class TPIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TPPackedValue;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const TPPackedValue*, TPPackedValue*>;
    using reference = std::conditional_t<Const, const TPPackedValue&, TPPackedValue&>;

    TPIterator() = default;
    // A position converts to its read-only form.
    template <bool OtherConst, typename = std::enable_if_t<Const && !OtherConst>>
    TPIterator(const TPIterator<OtherConst>& other) : link_(other.link_) {}

    reference operator*() const { return static_cast<SPNode*>(link_)->entry; }
    pointer operator->() const { return &static_cast<SPNode*>(link_)->entry; }
    TPIterator& operator++() {
      link_ = link_->next;
      return *this;
    }
    TPIterator operator++(int) {
      TPIterator old = *this;
      link_ = link_->next;
      return old;
    }
    TPIterator& operator--() {
      link_ = link_->prev;
      return *this;
    }
    TPIterator operator--(int) {
      TPIterator old = *this;
      link_ = link_->prev;
      return old;
    }
    bool operator==(const TPIterator& other) const { return link_ == other.link_; }

   private:
    friend class TPPackedValueList;
    friend class TPIterator<!Const>;
    explicit TPIterator(SPLink* link) : link_(link) {}
    SPLink* link_ = nullptr;
  };
  using iterator = TPIterator<false>;
  using const_iterator = TPIterator<true>;

  TPPackedValueList();
  // `count` empty full-form entries.
  explicit TPPackedValueList(size_t count);
  ~TPPackedValueList();
  TPPackedValueList(const TPPackedValueList&) = delete;
  TPPackedValueList& operator=(const TPPackedValueList&) = delete;

  iterator begin() { return iterator(end_.next); }
  iterator end() { return iterator(&end_); }
  const_iterator begin() const { return const_iterator(end_.next); }
  const_iterator end() const { return const_iterator(const_cast<SPLink*>(&end_)); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  TPPackedValue& front() { return *begin(); }
  TPPackedValue& back() { return *std::prev(end()); }
  const TPPackedValue& front() const { return *begin(); }
  const TPPackedValue& back() const { return *std::prev(end()); }

  // A new empty full-form entry before `position`; its position.
  iterator emplace(iterator position);
  TPPackedValue& emplace_back() { return *emplace(end()); }
  // Releases the value of every full-form entry and gives every run back.
  void clear();

 private:
  SPNode* NewNode();

  SPLink end_;
  size_t size_ = 0;
  SPRun* firstRun_ = nullptr;
  SPRun* lastRun_ = nullptr;
};

// Releases the value of every full-form entry and frees every node; the list is empty
// afterwards. Null does nothing.
void ReleasePackedValueList(TPPackedValueList* list);

}  // namespace HDB
