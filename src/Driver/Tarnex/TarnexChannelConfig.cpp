// The reader of device channel configurations: type recognition, lookup,
// names, units, comments and ranges.
#include "Driver/Tarnex/TarnexChannelConfig.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Common/Text/Utf8Convert.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"

namespace Tarnex {

using Common::TPXMLConfig;
using Common::TPXMLNode;

namespace {

// Finds channels of a configuration document by ID and derives their type code, texts and value
// range. Lookup runs through an index in the document's own node cache, which FindConfigChannel
// has built when it is missing or stale. The name, unit, comment and range getters read the
// channel's own element first; if that asks to inherit, FollowReference resolves the text to an
// ID, records it in the caller's set and finds the channel, and the getter calls itself there with
// depth + 1. The shared depth limit is what ends circular references.
constexpr const char* kParent = "Parent";
// NaN is the "nothing readable" answer in ChildDouble, since no finite value can be mistaken for
// it.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
// Keys of the document's node cache that mark the channel index: the key
// kIndexKeyBase + n names the `ChannelList` indexed with n `Config` children.
// Channel keys are sign-extended 32-bit IDs and never reach this range.
constexpr int64_t kIndexKeyBase = std::numeric_limits<int64_t>::min();

// The cast through int32_t extends the sign: ID 0x80000001 becomes -2147483647. Keys therefore lie
// between -2^31 and 2^31 - 1, far above the marks that count up from -2^63.
int64_t ChannelKey(uint32_t id) { return static_cast<int64_t>(static_cast<int32_t>(id)); }

// A missing Template attribute counts as false, so a plain `Config` is a real channel.
bool IsTemplate(TPXMLNode* configNode) { return ReadBoolAttribute(configNode, "Template", false); }

// Whether a cached node still is the non-template channel of that ID.
bool IsIndexedChannel(TPXMLNode* channel, uint32_t id) {
  uint32_t read = 0;
  // The ID is read again from the node because a cache entry can outlast an edit of the document.
  if (!channel || !ReadChannelIdAttribute(channel, "ID", read) || read != id) return false;
  TPXMLNode* configNode = channel->GetParent();
  return configNode && !IsTemplate(configNode);
}

// Enters the first non-template channel of every ID into the node cache.
void IndexChannels(TPXMLNode* list, TPXMLConfig* config) {
  config->RemoveCachedNode(list);  // the marks of earlier counts
  std::unordered_set<uint32_t> seen;
  for (TPXMLNode* configNode = list->InternalGetFirstChild(false); configNode;
       configNode = list->InternalGetNextChild(configNode, false)) {
    if (configNode->GetMyName() != "Config" || IsTemplate(configNode)) continue;
    TPXMLNode* channel = configNode->GetChild("Channel");
    uint32_t id = 0;
    // ID 0 means "no channel" to the lookup, so a channel carrying it is not entered.
    if (!channel || !ReadChannelIdAttribute(channel, "ID", id) || id == 0) continue;
    // The set lets the first channel in document order win; without it a later duplicate would be
    // entered over the earlier one.
    if (seen.insert(id).second) config->SetCachedNode(ChannelKey(id), channel);
  }
  // The mark is filed under the child count. With 12 children the key is base + 12; after one is
  // added, FindConfigChannel asks for base + 13, finds no mark and indexes again.
  config->SetCachedNode(kIndexKeyBase + list->GetChildCount(), list);
}

// Cuts spaces and control characters from both ends, so a blank text becomes empty. The unsigned
// casts matter: where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be
// cut too.
std::string Trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// Relies on GetAttribute leaving the preset default in place when the attribute is missing, as its
// result is not checked.
std::string AttributeOr(TPXMLNode* node, const char* name, const std::string& defaultValue) {
  std::string value = defaultValue;
  node->GetAttribute(name, value);
  return value;
}

// The channel ID an inherit-from text names: the parent, or an active source
// that is neither a client nor fixed; 0 for none.
uint32_t ResolveReference(TPXMLNode* channel, const std::string& inheritFrom) {
  uint32_t id = 0;
  // The text "Parent" is reserved for the attribute: both outcomes return here, so a source of
  // that name is not reached.
  if (inheritFrom == kParent) {
    if (!ReadChannelIdAttribute(channel, kParent, id)) return 0;
    return id;
  }
  TPXMLNode* sources = channel->GetChild("Sources");
  if (!sources) return 0;
  for (TPXMLNode* source = sources->InternalGetFirstChild(false); source;
       source = sources->InternalGetNextChild(source, false)) {
    std::string name;
    if (source->GetMyName() != "Source" || !source->GetAttribute("Name", name) || name != inheritFrom) continue;
    // The first source with the name decides. If it is a client, fixed or inactive the answer is
    // 0, and later sources of the same name are not tried.
    if (ReadBoolAttribute(source, "isClient", false) || ReadBoolAttribute(source, "isFixed", false) ||
        !ReadBoolAttribute(source, "Active", true)) {
      return 0;
    }
    return ReadChannelIdAttribute(source, "ID", id) ? id : 0;
  }
  return 0;
}

// The channel a reference names, its ID added to the set; null without one.
TPXMLNode* FollowReference(TPXMLNode* channel, const std::string& inheritFrom, TPXMLConfig* config,
                           TPReferencedIds& refs) {
  const uint32_t id = ResolveReference(channel, inheritFrom);
  if (id == 0) return nullptr;
  // Recorded before the lookup, so a reference to a channel that does not exist ends up in the set
  // as well.
  refs.insert(id);
  return FindConfigChannel(id, config);
}

// Declared ahead because this function and FindParentChannelTypeAt call each other.
uint16_t FindChannelTypeAt(TPXMLNode* channel, TPXMLConfig* config, uint8_t& category, int depth);

uint16_t FindParentChannelTypeAt(TPXMLNode* channel, TPXMLConfig* config, uint8_t& category, int depth) {
  category = 0;
  uint32_t parentId = 0;
  // Ends the climb for Modbus channels that name each other as parent; the parent then counts as
  // unknown and the code is not shifted.
  if (depth >= kMaxReferenceDepth) return kUnknownChannelType;
  TPXMLNode* parent = FindParentChannel(channel, config, parentId);
  if (!parent) return kUnknownChannelType;
  // The depth is passed on unchanged, because FindChannelTypeAt already added one for the step to
  // the parent.
  return FindChannelTypeAt(parent, config, category, depth);
}

uint16_t FindChannelTypeAt(TPXMLNode* channel, TPXMLConfig* config, uint8_t& category, int depth) {
  category = 0;
  TPXMLNode* type = channel ? channel->GetChild("Type") : nullptr;
  if (!type) return kUnknownChannelType;
  for (const SPChannelTypeRow& row : ChannelTypeTable()) {
    if (!MatchTypePath(type, row.path)) continue;
    category = row.category;
    uint16_t code = row.code;
    if (code == 1106 || code == 1107) {
      uint8_t parentCategory = 0;
      // Adding 2 turns 1106 into 1108 and 1107 into 1109. The category stays that of the matched
      // row; the parent's category is read but not used.
      if (FindParentChannelTypeAt(channel, config, parentCategory, depth + 1) == 1082) code += 2;
    }
    return code;
  }
  return kUnknownChannelType;
}

// A child's value as a finite double, or the default.
double ChildDouble(TPXMLNode* node, const char* name, double defaultValue) {
  const double value = node->GetValueDouble(name, kNoValue, false);
  return std::isfinite(value) ? value : defaultValue;
}

void ReadLimit(TPXMLNode* element, const char* name, bool asInteger, double defaultValue, double& out) {
  // An absent child leaves the output as the caller set it. The default applies to a child that is
  // present but gives no usable number.
  if (!element->GetChild(name)) return;
  if (asInteger) {
    // Very large limits can be rounded here, since a double holds every integer exactly only up to
    // 2^53.
    out = static_cast<double>(element->GetValueInt64(name, static_cast<int64_t>(defaultValue), false));
  } else {
    out = ChildDouble(element, name, defaultValue);
  }
}

// The inherit-from text of a limit child that asks to inherit, else empty.
bool InheritedLimit(TPXMLNode* element, const char* name, std::string& inheritFrom) {
  TPXMLNode* limit = element->GetChild(name);
  if (!limit || !ReadBoolAttribute(limit, "Inherited", false)) return false;
  inheritFrom = AttributeOr(limit, "InheritFrom", kParent);
  return true;
}

}  // namespace

// ---- Helpers ----

bool ReadFiniteDouble(TPXMLNode* node, const char* name, double& value) {
  // Reads into a local first, so on failure the caller's variable keeps the default it was preset
  // with.
  double read = 0.0;
  if (!node || !node->GetAttributeDouble(name, read) || !std::isfinite(read)) return false;
  value = read;
  return true;
}

// Accepts a null node, which lets callers pass the result of a path lookup unchecked.
bool ReadBoolAttribute(TPXMLNode* node, const char* name, bool defaultValue) {
  bool value = defaultValue;
  if (node) node->GetAttributeBool(name, value);
  return value;
}

TPXMLNode* FirstChild(TPXMLNode* node) { return node ? node->InternalGetFirstChild(false) : nullptr; }

bool ReadChannelIdAttribute(TPXMLNode* node, const char* name, uint32_t& id) {
  uint32_t read = 0;
  if (!node || !node->GetAttributeHex32(name, read)) return false;
  id = read;
  return true;
}

TPXMLNode* FindParentChannel(TPXMLNode* channel, TPXMLConfig* config, uint32_t& parentId) {
  // Zeroed first because ReadChannelIdAttribute leaves its output alone on failure. Afterwards the
  // ID is set even if no such channel exists, so test the returned pointer and not the ID.
  parentId = 0;
  if (!ReadChannelIdAttribute(channel, kParent, parentId)) return nullptr;
  return FindConfigChannel(parentId, config);
}

std::string ValidUtf8(const std::string& text) {
  if (IsPureAscii(text.data(), text.size())) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char decoded = DecodeUtf8Char(text.data() + at, text.size() - at);
    if (decoded.valid) {
      out.append(text, at, decoded.length);
    } else {
      AppendUtf8(out, 0xFFFD);
    }
    // A reported length of 0 still advances one byte; otherwise the loop would not end.
    at += decoded.length ? decoded.length : 1;
  }
  return out;
}

