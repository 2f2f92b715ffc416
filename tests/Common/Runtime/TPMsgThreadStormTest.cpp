#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

constexpr uint32_t kKindA = 0x2001;  // handled by the loop
constexpr uint32_t kKindB = 0x2002;  // taken out of the queue on wake-up
constexpr int kNodes = 4;
constexpr long kPerKind = 1000;  // per sender, receiver and kind
constexpr long kBatch = 50;
constexpr long kExpected = (kNodes - 1) * 2 * kPerKind;  // per receiver; below the queue limit

// One message thread of the storm; its counters past `received` are the thread's own.
struct Node {
  TPThreadPtr<HookedMsgThread> thread;
  long sent = 0;
  std::array<long, kNodes> nextA{};
  std::array<long, kNodes> nextB{};
  std::atomic<long> received{0};
};

// Every node sends every other node two kinds of numbered messages while taking its own:
// kind A through the loop, kind B mostly picked out of the queue. Each sender's messages of
// one kind must arrive complete and in order, whichever way they are taken.
TEST(TPMsgThreadThreads, MessageStormWithSelectiveTakeOut) {
  std::array<Node, kNodes> nodes;
  std::atomic<int> outOfOrder{0};
  std::atomic<int> postFailures{0};

  auto receive = [&](Node& node, const TPThreadMessage& message) {
    auto& next = message.message == kKindA ? node.nextA : node.nextB;
    const auto sender = static_cast<size_t>(message.wParam);
    if (sender >= next.size() || message.lParam != next[sender]) ++outOfOrder;
    if (sender < next.size()) next[sender] = message.lParam + 1;
    ++node.received;
  };

  for (int self = 0; self < kNodes; ++self) {
    Node& node = nodes[self];
    Hooks hooks;
    hooks.executeCommand = [&, self] {
      for (long n = 0; n < kBatch && node.sent < kPerKind; ++n, ++node.sent) {
        for (int peer = 0; peer < kNodes; ++peer) {
          if (peer == self) continue;
          for (uint32_t kind : {kKindA, kKindB}) {
            postFailures += nodes[peer].thread->Post(kind, static_cast<uintptr_t>(self), node.sent) != 0;
          }
        }
      }
      for (int peer = 0; peer < kNodes; ++peer) {
        if (peer != self) nodes[peer].thread->WakeUp();
      }
      return node.sent < kPerKind;
    };
    hooks.handleMessage = [&](TPThreadMessage& message, bool& handled) {
      if (message.message != kKindA && message.message != kKindB) return;
      receive(node, message);
      handled = true;
    };
    hooks.executeOnWakeUp = [&] {
      TPThreadMessage message;
      while (node.thread->HasThreadMessage(kKindB) && node.thread->TakeThreadMessage(kKindB, message)) {
        receive(node, message);
      }
      return false;
    };
    node.thread.reset(new HookedMsgThread(hooks));
  }
  for (Node& node : nodes) ASSERT_TRUE(node.thread->Resume());
  for (Node& node : nodes) node.thread->NextCommand();

  for (Node& node : nodes) {
    EXPECT_TRUE(WaitUntil([&] { return node.received.load() == kExpected; }, Ms(120000)));
  }
  for (Node& node : nodes) node.thread->EndAndWait();  // none runs when the first goes
  for (Node& node : nodes) node.thread.reset();
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(postFailures.load(), 0);
  for (const Node& node : nodes) {
    for (int sender = 0; sender < kNodes; ++sender) {
      if (&node == &nodes[sender]) continue;
      EXPECT_EQ(node.nextA[sender], kPerKind);
      EXPECT_EQ(node.nextB[sender], kPerKind);
    }
  }
}

}  // namespace
