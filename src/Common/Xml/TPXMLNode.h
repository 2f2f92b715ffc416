#pragma once
// One element of a settings tree: a name, a text value, ordered child elements
// and an optional attribute list. Every tree belongs to one TPXMLConfig, which
// creates the root, owns every node and guards the whole tree with its node
// lock "XMLConfig": reading operations take it shared, changing ones
// exclusively. The `Internal` operations take a last flag, lockHeld: true when
// the caller already holds the node lock (then they do not touch it); callers
// outside the store pass false. Any thread may call; no operation lets an
// exception out (it is reported and the neutral result returned).
//
// Names are bytes, stored and compared as given (cut at a NUL). Values are
// UTF-8; the 8-bit forms the operations take and give are UTF-8 as well, so
// their conversions leave the bytes unchanged.
//
// Operations must be called on a node: member calls on a null pointer are
// undefined in C++. A missing element is a null result the caller tests.
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Time/UTCTime.h"

namespace Common {

class TPXMLConfig;
class TPXMLNode;
class TPStream;

// One attribute: the name's bytes followed by the value's UTF-8 bytes.
struct SPXMLAttr {
  std::string text;
  int32_t nameLength = 0;
};

using TPXMLNodeList = std::list<TPXMLNode*, TPMemManagerAllocator<TPXMLNode*>>;
using TPXMLAttrList = std::list<SPXMLAttr, TPMemManagerAllocator<SPXMLAttr>>;
using TPXMLNodeSet = std::set<TPXMLNode*, std::less<>, TPMemManagerAllocator<TPXMLNode*>>;

// The "no default" objects of the child-value setters, recognised by their
// address: any other object holding "", false, 0 or 0.0 is a real default.
extern const std::string XMLNoDefaultString;
extern const bool XMLNoDefaultBool;
extern const int32_t XMLNoDefaultInt;
extern const double XMLNoDefaultDouble;

class TPXMLNode {
 public:
  TPXMLNode(const TPXMLNode&) = delete;
  TPXMLNode& operator=(const TPXMLNode&) = delete;

  // ---- Name and value ----
  std::string GetMyName();
  // Replaces the name (cut at its first NUL), keeping the value; marks the owner modified.
  void SetMyName(const std::string& name);
  std::string GetMyValue();
  std::string InternalGetMyValue(bool lockHeld);
  // Replaces the value (cut at its first NUL); marks the owner modified.
  void InternalSetMyValue(const std::string& value, bool lockHeld);

  // ---- Children ----
  // The first child of that name (byte comparison), or null.
  TPXMLNode* GetChild(const char* name);
  // As above; a missing child is appended when create is set and the name is not
  // empty (searched again under the exclusive lock, so racing callers make one).
  TPXMLNode* GetChild(const char* name, bool create);
  // A walk: the first child, then the next of the previous result, one step
  // each through the calling thread's remembered position. The remembered
  // position is checked against the tree's change stamp, so a removal never
  // leaves it pointing at a freed node; asking for the next of any other child
  // searches this node's children (null when it is not one of them).
  TPXMLNode* InternalGetFirstChild(bool lockHeld);
  TPXMLNode* InternalGetNextChild(TPXMLNode* child, bool lockHeld);
  int32_t GetChildCount();
  // The next child of the parent, or null (also for the root).
  TPXMLNode* GetNextSibling();
  // The next child of the parent with this node's name, or null.
  TPXMLNode* GetNextSameSibling();
  TPXMLNode* GetParent() { return parent_; }
  // Appends a child with that name and no value; null for a null or empty name.
  TPXMLNode* InternalAddChild(const char* name, bool lockHeld);
  // Appends a child with that name and the value bytes as given (up to their NUL).
  TPXMLNode* NewChild(const char* name, const char* value);
  // Each deletes one child with its subtree and answers whether it found one.
  bool RemoveChild(const char* name);
  bool RemoveChild(TPXMLNode* child);
  bool InternalRemoveChild(int32_t index, bool lockHeld);
  // Deletes all children and attributes and empties the value; the name stays.
  void InternalClear(bool lockHeld);

