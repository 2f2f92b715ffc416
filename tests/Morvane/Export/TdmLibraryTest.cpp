// The loader of the TDM writer library: the real library by path, a stub lacking one entry
// point, a missing file, decoys of the same name, and four threads loading once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "Morvane/Export/TdmLibrary.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

// Every front once, on handles that the file at `tdm` gives; the codes in call order.
std::vector<int32_t> EveryCall(TTdmLibrary& library, const std::string& tdm) {
  DDCFileHandle file = nullptr;
  DDCChannelGroupHandle group = nullptr;
  DDCChannelHandle channel = nullptr, times = nullptr;
  int32_t flag = 0;
  const double doubles[] = {1.5};
  const uint32_t one[] = {1}, year[] = {2024};
  const double ms[] = {0.5};
  return {
      library.CreateFile(tdm, "TDM", "Keldrun TDM-Export", "Keldrun TDM-Export", "", "", file),
      library.AddChannelGroup(file, "Group", "Data", group),
      library.AddChannel(group, DDC_Double, "c", "", "V", channel),
      library.AddChannel(group, DDC_Timestamp, "c_Timestamp", "", "", times),
      library.SetChannelProperty(channel, "Minimum", -1.0),
      library.CreateChannelProperty(channel, "wf_samples", DDC_Int32, int32_t{0}),
      library.SetChannelProperty(channel, "wf_samples", int32_t{1}),
      library.CreateChannelProperty(channel, "wf_increment", DDC_Double, 60.0),
      library.CreateChannelProperty(channel, "wf_xname", DDC_String, std::string("Zeit")),
      library.SetChannelProperty(channel, "unit_string", std::string("mV")),
      library.ChannelPropertyExists(channel, "wf_start_time", flag),
      library.CreateChannelPropertyTimestampComponents(channel, "wf_start_time", 2024, 2, 29, 23, 59, 59, 500.0),
      library.GetDataType(channel, flag),
      library.AppendDataValues(channel, doubles, 1),
      library.AppendDataValuesTimestampComponents(times, year, one, one, one, one, one, ms, 1),
      library.SaveFile(file),
      library.CloseFile(file),
  };
}

TEST(TdmLibrary, TheBuiltLibraryAnswersEveryCall) {
  TestSupport::TempDir dir;
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  EXPECT_EQ(library.Loads(), 0);
  for (const int32_t code : EveryCall(library, dir.Path("a.tdm"))) EXPECT_EQ(code, 0);
  EXPECT_EQ(library.Loads(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("a.tdm")));
  EXPECT_EQ(std::filesystem::file_size(dir.Path("a.tdx")), 8u + 16u);
  // A wrong type reaches the library as a tag it refuses, never as a misread value.
  DDCFileHandle file;
  DDCChannelGroupHandle group;
  DDCChannelHandle channel;
  ASSERT_EQ(library.CreateFile(dir.Path("b.tdm"), "TDM", "", "", "", "", file), 0);
  ASSERT_EQ(library.AddChannelGroup(file, "g", "", group), 0);
  ASSERT_EQ(library.AddChannel(group, DDC_Double, "c", "", "", channel), 0);
  EXPECT_EQ(library.SetChannelProperty(channel, "Maximum", int32_t{3}), DDC_PropertyTypeMismatch);
  EXPECT_EQ(library.CreateChannelProperty(channel, "n", DDC_Int32, 3.0), DDC_PropertyTypeMismatch);
  EXPECT_EQ(library.CloseFile(file), 0);
}

TEST(TdmLibrary, AStubLackingOneEntryPointAnswersMinus6204Everywhere) {
  TestSupport::TempDir dir;
  TTdmLibrary library(MORVANE_TDMWRITER_STUB_ELEVEN);
  for (const int32_t code : EveryCall(library, dir.Path("a.tdm"))) EXPECT_EQ(code, kTdmLibraryMissing);
  EXPECT_EQ(library.Loads(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));  // its CreateFile was never called
}

TEST(TdmLibrary, AMissingFileAndDecoysAreNeverLoaded) {
  TestSupport::TempDir dir;
  const std::string decoys = dir.Path("decoys");
  std::filesystem::create_directory(decoys);
  std::filesystem::copy_file(MORVANE_TDMWRITER_LIBRARY, decoys + "/" + kTdmLibraryName);
  std::filesystem::create_directory(dir.Path("program"));
  const std::string missing = dir.Path("program/") + kTdmLibraryName;
  EXPECT_FALSE(TdmLibraryAvailable(missing));
  EXPECT_TRUE(TdmLibraryAvailable(decoys + "/" + kTdmLibraryName));
  // The decoy sits in the current folder: neither a missing absolute path nor the bare name
  // reaches it.
  const auto current = std::filesystem::current_path();
  std::filesystem::current_path(decoys);
  for (const std::string& path : {missing, std::string(kTdmLibraryName), std::string("./") + kTdmLibraryName}) {
    SCOPED_TRACE(path);
    TTdmLibrary library(path);
    for (const int32_t code : EveryCall(library, dir.Path("a.tdm"))) EXPECT_EQ(code, kTdmLibraryMissing);
  }
  std::filesystem::current_path(current);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("a.tdm")));
}

TEST(TdmLibraryThreads, FourThreadsFirstCallsLoadOnce) {
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  std::vector<int32_t> codes(4, 0);
  std::vector<std::thread> threads;
  std::latch together(4);  // the four first calls start at once
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      together.arrive_and_wait();
      int32_t type = 0;
      codes[t] = library.GetDataType(nullptr, type);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const int32_t code : codes) EXPECT_EQ(code, DDC_InvalidChannelHandle);  // the library answered
  EXPECT_EQ(library.Loads(), 1);
}

}  // namespace
}  // namespace Morvane
