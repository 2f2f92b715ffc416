// The ring-data set: the description, the search and registration of its files, the file order,
// supersede and the selection for a range.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/RingDataSet.h"
#include "Morvane/Import/RingFileBuilder.h"
#include "Morvane/MorvaneMessages.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using RingTest::Description;
using RingTest::kGroup;
using RingTest::kSerial;
using RingTest::kTen;
using RingTest::ProgramNs;
using RingTest::RingFile;
using RingTest::RingName;

// Each test gets its own temporary folder, holding the description file and, beside it, the data
// and config folders that the description names by relative path.
class RingDataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    std::filesystem::create_directories(dir_.Path("data"));
    std::filesystem::create_directories(dir_.Path("config"));
  }
  // The file name is fixed, so a later call in the same test replaces the earlier description. The
  // table tests rely on this to run every case against one path.
  std::string WriteDescription(const std::string& text) {
    const std::string path = dir_.Path("set.ExternalDataStorage-xml");
    RingTest::WriteText(path, text);
    return path;
  }
  // The folder names are relative and resolve against the description's own folder. The two hex
  // ids must equal kGroup and kSerial, because the ring file names are built from those constants
  // and the search would otherwise find nothing.
  std::string Good() { return WriteDescription(Description("config", "data", "Tank", "0000BEEF", "00C0FFEE")); }
  std::string Data(const std::string& name) { return dir_.Path("data/" + name); }

  TestSupport::TempDir dir_;
};

