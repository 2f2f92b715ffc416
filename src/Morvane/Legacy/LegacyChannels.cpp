/*
 * Decides which database ID a legacy channel gets and keeps that choice across files and runs.
 * LoadChannelList fills the in-memory list from XML, FindListChannel scores the stored aliases
 * against the incoming channel and reuses, extends or creates an entry, and StoreChannelList
 * writes the result back. A new ID comes from NewID or, on request, from the service settings,
 * which are loaded at the first lookup and cached. The list and the cached settings are
 * process-wide state that ClearChannelList drops together.
 */
#include "Morvane/Legacy/LegacyChannels.h"

#include <cinttypes>
#include <cstdio>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/XmlFiles.h"
#include "Platform/FileSystem.h"

namespace Morvane {

std::map<int64_t, SPConvertChannel> ConvertChannels;

namespace {

// A handle holds the channel in bits 0 to 9, the special part in bits 10 to 15 and the module in
// bits 16 to 29. In 0x01050003 that is channel 3, no special part, module 0x105 = 261.
constexpr int32_t kChannelMask = 0x3FF;
constexpr int32_t kSpecialMask = 0xFC00;
constexpr int32_t kModuleMask = 0x3FFF0000;
constexpr int32_t kSpecialOrModuleMask = 0x7FFFFC00;
// From 100 on an alias matches; 67 to 99 is only similar, which counts when similar channels are
// collected.
constexpr int32_t kMatchScore = 100;
constexpr int32_t kCandidateAbove = 66;
constexpr int64_t kLowestListId = 1'000'000;
constexpr uint64_t kActiveOption = 0x200;
constexpr uint16_t kLegacyOrigin = 1;
constexpr const char* kServiceSettingsName = "TessaryConfig.xml";

std::string serviceSettingsFile;
// Null means not loaded yet, so a reset makes the next lookup read the file again.
std::unique_ptr<Common::TPXMLConfig> serviceSettings;

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Scores the handles alone, from 0 to 133. The arguments are not interchangeable: the bits of the
// stored alias `s` choose the rule by which `n` is judged.
int32_t HandleScore(const SPChannelInfo& s, const SPChannelInfo& n) {
  const int32_t special = s.Handle & kSpecialMask;
  const int32_t module = s.Handle & kModuleMask;
  if (special == 0 && module != 0) {
    if ((s.Handle & kChannelMask) != (n.Handle & kChannelMask)) return 0;
    if (module != (n.Handle & kModuleMask)) return 33;
    // Module 261 gives 133, a match by itself; module 5 gives 66 and needs more agreement, such as
    // an equal name (31) and unit (4) for 101.
    return (module >> 16) > 256 ? 133 : 66;
  }
  if (s.Handle == n.Handle) {
    int32_t score = special != 0 ? 33 : 24;
    // The handles are equal here, so SpecialHandle adds points only when it repeats the handle.
    // The highest sum is 33 + 66 = 99, one short of a match.
    if (s.SpecialHandle != 0 && s.SpecialHandle == n.Handle) {
      score += s.SpecialHandle > 256 && special != 0 ? 66 : 33;
    }
    return score;
  }
  // For differing handles, a stored alias without special or module bits still fits the same
  // channel of another module: stored 3 against 0x01050003 gives 24.
  const bool plain = s.SpecialHandle == 0 && (s.Handle & kSpecialOrModuleMask) == 0;
  return plain && (s.Handle & kChannelMask) == (n.Handle & kChannelMask) ? 24 : 0;
}

int64_t NewListId(const SPChannelInfo& info, bool useTessaryConfig) {
  return useTessaryConfig ? LookupServiceChannelId(info) : static_cast<int64_t>(NewID());
}

// The value names must stay the same as in WriteAlias, or a stored value comes back as its
// default. The defaults are those of SPChannelInfo.
SPChannelInfo ReadAlias(Common::TPXMLNode* alias) {
  SPChannelInfo info;
  info.Handle = alias->GetValueInt("Handle", 0, false);
  info.SpecialHandle = alias->GetValueInt("SpecialHandle", 0, false);
  info.Name = alias->GetValueString("Name", "", false);
  info.Unit = alias->GetValueString("Unit", "", false);
  info.Comment = alias->GetValueString("Comment", "", false);
  info.ScaleMin = static_cast<float>(alias->GetValueDouble("ScaleMin", 0.0, false));
  info.ScaleMax = static_cast<float>(alias->GetValueDouble("ScaleMax", 10000.0, false));
  info.TolMax = static_cast<float>(alias->GetValueDouble("TolMax", 0.0, false));
  info.TolMin = static_cast<float>(alias->GetValueDouble("TolMin", 0.0, false));
  info.Nk = alias->GetValueInt("Nk", 0, false);
  info.TimeZone = static_cast<int16_t>(alias->GetValueInt("TimeZone", 0, false));
  info.ModuleType = static_cast<int16_t>(alias->GetValueInt("ModuleType", -1, false));
  info.ModuleNumber = static_cast<int16_t>(alias->GetValueInt("ModuleNumber", -1, false));
  info.ChannelType = static_cast<int16_t>(alias->GetValueInt("ChannelType", -1, false));
  info.ChannelNumber = static_cast<int16_t>(alias->GetValueInt("ChannelNumber", -1, false));
  return info;
}

void WriteAlias(Common::TPXMLNode* alias, const SPChannelInfo& info) {
  alias->SetValueInt("Handle", info.Handle);
  alias->SetValueInt("SpecialHandle", info.SpecialHandle);
  alias->SetValue("Name", info.Name);
  alias->SetValue("Unit", info.Unit);
  alias->SetValue("Comment", info.Comment);
  alias->SetValueDouble("ScaleMin", info.ScaleMin);
  alias->SetValueDouble("ScaleMax", info.ScaleMax);
  alias->SetValueDouble("TolMax", info.TolMax);
  alias->SetValueDouble("TolMin", info.TolMin);
  alias->SetValueInt("Nk", info.Nk);
  alias->SetValueInt("TimeZone", info.TimeZone);
  alias->SetValueInt("ModuleType", info.ModuleType);
  alias->SetValueInt("ModuleNumber", info.ModuleNumber);
  alias->SetValueInt("ChannelType", info.ChannelType);
  alias->SetValueInt("ChannelNumber", info.ChannelNumber);
}

}  // namespace

TPChannelDataMap& ChannelList() {
  static TPChannelDataMap list;
  return list;
}

Client::TPChannel* CreateConvertChannel(int64_t id, const SPChannelInfo& info) {
  auto* channel = new Client::TPChannel(id, 0);
  channel->Flags = kActiveOption;
  channel->SourceKind = kLegacyOrigin;
  // The cast turns the default -1 into 65535, here and for the channel type below.
  channel->HardwareType = static_cast<uint16_t>(info.ModuleType);
  channel->TypeMajor = static_cast<uint16_t>(info.ChannelType);
  channel->ValueType = static_cast<uint16_t>(3);
  channel->ModuleNumber = info.ModuleNumber;
  channel->ChannelNumber = info.ChannelNumber;
  channel->RangeMin = info.ScaleMin;
  channel->RangeMax = info.ScaleMax;
  channel->SetName(info.Name);
  channel->SetUnit(info.Unit);
  channel->Description = info.Comment;
  char format[32];
  // The doubled percent sign yields a literal one, so Nk 3 gives "%.3f".
  std::snprintf(format, sizeof format, "%%.%df", static_cast<int>(info.Nk));
  channel->ValueFormat = format;
  return channel;
}

void ClearConvertChannels() {
  while (!ConvertChannels.empty()) {
    // Released before the erase, which drops the map's pointer and would otherwise leak the
    // reference. Every entry must hold a channel that is not null.
    ConvertChannels.begin()->second.channel->ReleaseReference();
    ConvertChannels.erase(ConvertChannels.begin());
  }
}

int32_t ChannelMatchScore(const SPChannelInfo& s, const SPChannelInfo& n) {
  // The attributes below add at most 82, so without handle points a channel can be similar but
  // never match: name and comment give 62, unit and scale raise that to 70.
  int32_t score = HandleScore(s, n);
  if (s.Name == n.Name) score += 31;
  if (s.Unit == n.Unit) score += 4;
  if (!s.Comment.empty() && s.Comment == n.Comment) score += 31;
  if (s.ScaleMin == n.ScaleMin && s.ScaleMax == n.ScaleMax) score += 4;
  if (s.Nk == n.Nk) score += 2;
  // The default -1 earns nothing in these four tests. A 0 counts for the module and channel
  // numbers, but not for the types.
  if (s.ModuleType > 0 && s.ModuleType == n.ModuleType) score += 2;
  if (s.ModuleNumber >= 0 && s.ModuleNumber == n.ModuleNumber) score += 2;
  if (s.ChannelType > 0 && s.ChannelType == n.ChannelType) score += 4;
  if (s.ChannelNumber >= 0 && s.ChannelNumber == n.ChannelNumber) score += 2;
  return score;
}

int64_t GetListChannelId(const SPChannelInfo& info, bool autoAppend, bool useTessaryConfig, bool autoIgnore,
                         bool collectSimilarChannels) {
  return FindListChannel(info, autoAppend, useTessaryConfig, autoIgnore, collectSimilarChannels);
}

int64_t FindListChannel(const SPChannelInfo& info, bool autoAppend, bool useTessaryConfig, bool autoIgnore,
                        bool collectSimilarChannels) {
  SPChannelData* best = nullptr;
  int32_t bestScore = 0;
  for (const auto& entry : ChannelList()) {
    for (const auto& alias : entry->Aliases) {
      const int32_t score = ChannelMatchScore(*alias, info);
      // The strict comparison lets the earlier entry win among equal scores.
      if (score > kCandidateAbove && score > bestScore) {
        best = entry.get();
        bestScore = score;
      }
    }
  }
  // A match leaves the entry as it is, even when the incoming description differs in some fields.
  if (best != nullptr && bestScore >= kMatchScore) return best->Id;
  if (best != nullptr && collectSimilarChannels) {
    // Ignoring goes before appending here, while for a new entry below appending goes first. With
    // both set, a similar channel gives 0 but an unknown one is added.
    if (autoIgnore) return 0;
    if (autoAppend) {
      bool known = false;
      // An identical alias can score below 100 and get here: with handle 0 on both sides (24) and
      // no comment, full agreement gives only 75. Without this test each such call would add
      // another copy.
      for (const auto& alias : best->Aliases) known = known || *alias == info;
      if (!known) best->Aliases.push_back(std::make_unique<SPChannelInfo>(info));
    }
    return best->Id;
  }
  if (!autoAppend) {
    if (autoIgnore) return 0;
    // A refusal stores nothing, so the same channel is asked about again at its next lookup.
    if (!AskConfirmation("Neuen Kanal '" + info.Name + "' in Kanalliste aufnehmen?", false)) return 0;
  }
  auto entry = std::make_unique<SPChannelData>();
  entry->Id = NewListId(info, useTessaryConfig);
  entry->Aliases.push_back(std::make_unique<SPChannelInfo>(info));
  // Read before the move, which leaves `entry` null.
  const int64_t id = entry->Id;
  ChannelList().push_back(std::move(entry));
  return id;
}

int64_t LookupServiceChannelId(const SPChannelInfo& info) {
  if (!serviceSettings) {
    const std::string path =
        serviceSettingsFile.empty() ? ProgramFolders().config + kServiceSettingsName : serviceSettingsFile;
    std::string cause;
    serviceSettings = LoadXmlFile(path, cause);
    if (serviceSettings == nullptr) {
      // A missing file is no fault: its empty configuration matches no channel. One that is a
      // FIFO, socket or device is named so (LoadXmlFile never opens it).
      if (Platform::FileExists(path) || Platform::IsSpecialFile(Platform::LookAtFile(path).kind)) {
        LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kServiceConfigNotUsed), path.c_str(),
                  cause.c_str());
      }
      // Caching the empty configuration keeps a failed load from being repeated, and warned about,
      // for each further channel.
      serviceSettings = std::make_unique<Common::TPXMLConfig>(Common::SPXMLConfigSettings{});
    }
  }
  return LookupServiceChannelId(info, *serviceSettings);
}