// ---- Type recognition ----

bool MatchTypePath(TPXMLNode* node, std::string_view path) {
  // Each round consumes one path part. For "A/B/C" it enters child A, then child B, and matches if
  // B has a child C. If A has no child B, it matches when A's attribute B has the value "C".
  while (node) {
    const size_t slash = path.find('/');
    // GetChild takes a terminated string, and a slice of a string_view is not terminated, hence
    // the copy.
    const std::string head(path.substr(0, slash));
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (TPXMLNode* child = node->GetChild(head.c_str())) {
      if (rest.empty()) return true;
      node = child;
      path = rest;
      continue;
    }
    std::string value;
    // Tried only where no child has the name, so a child hides an attribute of the same name. The
    // value is compared with the whole rest of the path, slashes included.
    return node->GetAttribute(head.c_str(), value) && value == rest;
  }
  return false;
}

uint16_t FindChannelType(TPXMLNode* channel, TPXMLConfig* config, uint8_t& category) {
  return FindChannelTypeAt(channel, config, category, 0);
}

uint16_t FindParentChannelType(TPXMLNode* channel, TPXMLConfig* config, uint8_t& category) {
  return FindParentChannelTypeAt(channel, config, category, 0);
}

// ---- Lookup ----

TPXMLNode* FindConfigChannel(uint32_t channelId, TPXMLConfig* config) {
  if (channelId == 0 || !config || !config->Root()) return nullptr;
  TPXMLNode* cached = config->GetCachedNode(ChannelKey(channelId));
  if (IsIndexedChannel(cached, channelId)) return cached;
  TPXMLNode* list = config->Root()->GetChild("ChannelList", true);
  if (!list) return nullptr;
  // Rebuilds when this ID's entry is stale or the current child count has no mark. An ID that is
  // merely absent from a current index causes no new scan, so repeated dangling references stay
  // cheap.
  if (cached || config->GetCachedNode(kIndexKeyBase + list->GetChildCount()) != list) IndexChannels(list, config);
  cached = config->GetCachedNode(ChannelKey(channelId));
  // Checked again because IndexChannels sets entries but does not remove a stale one whose ID is
  // gone from the list.
  return IsIndexedChannel(cached, channelId) ? cached : nullptr;
}

