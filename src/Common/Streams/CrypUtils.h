#pragma once
// Encryption of settings streams: two layers of AES-128 in CBC mode with
// PKCS #7 padding around the content and a CRC-32 trailer, laid out as
// docs/cipher-stream.md describes. The operations keep no state between calls
// and each works on its own stream: any thread. The key is a process-wide
// setting guarded by its own lock. Keys, IVs and contents are never logged.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

// What the cipher needs of a memory stream: its whole content, which it
// replaces, and its position.
class TPCipherStream {
 public:
  virtual ~TPCipherStream() = default;
  virtual const uint8_t* Memory() const = 0;
  virtual int64_t Size() const = 0;
  // Keeps the first bytes (new ones are zero); a position beyond the new end
  // moves to the end.
  virtual void SetSize(int64_t size) = 0;
  virtual void SetPosition(int64_t position) = 0;
  // Writes at the position, growing the content as needed; the position ends
  // after the bytes. Answers the bytes written.
  virtual int64_t Write(const void* data, int64_t count) = 0;
};

// A cipher stream on a byte string it owns.
class TPStringCipherStream final : public TPCipherStream {
 public:
  explicit TPStringCipherStream(std::string content = {}) : content_(std::move(content)) {}

  const std::string& Content() const { return content_; }
  int64_t Position() const { return position_; }

  const uint8_t* Memory() const override { return reinterpret_cast<const uint8_t*>(content_.data()); }
  int64_t Size() const override { return static_cast<int64_t>(content_.size()); }
  void SetSize(int64_t size) override;
  void SetPosition(int64_t position) override { position_ = position < 0 ? 0 : position; }
  int64_t Write(const void* data, int64_t count) override;

 private:
  std::string content_;
  int64_t position_ = 0;
};

using TPCipherKey = std::array<uint8_t, 16>;

// The key used unless the program sets another. It never changes, so streams
// enciphered with it stay readable.
inline constexpr TPCipherKey DefaultCipherKey = {0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x4B, 0xD8, 0x66,
                                                 0x1F, 0xA0, 0x73, 0xC9, 0x2E, 0x85, 0xB4, 0x5D};

// The key of both layers for all later calls.
void SetCipherKey(const TPCipherKey& key);
TPCipherKey CipherKey();

// The current time, not precise, in nanoseconds since 1979-12-30 UTC.
int64_t CurrentCipherTime();

// Enciphers the whole content with the caller's `code`; `time` feeds the
// inner IV and is stored inside. False for a missing stream or a cipher
// failure, after which the content is undefined and must not be saved.
bool CipherStream(TPCipherStream* stream, int64_t code, int64_t time = CurrentCipherTime());

// Deciphers the whole content; true when the stream holds the plain content,
// positioned at 0. On any failure (wrong code, damage, wrong CRC) the stream
// is emptied and the answer is false.
bool DecipherStream(TPCipherStream* stream, int64_t code);

// One layer with the IV made from `ivValue`: the content is replaced by its
// ciphertext (position at the end); false with the stream unchanged on a
// cipher failure.
bool InternalCipherStream(TPCipherStream& stream, int64_t ivValue);

// One layer back: the content must be a non-zero multiple of 16 bytes with
// valid padding, else false with the stream unchanged; otherwise it is
// replaced by the plaintext (position at the end).
bool InternalDecipherStream(TPCipherStream& stream, int64_t ivValue);
