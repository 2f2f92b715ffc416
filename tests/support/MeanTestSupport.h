#pragma once
// Helpers of the mean store tests.
#include <climits>
#include <map>
#include <memory>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanContainerOwner.h"
#include "HDB/Stores/THDBMeanFrameDirFrame.h"

namespace MeanTest {

// The words "name=value" of a line of the mean oracles (checker, model), by name.
inline std::map<std::string, std::string> LineFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

// The mean index as far as a container sees it: entries go to one directory frame, which
// SaveDirectory writes and NameInHeader names in the header (the checker follows the mean
// frames from there).
class TestIndex : public HDB::TPMeanContainerOwner, public HDB::TPMeanDirFrameOwner {
 public:
  TestIndex(HDB::TPHistoricalDataBase* db, Common::TPFileStream* stream) : db_(db), stream_(stream) {}

  int32_t AddDirEntry(int64_t channelId, HDB::SPMeanValueContainerInfo* info, int16_t frameNumber) override {
    if (!directory) directory = std::make_unique<HDB::TPMeanFrameDirFrame>(db_, this, stream_, 64, 0, 0, 0);
    entries.push_back(frameNumber);
    return directory->AddEntry(*info, frameNumber, channelId);
  }
  void QueueDirEntryUpdate(HDB::SPMeanValueContainerInfo* info) override { updates.push_back(info); }
  bool AddClassValue(Client::TPValue* value) override {
    classValues.push_back(value->timeNs);
    return true;
  }
  int64_t GetPartEnd() override { return partEnd; }
  int SearchChannelPreValues(int wait, int64_t, int64_t time, int64_t) override {
    searches.push_back(time);
    return wait;
  }
  int32_t GetFileVersion() override { return HDB::TPHistoricalDataBase::kDefaultFileVersion; }
  void MeanDirFrameWritten(int32_t, int64_t) override {}

  // Rewrites the queued entries and writes the directory: the ticket to wait for.
  int SaveDirectory() {
    if (!directory) return 0;
    for (HDB::SPMeanValueContainerInfo* info : updates) {
      EXPECT_TRUE(directory->UpdateEntry(info->DirectoryIndex & HDB::kDirEntryMask, *info));
      info->DirUpdateQueued = false;
    }
    updates.clear();
    return directory->SaveToFile(0);
  }
  // Names the written directory in the header as class 0 of `code`: the ticket to wait for.
  int NameInHeader(HDB::TPHeaderFrame& header, uint8_t code) {
    header.SetMeanPrecision(0, code);
    header.SetFirstMeanDirPosition(0, directory ? directory->GetPosition() : 0);
    header.SetMeanDirCount(0, directory ? 1 : 0);
    return header.SaveToFile(0);
  }

  std::unique_ptr<HDB::TPMeanFrameDirFrame> directory;
  std::vector<int16_t> entries;
  std::vector<HDB::SPMeanValueContainerInfo*> updates;
  std::vector<int64_t> classValues;
  std::vector<int64_t> searches;
  int64_t partEnd = INT64_MAX;

 private:
  HDB::TPHistoricalDataBase* db_;
  Common::TPFileStream* stream_;
};

}  // namespace MeanTest