// ---- Texts ----

std::string GetConfigChannelName(TPXMLNode* channel, TPXMLConfig* config, TPReferencedIds& refs, int depth) {
  if (!channel || depth >= kMaxReferenceDepth) return {};
  TPXMLNode* nameNode = channel->GetChild("Name", true);
  if (!nameNode) return {};
  std::string name = nameNode->GetMyValue();
  if (name.empty()) name = "Unnamed";
  const bool append = ReadBoolAttribute(nameNode, "AppendParentName", false);
  const bool prefix = ReadBoolAttribute(nameNode, "PrefixParentName", false);
  if (!append && !prefix) return name;
  TPXMLNode* referenced = FollowReference(channel, AttributeOr(nameNode, "InheritFrom", kParent), config, refs);
  if (!referenced) return name;
  const std::string other = GetConfigChannelName(referenced, config, refs, depth + 1);
  // At the depth limit the inner call returns an empty text, so a circular reference ends here
  // with the name built so far.
  if (other.empty()) return name;
  if (append) name = Trimmed(name) + " " + Trimmed(other);
  // With both flags the other name lands on both sides: "Pump" under "Hall" becomes "Pump Hall",
  // then "Hall Pump Hall".
  if (prefix) name = Trimmed(other) + " " + Trimmed(name);
  return name;
}