TEST_F(RingDataSetTest, UsableDescriptions) {
  struct Case {
    const char* why;
    std::string text;
    uint32_t deviceId;
    const char* groupName;
    const char* configFolder;  // relative to the test folder
  };
  // The device id comes from HighID only when that is 8 hex digits and not zero; otherwise the
  // serial number stands in, as the 00000000 and 7-digit cases show. The last case names folders
  // that SetUp never creates, so reading a description must not depend on its folders existing.
  const Case cases[] = {
      {"no Misc: the serial", Description("config", "data", "Tank", "0000BEEF", "00C0FFEE"), kSerial, "Tank",
       "config/"},
      {"HighID", Description("config", "data", "Tank", "0000BEEF", "00C0FFEE", "12345678"), 0x12345678, "Tank",
       "config/"},
      {"HighID 00000000: the serial", Description("config", "data", "Tank", "0000BEEF", "00C0FFEE", "00000000"),
       kSerial, "Tank", "config/"},
      {"HighID of 7 digits: the serial", Description("config", "data", "Tank", "0000BEEF", "00C0FFEE", "1234567"),
       kSerial, "Tank", "config/"},
      {"empty name", Description("config", "data", "", "0000BEEF", "00C0FFEE"), kSerial, "Group_0x0000BEEF",
       "config/"},
      {"backslashes separate, trailing separator kept once",
       Description("sub\\config\\", "a/b", "Tank", "0000BEEF", "00C0FFEE"), kSerial, "Tank", "sub/config/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = WriteDescription(c.text);
    // The log lives for one case only, so the expected count of 1 is not raised by the messages of
    // earlier cases.
    TestSupport::ScopedRecordingLog log;
    SPRingDescription description;
    ASSERT_TRUE(ReadExternalDataStorage(path, description)) << description.problem;
    EXPECT_EQ(description.deviceId, c.deviceId);
    EXPECT_EQ(description.serialNo, kSerial);
    EXPECT_EQ(description.groupId, kGroup);
    EXPECT_EQ(description.groupName, c.groupName);
    // The folder is stored absolute, with forward slashes and exactly one trailing separator:
    // "config" gains one, while "sub\config\" becomes "sub/config/" and gets no second one.
    EXPECT_EQ(description.configFolder, dir_.Root() + "/" + c.configFolder);
    EXPECT_EQ(log.Count("Ring data of '" + path + "': configurations in '" + description.configFolder +
                        "', ring files in '" + description.dataFolder + "'."),
              1u);
  }
}

TEST_F(RingDataSetTest, UnusableDescriptions) {
  const std::string good = Description("config", "data", "Tank", "0000BEEF", "00C0FFEE");
  // Cuts one piece out of the good description. The piece must match the generated text exactly,
  // including quotes and the leading space of an attribute: if it is not found, find returns npos
  // and erase throws std::out_of_range.
  const auto without = [&good](const std::string& item) {
    std::string text = good;
    text.erase(text.find(item), item.size());
    return text;
  };
  struct Case {
    const char* why;
    std::string text;
    const char* problem;
  };
  const Case cases[] = {
      {"broken XML", "<ExternalDataStorage><ConfigPath>x</Config",
       "it is not well-formed XML (XML Parser Error: Missing '>', read children from ConfigPath)"},
      {"no ConfigPath", without("<ConfigPath>config</ConfigPath>"), "ConfigPath is missing"},
      {"no DataPath", without("<DataPath>data</DataPath>"), "DataPath is missing"},
      {"no StorageGroup", without("<StorageGroup Name=\"Tank\" ID=\"0000BEEF\"/>"), "StorageGroup is missing"},
      {"no Name", without(" Name=\"Tank\""), "StorageGroup has no Name"},
      {"no ID", without(" ID=\"0000BEEF\""), "the StorageGroup ID is not 8 hexadecimal digits other than 0"},
      {"ID 0", Description("config", "data", "Tank", "00000000", "00C0FFEE"),
       "the StorageGroup ID is not 8 hexadecimal digits other than 0"},
      {"ID of 7 digits", Description("config", "data", "Tank", "000BEEF", "00C0FFEE"),
       "the StorageGroup ID is not 8 hexadecimal digits other than 0"},
      {"SerialNo 0", Description("config", "data", "Tank", "0000BEEF", "00000000"),
       "the SerialNo of Status/Hardware is not 8 hexadecimal digits other than 0"},
      {"no Hardware", without("<Hardware SerialNo=\"00C0FFEE\"/>"),
       "the SerialNo of Status/Hardware is not 8 hexadecimal digits other than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = WriteDescription(c.text);
    SPRingDescription description;
    EXPECT_FALSE(ReadExternalDataStorage(path, description));
    EXPECT_EQ(description.problem, c.problem);
    // A failed read must leave the device id at 0, so that a half-read description cannot pass for
    // a usable one.
    EXPECT_EQ(description.deviceId, 0u);
    // Recording starts after the direct read above, so the counted message comes from
    // RegisterRingDataSet, which wraps the same problem text in a full sentence.
    TestSupport::ScopedRecordingLog log;
    TPRingDataSet set;
    TPUTCTime from, to;
    EXPECT_FALSE(RegisterRingDataSet(path, true, set, from, to));
    EXPECT_EQ(log.Count("The ring-data description '" + path + "' cannot be used: " + c.problem + "."), 1u);
  }
}

// The search takes the pattern's files (any case) and leaves decoys; a refused file is kept in
// the refused list, an empty one counted; the range spans the registered files.
TEST_F(RingDataSetTest, SearchAndRegistration) {
  const std::string path = Good();
  RingFile first;
  // The two files overlap: this one covers 0 to 60 seconds after kTen, the next one 30 to 600. The
  // set's range must therefore take its start from the first and its end from the second.
  first.Double(1, kTen, 1.0).Double(1, kTen + 60, 2.0);
  first.Write(Data(RingName(kSerial, kGroup, 1)));
  RingFile second;
  second.Double(1, kTen + 30, 1.0).Double(2, kTen + 600, 2.0);
  std::string upper = RingName(kSerial, kGroup, 2);
  // Replaces the last five characters, ".ring", with upper case; the file must still be found, and
  // be listed under the name it has on disk.
  upper.replace(upper.size() - 5, 5, ".RING");
  second.Write(Data(upper));
  RingFile refused({.magic = false, .version = 5});
  // The value lies 600 seconds before kTen, so the expected start of the range would move if a
  // refused file contributed to it.
  refused.Double(1, kTen - 600, 1.0);
  refused.Write(Data(RingName(kSerial, kGroup, 3)));
  RingFile empty({.dataOffset = 61});
  empty.Tail(1);
  empty.Write(Data(RingName(kSerial, kGroup, 4)));
  RingFile decoy;
  // Still earlier than the refused file's value, so a decoy that slipped in would show in the
  // range as well as in the count. The three names differ from the pattern in serial, in group and
  // in an IDX of one digit instead of eight.
  decoy.Double(1, kTen - 6000, 1.0);
  decoy.Write(Data(RingName(kSerial + 1, kGroup, 5)));
  decoy.Write(Data(RingName(kSerial, kGroup + 1, 6)));
  decoy.Write(Data("Quenix_SN-00c0ffee_MEM-0000beef_IDX-1_TIME-240305-000001.ring"));

  TestSupport::ScopedRecordingLog log;
  TPRingDataSet set;
  TPUTCTime from, to;
  ASSERT_TRUE(RegisterRingDataSet(path, true, set, from, to));
  // Found counts each name that matches, before any file is judged: two registered, one refused
  // and one without an entry make 4.
  EXPECT_EQ(set.found, 4);
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].FileName, Data(RingName(kSerial, kGroup, 1)));
  EXPECT_EQ(set.files[1].FileName, Data(upper));
  EXPECT_EQ(set.refused, std::vector<std::string>{Data(RingName(kSerial, kGroup, 3))});
  EXPECT_EQ(set.noEntry, 1);
  EXPECT_EQ(from.count, ProgramNs(kTen));
  EXPECT_EQ(to.count, ProgramNs(kTen + 600));
}