int64_t LookupServiceChannelId(const SPChannelInfo& info, Common::TPXMLConfig& settings) {
  // Drawn up front as the answer for every way out that finds no ID in the settings.
  int64_t id = static_cast<int64_t>(NewID());
  Common::TPXMLNode* databases = settings.GetNode(nullptr, "DataBases", false);
  if (databases == nullptr) return id;
  const std::string name = TrimRight(info.Name);
  for (Common::TPXMLNode* config = databases->GetChild("DataBaseConfig"); config != nullptr;
       config = config->GetNextSameSibling()) {
    Common::TPXMLNode* channels = config->GetChild("Channels");
    if (channels == nullptr) continue;
    bool matched = false;
    for (Common::TPXMLNode* reference = channels->GetChild("ChannelReference"); reference != nullptr;
         reference = reference->GetNextSameSibling()) {
      // Trailing spaces are ignored on both sides; leading spaces and case still count.
      if (TrimRight(reference->GetValueString("ChannelName", "", false)) != name) continue;
      matched = true;
      // Within one DataBaseConfig a later reference of the same name overrides an earlier one; a
      // reference without a ChannelID leaves `id` as it is.
      if (reference->GetChild("ChannelID") != nullptr) id = reference->GetValueHex64("ChannelID", id, false);
    }
    // The first DataBaseConfig that names the channel ends the search, even when it gave no ID.
    if (matched) break;
  }
  return id;
}

