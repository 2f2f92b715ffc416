/*
 * Encrypts and decrypts a stream's content in place with two AES-CBC layers and verifies it by a
 * CRC-32. Ciphering appends the CRC, encrypts with an IV made from the time, appends that time and
 * encrypts again with an IV made from the caller's code. Deciphering runs backwards: the code
 * opens the outer layer, and the time found there opens the inner one. Both layers use the
 * process-wide key, so the same key must be set for both directions.
 */
#include "Common/Streams/CrypUtils.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/modes.h>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTime.h"

namespace {

constexpr int64_t BlockSize = CryptoPP::AES::BLOCKSIZE;
constexpr int TimeTrailerSize = 8;
constexpr int CrcTrailerSize = 4;
constexpr int BitsPerByte = 8;

std::mutex keyLock;
TPCipherKey key = DefaultCipherKey;  // guarded by keyLock

using TPCipherIV = std::array<uint8_t, BlockSize>;

// The 16 upper-case hexadecimal digits of the byte-swapped value: the value's
// bytes from the least significant one, as ASCII text.
TPCipherIV IVFromValue(int64_t value) {
  int64_t swapped = value;
  SwapInt64(&swapped);
  // One byte more than the IV, for the terminator that the memcpy leaves out. The value 0x1234
  // gives the text "3412000000000000".
  char text[BlockSize + 1];
  std::snprintf(text, sizeof text, "%016" PRIX64, static_cast<uint64_t>(swapped));
  TPCipherIV iv;
  std::memcpy(iv.data(), text, iv.size());
  return iv;
}

void ReplaceContent(TPCipherStream& stream, const std::string& content) {
  // Sized first because Write never shortens the content: plaintext shorter than its ciphertext
  // would keep the old tail.
  stream.SetSize(static_cast<int64_t>(content.size()));
  stream.SetPosition(0);
  stream.Write(content.data(), static_cast<int64_t>(content.size()));
}

// Runs the whole content through one CBC layer with PKCS #7 padding.
template <class Cipher, class Mode>
bool TransformLayer(TPCipherStream& stream, int64_t ivValue, const char* function) {
  return GuardCall(function, false, [&] {
    const TPCipherKey layerKey = CipherKey();
    const TPCipherIV iv = IVFromValue(ivValue);
    Cipher cipher(layerKey.data(), layerKey.size());
    Mode mode(cipher, iv.data());
    // Collected apart from the stream, whose memory the filter still reads. The content is
    // replaced after MessageEnd, which throws on bad padding when decrypting.
    std::string output;
    CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(output));
    filter.Put(stream.Memory(), static_cast<size_t>(stream.Size()));
    filter.MessageEnd();
    ReplaceContent(stream, output);
    return true;
  });
}

uint32_t ContentCrc32(const TPCipherStream& stream) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), stream.Memory(), static_cast<size_t>(stream.Size())));
}

void AppendLittleEndian(TPCipherStream& stream, uint64_t value, int size) {
  // Holds the larger of the two trailers, so `size` must not exceed 8.
  uint8_t bytes[TimeTrailerSize];
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (BitsPerByte * i));
  stream.SetPosition(stream.Size());
  stream.Write(bytes, size);
}

// Reads the last `size` bytes as a little-endian number and cuts them off.
bool CutTrailer(TPCipherStream& stream, int size, uint64_t& value) {
  const int64_t rest = stream.Size() - size;
  if (rest < 0) return false;
  value = 0;
  // Starts at the highest byte: the trailer 34 12 00 00 gives 0x1234.
  for (int i = size - 1; i >= 0; --i) value = (value << BitsPerByte) | stream.Memory()[rest + i];
  stream.SetSize(rest);
  return true;
}

bool DecipherLayers(TPCipherStream& stream, int64_t code) {
  uint64_t time = 0;
  uint64_t storedCrc = 0;
  // The order is fixed: the time must be cut off before it can serve as the inner IV, and the CRC
  // before the remaining content is summed.
  return InternalDecipherStream(stream, code) && CutTrailer(stream, TimeTrailerSize, time) &&
         InternalDecipherStream(stream, static_cast<int64_t>(time)) &&
         CutTrailer(stream, CrcTrailerSize, storedCrc) && ContentCrc32(stream) == storedCrc;
}

}  // namespace

void TPStringCipherStream::SetSize(int64_t size) {
  content_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // Shrinking pulls the position back to the new end, so the next Write leaves no gap.
  position_ = std::min(position_, Size());
}

int64_t TPStringCipherStream::Write(const void* data, int64_t count) {
  if (count <= 0) return 0;
  const size_t end = static_cast<size_t>(position_ + count);
  if (end > content_.size()) content_.resize(end);
  std::memcpy(content_.data() + position_, data, static_cast<size_t>(count));
  position_ += count;
  return count;
}

void SetCipherKey(const TPCipherKey& newKey) {
  const std::lock_guard<std::mutex> hold(keyLock);
  key = newKey;
}

TPCipherKey CipherKey() {
  const std::lock_guard<std::mutex> hold(keyLock);
  return key;
}

int64_t CurrentCipherTime() { return TPUTCTime::NowNs(false); }

// Padding adds 1 to 16 bytes per layer: 10 content bytes become 14 with the CRC, 16 encrypted, 24
// with the time and 32 at the end.
bool CipherStream(TPCipherStream* stream, int64_t code, int64_t time) {
  if (!stream) return false;
  AppendLittleEndian(*stream, ContentCrc32(*stream), CrcTrailerSize);
  if (!InternalCipherStream(*stream, time)) return false;
  AppendLittleEndian(*stream, static_cast<uint64_t>(time), TimeTrailerSize);
  return InternalCipherStream(*stream, code);
}

bool DecipherStream(TPCipherStream* stream, int64_t code) {
  if (!stream) return false;
  if (!DecipherLayers(*stream, code)) {
    // A failure may come after the outer layer was removed, so the half-deciphered content is
    // dropped.
    stream->SetSize(0);
    stream->SetPosition(0);
    return false;
  }
  stream->SetPosition(0);
  return true;
}

bool InternalCipherStream(TPCipherStream& stream, int64_t ivValue) {
  return TransformLayer<CryptoPP::AES::Encryption, CryptoPP::CBC_Mode_ExternalCipher::Encryption>(
      stream, ivValue, "InternalCipherStream");
}

bool InternalDecipherStream(TPCipherStream& stream, int64_t ivValue) {
  // Padded ciphertext is never empty and fills whole blocks; other sizes are refused before the
  // cipher runs.
  if (stream.Size() < BlockSize || stream.Size() % BlockSize != 0) return false;
  return TransformLayer<CryptoPP::AES::Decryption, CryptoPP::CBC_Mode_ExternalCipher::Decryption>(
      stream, ivValue, "InternalDecipherStream");
}