TEST_F(RingDataSetTest, SetsThatCannotBeConverted) {
  const std::string path = Good();
  const std::string pattern = "Quenix_SN-00c0ffee_MEM-0000beef_IDX-????????_TIME-??????"
                              "-??????.ring";
  {
    TestSupport::ScopedRecordingLog log;
    TPRingDataSet set;
    TPUTCTime from, to;
    EXPECT_FALSE(RegisterRingDataSet(path, true, set, from, to));
    EXPECT_EQ(log.Count("No ring file of '" + path + "' matches '" + pattern + "' in '" + dir_.Root() +
                        "/data/'."),
              1u);
  }
  RingFile old;
  // Both values lie before 1990, so the file opens and its records are counted, but none of them
  // becomes a value. The reason and its count of 2 appear in the file's message and again in the
  // message for the whole set.
  old.Double(1, 600'000'000, 1.0).Double(2, 600'000'001, 1.0);
  old.Write(Data(RingName(kSerial, kGroup, 1)));
  {
    TestSupport::ScopedRecordingLog log;
    TPRingDataSet set;
    TPUTCTime from, to;
    EXPECT_FALSE(RegisterRingDataSet(path, true, set, from, to));
    EXPECT_EQ(log.Count("'" + Data(RingName(kSerial, kGroup, 1)) +
                        "' holds 2 records but none became a value: before 1990 2"),
              1u);
    EXPECT_EQ(log.Count("No ring file of '" + path +
                        "' can be registered (1 found, 0 refused, 1 without a value): before 1990 2"),
              1u);
  }
  // Files without an entry are an empty source.
  RingFile empty({.dataOffset = 61});
  empty.Tail(1);
  // Written under the same name as the old file and so replaces it. With the old file still there,
  // the set would hold a file without a value, not just one without an entry.
  empty.Write(Data(RingName(kSerial, kGroup, 1)));
  TestSupport::ScopedRecordingLog log;
  TPRingDataSet set;
  TPUTCTime from, to;
  // Here registration succeeds with no files, and the range stays fully open from MinTime to
  // MaxTime, unlike the two failures above.
  EXPECT_TRUE(RegisterRingDataSet(path, true, set, from, to));
  EXPECT_TRUE(set.files.empty());
  EXPECT_EQ(log.Count("The ring files of '" + path + "' hold no entry."), 1u);
  EXPECT_EQ(from.count, TPUTCTime::MinTime().count);
  EXPECT_EQ(to.count, TPUTCTime::MaxTime().count);
}

// Builds a file record whose from and to are seconds relative to kTen. EndTo starts equal to To,
// meaning that no block reaches past the last value; a test that needs a longer reach sets it
// afterwards.
SPRingDataFileInfo Info(const char* name, int from, int to, uint32_t tag, int64_t size) {
  SPRingDataFileInfo info;
  info.From.count = ProgramNs(kTen + from);
  info.From.flags = TPUTCTime::FlagValid;
  info.To.count = ProgramNs(kTen + to);
  info.To.flags = TPUTCTime::FlagValid;
  info.EndTo = info.To;
  info.Tag = tag;
  info.FileName = name;
  info.FileSize = size;
  return info;
}

