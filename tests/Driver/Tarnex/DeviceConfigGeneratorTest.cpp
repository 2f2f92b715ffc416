// Generated device documents: every channel equals its expected channel, the
// files the store writes pass xmllint, the independent check lists the same
// channels, and hostile files give complete channels or logged refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannel.h"
#include "DeviceConfigGenerator.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using Client::TPChannel;
using Common::TPXMLNode;

// The same device number appears as the text "0x0012AB34" in the calls to the check and to the
// generator program, so the constant and those arguments must change together.
constexpr uint32_t kDevice = 0x0012AB34;

// Channels are reference counted, so the pointer gives back its one reference instead of deleting.
// A refused build yields null, for which unique_ptr does not call the deleter.
struct Releaser {
  void operator()(TPChannel* channel) const { channel->ReleaseReference(); }
};
using ChannelPtr = std::unique_ptr<TPChannel, Releaser>;

// The nodes still belong to the config, which must outlive the returned vector. Order matters: a
// node's index is matched with the generated cases, the expected outcomes and the check's output
// lines. A document without a ChannelList gives an empty vector, but Root() is used unchecked, so
// call this only after a successful load.
std::vector<TPXMLNode*> Configs(Common::TPXMLConfig& config) {
  std::vector<TPXMLNode*> configs;
  TPXMLNode* list = config.Root()->GetChild("ChannelList");
  if (!list) return configs;
  for (TPXMLNode* node = list->InternalGetFirstChild(false); node; node = list->InternalGetNextChild(node, false)) {
    configs.push_back(node);
  }
  return configs;
}

