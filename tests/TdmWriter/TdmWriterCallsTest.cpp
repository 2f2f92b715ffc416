// Every call of the library: success, and each refusal with its code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <vector>

#include "TdmWriter/TdmWriter.h"
#include "support/TempDir.h"
#include "TdmWriterTestSupport.h"

namespace {

using TdmTest::OneChannel;

// Goes through the refusals first and then one good create on the same path, which shows that a
// refused call neither leaves files behind nor blocks the name.
TEST(TdmWriterCalls, CreateFileRefusals) {
  TestSupport::TempDir dir;
  const std::string good = dir.Path("a.tdm");
  // This file has two uses: as the path component that is no folder, and as the single entry the
  // folder counts expect.
  TdmTest::WriteAll(dir.Path("plain"), "x");
  DDCFileHandle file = nullptr;
  struct Case {
    const char* why;
    std::function<int32_t()> call;
    int32_t code;
    // 0 means that errno is not compared for this row.
    int error = 0;  // errno after a file refusal: the system's reason
  };
  // The rows differ from a good call in one argument, so the code can be traced to it. The name
  // "a.TDX" is refused because the data file of the pair has that ending; upper case makes no
  // difference.
  const Case cases[] = {
      {"no out handle", [&] { return DDC_CreateFile(good.c_str(), "TDM", "n", "", "", "", nullptr); }, DDC_InvalidArgument},
      {"no path", [&] { return DDC_CreateFile(nullptr, "TDM", "n", "", "", "", &file); }, DDC_InvalidArgument},
      {"empty path", [&] { return DDC_CreateFile("", "TDM", "n", "", "", "", &file); }, DDC_InvalidArgument},
      {"no author", [&] { return DDC_CreateFile(good.c_str(), "TDM", "n", "", "", nullptr, &file); }, DDC_InvalidArgument},
      {"a TDMS file", [&] { return DDC_CreateFile(good.c_str(), "TDMS", "n", "", "", "", &file); }, DDC_InvalidFileType},
      {"the .tdx's own name", [&] { return DDC_CreateFile(dir.Path("a.TDX").c_str(), "TDM", "n", "", "", "", &file); }, DDC_InvalidArgument},
      {"a missing folder", [&] { return DDC_CreateFile(dir.Path("none/a.tdm").c_str(), "TDM", "n", "", "", "", &file); }, DDC_CannotCreateFile, ENOENT},
      {"a folder that is a file", [&] { return DDC_CreateFile(dir.Path("plain/a.tdm").c_str(), "TDM", "n", "", "", "", &file); }, DDC_CannotCreateFile, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared so that a value left by an earlier row cannot pass for this one's reason.
    errno = 0;
    EXPECT_EQ(c.call(), c.code);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // Nothing was left behind by the refusals.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()), {}), 1);
  // The file type is accepted in lower case too.
  ASSERT_EQ(DDC_CreateFile(good.c_str(), "tdm", "n", "", "", "", &file), 0);
  EXPECT_NE(file, nullptr);
  EXPECT_GT(std::distance(std::filesystem::directory_iterator(dir.Root()), {}), 1);  // working files at once
  // The .tdm does not appear under its own name at creation; until a save, the working files stand
  // in for it.
  EXPECT_FALSE(std::filesystem::exists(good));
  EXPECT_EQ(DDC_CloseFile(file), 0);
  // Closing without a save removes the working files, and "plain" is left alone again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()), {}), 1);
}

// Every .tdm name up to 255 bytes: the working files' names are cut so that they fit, and the
// pair is saved under the names given.
TEST(TdmWriterCalls, EveryNameUpToNameMaxIsWritten) {
  TestSupport::TempDir dir;
  for (const size_t length : {194u, 195u, 238u, 255u}) {
    SCOPED_TRACE(length);
    // The ending takes 4 of the bytes, so 255 becomes 251 letters and ".tdm", exactly the length
    // under test.
    const std::string tdm = dir.Path(std::string(length - 4, 'n') + ".tdm");
    TdmTest::OneChannel one(tdm, DDC_Double);
    const std::vector<double> values(100, 1.5);
    ASSERT_EQ(DDC_AppendDataValues(one.channel, values.data(), values.size()), 0);
    // Measured after the append and before the save, while the working files are still in the
    // folder.
    size_t longest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root()))
      longest = std::max(longest, entry.path().filename().string().size());
    EXPECT_LE(longest, size_t{NAME_MAX});
    ASSERT_EQ(DDC_SaveFile(one.file), 0);
    EXPECT_TRUE(std::filesystem::exists(tdm));
    // The data file takes the same stem: the last four characters are exchanged for ".tdx".
    EXPECT_TRUE(std::filesystem::exists(tdm.substr(0, tdm.size() - 4) + ".tdx"));
  }
}

// A handle is looked up by its value and its kind before use. Null, closed, foreign and made-up
// handles must therefore give an error code instead of a crash.
TEST(TdmWriterCalls, HandlesAreCheckedAgainstTheRegistry) {
  TestSupport::TempDir dir;
  auto stale = std::make_unique<OneChannel>(dir.Path("s.tdm"), DDC_Double);
  // The three values are copied first, because the reset destroys the object that holds them.
  const DDCFileHandle staleFile = stale->file;
  const DDCChannelGroupHandle staleGroup = stale->group;
  const DDCChannelHandle staleChannel = stale->channel;
  stale.reset();
  // Opened after the other file was closed: the old handles must stay refused although new ones
  // have been given out since.
  OneChannel live(dir.Path("l.tdm"), DDC_Double);
  // A number that came from no call; following it as a pointer would crash.
  const auto madeUp = reinterpret_cast<DDCChannelHandle>(uintptr_t{12345});
  // A group handle is no file handle and a file handle no channel handle.
  const auto groupAsFile = reinterpret_cast<DDCFileHandle>(live.group);
  const auto fileAsChannel = reinterpret_cast<DDCChannelHandle>(live.file);
  const auto fileAsGroup = reinterpret_cast<DDCChannelGroupHandle>(live.file);
  DDCChannelGroupHandle group;
  DDCChannelHandle channel;
  int32_t out;
  const double number = 1;
  // Null, closed and of the wrong kind, in this order; the group and channel loops follow the same
  // pattern.
  for (const DDCFileHandle file : {DDCFileHandle{}, staleFile, groupAsFile}) {
    EXPECT_EQ(DDC_AddChannelGroup(file, "g", "", &group), DDC_InvalidFileHandle);
    EXPECT_EQ(DDC_SaveFile(file), DDC_InvalidFileHandle);
    EXPECT_EQ(DDC_CloseFile(file), DDC_InvalidFileHandle);
  }
  for (const DDCChannelGroupHandle bad : {DDCChannelGroupHandle{}, staleGroup, fileAsGroup}) {
    EXPECT_EQ(DDC_AddChannel(bad, DDC_Double, "c", "", "", &channel), DDC_InvalidChannelGroupHandle);
  }
  for (const DDCChannelHandle bad : {DDCChannelHandle{}, staleChannel, madeUp, fileAsChannel}) {
    // The other arguments in this loop are acceptable, so the handle is the reason for the
    // refusal.
    EXPECT_EQ(DDC_SetChannelPropertyV(bad, "minimum", DDC_Double, &number), DDC_InvalidChannelHandle);
    EXPECT_EQ(DDC_CreateChannelPropertyV(bad, "p", DDC_Double, DDC_Double, &number), DDC_InvalidChannelHandle);
    EXPECT_EQ(DDC_ChannelPropertyExists(bad, "p", &out), DDC_InvalidChannelHandle);
    EXPECT_EQ(DDC_CreateChannelPropertyTimestampComponents(bad, "t", 2020, 1, 1, 0, 0, 0, 0), DDC_InvalidChannelHandle);
    EXPECT_EQ(DDC_GetDataType(bad, &out), DDC_InvalidChannelHandle);
    EXPECT_EQ(DDC_AppendDataValues(bad, &number, 1), DDC_InvalidChannelHandle);
    // One variable serves as year, month, day, hour, minute and second: 01:01:01 on January 1 of
    // year 1 is within the ranges.
    const uint32_t one = 1;
    EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(bad, &one, &one, &one, &one, &one, &one, &number, 1), DDC_InvalidChannelHandle);
  }
  // The live channel still answers after the refusals around it.
  EXPECT_EQ(DDC_GetDataType(live.channel, &out), 0);
  EXPECT_EQ(out, DDC_Double);
}

