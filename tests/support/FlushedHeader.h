#pragma once
// The header frame of a file that a test writes outside the file classes, set as a completed
// flush leaves it (cleanly closed; a new header is not until a flush sets it), so that the
// checker's walk and a part that opens the file take it as closed cleanly. Needs only the engine.
#include <memory>

#include "Common/Streams/TPFileStream.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace TestSupport {

inline std::unique_ptr<HDB::TPHeaderFrame> FlushedHeader(HDB::TPHistoricalDataBase* database,
                                                         Common::TPFileStream* stream) {
  auto header = std::make_unique<HDB::TPHeaderFrame>(database, stream);
  header->SetCleanlyClosed(true);
  return header;
}

}  // namespace TestSupport
