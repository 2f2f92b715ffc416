#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using Common::TPXMLConfig;
using Common::TPXMLNode;
using TestSupport::Dump;

// One thread walks the root's children and reads them while the other appends
// children and sets values and attributes; every walk sees a prefix of the
// children in their order, and never fewer than the walk before.
TEST(TPXMLConfigThreads, WalkWhileAnotherThreadAddsAndSets) {
  constexpr int kChildren = 400;
  TPXMLConfig config({});
  TPXMLNode* root = config.Root();
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int i = 0; i < kChildren; ++i) {
      TPXMLNode* child = root->NewChild("Item", std::to_string(i).c_str());
      child->SetAttributeInt("index", i);
      root->SetValueInt("Count", i);
      if (i > 0) root->GetChild("Item")->SetValueInt("Touched", i);
    }
    done = true;
  });

  int walks = 0;
  int lastSeen = 0;
  bool ordered = true;
  while (!done.load() || walks == 0) {
    int seen = 0;
    for (TPXMLNode* child = root->InternalGetFirstChild(false); child;
         child = root->InternalGetNextChild(child, false)) {
      if (child->GetMyName() != "Item") continue;
      int32_t index = -1;
      child->GetAttributeInt("index", index);
      // The attribute follows the child's creation; until then it is missing.
      if (index != -1 && index != seen) ordered = false;
      if (child->GetMyValue() != std::to_string(seen)) ordered = false;
      ++seen;
    }
    if (seen < lastSeen) ordered = false;
    lastSeen = seen;
    ++walks;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(root->GetValueInt("Count", -1, false), kChildren - 1);
  int total = 0;
  for (TPXMLNode* child = root->GetChild("Item"); child; child = child->GetNextSameSibling()) ++total;
  EXPECT_EQ(total, kChildren);
}

// Saves run while another thread changes the tree. A save clears the modified
// flag only for what it wrote, so the last unforced save writes the last change.
TEST(TPXMLConfigThreads, SavesNeverLoseAChange) {
  TestSupport::TempDir dir;
  const std::string file = dir.Path("settings.xml");
  TPXMLConfig config({.fileName = file});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) config.Root()->SetValueInt(("V" + std::to_string(i % 7)).c_str(), i);
    done = true;
  });
  while (!done.load()) EXPECT_TRUE(config.Save(false));
  writer.join();
  EXPECT_TRUE(config.Save(false));
  EXPECT_EQ(Dump(TPXMLConfig({.fileName = file, .readOnly = true}).Root()), Dump(config.Root()));
}

// Two threads copy and merge in opposite directions between the same two
// settings files; the second lock is only tried, so neither blocks for good.
TEST(TPXMLConfigThreads, OppositeCopiesBetweenTwoFilesComplete) {
  constexpr int kRounds = 200;
  TPXMLConfig a({});
  TPXMLConfig b({});
  a.GetNode(nullptr, "Source/Item", true)->InternalSetMyValue("from a", false);
  b.GetNode(nullptr, "Source/Item", true)->InternalSetMyValue("from b", false);
  TPXMLNode* intoA = a.GetNode(nullptr, "FromB", true);
  TPXMLNode* intoB = b.GetNode(nullptr, "FromA", true);
  std::atomic<int> failures{0};

  std::thread forward([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!TPXMLNode::CopyFromNode(intoB, a.GetNode(nullptr, "Source", false), i % 2 == 0)) ++failures;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    if (!TPXMLNode::CopyFromNode(intoA, b.GetNode(nullptr, "Source", false), i % 2 == 1)) ++failures;
  }
  forward.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Dump(intoA), "FromB\n  Item =from b\n");
  EXPECT_EQ(Dump(intoB), "FromA\n  Item =from a\n");
}

}  // namespace
