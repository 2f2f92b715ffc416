/*
 * Formats one signature per file version on first use and keeps them in a table indexed by version
 * minus 20, which both writing and reading go through. Writing puts all 32 bytes at offset 0,
 * while reading compares only the leading 24, so a file from a program with another release letter
 * or number is still recognized. Starting a blank file builds on both: it looks for a signature,
 * scans for zeros behind it, cuts the file and writes a signature only where none was found.
 */
#include "HDB/File/THDBFileSignature.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

constexpr size_t kVersionChars = 4;
constexpr int kJoinedNumbers = 3;
constexpr int kVersionCount = kLastFileVersion - kFirstFileVersion + 1;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// This program's signatures, formatted once.
const std::array<std::string, kVersionCount>& ProgramSignatures() {
  static const std::array<std::string, kVersionCount> signatures = [] {
    std::array<std::string, kVersionCount> texts;
    for (int i = 0; i < kVersionCount; ++i) texts[i] = FormatFileSignature(kFirstFileVersion + i, GetProgramVersion());
    return texts;
  }();
  return signatures;
}

constexpr size_t kZeroScanBytes = 65536;

// Whether the stream holds nothing but zero bytes from `offset` to its end.
// Whether the bytes from `offset` up to `end` (the file's end at most) are all zeros.
bool OnlyZerosIn(Common::TPFileStream& stream, int64_t offset, int64_t end) {
  std::vector<char> buffer(kZeroScanBytes);
  // An empty range, such as an `offset` at or past the end, counts as all zeros.
  end = std::min(end, stream.Size());
  for (int64_t at = offset; at < end;) {
    const int64_t read = stream.ReadAt(at, buffer.data(), std::min(static_cast<int64_t>(buffer.size()), end - at));
    // A failed read answers false, so bytes that could not be checked are never cut away as blank.
    if (read <= 0) return false;
    for (int64_t i = 0; i < read; ++i) {
      if (buffer[static_cast<size_t>(i)] != 0) return false;
    }
    at += read;
  }
  return true;
}

[[noreturn]] void ThrowWriteFailed(int code) {
  throw TPException("Write signature failed, " + Platform::SystemErrorText(code) + " (" + std::to_string(code) + ")");
}

}  // namespace

std::string FormatFileSignature(int version, const std::string& programVersion) {
  if (version < kFirstFileVersion || version > kLastFileVersion) return {};
  std::string text = programVersion;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  // The first three numbers, joined: the first two end at a dot, the third at its last digit.
  std::string joined;
  size_t position = 0;
  // A missing dot makes the piece run to the end of the text and leaves the later pieces empty:
  // "2.4" gives "2", "4" and "", joined "24".
  for (int number = 1; number < kJoinedNumbers; ++number) {
    const size_t dot = std::min(text.find('.', position), text.size());
    joined += text.substr(position, dot - position);
    position = std::min(dot + 1, text.size());
  }
  const size_t end = std::find_if_not(text.begin() + position, text.end(), IsDigit) - text.begin();
  joined += text.substr(position, end - position);
  const std::string rest = text.substr(end);
  const bool preRelease = rest.find("BETA") != std::string::npos || rest.find("RC") != std::string::npos;
  char signature[kFileSignatureSize + 1];
  std::snprintf(signature, sizeof signature, "KeldrunTech.S/WAHDB V2.%d DS%1s%4s", version - kFirstFileVersion,
                preRelease ? "B" : "R", joined.substr(0, kVersionChars).c_str());
  return signature;
}

bool WriteFileSignature(Common::TPFileStream& stream, int version, bool force) {
  if (!force && stream.Size() >= kFileSignatureSize) return false;
  if (version < kFirstFileVersion || version > kLastFileVersion) return false;
  const std::string& signature = ProgramSignatures()[version - kFirstFileVersion];
  int error = 0;
  // With `force` the length is left alone, so the content behind the signature survives.
  if (!force && !stream.SetSize(kFileSignatureSize, &error)) ThrowWriteFailed(error);
  if (stream.WriteAt(0, signature.data(), kFileSignatureSize, &error) != kFileSignatureSize) ThrowWriteFailed(error);
  return true;
}

int ReadFileSignature(Common::TPFileStream& stream) {
  if (stream.Size() < kFileSignatureSize) return 0;
  char head[kSignatureFormatChars];
  if (stream.ReadAt(0, head, kSignatureFormatChars) != kSignatureFormatChars) return 0;
  for (int i = 0; i < kVersionCount; ++i) {
    if (ProgramSignatures()[i].compare(0, kSignatureFormatChars, head, kSignatureFormatChars) == 0) {
      return kFirstFileVersion + i;
    }
  }
  return 0;
}

bool StartBlankFile(Common::TPFileStream& stream, int version, int64_t headerSize) {
  const int found = ReadFileSignature(stream);
  const int64_t from = found != 0 ? kFileSignatureSize : 0;
  // With a `headerSize` of 100 the file must have at least 132 bytes, and bytes 32 to 131 must be
  // zeros; what follows them is then cut off unseen. Without a signature this test does not apply
  // and the whole file must be zeros.
  const bool headerMissing = found != 0 && headerSize > 0 && stream.Size() >= from + headerSize &&
                             OnlyZerosIn(stream, from, from + headerSize);
  if (!headerMissing && !OnlyZerosIn(stream, from, stream.Size())) return false;
  // Cutting to 0 matters when no signature was found: the unforced write below refuses a stream
  // that already has 32 bytes. A signature that was found stays in place.
  if (!stream.SetSize(found != 0 ? kFileSignatureSize : 0)) throw TPException("Cutting a blank file failed");
  if (found == 0) WriteFileSignature(stream, version, false);
  return true;
}

}  // namespace HDB
