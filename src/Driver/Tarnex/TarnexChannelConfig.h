#pragma once
// TarnexChannelConfig: the channels of a device channel-configuration document
// (docs/device-channel-config.md). The reader finds a `Channel` element by
// ID, recognises its channel type from the Type paths of the type table and
// reads its name, unit, comments and range, following the references by which
// a channel inherits from its parent or its named sources (at most six
// levels, every referenced ID added to the caller's set). The builder turns
// one `Config` element into a complete TPChannel, or none with a logged reason.
//
// A document is used by one thread at a time; the type table and the copy
// rules are immutable and shared.
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace Common {
class TPXMLConfig;
class TPXMLNode;
}  // namespace Common

namespace Client {
class TPChannel;
}

namespace Tarnex {

// The channel IDs a lookup followed; the reader only adds to it.
using TPReferencedIds = std::set<uint32_t>;

// References are followed this many levels deep, no further.
inline constexpr int kMaxReferenceDepth = 6;
// The type code of a channel that no row of the type table matches.
inline constexpr uint16_t kUnknownChannelType = 1024;

// One row of the type table: a Type path, the type code and category, and the
// four flag bytes the builder turns into options.
struct SPChannelTypeRow {
  const char* path;
  uint16_t code;
  uint8_t category;
  uint8_t f1;
  uint8_t f2;
  uint8_t f3;
  uint8_t f4;
};

// The 197 rows in matching order: the first row that matches wins.
std::span<const SPChannelTypeRow> ChannelTypeTable();
// The first row with this code (1108 and 1109 count as 1106 and 1107), or null.
const SPChannelTypeRow* FindChannelTypeRow(uint16_t code);

// ---- Type recognition ----

// Whether a `Type` element matches a Type path ("A/B/C": nested children, the
// last two parts may instead name an attribute and its value).
bool MatchTypePath(Common::TPXMLNode* node, std::string_view path);
// The type code of a channel (category into `category`); 1024 and 0 without a
// match. Modbus channels (1106, 1107) under an external Modbus device (1082)
// become 1108 and 1109.
uint16_t FindChannelType(Common::TPXMLNode* channel, Common::TPXMLConfig* config, uint8_t& category);
// FindChannelType of the channel its `Parent` names; 1024 without one.
uint16_t FindParentChannelType(Common::TPXMLNode* channel, Common::TPXMLConfig* config, uint8_t& category);
// The Type path of a code and category; empty when the table has none.
std::string GetChannelTypePath(uint16_t code, uint8_t category);

// ---- Lookup ----

// The first non-template `Channel` with this ID in document order, or null (ID 0:
// null). The channels are indexed on first use; the index follows the document.
Common::TPXMLNode* FindConfigChannel(uint32_t channelId, Common::TPXMLConfig* config);
// An ID attribute of exactly 8 hexadecimal digits (not "FFFFFFFF"); false otherwise.
bool ReadChannelIdAttribute(Common::TPXMLNode* node, const char* name, uint32_t& id);

// ---- Texts and ranges (callers start with depth 0) ----

std::string GetConfigChannelName(Common::TPXMLNode* channel, Common::TPXMLConfig* config, TPReferencedIds& refs,
                                 int depth);
std::string GetConfigChannelUnit(Common::TPXMLNode* channel, Common::TPXMLConfig* config, TPReferencedIds& refs,
                                 int depth);
std::string GetConfigChannelComment(Common::TPXMLNode* channel, Common::TPXMLNode* comment,
                                    Common::TPXMLConfig* config, TPReferencedIds& refs, int depth);
// The element of the channel's main data type, or null.
Common::TPXMLNode* FindDataTypeNode(Common::TPXMLNode* channel);
// The value range; outputs change only where the data type says so.
void GetConfigChannelRange(Common::TPXMLNode* channel, double& minimum, double& maximum,
                           Common::TPXMLConfig* config, TPReferencedIds& refs, bool wantMinimum, bool wantMaximum,
                           int depth);
// The scaling range from the parent's data type (0 to 10000 by default).
void GetInheritedScaling(Common::TPXMLNode* channel, double& minimum, double& maximum, Common::TPXMLConfig* config,
                         TPReferencedIds& refs);

// ---- Helpers shared with the property readers ----

// A double attribute that is present, readable and finite.
bool ReadFiniteDouble(Common::TPXMLNode* node, const char* name, double& value);
// A boolean attribute, or the default when it is missing.
bool ReadBoolAttribute(Common::TPXMLNode* node, const char* name, bool defaultValue);
// The first child element of a node, or null.
Common::TPXMLNode* FirstChild(Common::TPXMLNode* node);
// The channel named by the `Parent` attribute, or null; its ID into `parentId`.
Common::TPXMLNode* FindParentChannel(Common::TPXMLNode* channel, Common::TPXMLConfig* config, uint32_t& parentId);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

// ---- Copy rules ----

// The embedded copy-rule document, loaded on first use, read-only afterwards.
Common::TPXMLConfig* CopyRules();
// The embedded document's text as the program carries it.
std::string_view CopyRuleText();

// ---- Builder ----

// Test seam: called before each build step with its number; answering false
// fails the build there (none is returned, nothing stays allocated).
using TPBuildStepHook = bool (*)(int step);
void SetBuildStepHook(TPBuildStepHook hook);

// A complete channel for one `Config` element, or null with one logged Error
// line (class Config) naming the reason. The caller owns the result (Release).
Client::TPChannel* BuildChannelFromConfig(Common::TPXMLNode* configNode, uint32_t deviceId,
                                          Common::TPXMLConfig* config, TPReferencedIds& refs);

// Registers the builder's message texts with the catalogue.
void RegisterChannelConfigMessages();

}  // namespace Tarnex
