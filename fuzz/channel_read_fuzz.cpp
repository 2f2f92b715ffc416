// Arbitrary bytes as a channel record and as a channel-group record, in both
// text encodings: a reader must refuse what it cannot read without reading
// past the record, and what it read must write and read again. Each input is
// also tried with its CRC made right, so that mutations reach the fields.
#include <cstddef>
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Config/TPChannel.h"
#include "Config/TPChannelGroup.h"
#include "FuzzSupport.h"

namespace {

using Client::TPTextEncoding;

// Writes `object` and reads the record into `again`; both must succeed and
// the record must be as long as announced.
template <typename T>
void WriteAndReadAgain(const T& object, T& again) {
  Common::TPMemoryStream written;
  if (!object.Write(written, TPTextEncoding::Cp1252)) __builtin_trap();
  if (written.Size() != object.GetStreamSize(TPTextEncoding::Cp1252)) __builtin_trap();
  written.Seek(0, Common::soBeginning);
  if (!again.Read(written, TPTextEncoding::Cp1252) || written.Position() != written.Size()) __builtin_trap();
}

void ReadAs(const uint8_t* data, size_t size, TPTextEncoding encoding) {
  {
    Common::TPMemoryStream stream;
    FuzzSupport::Load(stream, data, size);
    Client::TPChannel channel(0, 0);
    if (channel.Read(stream, encoding)) {
      if (stream.Position() > stream.Size()) __builtin_trap();
      Client::TPChannel again(0, 0);
      WriteAndReadAgain(channel, again);
    }
  }
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  Client::TPChannelGroup group(0, false, 0, 0, 0);
  if (!group.Read(stream, encoding)) return;
  if (stream.Position() > stream.Size()) __builtin_trap();
  Client::TPChannelGroup again(0, false, 0, 0, 0);
  WriteAndReadAgain(group, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::ReadInBothEncodings(data, size, ReadAs);
  return 0;
}
