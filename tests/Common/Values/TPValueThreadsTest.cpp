#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Common/Values/TPValue.h"
#include "support/ValueTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;

// Eight threads share and release the same values: a text (shared by its
// count, up to the copy threshold), a number (copied) and a channel
// configuration (copies share the channel by its own count), while one of
// them clears the conversion flags as an encoder would. Every payload dies
// once, with its last reference.
TEST(TPValueThreads, ShareAndReleaseFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> channelsDeleted{0};
  TPValue* text = TPValue::NewText(1, ValueTest::Stamp(), 0, TPValueKind::Sample, "shared text");
  TPValue* number = TPValue::NewDouble(2, ValueTest::Stamp(), 0, TPValueKind::Sample, 1.5);
  TPValue* config = TPValue::NewChannelConfig(new ValueTest::FakeChannel(3, &channelsDeleted));
  text->SetConversionFlags(1);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        TPValue* held[3] = {TPValue::Share(text), TPValue::Share(number), TPValue::NewCopy(*config)};
        if (t == 0) text->ClearConversionFlags();
        if (held[0]->GetText() != "shared text" || held[1]->GetDouble() != 1.5 ||
            held[2]->GetChannelConfig() != config->GetChannelConfig())
          wrong = true;
        TPValue* again = TPValue::Share(held[2]);
        for (TPValue* value : held) TPValue::Release(value);
        TPValue::Release(again);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(text->RefCount(), 1u);
  EXPECT_EQ(text->ConversionFlags(), 0);
  EXPECT_EQ(config->GetChannelConfig()->RefCount.load(), 1);
  TPValue::Release(text);
  TPValue::Release(number);
  EXPECT_EQ(channelsDeleted.load(), 0);
  TPValue::Release(config);
  EXPECT_EQ(channelsDeleted.load(), 1);
}

}  // namespace
