#pragma once
// A part without a value side, for stores that need only a part's streams, header frame,
// format version and time range (the configuration log): it has no value index, counts no
// containers, takes no mean values and answers a search with the ticket it waits for. Shared by
// the tests, the fuzz targets and the benchmarks: it needs only the engine.
#include <cstdint>
#include <memory>
#include <string>

#include "Common/Streams/TPFileStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBPartServices.h"
#include "support/FlushedHeader.h"

namespace TestSupport {

// `Stream`: the part's file stream type, a TPFileStream or one derived from it. The header
// frame is destroyed before the stream.
template <class Stream = Common::TPFileStream>
class NoValuePart : public HDB::TPPartServices {
 public:
  static constexpr int32_t kFormatVersion = HDB::TPHistoricalDataBase::kDefaultFileVersion;

  // A part without a file: no streams, and a header frame of no file.
  NoValuePart() : header(std::make_unique<HDB::TPHeaderFrame>(nullptr, nullptr)) {}
  // The part in the file at `path`, its one stream serving as index, value and mean stream.
  // `create`: the file gets the signature of the format version and a new header frame (for
  // the caller to save); else the header frame is the one in the file (for the caller to load).
  NoValuePart(HDB::TPHistoricalDataBase* database, const std::string& path, bool create,
              Common::TPFileStreamOptions options = {})
      : stream(std::make_unique<Stream>(path, options)) {
    if (!create) {
      header = std::make_unique<HDB::TPHeaderFrame>(database, stream.get(), HDB::TPHeaderFrame::kPosition);
      return;
    }
    HDB::WriteFileSignature(*stream, kFormatVersion, false);
    header = TestSupport::FlushedHeader(database, stream.get());
  }

  Common::TPFileStream* GetIndexStream() override { return stream.get(); }
  Common::TPFileStream* GetValueStream() override { return stream.get(); }
  Common::TPFileStream* GetMeanStream() override { return stream.get(); }
  HDB::TPHeaderFrame* GetHeader() override { return header.get(); }
  int32_t GetFormatVersion() override { return kFormatVersion; }
  bool RaiseFileVersion(int32_t) override { return false; }
  int64_t GetBegin() override { return begin; }
  int64_t GetEnd() override { return end; }
  // No value side.
  HDB::TPValueFrameManager* GetValueIndex() override { return nullptr; }
  void AddValueContainerCount(int32_t) override {}
  void AddToMeanValues(Client::TPValue*) override {}
  void NoteStoredValues(int64_t, int64_t, int64_t) override {}
  int SearchContainerPreValues(int wait, int64_t, int64_t, int64_t) override { return wait; }

  std::unique_ptr<Stream> stream;  // null without a file
  std::unique_ptr<HDB::TPHeaderFrame> header;
  int64_t begin = 0;
  int64_t end = 0;
};

}  // namespace TestSupport
