#pragma once
// Helpers of the value-index fuzz targets: a part over one file whose value index opens the
// directory chain its header names, and the use of whatever the index rebuilt (the containers
// of every slice found, loaded and read, a value written and the index saved again).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "FuzzDataBase.h"
#include "FuzzSupport.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBValueFrameManager.h"

namespace FuzzSupport {

inline constexpr int64_t kHeaderPosition = HDB::TPHeaderFrame::kPosition;
// The header frame's first value-directory position, in the file.
inline constexpr int64_t kValueDirField = kHeaderPosition + HDB::kFrameHeaderSize + 16;
// Slices a run looks at, so that long chains stay fast.
inline constexpr int kMaxSlices = 64;

// A single-file part: header frame, directory and value frames in one stream.
class ValuePart : public HDB::TPPartServices {
 public:
  // `create`: a new part whose file gets its signature, header frame and first directory frame
  // from Create; else the part of the file's bytes, opened by Open.
  ValuePart(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, bool create = false)
      : stream_(stream),
        header_(create ? std::make_unique<HDB::TPHeaderFrame>(database, stream)
                       : std::make_unique<HDB::TPHeaderFrame>(database, stream, kHeaderPosition)) {}
  ~ValuePart() {
    index_.reset();
    header_.reset();
    for (Client::TPValue* value : means_) Client::TPValue::Release(value);
  }

  // Loads the header frame, then opens the index over the chain it names; whether the index is
  // usable.
  bool Open(FuzzDataBase& database) {
    header_->LoadFromFile(0);
    database.RunAll();
    if (!header_->IsDecoded()) return false;
    index_ = std::make_unique<HDB::TPValueFrameManager>(&database, this);
    index_->LoadFromFile(0);
    database.RunAll();
    return index_->IsLoaded();
  }
  void Create(FuzzDataBase& database) {
    HDB::WriteFileSignature(*stream_, 21, false);
    header_->SaveToFile(0);
    index_ = std::make_unique<HDB::TPValueFrameManager>(&database, this);
    index_->LoadFromFile(0);
    Flush(database);
  }
  // Saves the index, then the header.
  void Flush(FuzzDataBase& database) {
    database.RunAll();
    index_->SaveToFile(0);
    database.RunAll();
    header_->SaveToFile(0);
    database.RunAll();
  }
  HDB::TPValueFrameManager& Index() { return *index_; }

  Common::TPFileStream* GetIndexStream() override { return stream_; }
  Common::TPFileStream* GetValueStream() override { return stream_; }
  Common::TPFileStream* GetMeanStream() override { return stream_; }
  HDB::TPHeaderFrame* GetHeader() override { return header_.get(); }
  int32_t GetFormatVersion() override { return 21; }
  bool RaiseFileVersion(int32_t) override { return false; }
  int64_t GetBegin() override { return INT64_MIN; }
  int64_t GetEnd() override { return INT64_MAX; }
  HDB::TPValueFrameManager* GetValueIndex() override { return index_.get(); }
  void AddValueContainerCount(int32_t) override {}
  void AddToMeanValues(Client::TPValue* value) override { means_.push_back(Client::TPValue::Share(value)); }
  void NoteStoredValues(int64_t, int64_t, int64_t) override {}
  int SearchContainerPreValues(int wait, int64_t, int64_t, int64_t) override { return wait; }

 private:
  Common::TPFileStream* const stream_;
  std::unique_ptr<HDB::TPHeaderFrame> header_;
  std::unique_ptr<HDB::TPValueFrameManager> index_;
  std::vector<Client::TPValue*> means_;
};

// Uses what an opened index rebuilt: finds the containers of its slices for reading and
// searching, loads them, writes a value into the first channel and saves the index.
inline void UseIndex(FuzzDataBase& database, ValuePart& part) {
  HDB::TPValueFrameManager& index = part.Index();
  int slices = 0;
  for (int n = 0; n < index.GetChannelCount() && slices < kMaxSlices; ++n) {
    const int64_t channel = index.GetChannelId(n);
    const HDB::SPValueContainerList* list = index.GetSlices(channel);
    if (!list) __builtin_trap();
    std::vector<int64_t> begins;
    for (const auto& [begin, info] : list->Slices) begins.push_back(begin);
    for (const int64_t begin : begins) {
      if (++slices > kMaxSlices) break;
      index.IsTimeCovered(channel, begin);
      index.GetSearchContainer(channel, begin);
      HDB::TPChannelValueContainer* container = index.GetReadContainer(channel, begin);
      if (container && !container->IsInMemory()) container->LoadFromFile(0);
      database.RunAll();
    }
  }
  if (database.State.load() == HDB::dsFatalError) return;
  const int64_t channel = index.GetChannelCount() > 0 ? index.GetChannelId(0) : 1;
  Client::TPValue* value = Client::TPValue::NewFloat(channel, TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true),
                                                     Client::TPValueState::ScalarPayload,
                                                     Client::TPValueKind::Sample, 1.0f);
  HDB::TPChannelValueContainer* container = index.GetWriteContainer(channel, value);
  if (!container || !container->AddValue(value)) Client::TPValue::Release(value);
  part.Flush(database);
  index.ReleaseIdleObjects();
  database.RunAll();
}

}  // namespace FuzzSupport
