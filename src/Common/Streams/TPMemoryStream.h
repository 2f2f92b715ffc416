#pragma once
// Streams of bytes with 64-bit positions, and the memory stream of the whole
// program. TPMemoryStream grows its memory in a few fixed steps: a 2,044-byte
// block of the block memory manager, then buffers of 64 KiB, 512 KiB and 4 MiB
// from a process-wide cache, then large blocks of the manager that grow by
// half. Every live memory stream is listed for the memory report.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "Common/Runtime/TPException.h"
#include "Common/Streams/CrypUtils.h"
#include "Platform/VirtualMemory.h"

namespace Common {

// Origins of Seek.
enum TPSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// The position Seek moves to from `position` in a stream of `size` bytes; the
// position itself for an unknown origin or a target beyond 64 bits.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, int origin);

// A memory stream could not get memory for its content.
class EStreamError : public TPException {
 public:
  using TPException::TPException;
};

// What every stream offers. Positions may be set beyond the end (writing there
// fills the gap) or below 0 (reading and writing there move nothing).
class TPStream {
 public:
  virtual ~TPStream() = default;
  // Reads up to `count` bytes at the position and advances past them; the bytes read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position and advances past them; the bytes written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position (see SeekTarget) and answers it.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual int64_t Size() const = 0;
};

// A stream in memory that the stream owns. Capacities are 0, 2,044 (a block of
// the manager), 65,536, 524,288 or 4,194,304 (buffers of the cache) or above
// (a large block of the manager); a capacity floor keeps the stream from going
// below it. Bytes the size newly covers without being written are zero. Growth
// that finds no memory throws EStreamError "TPMemoryStream: Out of Memory" and
// leaves the stream as it was. One thread at a time per stream; the list of
// streams and the buffer cache are guarded by the registry's lock (unnamed).
class TPMemoryStream : public TPStream, public TPCipherStream {
 public:
  static constexpr int64_t kBlockCapacity = 2044;
  static constexpr int64_t kSmallBufferSize = 65536;
  static constexpr int64_t kBigBufferSize = 524288;
  static constexpr int64_t kHugeBufferSize = 4194304;
  // Free 512 KiB buffers that the cache keeps with their pages; those beyond let them go.
  static constexpr uint32_t kKeptBigBuffers = 16;

  TPMemoryStream();
  ~TPMemoryStream() override;
  TPMemoryStream(const TPMemoryStream&) = delete;
  TPMemoryStream& operator=(const TPMemoryStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  int64_t Size() const override { return size_; }
  // Takes the capacity that `size` asks for (also shrinking); a position beyond
  // the new end moves to the end. Negative sizes count as 0.
  void SetSize(int64_t size) override;
  void SetPosition(int64_t position) override { position_ = position; }
  int64_t Position() const { return position_; }
  // Size and position 0, capacity down to the floor.
  void Clear();

  // The content; valid until the capacity changes.
  const uint8_t* Memory() const override { return memory_; }
  uint8_t* Memory() { return memory_; }
  int64_t Capacity() const { return capacity_.load(std::memory_order_relaxed); }

  uint32_t MinCapacity() const { return minCapacity_; }
  // Sets the floor and raises the capacity to it at once.
  void SetMinCapacity(uint32_t bytes);

  // Copies `count` bytes (0: the whole source from its start) from the
  // source's position to this stream's position and advances both by the
  // bytes copied, which it answers; a source may give fewer (a memory source
  // at most what it has left). The size becomes at least the position plus
  // `count` even then: the bytes it newly covers beyond those copied read as
  // zero. 0 for no source or the stream itself.
  int64_t CopyFromStream(TPStream* source, int64_t count);
  // This class's Write for a buffer of `N` readable bytes of which the first `count` (at most
  // N) are written: appended with one fixed-size copy when the stream's position is its end and
  // the capacity holds N more bytes (the bytes copied beyond the new end lie outside the size).
  // Not virtual: an override of Write in a derived stream is not called on that path.
  template <size_t N>
  int64_t WriteFrom(const uint8_t (&buffer)[N], int64_t count) {
    if (position_ != size_ || count < 0 || count > static_cast<int64_t>(N) ||
        position_ > Capacity() - static_cast<int64_t>(N))
      return Write(buffer, count);
    std::memcpy(memory_ + position_, buffer, N);
    position_ += count;
    size_ = position_;
    return count;
  }

 private:
  friend void StreamPrintf(TPMemoryStream& stream, const char* format, ...);

  // Moves to memory of the capacity that `capacity` asks for, kept in the
  // first bytes; throws EStreamError without changing the stream.
  void SetCapacity(int64_t capacity);
  // The memory for the capacity `capacity` asks for; `capacity` becomes the
  // capacity taken. Releases or moves the current memory.
  uint8_t* Realloc(int64_t& capacity);
  void Reserve(int64_t end);
  // The bytes after the position were filled: size and position follow.
  void Advance(int64_t count);
  void FormatV(const char* format, va_list args);
  void FormatInside(const char* format, va_list args);
  void FormatAtEnd(const char* format, va_list args);

  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  std::atomic<int64_t> capacity_{0};  // read by the memory report under the registry lock
  uint32_t minCapacity_ = 0;
};

// Formats printf-style into the stream at its position and advances past the
// text. Inside the content the text replaces as many bytes and the content
// after it stays; at the end it is appended with a NUL behind it, inside the
// capacity but not counted in the size.
__attribute__((format(printf, 2, 3))) void StreamPrintf(TPMemoryStream& stream, const char* format, ...);

// The figures of the memory report's stream line.
struct TPMemStreamState {
  int64_t capacityBytes = 0;  // the capacities of all listed streams
  uint64_t freshBytes = 0;    // bytes of all buffers the cache took from the system
  uint32_t small = 0;         // fresh 64 KiB buffers
  uint32_t big = 0;           // fresh 512 KiB buffers
  uint32_t huge = 0;          // fresh 4 MiB buffers
  uint32_t global = 0;        // large blocks taken above 4 MiB
  int64_t maxSize = 0;        // largest capacity asked above 4 MiB
};

// The figures, under the registry lock (shared). Any thread.
TPMemStreamState MemStreamState();

// At exit, when no other thread uses streams: gives the cached buffers back
// to the system and drops the list of streams. Streams made later start a new
// list; buffers given back while there is none go to the system.
void ReleaseMemStreamRegistry();

// The virtual memory that the buffer cache takes fresh buffers from and gives
// them back to (tests make it fail); the system's by default.
void SetMemStreamVirtualMemory(Platform::TPVirtualMemory& memory);

}  // namespace Common
