/*
 * Checks how TPXMLNode::CopyFromNode carries one subtree into another node, with its last argument
 * choosing between a rebuild (false) and a merge that reuses matching children (true). The tests
 * build source and target trees, run the call, and compare the text from Dump, which shows names,
 * attributes in brackets, values after an equals sign, and children by indentation. Where it
 * matters that nodes survive as objects, pointers taken before the call are compared with those
 * after it. The last test sends copies through two saved files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using Common::TPXMLConfig;
using Common::TPXMLNode;
using TestSupport::Dump;

// Lists the direct children in document order. The nodes still belong to the tree, so a pointer in
// the list is good only while its child stays there.
std::vector<TPXMLNode*> Children(TPXMLNode* node) {
  std::vector<TPXMLNode*> children;
  for (TPXMLNode* child = node->InternalGetFirstChild(false); child; child = node->InternalGetNextChild(child, false)) {
    children.push_back(child);
  }
  return children;
}

// Every node of the subtree, depth first.
void Collect(TPXMLNode* node, std::vector<TPXMLNode*>& nodes) {
  // The parent goes in before its children, so two equal lists mean the same objects in the same
  // depth-first order.
  nodes.push_back(node);
  for (TPXMLNode* child : Children(node)) Collect(child, nodes);
}

// Gives each test two separate stores, so source and target have no node in common and a change to
// one cannot show up in the dump of the other.
class TPXMLCopyTest : public ::testing::Test {
 protected:
  TPXMLNode* Source() { return source_.Root(); }
  TPXMLNode* Target() { return target_.Root(); }

  // The inner braces are an empty options argument, so neither store is given a file name.
  TPXMLConfig source_{{}};
  TPXMLConfig target_{{}};
};

// With merge off, the target loses what it had: child D and attribute "old" go. Its own name
// "Target" stays, because the copy takes over attributes, value and children but not the name of
// the top node.
TEST_F(TPXMLCopyTest, CopyRebuildsTheTarget) {
  TPXMLNode* first = Source()->NewChild("A", "1");
  first->InternalSetAttribute("x", "1", false);
  Source()->NewChild("A", "2")->NewChild("C", "3");
  Source()->NewChild("B", "")->InternalSetAttribute("y", "2", false);
  Source()->InternalSetAttribute("top", "t", false);
  Target()->SetMyName("Target");
  Target()->NewChild("D", "4");
  Target()->InternalSetAttribute("old", "o", false);

  ASSERT_TRUE(TPXMLNode::CopyFromNode(Target(), Source(), false));
  EXPECT_EQ(Dump(Target()), "Target [top=t]\n  A [x=1] =1\n  A =2\n    C =3\n  B [y=2]\n");
  EXPECT_EQ(Dump(Source()), "Root [top=t]\n  A [x=1] =1\n  A =2\n    C =3\n  B [y=2]\n");
}

// The nth source child of a name pairs with the nth target child of that name: A "1" goes into a1
// and A "2" into a2. The third A and D have no partner and are removed, B is newly made, and a1
// loses the attribute that its partner lacks.
TEST_F(TPXMLCopyTest, MergePairsSameNamedChildrenInOrder) {
  Source()->NewChild("A", "1");
  Source()->NewChild("B", "b");
  Source()->NewChild("A", "2")->InternalSetAttribute("k", "v", false);
  TPXMLNode* a1 = Target()->NewChild("A", "x");
  a1->InternalSetAttribute("gone", "g", false);
  TPXMLNode* a2 = Target()->NewChild("A", "y");
  Target()->NewChild("A", "z");
  Target()->NewChild("D", "d");

  ASSERT_TRUE(TPXMLNode::CopyFromNode(Target(), Source(), true));
  EXPECT_EQ(Dump(Target()), "Root\n  A =1\n  B =b\n  A [k=v] =2\n");
  const std::vector<TPXMLNode*> children = Children(Target());
  // The order follows the source, so a2 moves from index 1 to index 2 behind the new B.
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0], a1) << "partners stay the same objects";
  EXPECT_EQ(children[2], a2);
}

// Merges a tree into an equal one: no node may be replaced, yet the store still counts as modified
// afterwards. The target needs a file here because only a save clears the flag beforehand.
TEST_F(TPXMLCopyTest, MergingAnEqualTreeKeepsEveryNode) {
  TestSupport::TempDir dir;
  TPXMLConfig saved({.fileName = dir.Path("target.xml")});
  for (TPXMLNode* root : {Source(), saved.Root()}) {
    root->NewChild("A", "1")->NewChild("Deep", "d");
    root->NewChild("B", "")->InternalSetAttribute("a", "1", false);
    root->NewChild("A", "2");
  }
  ASSERT_TRUE(saved.Save(true));
  std::vector<TPXMLNode*> before;
  Collect(saved.Root(), before);

  ASSERT_TRUE(TPXMLNode::CopyFromNode(saved.Root(), Source(), true));
  std::vector<TPXMLNode*> after;
  Collect(saved.Root(), after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Dump(saved.Root()), Dump(Source()));
  EXPECT_TRUE(saved.IsModified());
}

// A null source counts as an empty one: value, attributes and children go, the name stays, and the
// call succeeds. A null target makes it fail.
TEST_F(TPXMLCopyTest, NullSourceEmptiesTheTarget) {
  for (const bool merge : {false, true}) {
    Target()->NewChild("A", "1");
    Target()->InternalSetMyValue("v", false);
    Target()->InternalSetAttribute("a", "1", false);
    EXPECT_TRUE(TPXMLNode::CopyFromNode(Target(), nullptr, merge));
    EXPECT_EQ(Dump(Target()), "Root\n") << merge;
  }
  EXPECT_FALSE(TPXMLNode::CopyFromNode(nullptr, Source(), false));
}

TEST_F(TPXMLCopyTest, TextsPassUnchanged) {
  // UTF-8 in memory: no code page drops a character on the way.
  const std::string text = "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC \xF0\x9F\x98\x80";
  Source()->NewChild("T", "")->InternalSetMyValue(text, false);
  Source()->GetChild("T")->InternalSetAttribute("a", text, false);
  // The first round creates T in the target, and the second merges into that existing T, so both
  // ways of writing text are covered.
  for (const bool merge : {false, true}) {
    ASSERT_TRUE(TPXMLNode::CopyFromNode(Target(), Source(), merge));
    EXPECT_EQ(Target()->GetChild("T")->GetMyValue(), text);
    std::string attribute;
    EXPECT_TRUE(Target()->GetChild("T")->GetAttribute("a", attribute));
    EXPECT_EQ(attribute, text);
  }
}

TEST_F(TPXMLCopyTest, ChildThatCannotBeMadeFailsTheCopy) {
  Source()->NewChild("Good", "1");
  // NewChild refuses an empty name, so the child is made with a valid one and renamed afterwards.
  Source()->NewChild("Nameless", "2")->SetMyName("");
  EXPECT_FALSE(TPXMLNode::CopyFromNode(Target(), Source(), false));
  EXPECT_EQ(Dump(Target()), "Root\n  Good =1\n") << "a failed copy leaves the target partly filled";
  EXPECT_FALSE(TPXMLNode::CopyFromNode(Target(), Source(), true));
}

// A copy or merge between a node and itself, or between a node and one below
// it, would free what it reads or grow what it walks without end: refused,
// with a log line, and the tree stays as it was.
TEST_F(TPXMLCopyTest, OverlappingNodesAreRefused) {
  // Builds Root with children A and D, where A holds B and B holds C. The cases below pick pairs
  // of nodes on the one chain from Root to C.
  TPXMLNode* a = Source()->NewChild("A", "1");
  a->InternalSetAttribute("x", "1", false);
  TPXMLNode* b = a->NewChild("B", "2");
  TPXMLNode* c = b->NewChild("C", "3");
  Source()->NewChild("D", "4");
  const std::string before = Dump(Source());
  struct Case {
    const char* why;
    TPXMLNode* target;
    TPXMLNode* source;
  };
  const Case cases[] = {
      {"the same node", a, a},
      {"the root into itself", Source(), Source()},
      {"the target is a child of the source", b, a},
      {"the target lies deep below the source", c, Source()},
      {"the source is a child of the target", a, b},
      {"the source lies deep below the target", Source(), c},
  };
  for (const Case& k : cases) {
    for (const bool merge : {false, true}) {
      // A fresh log for each call lets the count of one line apply to that call alone.
      TestSupport::ScopedRecordingLog log;
      EXPECT_FALSE(TPXMLNode::CopyFromNode(k.target, k.source, merge)) << k.why << ", merge " << merge;
      EXPECT_EQ(Dump(Source()), before) << k.why << ", merge " << merge;
      EXPECT_EQ(log.Texts().size(), 1u) << k.why << ", merge " << merge;
    }
  }
  // Nodes apart in one tree still copy and merge.
  ASSERT_TRUE(TPXMLNode::CopyFromNode(Source()->GetChild("D"), b, false));
  // By now D has the value 2 and a child C with 3, taken from b. Merging D into c gives c the
  // value 2 and a new child C with 3, which is why the dump shows a C inside a C.
  ASSERT_TRUE(TPXMLNode::CopyFromNode(c, Source()->GetChild("D"), true));
  EXPECT_EQ(Dump(Source()), "Root\n  A [x=1] =1\n    B =2\n      C =2\n        C =3\n  D =2\n    C =3\n");
}

TEST(TPXMLCopyFiles, CopiesBetweenTwoSettingsFilesInBothDirections) {
  TestSupport::TempDir dir;
  const std::string first = dir.Path("first.xml");
  const std::string second = dir.Path("second.xml");
  {
    TPXMLConfig a({.fileName = first});
    TPXMLConfig b({.fileName = second});
    a.Root()->SetValue("Name", "first")->InternalSetAttribute("id", "1", false);
    b.Root()->SetValue("Name", "second");
    TPXMLNode* fromA = b.Root()->InternalAddChild("FromA", false);
    TPXMLNode* fromB = a.Root()->InternalAddChild("FromB", false);
    // Only the content of Name arrives: FromA keeps its own name and gets the value "first" and
    // id=1.
    ASSERT_TRUE(TPXMLNode::CopyFromNode(fromA, a.GetNode(nullptr, "Name", false), false));
    ASSERT_TRUE(TPXMLNode::CopyFromNode(fromB, b.GetNode(nullptr, "Name", false), true));
    ASSERT_TRUE(a.Save(false));
    ASSERT_TRUE(b.Save(false));
  }
  // Both stores were closed at the end of the block, so these dumps come from new read-only stores
  // that load the saved files.
  EXPECT_EQ(Dump(TPXMLConfig({.fileName = first, .readOnly = true}).Root()),
            "Root\n  Name [id=1] =first\n  FromB =second\n");
  EXPECT_EQ(Dump(TPXMLConfig({.fileName = second, .readOnly = true}).Root()),
            "Root\n  Name =second\n  FromA [id=1] =first\n");
}

}  // namespace
