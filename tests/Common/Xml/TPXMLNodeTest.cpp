/*
 * Checks the operations on single nodes of a settings tree: finding, adding, renaming, walking,
 * removing and clearing, along with path lookup and cached nodes in the owning TPXMLConfig. Each
 * test starts with a new store that has a file in its own temporary directory, so it can be saved
 * to clear the modified flag before a test watches what sets it. The walk tests depend on the
 * exact order of calls, since the tree remembers the position of the last walk step and some calls
 * make it forget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using Common::TPXMLConfig;
using Common::TPXMLNode;

// Holds one store per test. Nodes returned by Root and Walk belong to that store and must not be
// used after they are removed from it.
class TPXMLNodeTest : public ::testing::Test {
 protected:
  TPXMLNode* Root() { return config_.Root(); }

  // A saved document is unmodified, so a test can see what marks it.
  void Saved() {
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its remaining
    // lines still run.
    ASSERT_TRUE(config_.Save(true));
    ASSERT_FALSE(config_.IsModified());
  }

  // Each step hands the previous child back to get the next one, so a full walk also exercises the
  // remembered position.
  std::vector<TPXMLNode*> Walk(TPXMLNode* node) {
    std::vector<TPXMLNode*> children;
    for (TPXMLNode* child = node->InternalGetFirstChild(false); child;
         child = node->InternalGetNextChild(child, false)) {
      children.push_back(child);
    }
    return children;
  }

  // Must stay declared before config_: members are initialised in this order, and config_ asks
  // dir_ for its path. In reverse, config_ is destroyed while dir_ still exists.
  TestSupport::TempDir dir_;
  TPXMLConfig config_{{.fileName = dir_.Path("settings.xml")}};
};

// A store that was never saved counts as modified, but having no earlier content to load is not an
// error.
TEST_F(TPXMLNodeTest, NewStoreHasAnEmptyRootNamedRoot) {
  EXPECT_EQ(Root()->GetMyName(), "Root");
  EXPECT_EQ(Root()->GetMyValue(), "");
  EXPECT_EQ(Root()->GetChildCount(), 0);
  EXPECT_EQ(Root()->GetParent(), nullptr);
  EXPECT_TRUE(config_.IsModified());
  EXPECT_FALSE(config_.Error());
}

// GetNextSameSibling skips Group and goes from the first Channel to the second, while
// GetNextSibling takes whatever comes next. The root has no siblings of either kind.
TEST_F(TPXMLNodeTest, SameNamedChildrenAreReachedInOrder) {
  TPXMLNode* first = Root()->NewChild("Channel", "1");
  Root()->NewChild("Group", "");
  TPXMLNode* second = Root()->NewChild("Channel", "2");
  Root()->NewChild("Other", "");

  EXPECT_EQ(Root()->GetChild("Channel"), first);
  EXPECT_EQ(first->GetNextSameSibling(), second);
  EXPECT_EQ(second->GetNextSameSibling(), nullptr);
  EXPECT_EQ(Root()->GetChild("channel"), nullptr) << "names compare case-sensitively";
  EXPECT_EQ(Root()->GetNextSameSibling(), nullptr);
  EXPECT_EQ(Root()->GetNextSibling(), nullptr);
  EXPECT_EQ(first->GetNextSibling()->GetMyName(), "Group");
}

TEST_F(TPXMLNodeTest, GetChildCreatesOnlyWhenAskedAndNamed) {
  EXPECT_EQ(Root()->GetChild("A", false), nullptr);
  TPXMLNode* a = Root()->GetChild("A", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetParent(), Root());
  EXPECT_EQ(Root()->GetChild("A", true), a) << "an existing child is found, not made again";
  EXPECT_EQ(Root()->GetChild("", true), nullptr);
  EXPECT_EQ(Root()->InternalAddChild("", false), nullptr);
  EXPECT_EQ(Root()->InternalAddChild(nullptr, false), nullptr);
  EXPECT_EQ(Root()->NewChild("", "x"), nullptr);
  // Only A was made; the refused calls with empty or null names left no node behind.
  EXPECT_EQ(Root()->GetChildCount(), 1);
}

TEST_F(TPXMLNodeTest, NamesAndValues) {
  struct Case {
    const char* why;
    std::string name;
    std::string value;
    std::string newName;
    std::string expectedName;
    std::string expectedValue;
  };
  // The strings with a NUL carry an explicit length of 5. Without it the constructor would stop at
  // the NUL, and the node would never be given one to cut at.
  const Case cases[] = {
      {"a longer name keeps the value", "A", "value", "Longer", "Longer", "value"},
      {"a shorter name keeps the value", "LongName", "value", "S", "S", "value"},
      {"a NUL cuts the name", "A", "v", std::string("Na\0me", 5), "Na", "v"},
      {"a NUL cuts the value", "A", std::string("ab\0cd", 5), "A", "A", "ab"},
      // UTF-8 in memory: values pass unchanged both ways.
      {"bytes above 127 are kept", "A", "\xC3\xA4\xE2\x82\xAC\xE6\x97\xA5", "A", "A",
       "\xC3\xA4\xE2\x82\xAC\xE6\x97\xA5"},
      {"an empty value", "A", "", "B", "B", ""},
  };
  for (const Case& c : cases) {
    TPXMLNode* node = Root()->InternalAddChild(c.name.c_str(), false);
    ASSERT_NE(node, nullptr) << c.why;
    // The value goes in before the rename, so the checks below show that a name of another length
    // does not disturb it.
    node->InternalSetMyValue(c.value, false);
    node->SetMyName(c.newName);
    EXPECT_EQ(node->GetMyName(), c.expectedName) << c.why;
    EXPECT_EQ(node->GetMyValue(), c.expectedValue) << c.why;
  }
}

// These two high bytes are not valid UTF-8, and the ampersand and angle bracket are special in
// XML. In memory, the value keeps them without conversion or escaping.
TEST_F(TPXMLNodeTest, NewChildStoresTheValueBytesUnchanged) {
  TPXMLNode* child = Root()->NewChild("A", "\xE4\xF6 &<");
  EXPECT_EQ(child->GetMyValue(), "\xE4\xF6 &<");
}

TEST_F(TPXMLNodeTest, WalkFindsTheNextChildAlsoWithoutTheRememberedPosition) {
  TPXMLNode* a = Root()->NewChild("A", "");
  TPXMLNode* b = Root()->NewChild("B", "");
  TPXMLNode* c = Root()->NewChild("C", "");
  TPXMLNode* d = Root()->NewChild("D", "");
  EXPECT_EQ(Walk(Root()), (std::vector<TPXMLNode*>{a, b, c, d}));

  // Starting again moves the remembered position to a, so the next call, which asks from c, cannot
  // use it.
  EXPECT_EQ(Root()->InternalGetFirstChild(false), a);
  EXPECT_EQ(Root()->InternalGetNextChild(c, false), d) << "not the last result: found by search";
  EXPECT_EQ(Root()->InternalGetNextChild(d, false), nullptr);
  EXPECT_EQ(Root()->InternalGetNextChild(nullptr, false), nullptr);
  TPXMLNode* grandchild = a->NewChild("X", "");
  EXPECT_EQ(Root()->InternalGetNextChild(grandchild, false), nullptr) << "not a child of this node";

  // Brings the remembered position to b, so that adding a child below b has something to forget
  // and the following step must search.
  EXPECT_EQ(Root()->InternalGetFirstChild(false), a);
  EXPECT_EQ(Root()->InternalGetNextChild(a, false), b);
  b->InternalAddChild("Y", false);  // forgets the remembered position
  EXPECT_EQ(Root()->InternalGetNextChild(b, false), c);
  // Walks a different node, so the position remembered from Root's children no longer fits the
  // call after it.
  EXPECT_EQ(a->InternalGetFirstChild(false), grandchild);
  EXPECT_EQ(Root()->InternalGetNextChild(c, false), d) << "another node's walk in between";
}

// The remembered position of a walk on this thread must not be used once
// another thread removed the child it belongs to: the address sanitizer would
// report the freed list cell. A new node may take the removed one's address;
// the walk then goes on from that node, as it is a child.
TEST_F(TPXMLNodeTest, ChildRemovedByAnotherThreadEndsTheWalk) {
  TPXMLNode* a = Root()->NewChild("A", "");
  TPXMLNode* b = Root()->NewChild("B", "");
  Root()->NewChild("C", "");
  ASSERT_EQ(Root()->InternalGetFirstChild(false), a);
  ASSERT_EQ(Root()->InternalGetNextChild(a, false), b);
  // Joining at once means the removal is complete before this thread continues; the threads do not
  // run side by side here.
  std::thread([&] { EXPECT_TRUE(Root()->RemoveChild(b)); }).join();
  // From here on b serves only as an address to look for. It is no longer among the children, so
  // the walk ends.
  EXPECT_EQ(Root()->InternalGetNextChild(b, false), nullptr);

  TPXMLNode* c = Root()->InternalGetNextChild(a, false);
  ASSERT_EQ(c->GetMyName(), "C");
  std::vector<TPXMLNode*> after;
  std::thread([&] {
    EXPECT_TRUE(Root()->RemoveChild(c));
    // Sixteen new nodes make it likely, though not certain, that the allocator hands out the
    // address of the removed c again.
    for (int i = 0; i < 16; ++i) Root()->NewChild("New", "");
    after = Walk(Root());
  }).join();
  const auto reused = std::find(after.begin(), after.end(), c);
  // Both outcomes are accepted. If the address now belongs to the node at index 3, the walk must
  // return the one at index 4; if it was not reused, or belongs to the last child, the walk must
  // end.
  TPXMLNode* expected = reused == after.end() || reused + 1 == after.end() ? nullptr : *(reused + 1);
  EXPECT_EQ(Root()->InternalGetNextChild(c, false), expected);
}

TEST_F(TPXMLNodeTest, RemovalsAndTheModifiedFlag) {
  Root()->NewChild("A", "1");
  TPXMLNode* b = Root()->NewChild("B", "2");
  Root()->NewChild("A", "3");
  // Clears the flag, so the check after the refused removals shows that a removal that finds
  // nothing does not mark the store.
  Saved();

  EXPECT_FALSE(Root()->InternalRemoveChild(3, false)) << "index equal to the count";
  EXPECT_FALSE(Root()->InternalRemoveChild(-1, false));
  EXPECT_FALSE(Root()->RemoveChild("Missing"));
  // The cast picks the overload that takes a node, since RemoveChild also accepts a name.
  EXPECT_FALSE(Root()->RemoveChild(static_cast<TPXMLNode*>(nullptr)));
  EXPECT_FALSE(b->RemoveChild(b)) << "not its own child";
  EXPECT_FALSE(config_.IsModified());

  // Removing by name takes just the first match: A with value 1 goes, A with value 3 stays.
  EXPECT_TRUE(Root()->RemoveChild("A"));
  EXPECT_TRUE(config_.IsModified());
  EXPECT_EQ(TestSupport::Dump(Root()), "Root\n  B =2\n  A =3\n");
  EXPECT_TRUE(Root()->RemoveChild(b));
  // After b is gone, the remaining A has moved up to index 0.
  EXPECT_TRUE(Root()->InternalRemoveChild(0, false));
  EXPECT_EQ(Root()->GetChildCount(), 0);
}

TEST_F(TPXMLNodeTest, ClearKeepsTheNameAndAlwaysMarksModified) {
  Saved();
  // The root is empty and the store was just saved, so the flag can come only from the clear
  // itself.
  Root()->InternalClear(false);
  EXPECT_TRUE(config_.IsModified()) << "also for an empty node";

  TPXMLNode* node = Root()->NewChild("Node", "value");
  node->NewChild("Child", "");
  node->InternalSetAttribute("a", "1", false);
  node->InternalSetAttribute("b", "2", false);
  node->InternalClear(false);
  EXPECT_EQ(TestSupport::Dump(node), "Node\n");
  EXPECT_EQ(node->InternalGetAttributeCount(false), 0);
}

TEST_F(TPXMLNodeTest, GettersDoNotMarkModified) {
  TPXMLNode* a = Root()->NewChild("A", "1");
  a->InternalSetAttribute("x", "2", false);
  Saved();
  std::string value;
  Root()->GetChild("A");
  Root()->GetChild("Missing", false);
  a->GetMyValue();
  a->GetAttribute("x", value);
  // Node a has no child named A, so this takes the path that returns the default. The flag checked
  // below shows that the miss did not add a child.
  a->GetValueInt("A", 0, false);
  Walk(Root());
  EXPECT_FALSE(config_.IsModified());
}

TEST_F(TPXMLNodeTest, PathLookup) {
  EXPECT_EQ(config_.GetNode(nullptr, "", false), Root());
  EXPECT_EQ(config_.GetNode(nullptr, "A/B", false), nullptr);
  // Creates both missing levels, A below the root and B below A, and returns the last one. A null
  // start node means the root.
  TPXMLNode* b = config_.GetNode(nullptr, "A/B", true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetMyName(), "B");
  EXPECT_EQ(b->GetParent()->GetMyName(), "A");
  EXPECT_EQ(b->GetParent()->GetParent(), Root());
  EXPECT_EQ(config_.GetNode(nullptr, "A/B", false), b);
  EXPECT_EQ(config_.GetNode(b->GetParent(), "B", false), b);
  EXPECT_EQ(config_.GetNode(b, "", false), Root()) << "an empty path names the root whatever the start";
}

// A cached id is bound to one node, while a node may have several ids. Removing a node must drop
// its ids and those of the nodes below it, but leave the ids of other nodes alone.
TEST_F(TPXMLNodeTest, CachedNodesFollowRebindingAndDeletion) {
  TPXMLNode* a = Root()->NewChild("A", "");
  TPXMLNode* b = Root()->NewChild("B", "");
  TPXMLNode* below = b->NewChild("Below", "");
  config_.SetCachedNode(1, a);
  // Rebinds id 1 from a to b. Removing b must then clear id 1, and a must no longer be tied to it.
  config_.SetCachedNode(1, b);
  config_.SetCachedNode(2, below);
  config_.SetCachedNode(3, a);
  // Binding the same pair twice must count as one binding, which the removal of a at the end
  // clears completely.
  config_.SetCachedNode(3, a);
  EXPECT_EQ(config_.GetCachedNode(1), b);
  EXPECT_EQ(config_.GetCachedNode(4), nullptr);

  ASSERT_TRUE(Root()->RemoveChild(b));
  EXPECT_EQ(config_.GetCachedNode(1), nullptr);
  EXPECT_EQ(config_.GetCachedNode(2), nullptr) << "entries of nodes below go too";
  EXPECT_EQ(config_.GetCachedNode(3), a);
  ASSERT_TRUE(Root()->RemoveChild(a));
  EXPECT_EQ(config_.GetCachedNode(3), nullptr) << "rebinding left no stale reverse entry";
}

}  // namespace