std::vector<std::string> Names(const std::deque<SPRingDataFileInfo>& files) {
  std::vector<std::string> names;
  for (const SPRingDataFileInfo& file : files) names.push_back(file.FileName);
  return names;
}

// The order: From, To, Tag, then the name byte-wise (upper case first); size plays no part.
TEST_F(RingDataSetTest, Order) {
  // Traced: "a" ends at 5 and goes first among the files starting at 0; "B", "b" and "c" all end
  // at 9, where tag 2 puts "c" last; "d" starts at 5 and closes the list. "b" has size 9 against 1
  // for "B", yet the name decides between them.
  std::deque<SPRingDataFileInfo> files = {Info("d", 5, 9, 1, 1), Info("c", 0, 9, 2, 1), Info("b", 0, 9, 1, 9),
                                          Info("a", 0, 5, 1, 1), Info("B", 0, 9, 1, 1)};
  std::sort(files.begin(), files.end(), RingTimeRangeLess);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"a", "B", "b", "c", "d"}));
  // std::sort needs a strict order, so a file must never compare less than itself.
  EXPECT_FALSE(RingTimeRangeLess(files[0], files[0]));
}

// Each file is compared with its right neighbour in that order.
TEST_F(RingDataSetTest, Supersede) {
  struct Case {
    const char* why;
    std::deque<SPRingDataFileInfo> files;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
  };
  // Every list is already in RingTimeRangeLess order, since the function compares neighbours and
  // the test does not sort first. In the last case "a" and "c" share start and tag, but "b" with
  // tag 2 stands between them, so neither is compared with the other and all three stay.
  const Case cases[] = {
      {"same from and tag: the later end kept", {Info("a", 0, 5, 1, 10), Info("b", 0, 9, 1, 5)}, {"b"}, {"a"}},
      {"same ends: the larger kept", {Info("a", 0, 9, 1, 10), Info("b", 0, 9, 1, 20)}, {"b"}, {"a"}},
      {"same ends and sizes: the second kept", {Info("a", 0, 9, 1, 10), Info("b", 0, 9, 1, 10)}, {"b"}, {"a"}},
      {"second smaller: both kept", {Info("a", 0, 9, 1, 20), Info("b", 0, 9, 1, 10)}, {"a", "b"}, {}},
      {"other tags all kept", {Info("a", 0, 5, 1, 1), Info("b", 0, 9, 2, 1)}, {"a", "b"}, {}},
      {"chain: each removed by its neighbour",
       {Info("a", 0, 3, 1, 1), Info("b", 0, 5, 1, 1), Info("c", 0, 9, 1, 1)}, {"c"}, {"a", "b"}},
      {"neighbours only: a tag between keeps the first",
       {Info("a", 0, 3, 1, 1), Info("b", 0, 4, 2, 1), Info("c", 0, 9, 1, 1)}, {"a", "b", "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A working copy, because the call removes entries from the deque it is given and returns the
    // names it took out, in order.
    std::deque<SPRingDataFileInfo> files = c.files;
    EXPECT_EQ(RemoveSupersededRingFiles(files), c.removed);
    EXPECT_EQ(Names(files), c.kept);
  }
}

// A file is read when its latest value end is not before from and its first value not after
// to: the bounds themselves select it.
TEST_F(RingDataSetTest, Selection) {
  SPRingDataFileInfo file = Info("a", 10, 20, 1, 1);
  // The end is moved to 25 while To stays at 20, so the check at 25 passes only if EndTo, not To,
  // is compared with the range start.
  file.EndTo.count = ProgramNs(kTen + 25);
  const auto at = [](int seconds) {
    TPUTCTime time;
    time.count = ProgramNs(kTen + seconds);
    time.flags = TPUTCTime::FlagValid;
    return time;
  };
  EXPECT_TRUE(RingFileSelected(file, at(25), at(40)));   // a block of the last value reaches from
  EXPECT_FALSE(RingFileSelected(file, at(26), at(40)));
  EXPECT_TRUE(RingFileSelected(file, at(0), at(10)));    // From equals to
  EXPECT_FALSE(RingFileSelected(file, at(0), at(9)));
  EXPECT_TRUE(RingFileSelected(file, TPUTCTime::MinTime(), TPUTCTime::MaxTime()));
}

}  // namespace
}  // namespace Morvane