void SetServiceSettingsFile(const std::string& path) {
  serviceSettingsFile = path;
  serviceSettings.reset();
}

void LoadChannelList(Common::TPXMLNode* channels) {
  if (channels == nullptr) return;
  for (Common::TPXMLNode* node = channels->GetChild("Channel"); node != nullptr; node = node->GetNextSameSibling()) {
    int64_t id = 0;
    if (!node->GetAttributeHex64("ID", id) || id <= kLowestListId) continue;
    auto entry = std::make_unique<SPChannelData>();
    entry->Id = id;
    for (Common::TPXMLNode* alias = node->GetChild("Alias"); alias != nullptr; alias = alias->GetNextSameSibling()) {
      SPChannelInfo info = ReadAlias(alias);
      // A nameless alias needs both module and channel bits: 0x01050003 is kept, a bare 3 is
      // dropped.
      const bool addressed = (info.Handle & kModuleMask) != 0 && (info.Handle & kChannelMask) != 0;
      if (addressed || !info.Name.empty()) entry->Aliases.push_back(std::make_unique<SPChannelInfo>(std::move(info)));
    }
    // An entry left without aliases is kept too: FindListChannel cannot find it, but
    // StoreChannelList writes its ID back.
    ChannelList().push_back(std::move(entry));
  }
}

void StoreChannelList(Common::TPXMLNode* channels) {
  if (channels == nullptr) return;
  channels->InternalClear(false);
  for (const auto& entry : ChannelList()) {
    Common::TPXMLNode* node = channels->NewChild("Channel", "");
    char id[32];
    // Zero-padded hex without a prefix: 1,000,001 becomes "00000000000f4241".
    std::snprintf(id, sizeof id, "%16.16" PRIx64, static_cast<uint64_t>(entry->Id));
    node->InternalSetAttribute("ID", id, false);
    for (const auto& alias : entry->Aliases) WriteAlias(node->NewChild("Alias", ""), *alias);
  }
}

void ClearChannelList() {
  ChannelList().clear();
  // Its nodes live in the memory manager's pools, which go before static objects do.
  serviceSettings.reset();
}

std::string ChannelIdText(int64_t id) {
  char text[32];
  // The unsigned cast prints a negative ID as its 64-bit pattern, so -1 gives 16 times "f".
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace Morvane
