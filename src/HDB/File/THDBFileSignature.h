#pragma once
// The 32-byte signature at the start of every database file: the format version (20 to 23)
// and the release and version of the program that wrote it. Only the first 24 characters
// identify the format. Stateless; any thread (a stream may be written from several threads:
// its writes are positional).
#include <cstdint>
#include <string>

#include "Common/Streams/TPFileStream.h"

namespace HDB {

inline constexpr int64_t kFileSignatureSize = 32;
// The characters that tell the format.
inline constexpr int64_t kSignatureFormatChars = 24;
inline constexpr int kFirstFileVersion = 20;
inline constexpr int kLastFileVersion = 23;

// The signature of format `version` written by a program whose version text is
// `programVersion` ("2.3.5.123", "2.4.17.311 Beta"): the fixed text of the format, "B" for a
// pre-release ("BETA" or "RC" behind the third number) or "R", and the first three numbers
// joined, cut to 4 characters and right-aligned. Empty for a version without a signature.
std::string FormatFileSignature(int version, const std::string& programVersion);

// Writes this program's signature of `version` at offset 0: always with `force`, else only
// into a stream shorter than 32 bytes, which becomes 32 bytes long. False when nothing was
// written (a signature already there, or a version without one). Throws TPException
// "Write signature failed, ..." when the file refuses the bytes.
bool WriteFileSignature(Common::TPFileStream& stream, int version, bool force);

// The format version whose signature the stream starts with; 0 for none or a stream shorter
// than 32 bytes.
int ReadFileSignature(Common::TPFileStream& stream);
// A writable file that holds nothing but zeros behind its signature, or without one (its
// creation was cut short), starts anew: the signature of `version`, 32 bytes. So does a file
// whose first frame is its header (`headerSize` bytes behind the signature) when that place holds
// zeros only: the header never reached the disk, and nothing behind it is named by anything.
// False, with the file unchanged, for a file with other bytes. Throws TPException when the file
// refuses.
bool StartBlankFile(Common::TPFileStream& stream, int version, int64_t headerSize = 0);

}  // namespace HDB