std::string GetConfigChannelUnit(TPXMLNode* channel, TPXMLConfig* config, TPReferencedIds& refs, int depth) {
  if (!channel || depth >= kMaxReferenceDepth) return {};
  TPXMLNode* unitNode = channel->GetChild("Unit");
  if (!unitNode) return {};
  std::string unit = unitNode->GetMyValue();
  if (!ReadBoolAttribute(unitNode, "Inherited", false)) return unit;
  TPXMLNode* referenced = FollowReference(channel, AttributeOr(unitNode, "InheritFrom", kParent), config, refs);
  // The referenced unit replaces the own text even when it is empty. The own text stands only if
  // no channel was found.
  if (referenced) unit = GetConfigChannelUnit(referenced, config, refs, depth + 1);
  return unit;
}

std::string GetConfigChannelComment(TPXMLNode* channel, TPXMLNode* comment, TPXMLConfig* config,
                                    TPReferencedIds& refs, int depth) {
  if (!channel || !comment || depth >= kMaxReferenceDepth) return {};
  std::string text = comment->GetMyValue();
  if (!ReadBoolAttribute(comment, "PrefixParentText", false)) return text;
  TPXMLNode* referenced = FollowReference(channel, AttributeOr(comment, "InheritFrom", kParent), config, refs);
  std::string type;
  if (!referenced || !comment->GetAttribute("Type", type)) return text;
  TPXMLNode* comments = referenced->GetChild("Comments");
  if (!comments) return text;
  for (TPXMLNode* other = comments->InternalGetFirstChild(false); other;
       other = comments->InternalGetNextChild(other, false)) {
    std::string otherType;
    if (other->GetMyName() != "Comment" || !other->GetAttribute("Type", otherType) || otherType != type) continue;
    const std::string inherited = GetConfigChannelComment(referenced, other, config, refs, depth + 1);
    // Without own text the inherited one is passed on untrimmed; trimming happens only when two
    // texts are joined.
    if (text.empty()) return inherited;
    if (!inherited.empty()) text = Trimmed(inherited) + " " + Trimmed(text);
    return text;
  }
  return text;
}

// ---- Data types and ranges ----

TPXMLNode* FindDataTypeNode(TPXMLNode* channel) {
  TPXMLNode* datatypes = channel ? channel->GetChild("Datatypes") : nullptr;
  if (!datatypes) return nullptr;
  for (TPXMLNode* child = datatypes->InternalGetFirstChild(false); child;
       child = datatypes->InternalGetNextChild(child, false)) {
    std::string name;
    // Data types with a name are passed over; the first one without a name, or with an empty one,
    // is the main type. If that is "None" the search ends with null.
    if (child->GetAttribute("Name", name) && !name.empty()) continue;
    return child->GetMyName() == "None" ? nullptr : child;
  }
  return nullptr;
}

