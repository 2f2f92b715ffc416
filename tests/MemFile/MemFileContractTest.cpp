/*
 * Checks the handle-based MemFile functions as a caller sees them: what they answer, which order
 * of calls they accept and what they leave in the folder. A handle is acquired, then either
 * declares channels, creates a file, writes values and finishes with MemFileCloseCreated, or opens
 * a file, reads it and ends with MemFileClose. While writing, the data sits in a hidden temporary
 * that gets the final name at the successful close. Reading follows a cursor: each value comes
 * with a step, and time plus step asks for the next one. Times are counted in days.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "MemFile/MemFile.h"
#include "MemFileTestSupport.h"
#include "support/HeldFiles.h"
#include "support/TempDir.h"

namespace {

using namespace MemFileTest;

constexpr double kInf = std::numeric_limits<double>::infinity();

class MemFileContract : public ::testing::Test {
protected:
  // Handles outlast a test's fixture object, so one left held by a failed test would make the next
  // acquire fail. Releasing a handle that is not held just answers 0. This runs before dir_ is
  // destroyed, so an unfinished temporary can still be removed from its folder.
  void TearDown() override {
    for (int32_t h = 1; h <= 8; ++h) MemFileReleaseHandle(h);
  }
  // Answers 0 on success and 2 on a refusal, unlike the acquire, create, write and close calls,
  // where 1 is success and 0 a refusal.
  int32_t Open(int32_t handle, const std::string& path) {
    return MemFileOpen(handle, path.c_str(), &count_, &start_, &end_);
  }
  // Handle 2 creating `path` with channel 1 and one value written.
  void CreateWithOneValue(const std::string& path) {
    // The ASSERT macros leave this helper but not the calling test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(MemFileAcquireHandle(2), 1);
    ASSERT_EQ(MemFileCreateChannel(2, 1, "a", "", "", 0, 1, 0, 0, 2), 1);
    ASSERT_EQ(MemFileCreate(2, path.c_str(), "", 45000), 1);
    ASSERT_EQ(MemFileWriteValue(2, 1, 1.0f, 45000.5, 1, 1), 1);
  }
  TestSupport::TempDir dir_;
  // Starts at -1, so that an open that does not fill it in differs from a file with 0 channels.
  int32_t count_ = -1;
  double start_ = 0, end_ = 0;
};

// Copies the bit pattern instead of converting the number, which is how a NaN with a chosen
// payload is made.
float FloatOfBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(MemFileContract, HandlesAreAcquiredOnceEachAndOnlyOneToEight) {
  struct Case {
    int32_t handle;
    int32_t answer;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, "below the range"}, {9, 0, "above the range"}, {-1, 0, "negative"},
      {1, 1, "free"},            {2, 1, "free, beside 1"},  {1, 0, "already held"},
      {8, 1, "the last one"},
  };
  // The order of the rows matters: handle 1 is refused in the sixth because the fourth acquired
  // it.
  for (const Case& c : cases) EXPECT_EQ(MemFileAcquireHandle(c.handle), c.answer) << c.why;
  EXPECT_EQ(MemFileReleaseHandle(9), 0);
  EXPECT_EQ(MemFileReleaseHandle(3), 0) << "never acquired";
  EXPECT_EQ(MemFileReleaseHandle(1), 1);
  EXPECT_EQ(MemFileReleaseHandle(1), 0) << "released twice";
  EXPECT_EQ(MemFileAcquireHandle(1), 1) << "acquirable again";
}

TEST_F(MemFileContract, HandlesOneAndTwoWorkIndependently) {
  const std::string a = dir_.Path("a.dwk");
  ASSERT_TRUE(WriteFile(a, {Plan(5, "a", {{1.5f, 45000.5, 1}})}));
  ASSERT_EQ(MemFileAcquireHandle(1), 1);
  ASSERT_EQ(Open(1, a), 0);
  // Handle 2 creates a file while handle 1 holds the open one.
  ASSERT_EQ(MemFileAcquireHandle(2), 1);
  ASSERT_EQ(MemFileCreateChannel(2, 7, "n", "u", "c", 0, 1, 0, 0, 2), 1);
  ASSERT_EQ(MemFileCreate(2, dir_.Path("b.dwk").c_str(), "", 45000.0), 1);
  ASSERT_EQ(MemFileWriteValue(2, 7, 2.5f, 45000.25, 1, 1), 1);
  // Channel 5 exists in the file handle 1 has open, so the refusal comes from the handle's mode
  // and not from an unknown ID.
  EXPECT_EQ(MemFileWriteValue(1, 5, 2.5f, 45000.25, 1, 1), 0) << "handle 1 is reading";
  EXPECT_EQ(ReadChannel(2, 5, 0).size(), 0u) << "handle 2 has no open file";
  ASSERT_EQ(MemFileCloseCreated(2, 45001.0), 1);
  // Handle 1 must still deliver its own value 1.5 after handle 2 has written and closed another
  // file.
  const std::vector<Value> got = ReadChannel(1, 5, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 1.5f);
  EXPECT_EQ(MemFileClose(1), 1);
  EXPECT_EQ(MemFileReleaseHandle(1), 1);
  EXPECT_EQ(MemFileReleaseHandle(2), 1);
}

// Takes handle 3 through its whole life: not acquired, acquired, declaring, writing, reading and
// closed again. Each state tries the calls that do not belong to it, and a refusal must leave the
// handle as it was, since later steps build on the same handle.
TEST_F(MemFileContract, CallsOutOfOrderAreRefused) {
  const std::string path = dir_.Path("x.dwk");
  const std::string existing = dir_.Path("old.dwk");
  ASSERT_TRUE(WriteFile(existing, {Plan(1, "a", {{1, 45000.1, 1}})}));
  float f = 0;
  double t = 0, s = 0;
  uint8_t b = 0;
  int32_t w1 = 0, w2 = 0;
  // Room for the longest text of 255 bytes and its terminating zero.
  char name[256], unit[256], comment[256];
  const std::string text255(255, 'a'), text256(256, 'a');
  // Nothing acquired.
  EXPECT_EQ(Open(3, existing), 2);
  EXPECT_EQ(MemFileCreateChannel(3, 1, "", "", "", 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(MemFileCreate(3, path.c_str(), "", 45000), 0);
  EXPECT_EQ(MemFileClose(3), 0);
  EXPECT_EQ(MemFileCloseCreated(3, 45000), 0);
  ASSERT_EQ(MemFileAcquireHandle(3), 1);
  // Acquired, no file.
  EXPECT_EQ(MemFileReadValue(3, 1, 0, &f, &t, &s, &b), 2);
  EXPECT_EQ(MemFileGetChannelInfo(3, 0, &w1, &w2, name, unit, comment, &f, &f, &f, &f, &b), 0);
  EXPECT_EQ(MemFileWriteValue(3, 1, 0, 45000, 1, 1), 0);
  // Declarations: texts up to 255 bytes, each ID once.
  EXPECT_EQ(MemFileCreateChannel(3, 1, text255.c_str(), text255.c_str(), text255.c_str(), 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(MemFileCreateChannel(3, 1, "again", "", "", 0, 0, 0, 0, 0), 0) << "duplicate ID";
  // This and the next refusals must not leave ID 2 declared; the write to ID 2 further down relies
  // on that.
  EXPECT_EQ(MemFileCreateChannel(3, 2, text256.c_str(), "", "", 0, 0, 0, 0, 0), 0) << "name of 256";
  EXPECT_EQ(MemFileCreateChannel(3, 2, "", text256.c_str(), "", 0, 0, 0, 0, 0), 0) << "unit of 256";
  EXPECT_EQ(MemFileCreateChannel(3, 2, "", "", text256.c_str(), 0, 0, 0, 0, 0), 0) << "comment of 256";
  EXPECT_EQ(MemFileCreateChannel(3, 2, nullptr, "", "", 0, 0, 0, 0, 0), 0) << "no name";
  EXPECT_EQ(MemFileCreate(3, path.c_str(), text256.c_str(), 45000), 0) << "comment of 256";
  EXPECT_EQ(MemFileCreate(3, path.c_str(), "", std::nan("")), 0) << "start not finite";
  EXPECT_EQ(MemFileCreate(3, "", "", 45000), 0) << "empty path";
  EXPECT_EQ(MemFileCreate(3, dir_.Path("none/x.dwk").c_str(), "", 45000), 0) << "no such folder";
  // Succeeds with the channel declared earlier, so the failed creates above have not dropped the
  // declarations.
  ASSERT_EQ(MemFileCreate(3, path.c_str(), text255.c_str(), 45000), 1);
  EXPECT_EQ(MemFileCreateChannel(3, 9, "late", "", "", 0, 0, 0, 0, 0), 0) << "a declaration after the create";
  EXPECT_EQ(MemFileCreate(3, dir_.Path("y.dwk").c_str(), "", 45000), 0) << "already writing";
  EXPECT_EQ(Open(3, existing), 2) << "writing";
  EXPECT_EQ(MemFileWriteValue(3, 2, 0, 45000, 1, 1), 0) << "undeclared ID";
  EXPECT_EQ(MemFileWriteValue(3, 1, 0, kInf, 1, 1), 0) << "time not finite";
  EXPECT_EQ(MemFileWriteValue(3, 1, 0, 45000, 1, 2), 0) << "a count other than 1";
  EXPECT_EQ(MemFileWriteValue(3, 1, 0.5f, 45000.5, 1, 1), 1);
  // Finishing the file ends the writing state but keeps the handle acquired, so the open below
  // needs no new acquire.
  EXPECT_EQ(MemFileCloseCreated(3, 45001), 1);
  // An open holds the handle until closed.
  ASSERT_EQ(Open(3, path), 0);
  EXPECT_EQ(Open(3, existing), 2) << "already reading";
  EXPECT_EQ(MemFileCloseCreated(3, 45001), 0) << "reading, not writing";
  // The file has one channel, so 0 is its single valid index.
  EXPECT_EQ(MemFileGetChannelInfo(3, 1, &w1, &w2, name, unit, comment, &f, &f, &f, &f, &b), 0) << "index past the count";
  EXPECT_EQ(MemFileGetChannelInfo(3, -1, &w1, &w2, name, unit, comment, &f, &f, &f, &f, &b), 0);
  ASSERT_EQ(MemFileGetChannelInfo(3, 0, &w1, &w2, name, unit, comment, &f, &f, &f, &f, &b), 1);
  EXPECT_EQ(std::string(name), text255);
  EXPECT_EQ(MemFileReadValue(3, 1, 0, nullptr, &t, &s, &b), 2) << "no value out";
  // ReadValue tells two failures apart: 1 means that no value was found, 2 that the call itself
  // could not be served, as with a missing output pointer or no open file.
  EXPECT_EQ(MemFileReadValue(3, 2, 0, &f, &t, &s, &b), 1) << "no such key";
  EXPECT_EQ(MemFileReadValue(3, 1, std::nan(""), &f, &t, &s, &b), 1) << "a NaN time finds nothing";
  EXPECT_EQ(MemFileClose(3), 1);
  // Closing an acquired handle answers 1 even with nothing open; before the acquire the same call
  // answered 0.
  EXPECT_EQ(MemFileClose(3), 1) << "nothing open: closed all the same";
  EXPECT_EQ(MemFileReadValue(3, 1, 0, &f, &t, &s, &b), 2);
}

TEST_F(MemFileContract, CreateNeverTouchesAnExistingFileAndUnfinishedFilesLeaveNothing) {
  const std::string existing = dir_.Path("keep.dwk");
  PutBytes(existing, {1, 2, 3});
  const std::string link = dir_.Path("dangling.dwk");
  // The link's target does not exist. A check that follows links would take the path for free, yet
  // the folder entry is there.
  ASSERT_EQ(symlink(dir_.Path("nowhere").c_str(), link.c_str()), 0);
  ASSERT_EQ(MemFileAcquireHandle(2), 1);
  ASSERT_EQ(MemFileCreateChannel(2, 1, "a", "", "", 0, 1, 0, 0, 2), 1);
  // Cleared before each create, because a successful call need not reset errno and an old value
  // could pass for the new reason.
  errno = 0;
  EXPECT_EQ(MemFileCreate(2, existing.c_str(), "", 45000), 0);
  EXPECT_EQ(errno, EEXIST) << "the refusal's reason";
  errno = 0;
  EXPECT_EQ(MemFileCreate(2, link.c_str(), "", 45000), 0) << "a dangling link counts as existing";
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(MemFileCreate(2, dir_.Path("none/x.dwk").c_str(), "", 45000), 0);
  EXPECT_EQ(errno, ENOENT) << "the system's reason";
  errno = 0;
  EXPECT_EQ(MemFileCreate(2, "", "", 45000), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FileBytes(existing), (std::vector<uint8_t>{1, 2, 3}));
  // After a failed create the close answers 1 and drops the declarations.
  EXPECT_EQ(MemFileCloseCreated(2, 45001), 1);
  EXPECT_EQ(MemFileWriteValue(2, 1, 0, 45000, 1, 1), 0);

  struct Case {
    const char* why;
    // MemFileReleaseHandle and MemFileClose share this signature, so one loop can check both ways
    // of giving up a file being written.
    int32_t (*end)(int32_t);
  };
  const Case ends[] = {{"released", MemFileReleaseHandle}, {"closed", MemFileClose}};
  for (const Case& c : ends) {
    // The answer is left unchecked because it differs: the first round finds the handle still held
    // and gets 0, the second comes after a release and gets 1.
    MemFileAcquireHandle(2);
    ASSERT_EQ(MemFileCreateChannel(2, 1, "a", "", "", 0, 1, 0, 0, 2), 1);
    ASSERT_EQ(MemFileCreate(2, dir_.Path("new.dwk").c_str(), "", 45000), 1);
    // 20,000 values exceed one block of 16,384, so the file is given up with a full block behind
    // it and 3,616 values in the next.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(MemFileWriteValue(2, 1, 1.0f, 45000 + i * 1e-5, 1, 1), 1);
    // The three names are keep.dwk, dangling.dwk and the temporary.
    EXPECT_EQ(FolderNames(dir_.Root()).size(), 3u) << "the hidden temporary while writing";
    // Neither call finishes the file; that takes MemFileCloseCreated. The temporary must go and
    // new.dwk must not appear.
    EXPECT_EQ(c.end(2), 1) << c.why;
    EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"dangling.dwk", "keep.dwk"})) << c.why;
  }
}

// The temporary is held from the create to the close, so that a clean-up of another run leaves
// it alone.
TEST_F(MemFileContract, TheTemporaryIsHeldWhileTheFileIsWritten) {
  const std::string path = dir_.Path("held.dwk");
  ASSERT_NO_FATAL_FAILURE(CreateWithOneValue(path));
  const std::vector<std::string> names = FolderNames(dir_.Root());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 10), ".held.dwk.");
  // A dot, the 8 bytes of held.dwk, another dot and 6 varying characters: 1 + 8 + 1 + 6 = 16.
  EXPECT_EQ(names[0].size(), 16u);
  EXPECT_TRUE(TestSupport::HeldElsewhere(dir_.Path(names[0])));
  EXPECT_EQ(MemFileCloseCreated(2, 45001), 1);
  EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"held.dwk"}));
  EXPECT_FALSE(TestSupport::HeldElsewhere(path));
}

// Every file name up to 255 bytes: the temporary's name part is cut to 247 bytes (not inside a
// UTF-8 sequence), so that `.<name>.XXXXXX` fits the folder entry.
TEST_F(MemFileContract, EveryNameUpToNameMaxIsWritten) {
  const std::string umlaut = "\xC3\xA4";
  struct Case {
    std::string name;
    size_t kept;  // bytes of the name in the temporary's name
  };
  // The names have 247, 248, 255 and 253 bytes. With 247 kept, the temporary's name has 1 + 247 +
  // 7 = 255 bytes, the limit. In the last row byte 247 is the first half of the two-byte umlaut,
  // so the cut moves back to 246.
  const Case cases[] = {{std::string(243, 'n') + ".dwk", 247},
                        {std::string(244, 'n') + ".dwk", 247},
                        {std::string(251, 'n') + ".dwk", 247},
                        {std::string(246, 'n') + umlaut + "n.dwk", 246}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string path = dir_.Path(c.name);
    ASSERT_NO_FATAL_FAILURE(CreateWithOneValue(path));
    const std::vector<std::string> names = FolderNames(dir_.Root());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(names[0].size(), size_t{NAME_MAX});
    // The last 7 bytes are a dot and six characters that differ from run to run, so they are taken
    // from the name found and the rest is compared.
    EXPECT_EQ(names[0], "." + c.name.substr(0, c.kept) + names[0].substr(names[0].size() - 7));
    EXPECT_EQ(MemFileCloseCreated(2, 45001), 1);
    EXPECT_EQ(FolderNames(dir_.Root()), std::vector<std::string>{c.name});
    // The next round acquires handle 2 again and expects a single name in the folder, so both the
    // handle and the file must go.
    MemFileReleaseHandle(2);
    std::filesystem::remove(path);
  }
}

TEST_F(MemFileContract, CloseCreatedRefusesAPathThatAppearedMeanwhile) {
  const std::string path = dir_.Path("late.dwk");
  ASSERT_NO_FATAL_FAILURE(CreateWithOneValue(path));
  // The path was free at the create and is taken now, so the close has to find this out itself
  // instead of replacing the file.
  PutBytes(path, {9, 9});
  EXPECT_EQ(MemFileCloseCreated(2, 45001), 0);
  EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"late.dwk"})) << "no temporary left";
}

// Writes IDs, texts, floats, times and states with unusual bit patterns and compares them bit by
// bit after reading. An ordinary comparison would not do: NaN differs from itself, and -0.0 equals
// 0.0.
TEST_F(MemFileContract, EveryBitComesBackExactly) {
  std::vector<ChannelPlan> channels = {Plan(0, "zero"), Plan(-1, "minus one"),
                                       Plan(std::numeric_limits<int64_t>::min(), "min"),
                                       Plan(0x123456789abcdef0, "big")};
  // Single bytes above 0x7F that are not valid UTF-8; texts must come back as the same bytes,
  // without conversion.
  channels[0].unit = "\xb5V";
  channels[0].comment = "c\xe4";
  channels[2].scaleMin = -0.0f;
  channels[2].scaleMax = FloatOfBits(0x7fc12345);
  channels[2].toleranceMin = -std::numeric_limits<float>::infinity();
  channels[2].toleranceMax = std::numeric_limits<float>::infinity();
  channels[2].digits = 255;
  // The first three are NaNs, one quiet and two signalling; a conversion to double and back could
  // change the signalling ones.
  const float specials[] = {FloatOfBits(0x7fc00001), FloatOfBits(0xffbfffff), FloatOfBits(0x7f800001),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 3.4028235e38f};
  for (int s = 0; s < 256; ++s) {
    // Values alternate between channels 0 and 1 and go round the nine specials, so with s = 10
    // channel 0 gets the second special. As 9 is odd, both channels meet all nine. The state runs
    // through each byte value from 0 to 255.
    channels[s % 2].values.push_back({specials[s % std::size(specials)], 45000.0 + s / 86400.0, static_cast<uint8_t>(s)});
  }
  // The two times are equal as numbers and differ in the sign bit, so both the stored order and
  // the bits must be kept. Channel 3 stays without values.
  channels[2].values = {{1.0f, -0.0, 0}, {2.0f, 0.0, 0xff}};
  const std::string path = dir_.Path("bits.dwk");
  ASSERT_TRUE(WriteFile(path, channels));
  ASSERT_EQ(MemFileAcquireHandle(2), 1);
  ASSERT_EQ(Open(2, path), 0);
  ASSERT_EQ(count_, 4);
  for (int32_t i = 0; i < count_; ++i) {
    const ChannelPlan& want = channels[i];
    int32_t low = 0, high = 0;
    char name[256], unit[256], comment[256];
    float smin, smax, tmin, tmax;
    uint8_t digits;
    ASSERT_EQ(MemFileGetChannelInfo(2, i, &low, &high, name, unit, comment, &smin, &smax, &tmin, &tmax, &digits), 1);
    // The ID comes as two signed halves. Going through uint32_t keeps the low half from being
    // sign-extended over the high one: for 0x123456789abcdef0 the low half 0x9abcdef0 is negative
    // as an int32_t.
    const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                             static_cast<uint32_t>(low));
    EXPECT_EQ(key, want.id) << i;
    EXPECT_EQ(std::string(name), want.name);
    EXPECT_EQ(std::string(unit), want.unit);
    EXPECT_EQ(std::string(comment), want.comment);
    EXPECT_TRUE(SameBits(smin, want.scaleMin) && SameBits(smax, want.scaleMax) && SameBits(tmin, want.toleranceMin) &&
                SameBits(tmax, want.toleranceMax))
        << i;
    EXPECT_EQ(digits, want.digits);
    // Starts at minus infinity, so that no stored time lies before the search.
    const std::vector<Value> got = ReadChannel(2, key, -kInf);
    ASSERT_EQ(got.size(), want.values.size()) << i;
    for (size_t v = 0; v < got.size(); ++v) {
      EXPECT_TRUE(SameBits(got[v].value, want.values[v].value)) << i << "/" << v;
      EXPECT_TRUE(SameBits(got[v].time, want.values[v].time)) << i << "/" << v;
      EXPECT_EQ(got[v].state, want.values[v].state) << i << "/" << v;
    }
  }
  EXPECT_EQ(start_, -0.0) << "the smallest value time is earlier than the given start";
}

TEST_F(MemFileContract, TheReadersLoopGivesEveryValueOnceInStoredOrder) {
  // Equal and backward times (the autumn hour), block ends at 16,384 values and
  // values of two channels written in turns, so each has several blocks.
  const double hour = 1.0 / 24;
  std::vector<Value> a;
  // The value is the index, so a lost, doubled or swapped value shows at its position. The times
  // run from 45000 to 45000.039999.
  for (int i = 0; i < 40000; ++i) a.push_back({static_cast<float>(i), 45000 + i * 1e-6, 1});
  a[100].time = a[99].time;                 // equal
  a[200].time = a[199].time - hour;         // backward
  // Index 16383 is the last of the first block of 16,384 values and 16384 the first of the second;
  // 32767 and 32768 meet at the next block end.
  a[16383].time = a[16384].time;            // equal across a block end
  a[32768].time = a[32767].time - hour;     // backward across a block end
  std::vector<Value> b = {{7, 44000, 3}, {8, 44000, 4}};
  const std::string path = dir_.Path("loop.dwk");
  ASSERT_EQ(MemFileAcquireHandle(2), 1);
  ASSERT_EQ(MemFileCreateChannel(2, 10, "a", "", "", 0, 1, 0, 0, 2), 1);
  ASSERT_EQ(MemFileCreateChannel(2, 20, "b", "", "", 0, 1, 0, 0, 2), 1);
  ASSERT_EQ(MemFileCreate(2, path.c_str(), "", 45000.0), 1);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(MemFileWriteValue(2, 10, a[i].value, a[i].time, a[i].state, 1), 1);
    if (i == 5000 || i == 30000) {
      // The integer division picks the value: 5000 / 30000 is 0 and 30000 / 30000 is 1.
      const Value& v = b[i / 30000];
      ASSERT_EQ(MemFileWriteValue(2, 20, v.value, v.time, v.state, 1), 1);
    }
  }
  ASSERT_EQ(MemFileCloseCreated(2, 45000.01), 1);
  ASSERT_EQ(Open(2, path), 0);
  // Channel 20 holds times of 44000, before the 45000 given at the create, so the span starts at
  // the earliest value.
  EXPECT_EQ(start_, 44000.0);
  // The last value's time 45000.039999 is later than the 45000.01 given at the close and wins. A
  // day has 86,400,000 milliseconds, so 5 ms are added.
  EXPECT_EQ(end_, std::max(45000.01, a.back().time) + 5.0 / 86400000.0);
  int32_t last = -1;
  const std::vector<Value> got = ReadChannel(2, 10, 40000, &last);
  EXPECT_EQ(last, 0) << "ended by step 0";
  ASSERT_EQ(got.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(SameBits(got[i].time, a[i].time) && got[i].value == a[i].value) << i;
  }
  const std::vector<Value> other = ReadChannel(2, 20, 0);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].value, 8);

  // A time that does not continue the cursor finds the first stored value at or after it.
  float f;
  double t, step;
  uint8_t s;
  ASSERT_EQ(MemFileReadValue(2, 10, a[150].time, &f, &t, &step, &s), 0);
  EXPECT_EQ(f, 150) << "the first stored at or after; the backward value at 200 comes later";
  // Goes back in time, so the cursor is not continued and a new search runs; 99 and 100 share this
  // time.
  ASSERT_EQ(MemFileReadValue(2, 10, a[99].time, &f, &t, &step, &s), 0);
  EXPECT_EQ(f, 99) << "of two equal times the first";
  EXPECT_EQ(step, std::nextafter(t, kInf) - t) << "an equal next time: the smallest step";
  // Just the cursor can give 100 here: its time lies below t + step, so a new search for the first
  // value at or after that time would find 101.
  ASSERT_EQ(MemFileReadValue(2, 10, t + step, &f, &t, &step, &s), 0);
  EXPECT_EQ(f, 100) << "continuing the cursor";
  EXPECT_EQ(MemFileReadValue(2, 10, 46000, &f, &t, &step, &s), 1) << "after the last time";
  // Found by a new search, as 46000 before it gave nothing. The step 0 tells a reading loop to
  // stop.
  ASSERT_EQ(MemFileReadValue(2, 10, a.back().time, &f, &t, &step, &s), 0);
  EXPECT_EQ(step, 0) << "the last value";
  // With step 0 this asks for the same time again, yet it counts as continuing after the last
  // value and finds nothing instead of repeating it.
  EXPECT_EQ(MemFileReadValue(2, 10, t + step, &f, &t, &step, &s), 1) << "continuing past the last value";
}

TEST_F(MemFileContract, AFileWithoutChannelsOpensWithItsOwnSpan) {
  const std::string path = dir_.Path("empty.dwk");
  ASSERT_TRUE(WriteFile(path, {}, 45000.0, 45000.5));
  ASSERT_EQ(MemFileAcquireHandle(1), 1);
  ASSERT_EQ(Open(1, path), 0);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(start_, 45000.0);
  // The span's end is moved by 5 ms in a file without values too.
  EXPECT_EQ(end_, 45000.5 + 5.0 / 86400000.0);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 128 + 9 + 4) << "header, directory with the comment \"test\"";
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // others read.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

}  // namespace