// The accepted types are added to one group under the same name "c", so channel names need not be
// unique there.
TEST(TdmWriterCalls, ChannelsTakeTheFiveDataTypesOnly) {
  TestSupport::TempDir dir;
  OneChannel one(dir.Path("a.tdm"), DDC_Double);
  DDCChannelHandle channel;
  for (const int32_t type : {DDC_Int32, DDC_Float, DDC_Double, DDC_String, DDC_Timestamp}) {
    ASSERT_EQ(DDC_AddChannel(one.group, type, "c", "", "", &channel), 0);
    // Set to 0, a value the refusal list below contains, so an answer that was not written shows
    // up.
    int32_t got = 0;
    EXPECT_EQ(DDC_GetDataType(channel, &got), 0);
    EXPECT_EQ(got, type);
  }
  // The check has to look at the whole signed value: 3 + 256 is 259, whose low byte alone is 3,
  // and -3 differs from 3 in its sign.
  for (const int32_t type : {0, 1, 2, 7, 8, 11, 22, 24, 29, 31, -3, 3 + 256}) {
    EXPECT_EQ(DDC_AddChannel(one.group, type, "c", "", "", &channel), DDC_InvalidDataType) << type;
  }
  // With a valid type, a null name and a null out handle are refused as arguments.
  EXPECT_EQ(DDC_AddChannel(one.group, DDC_Double, nullptr, "", "", &channel), DDC_InvalidArgument);
  EXPECT_EQ(DDC_AddChannel(one.group, DDC_Double, "c", "", "", nullptr), DDC_InvalidArgument);
}