// A final newline adds no empty last entry: "a\nb\n" gives two lines and empty text gives none, so
// the size can be compared with the number of configs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sixteen digits and the terminator fill the 17 bytes exactly. The cast prints a negative ID as
// its bit pattern, so -1 becomes FFFFFFFFFFFFFFFF.
std::string Hex16(int64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// The check's line for a built channel, or for a refusal the reason word.
std::string CheckLine(const TPChannel* channel, size_t index, const std::string& logged) {
  if (channel) {
    return "channel " + Hex16(channel->ID) + " parent " + Hex16(channel->ParentId) + " type " +
           std::to_string(channel->TypeMajor) + " category " + std::to_string(channel->TypeMinor);
  }
  // The first phrase found in the log text wins, so a phrase that is part of another message must
  // stand after the more specific one. A refusal of config 2 that logs "no Type element" becomes
  // "none 2 no-type".
  const std::pair<const char*, const char*> words[] = {
      {"no Channel element", "no-channel"}, {"no Type element", "no-type"},
      {"ID missing", "no-id"},              {"ID is not 8", "bad-id"},
      {"Parent missing", "no-parent"},      {"Parent is not 8", "bad-parent"},
      {"ID 0", "id-zero"}};
  for (const auto& [text, word] : words) {
    if (logged.find(text) != std::string::npos) return "none " + std::to_string(index) + " " + word;
  }
  // An empty or unlisted reason is marked "?" so that it shows up in the comparison instead of
  // passing as one of the known words.
  return "none " + std::to_string(index) + " ?";
}

TEST(DeviceConfigGeneratorTest, EveryGeneratedChannelEqualsItsExpectation) {
  // The clock has to stay in place across both builds below: they are compared in full, and a
  // running clock could give them different change times.
  const TarnexTest::StillClock clock;
  for (const uint32_t seed : {1u, 77u, 4242u}) {
    TarnexTest::DeviceDocument document;
    const auto cases = TarnexTest::GenerateDeviceTree(seed, document);
    const auto configs = Configs(document.Config());
    // This has to stop the test, because the loop indexes configs by the position in cases.
    ASSERT_EQ(configs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& expected = cases[i].expected;
      Tarnex::TPReferencedIds refs;
      const ChannelPtr built(Tarnex::BuildChannelFromConfig(configs[i], kDevice, &document.Config(), refs));
      ASSERT_NE(built, nullptr) << cases[i].what;
      // Widening comes first because shifting a 32-bit value by 32 is undefined. The device fills
      // the upper half: channel 0x1A is expected as 0x0012AB340000001A.
      const int64_t high = int64_t{kDevice} << 32;
      EXPECT_EQ(built->ID, high | expected.id) << cases[i].what;
      // Parent 0 means no parent and must stay a plain 0. With the device bits added it would look
      // like a reference to channel 0 of the device.
      EXPECT_EQ(built->ParentId, expected.parent ? (high | expected.parent) : 0) << cases[i].what;
      EXPECT_EQ(built->Name, expected.name) << cases[i].what;
      EXPECT_EQ(built->Unit, expected.unit) << cases[i].what;
      EXPECT_EQ(built->TypeMajor, expected.code) << cases[i].what;
      EXPECT_EQ(built->TypeMinor, expected.category) << cases[i].what;
      EXPECT_EQ(built->ValueType, expected.valueType) << cases[i].what;
      EXPECT_EQ(built->RangeMin, expected.minimum) << cases[i].what;
      EXPECT_EQ(built->RangeMax, expected.maximum) << cases[i].what;
      EXPECT_EQ(built->ValueFormat, expected.format) << cases[i].what;
      EXPECT_EQ(built->Flags, expected.flags) << cases[i].what << std::hex << " 0x" << built->Flags;
      EXPECT_EQ(refs, expected.refs) << cases[i].what;
      // Building again from the same node, with a fresh reference set, shows that the first build
      // left nothing in the document that changes the next result.
      Tarnex::TPReferencedIds again;
      const ChannelPtr second(Tarnex::BuildChannelFromConfig(configs[i], kDevice, &document.Config(), again));
      ASSERT_NE(second, nullptr);
      EXPECT_TRUE(*second == *built) << cases[i].what;
    }
  }
}

TEST(DeviceConfigGeneratorTest, StoreWrittenFilesPassXmllintAndTheCheckAgrees) {
  TestSupport::TempDir dir;
  const std::vector<std::string> written = TarnexTest::WriteGeneratedFiles(9, dir.Path(""));
  ASSERT_EQ(written.size(), 29u);  // the merged document and its 28 channels
  for (const std::string& path : written) {
    EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", path}).exitCode, 0) << path;
    Common::TPXMLConfig file(Common::SPXMLConfigSettings{path, true, 0, false});
    ASSERT_EQ(file.LastReadOutcome(), Common::TPXMLReadOutcome::Read) << path;
    const auto result = TestSupport::RunOracle("device_config_check.py", {"channels", path, "--device-id", "0x0012AB34"});
    ASSERT_EQ(result.exitCode, 0) << path;
    const std::vector<std::string> lines = Lines(result.output);
    const auto configs = Configs(file);
    ASSERT_EQ(lines.size(), configs.size()) << path;
    for (size_t i = 0; i < configs.size(); ++i) {
      Tarnex::TPReferencedIds refs;
      const ChannelPtr built(Tarnex::BuildChannelFromConfig(configs[i], kDevice, &file, refs));
      // No log text is passed, so a refused channel gives "none i ?" and appears here as a
      // mismatch with the check's line.
      EXPECT_EQ(CheckLine(built.get(), i, ""), lines[i]) << path;
      // The change time is compared only for the single-channel files, not for the merged
      // document. The test for built is needed because the expectation above does not stop the
      // loop.
      if (path.find("device.xml") == std::string::npos && built) {
        TPUTCTime stamp;
        EXPECT_TRUE(configs[i]->GetAttributeTime("LastModified", stamp));
        EXPECT_EQ(built->ChangeTime, stamp);
      }
    }
  }
}

// Each hostile entry lists one outcome per Config element: "built" for a channel with an empty
// log, otherwise a fragment that the single logged message must contain.
TEST(DeviceConfigGeneratorTest, HostileFilesGiveCompleteChannelsOrLoggedRefusals) {
  TestSupport::TempDir dir;
  for (const auto& hostile : TarnexTest::HostileFiles()) {
    const std::string path = dir.Path(hostile.name);
    {
      // Binary mode keeps the bytes exactly as listed, and the enclosing block closes the stream
      // so that everything is on disk before the file is loaded.
      std::ofstream out(path, std::ios::binary);
      out << hostile.bytes;
    }
    Common::TPXMLConfig file(Common::SPXMLConfigSettings{path, true, 0, false});
    const bool loaded = file.LastReadOutcome() == Common::TPXMLReadOutcome::Read;
    EXPECT_EQ(loaded, hostile.loads) << hostile.name;
    // A file that did not load is given an empty list without touching its root, so its entry must
    // list no outcomes.
    const auto configs = loaded ? Configs(file) : std::vector<TPXMLNode*>{};
    ASSERT_EQ(configs.size(), hostile.outcomes.size()) << hostile.name;
    const bool withDoctype = hostile.bytes.find("<!DOCTYPE") != std::string::npos;
    const auto check = TestSupport::RunOracle("device_config_check.py", {"channels", path, "--device-id", "0x0012AB34"});
    // The condition groups as (loaded && !withDoctype) ? 0 : 1. The check is expected to refuse
    // each file with a DOCTYPE, even one the loader reads, which is why line comparison is skipped
    // for those below.
    EXPECT_EQ(check.exitCode, loaded && !withDoctype ? 0 : 1) << hostile.name;
    const std::vector<std::string> lines = Lines(check.output);
    for (size_t i = 0; i < configs.size(); ++i) {
      // A new recorder for each channel keeps the message count below tied to one build.
      TestSupport::ScopedRecordingLog log;
      Tarnex::TPReferencedIds refs;
      const ChannelPtr built(Tarnex::BuildChannelFromConfig(configs[i], kDevice, &file, refs));
      const auto texts = log.Texts();
      if (hostile.outcomes[i] == "built") {
        EXPECT_NE(built, nullptr) << hostile.name;
        EXPECT_TRUE(texts.empty()) << hostile.name;
      } else {
        EXPECT_EQ(built, nullptr) << hostile.name;
        // Exactly one message is required, and the test must stop otherwise because texts[0] is
        // read next.
        ASSERT_EQ(texts.size(), 1u) << hostile.name;
        EXPECT_NE(texts[0].find(hostile.outcomes[i]), std::string::npos) << hostile.name << ": " << texts[0];
      }
      // The bound is needed because a wrong exit code above does not end the test, and the check
      // may then have printed fewer lines.
      if (!withDoctype && i < lines.size()) {
        EXPECT_EQ(CheckLine(built.get(), i, texts.empty() ? "" : texts[0]), lines[i]) << hostile.name;
      }
      if (built && hostile.name == "invalid-utf8.xml") {
        // EF BF BD is U+FFFD, the replacement character, in UTF-8. The valid "A" and "(" around
        // the broken bytes must survive.
        EXPECT_EQ(built->Name, "A\xEF\xBF\xBD(\xEF\xBF\xBD");
        EXPECT_EQ(built->Unit, "\xEF\xBF\xBD\xEF\xBF\xBD");  // each byte of the cut sequence
      }
      if (built && hostile.name == "iso-8859-1.xml") {
        // In UTF-8 the ä takes two bytes, C3 A4, where ISO-8859-1 has the single byte E4, so
        // equality shows that the name was converted.
        EXPECT_EQ(built->Name, "Gerät");
      }
      if (built && hostile.name == "huge-name.xml") {
        EXPECT_EQ(built->Name.size(), size_t{1} << 20);
      }
      if (built && hostile.name == "fractional-digits.xml") {
        EXPECT_EQ(built->ValueFormat, "%f");
      }
      // Unusable numbers do not refuse the channel: it is still built, with the format "%f", zeros
      // and the range 0 to 100.
      if (built && hostile.name == "non-numbers.xml") {
        EXPECT_EQ(built->ValueFormat, "%f");
        EXPECT_EQ(built->DefaultValue, 0.0);
        EXPECT_EQ(built->StoreTolerance, 0.0);
        EXPECT_EQ(built->RangeMin, 0.0);
        EXPECT_EQ(built->RangeMax, 100.0);
      }
    }
  }
}

// A 10,000-channel reference chain and 100,000 channels with dangling
// references build completely; lookups of missing IDs use the index.
TEST(DeviceConfigGeneratorTest, LongChainsAndDanglingReferences) {
  TarnexTest::DeviceDocument chain;
  constexpr uint32_t kChain = 10000;
  for (uint32_t id = 1; id <= kChain; ++id) {
    // Channel 1 gets parent 0 and ends the chain; each later channel refers to the one before it.
    TPXMLNode* channel = chain.AddTypedChannel(id, id - 1, "Variable");
    TPXMLNode* name = channel->GetChild("Name", true);
    name->InternalSetMyValue("C", false);
    name->SetAttributeBool("AppendParentName", true);
    TPXMLNode* unit = channel->GetChild("Unit", true);
    unit->SetAttributeBool("Inherited", true);
  }
  Tarnex::TPReferencedIds refs;
  // The search returns the channel's own node, while the builder takes the Config element around
  // it, hence GetParent().
  const ChannelPtr last(
      Tarnex::BuildChannelFromConfig(Tarnex::FindConfigChannel(kChain, &chain.Config())->GetParent(), kDevice,
                                     &chain.Config(), refs));
  ASSERT_NE(last, nullptr);
  // The name stops at six parts although 9,999 ancestors exist, so following parents is bounded
  // and does not recurse down the whole chain.
  EXPECT_EQ(last->Name, "C C C C C C");
  EXPECT_EQ(refs.size(), 6u);
  // The set holds bare channel numbers without the device bits, smallest first: 10000 - 6 = 9994,
  // the farthest channel reached.
  EXPECT_EQ(*refs.begin(), kChain - 6);

  TarnexTest::DeviceDocument dangling;
  constexpr uint32_t kChannels = 100000;
  for (uint32_t id = 1; id <= kChannels; ++id) {
    // Parents run from 100001 to 200000 and channels from 1 to 100000, so no parent exists:
    // channel 1 refers to 100001.
    TPXMLNode* channel = dangling.AddTypedChannel(id, id + kChannels, "Variable");
    channel->GetChild("Unit", true)->SetAttributeBool("Inherited", true);
    channel->GetChild("Name", true)->SetAttributeBool("PrefixParentName", true);
  }
  size_t built = 0;
  size_t followed = 0;
  // Each build looks for a missing parent. Walking all 100,000 nodes for every miss would take
  // about ten billion steps over this loop.
  for (TPXMLNode* node : Configs(dangling.Config())) {
    Tarnex::TPReferencedIds ids;
    const ChannelPtr channel(Tarnex::BuildChannelFromConfig(node, kDevice, &dangling.Config(), ids));
    built += channel != nullptr;
    followed += ids.size();
    if (channel) {
      EXPECT_EQ(channel->Name, "Unnamed");
    }
  }
  EXPECT_EQ(built, kChannels);
  EXPECT_EQ(followed, kChannels);  // the dangling parent, once per channel
}

}  // namespace

