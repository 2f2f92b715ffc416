#pragma once
// Packed sections of memory streams: a zlib-packed section behind a kept header
// (ZipStream writes it, UnzipStream reads it) and the reader that every packed
// section with a leading uint32 length shares. Stateless; any thread, one thread
// per stream.
//
// A section: the uint32 length of the unpacked data, then the packed data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Common/Streams/TPMemoryStream.h"

namespace Common {

// Data below this size is not worth packing.
inline constexpr int64_t kMinPackedBytes = 40;
// The largest unpacked length a reader accepts (64 MiB).
inline constexpr uint32_t kMaxUnpackedLength = 0x4000000;

// Packs the bytes behind the first `keepBytes` bytes of `stream` with zlib at
// `level`. On success `stream` is replaced by a new stream holding the kept
// bytes and the section, and the answer is true. Without `force`, data under
// kMinPackedBytes and data that packing does not make smaller stay as they are
// (false), as does everything when zlib fails.
bool ZipStream(std::unique_ptr<TPMemoryStream>& stream, int64_t keepBytes, int level, bool force);

// Unpacks the zlib section of `sectionSize` bytes at `offset` of `source` into
// `target`, which afterwards holds exactly the unpacked data; false leaves it
// empty.
bool UnzipStream(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t sectionSize);

// Unpacks `packedSize` bytes into exactly `plainSize` bytes; false when they do
// not unpack, or not to exactly that many.
using TPSectionDecoder = bool (*)(const uint8_t* packed, size_t packedSize, uint8_t* plain, size_t plainSize);

// The reader of every section: refuses a section of 4 bytes or less, one that
// does not lie inside `source` and an announced length above
// kMaxUnpackedLength, sizes `target` once to the announced length and lets
// `decode` fill it. False leaves `target` empty.
bool UnpackSection(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t sectionSize,
                   TPSectionDecoder decode);

}  // namespace Common
