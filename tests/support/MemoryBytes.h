#pragma once
// Byte strings for the stream tests: memory streams made from them and read
// back, and reproducible random bytes.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "Common/Streams/TPMemoryStream.h"

namespace TestSupport {

inline std::unique_ptr<Common::TPMemoryStream> StreamOf(const std::string& bytes) {
  auto stream = std::make_unique<Common::TPMemoryStream>();
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  return stream;
}

inline std::string BytesOf(const Common::TPMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

inline std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace TestSupport
