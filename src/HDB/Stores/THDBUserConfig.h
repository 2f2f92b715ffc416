#pragma once
// The user configuration of a single-file database: one XML document that the part file's
// frame of type 9 holds, read when the part opens and kept until it closes. This program never
// changes the document and never writes the frame; a frame that cannot be unpacked or parsed
// leaves the part without a usable document and its open successful. The layout is described
// in docs/hdb-file-format.md.
//
// Ownership: the part owns the store; the store owns its frame, the frame its document.
// Threads: every call and the done steps run on the database thread (type-9 frames are decoded
// there); only the frame's read step runs on the IO thread. No lock.
#include <cstdint>
#include <memory>

#include "Common/Streams/TPFileStream.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBPartServices.h"

namespace HDB {

// Frame type 9. Header byte 32: LZO-packed payload; bytes 33-36 (unaligned): the bytes of the
// payload that belong to the document (0: all; in older files counting the 64 header bytes as
// well); byte 37: zlib-packed payload (wins over LZO); the payload CRC covers the stored payload.
class TPUserConfigFrame : public TPFileFrame {
 public:
  static constexpr size_t kLzoByte = 32;
  static constexpr size_t kLengthByte = 33;
  static constexpr size_t kZlibByte = 37;
  static constexpr int64_t kObjectBytes = 176;  // charged to HDBObjectMemory

  // The frame at `position`; decoding failures are not fatal.
  TPUserConfigFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position);
  ~TPUserConfigFrame() override;

  // The parsed document; null until a load parsed one.
  const Common::TPXMLConfig* GetDocument() const { return document_.get(); }
  // The database clock before the last decoding.
  int64_t GetLoadTime() const { return loadTime_; }

 protected:
  bool DoLoadFromMemStream() override;
  void BeforeLoadFromMemStream() override;
  // The parser's message when the document did not parse.
  std::string DecodeFailureCause() const override { return decodeCause_; }

 private:
  // The payload bytes that belong to the document and whose CRC matches; false when none do.
  bool DocumentBytes(int64_t& length);
  bool Decode();

  std::unique_ptr<Common::TPXMLConfig> document_;
  std::string decodeCause_;  // the parser's message of the last decoding that failed on it
  int64_t loadTime_ = 0;
};

class TPUserConfig {
 public:
  static constexpr int64_t kObjectBytes = 24;  // charged to HDBObjectMemory

  TPUserConfig(TPHistoricalDataBase* database, TPPartServices* part);
  // Ends the store's tickets and deletes the frame with its document.
  ~TPUserConfig();
  TPUserConfig(const TPUserConfig&) = delete;
  TPUserConfig& operator=(const TPUserConfig&) = delete;

  // Reads the frame the part's header names; the ticket to wait for, or `wait` for a part
  // without one (the store is loaded at once).
  int LoadFromFile(int wait);
  // Nothing changes the document, so nothing is written: answers `wait`.
  int SaveToFile(int wait) const { return wait; }

  // Database thread.
  bool IsLoaded() const { return loaded_; }
  bool IsModified() const { return false; }
  // The document; null for a part without one or whose frame could not be decoded.
  const Common::TPXMLConfig* GetDocument() const { return frame_ ? frame_->GetDocument() : nullptr; }
  const TPUserConfigFrame* GetFrame() const { return frame_.get(); }

 private:
  static void Startup();
  int LoadFromFileDone(int result, SPCommandTicket* ticket, int64_t argument);

  TPHistoricalDataBase* const dataBase_;
  TPPartServices* const part_;
  std::unique_ptr<TPUserConfigFrame> frame_;
  bool loaded_ = false;
};

}  // namespace HDB