namespace {

// The program writes each version's file through the store and a JSON whose
// expectations the builder meets; the change time is the version's time.
TEST(DeviceConfigGeneratorTest, ProgramWritesVersionsAndTheirExpectations) {
  TestSupport::TempDir dir;
  // Four channels in two versions make the eight entries expected below. IDs are hexadecimal with
  // or without 0x.
  const auto run = TestSupport::RunProgram(
      {MORVANE_DEVICE_CONFIG_GEN, "--seed", "3", "--device-id", "0x0012AB34", "--channel", "1A:Float", "--channel",
       "0x2B:Boolean", "--channel", "7:String", "--channel", "1C:RawTrack", "--version", "86400", "--version", "172800:template", "--out",
       dir.Path(""), "--names", "ch{id}-{version}.xml"});
  ASSERT_EQ(run.exitCode, 0);
  std::ifstream in(dir.Path("expected.json"));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const MiniJson::Value expected = MiniJson::Parse(text);
  ASSERT_EQ(expected.items.size(), 8u);
  std::set<std::string> names;
  for (const MiniJson::Value& entry : expected.items) {
    const std::string path = dir.Path(entry["file"].text);
    EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", path}).exitCode, 0) << path;
    Common::TPXMLConfig file(Common::SPXMLConfigSettings{path, true, 0, false});
    ASSERT_EQ(file.LastReadOutcome(), Common::TPXMLReadOutcome::Read) << path;
    std::string mark;
    // Only whether the attribute is found is compared with the JSON flag; the text read into mark
    // is not examined.
    EXPECT_EQ(file.Root()->GetAttribute("Template", mark), entry["template"].boolean) << path;
    const auto configs = Configs(file);
    ASSERT_EQ(configs.size(), 1u);
    Tarnex::TPReferencedIds refs;
    const ChannelPtr built(Tarnex::BuildChannelFromConfig(configs[0], kDevice, &file, refs));
    ASSERT_NE(built, nullptr) << path;
    EXPECT_EQ(Hex16(built->ID), entry["id"].text);
    EXPECT_EQ(built->Name, entry["name"].text);
    EXPECT_EQ(built->Unit, entry["unit"].text);
    EXPECT_EQ(built->TypeMajor, entry["typeMajor"].Int());
    EXPECT_EQ(built->TypeMinor, entry["typeMinor"].Int());
    EXPECT_EQ(built->ValueType, entry["valueType"].Int());
    EXPECT_EQ(built->RangeMin, entry["min"].number);
    EXPECT_EQ(built->RangeMax, entry["max"].number);
    EXPECT_EQ(built->ValueFormat, entry["format"].text);
    EXPECT_EQ(built->Flags, entry["flags"].UInt());
    // The stamp counts seconds from the start of 2000: 86400 is one day and gives 2 January,
    // 172800 gives 3 January. The day is put straight into the date, so versions must stay within
    // January.
    const int64_t days = entry["lastModified"].Int() / 86400;
    EXPECT_EQ(built->ChangeTime, TPUTCTime::FromParts(2000, 1, static_cast<int16_t>(1 + days), 0, 0, 0, 0, 0, 0, true));
    names.insert(entry["name"].text);
  }
  EXPECT_EQ(names.size(), 8u);  // each version its own name
  // The version in a file name is its position among the --version arguments, not its time, and
  // the ID is padded to eight hex digits.
  EXPECT_TRUE(std::ifstream(dir.Path("ch0000001A-2.xml")).good());
}

}  // namespace