  // ---- Attributes (in the order their names were first set) ----
  bool FindAttribute(const char* name);
  // Found: the value into `value`, true; else `value` unchanged, false.
  bool GetAttribute(const char* name, std::string& value);
  // Sets the attribute of that name, or appends it; marks the owner modified.
  bool InternalSetAttribute(const char* name, const std::string& value, bool lockHeld);
  // Deletes the attribute at that position (0-based); the list goes with the last one.
  bool InternalDelAttribute(int32_t index, bool lockHeld);
  int32_t InternalGetAttributeCount(bool lockHeld);
  // Empty texts for a position at or beyond the count.
  std::string InternalGetAttributeName(int32_t index, bool lockHeld);
  std::string InternalGetAttributeValue(int32_t index, bool lockHeld);

  // ---- Typed attributes (text forms in TPXMLNodeValues.cpp) ----
  // True whenever the attribute exists; its text read as a bool.
  bool GetAttributeBool(const char* name, bool& value);
  // The rest answer false and leave the output unchanged when the attribute is
  // missing or its text cannot be read, except where noted.
  bool GetAttributeInt(const char* name, int32_t& value);
  bool GetAttributeUInt(const char* name, uint32_t& value);
  bool GetAttributeInt64(const char* name, int64_t& value);
  // An empty text gives 0 and true; a text that cannot be read, and the all-ones
  // value, answer false (with 0 or -1 in the output, see the reading rules).
  bool GetAttributeHex64(const char* name, int64_t& value);
  // Exactly 8 hexadecimal digits; a failure sets 0 (another length: unchanged).
  bool GetAttributeHex32(const char* name, uint32_t& value);
  bool GetAttributeDouble(const char* name, double& value);
  bool GetAttributeFloat(const char* name, float& value);
  // A failure makes the time (all but its display word) the zero duration.
  bool GetAttributeTime(const char* name, TPUTCTime& value);
  bool SetAttributeBool(const char* name, bool value);
  bool SetAttributeInt(const char* name, int32_t value);
  bool SetAttributeHex64(const char* name, const int64_t& value);
  bool SetAttributeTime(const char* name, const TPUTCTime& value);

  // ---- Typed values ----
  // The node's own value read as 16 hexadecimal digits (0 when unreadable) or a double (0.0).
  int64_t GetMyValueHex64();
  double GetMyValueDouble();
  // The value of the first child of that name, or the default when the child is
  // missing or its text cannot be read (the bool reading never fails). A missing
  // child is created with the default's text when create is set.
  bool GetValueBool(const char* name, bool defaultValue, bool create);
  int32_t GetValueInt(const char* name, int32_t defaultValue, bool create);
  int64_t GetValueInt64(const char* name, int64_t defaultValue, bool create);
  int64_t GetValueHex64(const char* name, const int64_t& defaultValue, bool create);
  double GetValueDouble(const char* name, const double& defaultValue, bool create);
  // A null default counts as the empty text.
  std::string GetValueString(const char* name, const char* defaultValue, bool create);
  // Writes the value into the first child of that name and returns it. A value
  // equal to a given default updates an existing child but never creates one
  // (null then). SetValue holds the exclusive lock throughout; the others lock per step.
  TPXMLNode* SetValue(const char* name, const std::string& value,
                      const std::string& defaultValue = XMLNoDefaultString);
  TPXMLNode* SetValueBool(const char* name, bool value, const bool& defaultValue = XMLNoDefaultBool);
  TPXMLNode* SetValueInt(const char* name, int32_t value, const int32_t& defaultValue = XMLNoDefaultInt);
  TPXMLNode* SetValueDouble(const char* name, const double& value,
                            const double& defaultValue = XMLNoDefaultDouble);

  // ---- Copy and merge (TPXMLCopy.cpp) ----
  // Makes target's subtree equal to source's: cleared and rebuilt (update
  // false) or merged, keeping every target node that has a partner in the same
  // place (update true). Takes both owners' node locks; null target: false;
  // null source: the target is emptied. Source and target the same node, or
  // one below the other, are refused (false, logged).
  static bool CopyFromNode(TPXMLNode* target, TPXMLNode* source, bool update);
  // The copy and the merge themselves, with both node locks held; they refuse
  // overlapping nodes as CopyFromNode does.
  static bool InternalCopyFromNode(TPXMLNode* target, TPXMLNode* source);
  static bool InternalUpdateFromNode(TPXMLNode* target, TPXMLNode* source);

