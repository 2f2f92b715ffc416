#pragma once
// Text building for fault reports without the C library's formatting: no
// allocation, no locks, so it may run inside a signal handler. Used by the
// fatal-signal report and by the exception reports of guarded functions.
#include <cstddef>
#include <cstdint>

// Appends to a caller-owned buffer; text beyond the capacity is dropped. One
// instance per thread at a time.
class TPFaultText {
 public:
  TPFaultText(char* storage, size_t capacity) : data_(storage), capacity_(capacity) {}

  void Append(const char* text);
  void Append(const char* text, size_t length);
  void AppendChar(char c);
  // At least minDigits hexadecimal digits, more when the value needs them ("%N.Nx").
  void AppendHex(uint64_t value, int minDigits, bool upperCase = false);
  void AppendDecimal(int64_t value);
  // Left-justified in a field of `width` characters ("%-Ns").
  void AppendPadded(const char* text, size_t width);
  // Removes trailing blanks, tabs and line ends.
  void TrimTrailingSpace();

  const char* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
};

// The printf text of "%Le" (six decimals, at least two exponent digits) for a
// finite value; writes at most 32 characters and a terminating zero, returns the length.
size_t FormatExtendedE(long double value, char* out);

// An exception's message as a report shows it: at most 255 bytes (cut at a
// character boundary), trailing line ends removed, every inner line end (LF or
// CR LF) replaced by "\n       ", and "\n       " appended.
void AppendExceptionDescription(TPFaultText& out, const char* message);