namespace {

// Every generated channel written as a configuration record (8-bit and UTF-8)
// reads back equal in its stored form.
TEST(DeviceConfigGeneratorTest, BuiltChannelsSurviveTheirStoredForm) {
  const TarnexTest::StillClock clock;
  TarnexTest::DeviceDocument document;
  TarnexTest::GenerateDeviceTree(5, document);
  for (TPXMLNode* node : Configs(document.Config())) {
    Tarnex::TPReferencedIds refs;
    const ChannelPtr built(Tarnex::BuildChannelFromConfig(node, kDevice, &document.Config(), refs));
    ASSERT_NE(built, nullptr);
    for (const auto encoding : {Client::TPTextEncoding::Cp1252, Client::TPTextEncoding::Utf8}) {
      Common::TPMemoryStream stream;
      ASSERT_TRUE(built->Write(stream, encoding));
      // Writing leaves the position behind the record, so without going back to the start the read
      // would find no data.
      stream.Seek(0, Common::soBeginning);
      // The copy starts with zero IDs, so a match with the built channel has to come from the
      // stream.
      TPChannel copy(0, 0);
      ASSERT_TRUE(copy.Read(stream, encoding)) << built->Name;
      EXPECT_TRUE(Client::EqualOnDisk(copy, *built)) << built->Name;
      // Full equality is asked only for UTF-8, since Cp1252 cannot represent every character a
      // name or unit may hold.
      if (encoding == Client::TPTextEncoding::Utf8) {
        EXPECT_TRUE(copy == *built) << built->Name;
      }
    }
  }
}

}  // namespace
