/*
 * Checks how a file signature is built, recognised and written. The text is 32 characters: 24 that
 * name the file format, then a part that depends on the program version. The fixture puts raw
 * bytes into one temporary file and opens a new stream for each look at it, so the tests judge
 * what reached the file.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/Runtime/ProgramVersion.h"
#include "HDB/File/THDBFileSignature.h"
#include "support/TempDir.h"

namespace {

using Common::TPFileStream;
using Common::TPFileStreamOptions;

// The tail fits the first three version numbers into four characters: 2.3.5 is padded to " 235",
// 2.4.17 gives 2417 and 10.20.300 is cut to 1020. Beta and RC turn DSR into DSB, SB does not.
// Formats 19 and 24 lie outside 20 to 23 and have no text.
TEST(FileSignature, TextCarriesFormatReleaseAndProgramVersion) {
  const struct {
    int version;
    const char* program;
    const char* signature;  // "" for none
  } cases[] = {
      {21, "2.3.5.123", "KeldrunTech.S/WAHDB V2.1 DSR 235"},
      {20, "2.3.5.123", "KeldrunTech.S/WAHDB V2.0 DSR 235"},
      {23, "2.4.17.311 Beta", "KeldrunTech.S/WAHDB V2.3 DSB2417"},
      {22, "2.4.99.311 RC", "KeldrunTech.S/WAHDB V2.2 DSB2499"},
      {21, "10.20.300.1", "KeldrunTech.S/WAHDB V2.1 DSR1020"},
      {21, "2.4.0.311.3 SB", "KeldrunTech.S/WAHDB V2.1 DSR 240"},
      {19, "2.3.5.123", ""},
      {24, "2.3.5.123", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HDB::FormatFileSignature(c.version, c.program), c.signature) << c.version << " " << c.program;
  }
}

class SignatureFile : public testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    TPFileStream stream(path, TPFileStreamOptions{});
    stream.SetSize(0);
    stream.WriteAt(0, bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
  }
  std::string Read() {
    TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
    std::string bytes(static_cast<size_t>(stream.Size()), '\0');
    stream.ReadAt(0, bytes.data(), stream.Size());
    return bytes;
  }
  int ReadVersion() {
    TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
    return HDB::ReadFileSignature(stream);
  }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("db.hds");
  const std::string ours21 = HDB::FormatFileSignature(21, GetProgramVersion());
};

// The 31-byte case carries all 24 format characters and still answers 0, so a whole 32-byte
// signature has to be there.
TEST_F(SignatureFile, OnlyTheFirst24CharactersTellTheFormat) {
  const struct {
    const char* why;
    std::string bytes;
    int version;
  } cases[] = {
      {"another program's format-22 file", "KeldrunTech.S/WAHDB V2.2 DSB9999 and frames", 22},
      {"format 20 of this program", HDB::FormatFileSignature(20, GetProgramVersion()), 20},
      {"31 bytes are too few", std::string("KeldrunTech.S/WAHDB V2.1 DSR 23"), 0},
      {"another case", "keldrunTech.S/WAHDB V2.1 DSR 235", 0},
      {"an unknown format digit", "KeldrunTech.S/WAHDB V2.4 DSR 235", 0},
  };
  for (const auto& c : cases) {
    Write(c.bytes);
    EXPECT_EQ(ReadVersion(), c.version) << c.why;
  }
}

TEST_F(SignatureFile, WritingWithoutForceOnlyStartsAFile) {
  {
    TPFileStream stream(path, TPFileStreamOptions{});
    EXPECT_TRUE(HDB::WriteFileSignature(stream, 21, false));
    EXPECT_EQ(stream.Size(), 32);
    EXPECT_FALSE(HDB::WriteFileSignature(stream, 23, false));
  }
  EXPECT_EQ(Read(), ours21);
  Write(std::string("KeldrunTech.S/WAHDB V2.0 DSR 100") + "frames behind");
  {
    TPFileStream stream(path, TPFileStreamOptions{});
    // The file now holds 32 + 13 bytes. Force cannot write format 19, which has no text; with
    // format 21 it replaces the first 32 bytes and leaves the 13 behind them alone.
    EXPECT_FALSE(HDB::WriteFileSignature(stream, 21, false));
    EXPECT_FALSE(HDB::WriteFileSignature(stream, 19, true));
    EXPECT_TRUE(HDB::WriteFileSignature(stream, 21, true));
  }
  EXPECT_EQ(Read(), ours21 + "frames behind");
  EXPECT_EQ(ReadVersion(), 21);
}

}  // namespace