// The rows share one channel and build on each other: setting wf_samples is refused before its
// creation, creating it succeeds once, and setting it then works. Moving a row can change the
// expected codes of others.
TEST(TdmWriterCalls, PropertyCallsAndTheirRefusals) {
  TestSupport::TempDir dir;
  OneChannel one(dir.Path("a.tdm"), DDC_Double);
  const DDCChannelHandle ch = one.channel;
  const double number = 2.5;
  const int32_t integer = 7;
  const char* text = "t";
  // Starts at a value that is neither yes nor no, so a flag left unwritten cannot match.
  int32_t exists = -1;
  struct Case {
    const char* why;
    std::function<int32_t()> call;
    int32_t code;
  };
  // Numbers are passed by address and texts as the character pointer itself. Built-in names match
  // in any case while created ones match exactly. The type given must be the property's own: an
  // integer is not converted for a built-in double. Times have a call of their own, and a
  // timestamp tag in the V calls is an invalid type rather than a mismatch.
  const Case cases[] = {
      {"set a built-in double, any case", [&] { return DDC_SetChannelPropertyV(ch, "Minimum", DDC_Double, &number); }, 0},
      {"set a built-in text", [&] { return DDC_SetChannelPropertyV(ch, "UNIT_STRING", DDC_String, "V"); }, 0},
      {"built-in minimum given an integer", [&] { return DDC_SetChannelPropertyV(ch, "maximum", DDC_Int32, &integer); }, DDC_PropertyTypeMismatch},
      {"built-in name given a double", [&] { return DDC_SetChannelPropertyV(ch, "Name", DDC_Double, &number); }, DDC_PropertyTypeMismatch},
      {"set a property never created", [&] { return DDC_SetChannelPropertyV(ch, "wf_samples", DDC_Int32, &integer); }, DDC_PropertyDoesNotExist},
      {"create an integer", [&] { return DDC_CreateChannelPropertyV(ch, "wf_samples", DDC_Int32, DDC_Int32, &integer); }, 0},
      {"create it again", [&] { return DDC_CreateChannelPropertyV(ch, "wf_samples", DDC_Int32, DDC_Int32, &integer); }, DDC_PropertyAlreadyExists},
      {"create a built-in", [&] { return DDC_CreateChannelPropertyV(ch, "Description", DDC_String, DDC_String, text); }, DDC_PropertyAlreadyExists},
      {"set the integer", [&] { return DDC_SetChannelPropertyV(ch, "wf_samples", DDC_Int32, &integer); }, 0},
      {"set the integer with a double", [&] { return DDC_SetChannelPropertyV(ch, "wf_samples", DDC_Double, &number); }, DDC_PropertyTypeMismatch},
      {"custom names keep their case", [&] { return DDC_SetChannelPropertyV(ch, "WF_SAMPLES", DDC_Int32, &integer); }, DDC_PropertyDoesNotExist},
      {"create with a tag not its type", [&] { return DDC_CreateChannelPropertyV(ch, "x", DDC_String, DDC_Double, &number); }, DDC_PropertyTypeMismatch},
      {"create a float property", [&] { return DDC_CreateChannelPropertyV(ch, "x", DDC_Float, DDC_Float, &number); }, DDC_InvalidDataType},
      {"create a time through V", [&] { return DDC_CreateChannelPropertyV(ch, "x", DDC_Timestamp, DDC_Timestamp, &number); }, DDC_InvalidDataType},
      {"create without a value", [&] { return DDC_CreateChannelPropertyV(ch, "x", DDC_Double, DDC_Double, nullptr); }, DDC_InvalidArgument},
      {"create without a name", [&] { return DDC_CreateChannelPropertyV(ch, "", DDC_Double, DDC_Double, &number); }, DDC_InvalidArgument},
      {"create a time", [&] { return DDC_CreateChannelPropertyTimestampComponents(ch, "wf_start_time", 2024, 2, 29, 23, 59, 59, 500.0); }, 0},
      {"create the time again", [&] { return DDC_CreateChannelPropertyTimestampComponents(ch, "wf_start_time", 2024, 2, 29, 23, 59, 59, 500.0); }, DDC_PropertyAlreadyExists},
      {"a time in month 13", [&] { return DDC_CreateChannelPropertyTimestampComponents(ch, "t", 2024, 13, 1, 0, 0, 0, 0.0); }, DDC_InvalidArgument},
      {"a time at hour 24", [&] { return DDC_CreateChannelPropertyTimestampComponents(ch, "t", 2024, 1, 1, 24, 0, 0, 0.0); }, DDC_InvalidArgument},
      {"a time with negative ms", [&] { return DDC_CreateChannelPropertyTimestampComponents(ch, "t", 2024, 1, 1, 0, 0, 0, -1.0); }, DDC_InvalidArgument},
      {"a time set through V", [&] { return DDC_SetChannelPropertyV(ch, "wf_start_time", DDC_Double, &number); }, DDC_PropertyTypeMismatch},
      {"a time tag in V", [&] { return DDC_SetChannelPropertyV(ch, "wf_start_time", DDC_Timestamp, &number); }, DDC_InvalidDataType},
      {"exists without a flag", [&] { return DDC_ChannelPropertyExists(ch, "x", nullptr); }, DDC_InvalidArgument},
      {"exists without a name", [&] { return DDC_ChannelPropertyExists(ch, nullptr, &exists); }, DDC_InvalidArgument},
  };
  // Runs in table order, which the rows rely on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.call(), c.code);
  }
  struct Exists {
    const char* name;
    int32_t flag;
  };
  // The flags show what the table left behind: both created properties and the built-in exist,
  // while "x" and "t" occurred in refused creations alone and must be absent.
  for (const Exists& e : {Exists{"wf_start_time", 1}, Exists{"wf_samples", 1}, Exists{"MINIMUM", 1},
                          Exists{"wf_increment", 0}, Exists{"x", 0}, Exists{"t", 0}}) {
    // A missing property is no error: the call returns 0 and the answer is in the flag.
    EXPECT_EQ(DDC_ChannelPropertyExists(ch, e.name, &exists), 0);
    EXPECT_EQ(exists, e.flag) << e.name;
  }
}

