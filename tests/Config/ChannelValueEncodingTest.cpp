// Channel-configuration values through both value encodings: the channel's
// own record follows the value's fields and the next record reads on behind it.
#include <gtest/gtest.h>

#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannel.h"

namespace {

using Client::TPChannel;
using Client::TPValue;

TEST(ChannelValueEncoding, ChannelRecordBetweenValues) {
  Client::ChannelModelStartup();
  using Encode = bool (*)(TPValue*, Common::TPMemoryStream&, const TPValue*, bool);
  using Decode = bool (*)(TPValue*, Common::TPMemoryStream&);
  const std::pair<Encode, Decode> codecs[] = {{&Client::WriteValueDelta, &Client::ReadValueDelta},
                                              {&Client::PackValue, &Client::UnpackValue}};
  for (const auto& [encode, decode] : codecs) {
    auto* channel = new TPChannel(0x0123456789ABCDEF, 7);
    channel->Name = "Pumpe \xc3\xa4";
    channel->TypeMajor = 1037;
    TPValue* config = TPValue::NewChannelConfig(channel);
    TPValue* after = TPValue::NewDouble(channel->GetID(), channel->GetChangeTime(), 0, Client::TPValueKind::Sample, 2.5);
    Common::TPMemoryStream stream;
    ASSERT_TRUE(encode(config, stream, nullptr, false));
    ASSERT_TRUE(encode(after, stream, config, false));
    stream.Seek(0, Common::soBeginning);

    TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
    ASSERT_TRUE(decode(working, stream));
    EXPECT_TRUE(TPValue::IsEqual(working, config));
    EXPECT_EQ(working->GetChannelConfig()->GetName(), "Pumpe \xc3\xa4");
    ASSERT_TRUE(decode(working, stream));
    EXPECT_EQ(working->PayloadDouble(), 2.5);
    EXPECT_EQ(stream.Position(), stream.Size());
    for (TPValue* value : {working, config, after}) TPValue::Release(value);
  }
}

}  // namespace