 private:
  friend class TPXMLConfig;

  TPXMLNode(TPXMLConfig* owner, TPXMLNode* parent) : owner_(owner), parent_(parent) {}
  // Releases the attributes and the owner's cache entries of this node alone;
  // the children are deleted by DeleteTree.
  ~TPXMLNode();

  // The node locks of both owners for a copy or merge: the target's is taken
  // waiting, the source's (when another settings file's) only tried, backing
  // off 1 ms, so copies in opposite directions never block each other for good.
  static void LockNodeConfigs(TPXMLNode* target, TPXMLNode* source);
  static void UnlockNodeConfigs(TPXMLNode* target, TPXMLNode* source);
  static bool IsWithin(const TPXMLNode* inner, const TPXMLNode* outer);
  // Whether source and target overlap (logged); the target is a node.
  static bool Overlap(TPXMLNode* target, TPXMLNode* source);
  // The copy and the merge of two nodes that do not overlap.
  static bool CopyTree(TPXMLNode* target, TPXMLNode* source);
  static bool MergeTree(TPXMLNode* target, TPXMLNode* source);
  bool CopyChildren(TPXMLNode* source, const TPXMLNodeSet* skipped);
  bool MergeChildren(TPXMLNode* source, TPXMLNodeSet& handledSources);
  void OrderChildrenLike(TPXMLNode* source);

  // Deletes a node with its whole subtree, without recursion. Null: nothing.
  static void DeleteTree(TPXMLNode* node);
  // Forgets the calling thread's remembered child.
  static void ForgetRememberedChild();

  // A name argument as bytes (a null pointer counts as the empty name), and a
  // text up to its first NUL byte.
  static std::string_view NameOf(const char* name) { return name ? std::string_view(name) : std::string_view(); }
  static std::string_view CutAtNul(const std::string& text) { return std::string_view(text.c_str()); }

  std::string_view Name() const { return std::string_view(text_).substr(0, nameLength_); }
  std::string_view Value() const { return std::string_view(text_).substr(nameLength_); }
  bool HasName(std::string_view name) const;
  // A new last child named `name`; the caller holds the exclusive lock.
  TPXMLNode* AppendChild(std::string_view name);
  // Unlinks and deletes the child in that cell; the caller holds the exclusive lock.
  void DeleteChildAt(TPXMLNodeList::iterator cell);
  TPXMLNodeList::iterator FindChildCell(std::string_view name);
  TPXMLAttrList::iterator FindAttributeCell(std::string_view name);
  // The attribute at a 0-based position, or the list's end; the node has a list.
  TPXMLAttrList::iterator AttributeAt(int32_t index);
  void SetValueBytes(std::string_view value);

  // ---- XML text (TPXMLWriter.cpp, TPXMLReader.cpp); the caller holds the
  // owner's I/O lock and its node lock (exclusively for reading) ----
  // Writes this node and its subtree as one element into the owner's output;
  // false when a write to the stream was short.
  bool StoreToStream(TPStream* stream);
  // Writes as many tabs as the owner's current writing depth.
  bool WriteIndent(TPStream* stream);
  // Reads one element with its attributes, value and children from the
  // owner's document at its cursor into this node; attribute values are
  // delimited by `quote`.
  bool LoadFromStream(bool utf8, char quote);
  bool ReadElement(bool utf8, char quote);
  // The attributes of a start tag from `at` on; false (logged) when one is malformed.
  bool ReadAttributes(std::string_view tag, size_t at, bool utf8, char quote);
  bool ReadChildren(bool utf8, char quote);

  // The value of the first child of that name into `value`; false when there is none.
  bool ReadChildValue(const char* name, std::string& value);
  TPXMLNode* SetTypedValue(const char* name, const std::string& text, bool equalsDefault);

  // Guarded by the owner's node lock.
  std::string text_;          // name bytes, then value bytes
  int32_t nameLength_ = 0;
  TPXMLNodeList children_;    // owned
  std::unique_ptr<TPXMLAttrList> attributes_;  // null while there is no attribute
  TPXMLConfig* const owner_;
  TPXMLNode* const parent_;   // null for the root
};

}  // namespace Common