// Mixes accepted and refused appends on a number, a time and a text channel, then saves and counts
// what arrived in the files.
TEST(TdmWriterCalls, AppendsOfEachKind) {
  TestSupport::TempDir dir;
  OneChannel numbers(dir.Path("a.tdm"), DDC_Double);
  DDCChannelHandle times, texts;
  ASSERT_EQ(DDC_AddChannel(numbers.group, DDC_Timestamp, "t", "", "", &times), 0);
  ASSERT_EQ(DDC_AddChannel(numbers.group, DDC_String, "s", "", "", &texts), 0);
  const double values[] = {1, 2};
  // The second row has month 13, so a count of 1 is valid and a count of 2 is not. The array `h`
  // serves as hour, minute and second.
  const uint32_t y[] = {2020, 2020}, mo[] = {1, 13}, d[] = {1, 1}, h[] = {0, 0};
  const double ms[] = {0, 0};
  // The null entry is reached with a count of 2 and not with a count of 1.
  const char* strings[] = {"a", nullptr};
  EXPECT_EQ(DDC_AppendDataValues(numbers.channel, values, 2), 0);
  EXPECT_EQ(DDC_AppendDataValues(numbers.channel, nullptr, 0), 0);  // count 0 allowed
  // A null pointer is refused as soon as there is a value to read from it.
  EXPECT_EQ(DDC_AppendDataValues(numbers.channel, nullptr, 1), DDC_InvalidArgument);
  // Number and text channels take the plain append, time channels the one by components; crossing
  // them is refused by kind, although the data itself would be valid.
  EXPECT_EQ(DDC_AppendDataValues(times, values, 1), DDC_WrongAppendKind);
  EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(numbers.channel, y, mo, d, h, h, h, ms, 1), DDC_WrongAppendKind);
  EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(times, y, mo, d, h, h, h, ms, 1), 0);
  EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(times, y, mo, d, h, h, h, ms, 0), 0);
  // The first row is valid, yet it must not be kept: an append is taken whole or not at all.
  EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(times, y, mo, d, h, h, h, ms, 2), DDC_InvalidArgument);  // month 13
  EXPECT_EQ(DDC_AppendDataValuesTimestampComponents(times, y, nullptr, d, h, h, h, ms, 1), DDC_InvalidArgument);
  EXPECT_EQ(DDC_AppendDataValues(texts, strings, 1), 0);
  EXPECT_EQ(DDC_AppendDataValues(texts, strings, 2), DDC_InvalidArgument);  // a null text
  // The refused appends do not stop the file from being saved, and the pair can be read from here
  // on.
  ASSERT_EQ(DDC_SaveFile(numbers.file), 0);
  // The refused appends added nothing.
  const std::string tdm = dir.Path("a.tdm");
  // The number channel was added first and holds the two doubles of the one append that carried
  // data.
  EXPECT_EQ(TdmTest::XPath(tdm, "string(//submatrix[@id='sm1']/number_of_rows)"), "2");
  // The time channel holds one row; a second would mean that the valid half of the refused append
  // was kept.
  EXPECT_EQ(TdmTest::XPath(tdm, "string(//submatrix[@id='sm2']/number_of_rows)"), "1");
  // "a" was offered twice and must be stored once.
  EXPECT_EQ(TdmTest::XPath(tdm, "count(//string_sequence/values/s)"), "1");
  // Two doubles of 8 bytes and one time of 16 (seconds and fraction, 8 each) make 32 bytes. The
  // text adds nothing here, since its value is in the .tdm.
  EXPECT_EQ(TdmTest::ReadAll(dir.Path("a.tdx"))->size(), 2 * 8 + 16u);
}

}  // namespace
