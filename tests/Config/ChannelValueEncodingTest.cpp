// Channel-configuration values through both value encodings: the channel's
// own record follows the value's fields and the next record reads on behind it.
#include <gtest/gtest.h>

#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannel.h"

namespace {

using Client::TPChannel;
using Client::TPValue;

TEST(ChannelValueEncoding, ChannelRecordBetweenValues) {
  // Installs the maker that the decoders need to create the channel object for a configuration
  // value.
  Client::ChannelModelStartup();
  using Encode = bool (*)(TPValue*, Common::TPMemoryStream&, const TPValue*, bool);
  using Decode = bool (*)(TPValue*, Common::TPMemoryStream&);
  // ReadValueDelta has a further parameter for the text encoding, so its address does not fit
  // Decode; the lambda leaves that parameter at its default.
  const Decode readValueDelta = [](TPValue* working, Common::TPMemoryStream& stream) {
    return Client::ReadValueDelta(working, stream);
  };
  const std::pair<Encode, Decode> codecs[] = {{&Client::WriteValueDelta, readValueDelta},
                                              {&Client::PackValue, &Client::UnpackValue}};
  for (const auto& [encode, decode] : codecs) {
    auto* channel = new TPChannel(0x0123456789ABCDEF, 7);
    channel->Name = "Pumpe \xc3\xa4";
    channel->TypeMajor = 1037;
    TPValue* config = TPValue::NewChannelConfig(channel);
    // Shares ID and change time with config, the value it is encoded against below.
    TPValue* after = TPValue::NewDouble(channel->GetID(), channel->GetChangeTime(), 0, Client::TPValueKind::Sample, 2.5);
    Common::TPMemoryStream stream;
    ASSERT_TRUE(encode(config, stream, nullptr, false));
    // Encoded relative to config, so the reader must hold the decoded config when it comes to this
    // record. That is why both decode calls below use the same working value.
    ASSERT_TRUE(encode(after, stream, config, false));
    stream.Seek(0, Common::soBeginning);

    TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
    ASSERT_TRUE(decode(working, stream));
    EXPECT_TRUE(TPValue::IsEqual(working, config));
    EXPECT_EQ(working->GetChannelConfig()->GetName(), "Pumpe \xc3\xa4");
    ASSERT_TRUE(decode(working, stream));
    EXPECT_EQ(working->PayloadDouble(), 2.5);
    // Ending exactly at the end shows that the channel record was consumed in full and nothing
    // behind it was taken.
    EXPECT_EQ(stream.Position(), stream.Size());
    // The channel itself is not released here: after NewChannelConfig the test gives up only the
    // values.
    for (TPValue* value : {working, config, after}) TPValue::Release(value);
  }
}

// A channel record whose texts are UTF-8 (frames that say so) reads back
// with the encoding given.
TEST(ChannelValueEncoding, ChannelRecordInTheEncodingGiven) {
  Client::ChannelModelStartup();
  auto* channel = new TPChannel(0x0123456789ABCDEF, 7);
  channel->Name = "Pumpe \xce\xa9";
  TPValue* config = TPValue::NewChannelConfig(channel);
  Common::TPMemoryStream plain;
  ASSERT_TRUE(Client::WriteValueDelta(config, plain, nullptr));
  // The fixed fields of the record, then the channel record in UTF-8.
  constexpr int64_t kFixedBytes = 1 + 8 + 8 + 1 + 1 + 12;
  // The stream is put together by hand: the first 31 bytes of the plain record, then the same
  // channel written as UTF-8 in place of its 8-bit form.
  Common::TPMemoryStream utf8;
  utf8.Write(plain.Memory(), kFixedBytes);
  ASSERT_TRUE(channel->Write(utf8, Client::TPTextEncoding::Utf8));
  utf8.Seek(0, Common::soBeginning);
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
  ASSERT_TRUE(Client::ReadValueDelta(working, utf8, Client::TPTextEncoding::Utf8));
  EXPECT_EQ(working->GetChannelConfig()->GetName(), "Pumpe \xce\xa9");
  EXPECT_EQ(utf8.Position(), utf8.Size());
  plain.Seek(0, Common::soBeginning);
  ASSERT_TRUE(Client::ReadValueDelta(working, plain));
  // Omega has no place in Windows-1252, so the default encoding had already stored "?" when plain
  // was written.
  EXPECT_EQ(working->GetChannelConfig()->GetName(), "Pumpe ?");
  for (TPValue* value : {working, config}) TPValue::Release(value);
}

}  // namespace