void GetConfigChannelRange(TPXMLNode* channel, double& minimum, double& maximum, TPXMLConfig* config,
                           TPReferencedIds& refs, bool wantMinimum, bool wantMaximum, int depth) {
  // At the depth limit the outputs stay untouched, so the referring channel's own limits survive.
  // A channel without a data type, in contrast, sets both to 0.
  if (!channel || depth >= kMaxReferenceDepth) return;
  TPXMLNode* element = FindDataTypeNode(channel);
  if (!element) {
    minimum = 0.0;
    maximum = 0.0;
    return;
  }
  const std::string kind = element->GetMyName();
  bool asInteger = false;
  if (kind == "Boolean") {
    minimum = 0.0;
    maximum = 1.0;
  } else if (kind == "Block") {
    TPXMLNode* inner = element->GetChild("Time");
    if (!inner) inner = element->GetChild("FFT");
    if (!inner) inner = element->GetChild("Characteristic");
    if (!inner) {
      minimum = 0.0;
      maximum = 0.0;
      return;
    }
    element = inner;
    if (element->GetMyName() == "Time" && AttributeOr(element, "Type", "") == "Boolean") {
      minimum = 0.0;
      maximum = 1.0;
    } else {
      ReadLimit(element, "MinValue", false, 0.0, minimum);
      ReadLimit(element, "MaxValue", false, 100.0, maximum);
    }
  } else if (kind == "Float" || kind == "Integer") {
    asInteger = kind == "Integer";
    ReadLimit(element, "MinValue", asInteger, 0.0, minimum);
    ReadLimit(element, "MaxValue", asInteger, 100.0, maximum);
  } else {
    // Other data types change neither output and do not inherit.
    return;
  }
  std::string minimumFrom;
  std::string maximumFrom;
  // The want flags gate only the inheritance; the channel's own limits were already written above.
  // Recursive calls therefore pass a scratch variable for a limit they do not want.
  bool inheritMinimum = wantMinimum && InheritedLimit(element, "MinValue", minimumFrom);
  bool inheritMaximum = wantMaximum && InheritedLimit(element, "MaxValue", maximumFrom);
  if (inheritMinimum) {
    TPXMLNode* referenced = FollowReference(channel, minimumFrom, config, refs);
    const bool both = inheritMaximum && maximumFrom == minimumFrom;
    if (referenced) {
      double otherMaximum = maximum;
      // Example: own limits 5 and 50, only the minimum inherited, referenced range -10 to 10. The
      // call puts -10 into the minimum and 10 into the scratch variable, which leaves -10 to 50.
      GetConfigChannelRange(referenced, minimum, both ? maximum : otherMaximum, config, refs, true, both,
                            depth + 1);
    }
    // One call served both limits. The flag is cleared even if no channel was found, since the
    // same text would resolve to nothing again.
    if (both) inheritMaximum = false;
  }
  if (inheritMaximum) {
    TPXMLNode* referenced = FollowReference(channel, maximumFrom, config, refs);
    double otherMinimum = minimum;
    if (referenced) GetConfigChannelRange(referenced, otherMinimum, maximum, config, refs, false, true, depth + 1);
  }
}

void GetInheritedScaling(TPXMLNode* channel, double& minimum, double& maximum, TPXMLConfig* config,
                         TPReferencedIds& refs) {
  TPXMLNode* typeElement = FirstChild(channel ? channel->GetChild("Type") : nullptr);
  if (!typeElement || !ReadBoolAttribute(typeElement, "InheritedScaling", true)) return;
  // Set before the parent is looked up, so a missing parent or data type still yields 0 to 10000.
  minimum = 0.0;
  maximum = 10000.0;
  uint32_t parentId = 0;
  TPXMLNode* parent = FindParentChannel(channel, config, parentId);
  TPXMLNode* element = FirstChild(parent ? parent->GetChild("Datatypes") : nullptr);
  if (!element) return;
  refs.insert(parentId);
  // For a block the limits sit one level deeper, on its first child element.
  if (element->GetMyName() == "Block") element = FirstChild(element);
  if (!element) return;
  ReadLimit(element, "MinValue", false, 0.0, minimum);
  ReadLimit(element, "MaxValue", false, 10000.0, maximum);
}

}  // namespace Tarnex
