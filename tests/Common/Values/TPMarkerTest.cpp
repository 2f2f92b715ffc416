/*
 * Checks marker records, whose first two bytes are a CRC-16 over the rest, in both text encodings.
 * Reading is compared with records the oracle generates, and writing with what the oracle parses
 * from the written bytes. Generate, ReadMarker and Written carry the encoding along, because a
 * record's length and text bytes depend on it and reader and writer must agree. Tests that patch a
 * record pass it through WithCrc when a check behind the CRC is to decide the result. The last
 * test settles which fields count for equality and what assignment leaves alone.
 */
#include "Common/Values/TPMarker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "support/PayloadTestSupport.h"

namespace {

using Client::TPMarker;
using Client::TPTextEncoding;
using PayloadTest::OracleRecord;

// These are the names the oracle expects on its command line; any encoding other than Utf8 becomes
// cp1252.
const char* EncodingName(TPTextEncoding encoding) { return encoding == TPTextEncoding::Utf8 ? "utf8" : "cp1252"; }

OracleRecord Generate(int version, int layout, TPTextEncoding encoding, int seed) {
  return PayloadTest::RunPayloadOracle(
      {"marker", std::to_string(version), std::to_string(layout), EncodingName(encoding), std::to_string(seed)});
}

bool ReadMarker(TPMarker& marker, const std::string& bytes, TPTextEncoding encoding = TPTextEncoding::Cp1252) {
  Common::TPMemoryStream stream;
  PayloadTest::Load(stream, bytes);
  return marker.Read(stream, encoding);
}

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. After a
// failed write the caller still gets whatever the stream holds.
std::string Written(const TPMarker& marker, TPTextEncoding encoding = TPTextEncoding::Cp1252) {
  Common::TPMemoryStream stream;
  EXPECT_TRUE(marker.Write(stream, encoding));
  return PayloadTest::Content(stream);
}

// A record with its CRC made again over the bytes from offset 2.
std::string WithCrc(std::string record) {
  // The CRC field itself is left out of the sum, so the record must have at least 2 bytes.
  const uint16_t crc = Crc16Update(record.data() + 2, static_cast<int32_t>(record.size() - 2), kCrc16Start);
  std::memcpy(record.data(), &crc, sizeof(crc));
  return record;
}

// Keeps the iteration order of UserGroups, so comparing the result also checks that the IDs come
// out ascending.
std::vector<int64_t> Groups(const TPMarker& marker) { return {marker.UserGroups.begin(), marker.UserGroups.end()}; }

std::vector<int64_t> Groups(const OracleRecord& record) {
  std::vector<int64_t> groups;
  for (const auto& row : record.Rows("group")) groups.push_back(std::stoll(row[0]));
  return groups;
}

// A new marker without texts, layout and groups takes 61 bytes, and its
// first two bytes are the CRC-16 the oracle computes over the other 59.
TEST(TPMarker, EmptyMarkerRecordHas61BytesAndItsCrc) {
  const TPMarker marker;
  const std::string record = Written(marker);
  EXPECT_EQ(record.size(), 61u);
  EXPECT_EQ(marker.GetStreamSize(TPTextEncoding::Cp1252), 61);
  // The record travels as hex text, since its bytes include zeros and other unprintable values.
  const OracleRecord parsed = PayloadTest::RunPayloadOracle({"parse-marker", "cp1252"}, PayloadTest::Hex(record));
  EXPECT_EQ(parsed.firstLine, "crc=ok");
  EXPECT_EQ(parsed.Field("size"), 61);
  // The defaults of a new marker. The last test relies on them: it changes each of these three to
  // something else.
  EXPECT_EQ(parsed.Field("Version"), 3);
  EXPECT_EQ(parsed.Field("TrendType"), 1);
  EXPECT_EQ(parsed.Field("MarkerCode"), 550101);
}

struct GeneratedCase {
  int version;
  int layout;
  TPTextEncoding encoding;
};

// Records of versions 1-3, with and without layout, in both encodings: the
// fields the version has, the defaults of those it lacks, the texts as UTF-8.
TEST(TPMarker, RecordsOfEveryVersionRead) {
  // Version 1 appears only without a layout, and UTF-8 only with version 3.
  const GeneratedCase cases[] = {
      {1, 0, TPTextEncoding::Cp1252}, {2, 0, TPTextEncoding::Cp1252}, {2, 1, TPTextEncoding::Cp1252},
      {3, 0, TPTextEncoding::Utf8},   {3, 1, TPTextEncoding::Utf8},   {3, 1, TPTextEncoding::Cp1252},
  };
  int seed = 0;
  for (const GeneratedCase& c : cases) {
    const std::string what = "version " + std::to_string(c.version) + " layout " + std::to_string(c.layout) + " " +
                             EncodingName(c.encoding);
    const OracleRecord generated = Generate(c.version, c.layout, c.encoding, ++seed);
    Common::TPMemoryStream stream;
    PayloadTest::Load(stream, generated.record + "tail");
    TPMarker marker;
    // Read must replace everything in a marker that is used again. Width 99 and group 1234 would
    // show up below if it only added to the old content.
    marker.Layout.Width = 99;  // stale layout of an earlier read
    marker.UserGroups.insert(1234);
    ASSERT_TRUE(marker.Read(stream, c.encoding)) << what;
    // Marker records have no fixed length, so the generated size says where reading must stop;
    // "tail" stays unread.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(generated.record.size())) << what;
    EXPECT_EQ(marker.Version, c.version) << what;
    EXPECT_EQ(marker.ID, generated.Field("ID")) << what;
    EXPECT_EQ(marker.LastChange.count, generated.Field("Count")) << what;
    EXPECT_EQ(marker.Prio, generated.Field("Prio")) << what;
    EXPECT_EQ(marker.TrendType, generated.Field("TrendType")) << what;
    EXPECT_EQ(marker.MarkerCode, generated.Field("MarkerCode")) << what;
    EXPECT_EQ(marker.HasLayout, generated.Field("HasLayout")) << what;
    EXPECT_EQ(marker.UserID, generated.Field("UserID")) << what;
    EXPECT_EQ(marker.Info, generated.texts.at("Info")) << what;
    EXPECT_EQ(marker.Text, generated.texts.at("Text")) << what;
    EXPECT_EQ(Groups(marker), Groups(generated)) << what << ": ascending, without duplicates";
    if (c.layout) {
      EXPECT_EQ(marker.Layout.InfoFont, generated.texts.at("InfoFont")) << what;
      EXPECT_EQ(marker.Layout.TextFont, generated.texts.at("TextFont")) << what;
      EXPECT_EQ(marker.Layout.LineAnchor, generated.Field("LineAnchor")) << what;
      EXPECT_EQ(marker.Layout.BGColor, generated.UnsignedField("BGColor")) << what;
      EXPECT_EQ(marker.Layout.TextFontStyle, generated.Field("TextFontStyle")) << what;
    } else {
      EXPECT_TRUE(marker.Layout.IsEqual(Client::SPTrendLabelLayout{})) << what << ": the default layout";
    }
  }
}

// A marker with texts outside ASCII, a layout and groups, written in either
// encoding, parses with the oracle's struct reader and CRC-16.
TEST(TPMarker, WrittenRecordsParseWithTheOracle) {
  TPMarker marker;
  marker.ID = -5;
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the b and e of "berhitzt" would become part of \xBC.
  marker.Info = "Lager \xC3\xBC" "berhitzt \xE2\x82\xAC 5";
  marker.Text = "Druck";
  marker.HasLayout = 1;
  marker.Layout.InfoFont = "Segoe \xC3\xA9";
  marker.Layout.XReal = -1.5;
  marker.Layout.LineColor = 0xABCDEF;
  marker.UserID = 77;
  // Given out of order on purpose: the oracle must find them as -3, 4, 9.
  marker.UserGroups = {9, -3, 4};
  for (const TPTextEncoding encoding : {TPTextEncoding::Cp1252, TPTextEncoding::Utf8}) {
    const std::string record = Written(marker, encoding);
    // The length depends on the encoding. In UTF-8 the u umlaut takes 2 bytes, the euro sign 3 and
    // the e acute 2, against one byte each in cp1252, so the texts are 4 bytes longer.
    EXPECT_EQ(static_cast<int64_t>(record.size()), marker.GetStreamSize(encoding));
    const OracleRecord parsed =
        PayloadTest::RunPayloadOracle({"parse-marker", EncodingName(encoding)}, PayloadTest::Hex(record));
    EXPECT_EQ(parsed.firstLine, "crc=ok") << EncodingName(encoding);
    EXPECT_EQ(parsed.Field("size"), static_cast<int64_t>(record.size()));
    EXPECT_EQ(parsed.Field("ID"), -5);
    // The oracle returns texts as UTF-8 for both encodings, which is also how the marker holds
    // them.
    EXPECT_EQ(parsed.texts.at("Info"), marker.Info) << EncodingName(encoding);
    EXPECT_EQ(parsed.texts.at("InfoFont"), marker.Layout.InfoFont) << EncodingName(encoding);
    // Never set above, so this is the default font of a new layout.
    EXPECT_EQ(parsed.texts.at("TextFont"), "Verdana");
    EXPECT_EQ(parsed.Field("LineColor"), 0xABCDEF);
    EXPECT_EQ(parsed.Field("UserID"), 77);
    EXPECT_EQ(Groups(parsed), (std::vector<int64_t>{-3, 4, 9}));
    TPMarker back;
    ASSERT_TRUE(ReadMarker(back, record, encoding));
    EXPECT_TRUE(back.IsEqual(marker)) << EncodingName(encoding);
  }
}

TEST(TPMarker, DamagedRecordsAreRefused) {
  const std::string record = Generate(3, 1, TPTextEncoding::Cp1252, 40).record;
  TPMarker marker;
  // Starts where the CRC's range starts. One flipped bit in a byte is an error that a CRC-16
  // always detects, so no changed byte may get through, whatever field it belongs to.
  for (size_t at = 2; at < record.size(); ++at) {
    std::string changed = record;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_FALSE(ReadMarker(marker, changed)) << "byte " << at;
  }
  for (size_t length = 0; length < record.size(); ++length)
    EXPECT_FALSE(ReadMarker(marker, record.substr(0, length))) << length;
  EXPECT_FALSE(ReadMarker(marker, Generate(256, 0, TPTextEncoding::Cp1252, 41).record)) << "version 256";
  // A text that runs past the record, with a correct CRC.
  std::string longText = record;
  // The largest positive 32-bit number, put over the text length at offset 18. The CRC is made
  // again so that the length has to cause the refusal and not the checksum.
  const uint32_t huge = 0x7FFFFFFF;
  std::memcpy(longText.data() + 18, &huge, sizeof(huge));
  EXPECT_FALSE(ReadMarker(marker, WithCrc(longText)));
}

// Group IDs that run past the record end the list without failing it.
TEST(TPMarker, GroupListEndsAtTheRecordEnd) {
  TPMarker made;
  made.UserGroups = {7, 3};
  std::string record = Written(made);
  const uint32_t count = 5;
  // The record ends with a 4-byte count and two 8-byte IDs, so the count lies 4 + 2 * 8 = 20 bytes
  // before the end. It now promises 5 IDs where 2 follow.
  std::memcpy(record.data() + record.size() - 20, &count, sizeof(count));
  TPMarker marker;
  // The CRC must match the patched count, or Read would refuse the record before it came to the
  // groups.
  ASSERT_TRUE(ReadMarker(marker, WithCrc(record)));
  EXPECT_EQ(Groups(marker), (std::vector<int64_t>{3, 7}));
}

TEST(TPMarker, EqualityAndCopies) {
  TPMarker a;
  a.Info = "info";
  TPMarker b(a);
  EXPECT_TRUE(b.IsEqual(a));
  // Neither marker has HasLayout set yet, so the different border must not count.
  b.Layout.Border = 1;
  EXPECT_TRUE(b.IsEqual(a)) << "layouts count only with HasLayout";
  a.HasLayout = 1;
  b.HasLayout = 1;
  EXPECT_FALSE(b.IsEqual(a));
  // Takes the border difference back, so that the font name alone makes the two unequal.
  b.Layout.Border = 0;
  b.Layout.TextFont = "Arial";
  EXPECT_FALSE(b.IsEqual(a)) << "font names compare as texts";
  b = a;
  EXPECT_TRUE(b.IsEqual(a));
  ASSERT_TRUE(b.LastChange.SetZone(120, 60));
  EXPECT_TRUE(b.IsEqual(a)) << "the zone of LastChange is not compared";
  // The time itself does count, unlike its zone: one step more is enough.
  b.LastChange.count += 1;
  EXPECT_FALSE(b.IsEqual(a));
  TPMarker shown;
  // Assignment takes over the time but leaves the target's own display mode in place.
  shown.LastChange.displayMode = TPUTCTime::DisplayUTC;
  shown = a;
  EXPECT_EQ(shown.LastChange.displayMode, TPUTCTime::DisplayUTC) << "the display word stays";
  EXPECT_EQ(shown.LastChange.count, a.LastChange.count);
  const std::function<void(TPMarker&)> changes[] = {
      [](TPMarker& m) { m.ID = 1; },           [](TPMarker& m) { m.Text = "x"; },
      [](TPMarker& m) { m.Prio = 3; },         [](TPMarker& m) { m.TrendType = 0; },
      [](TPMarker& m) { m.MarkerCode = 1; },   [](TPMarker& m) { m.UserID = 2; },
      [](TPMarker& m) { m.UserGroups = {1}; }, [](TPMarker& m) { m.Version = 2; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Each change starts from a new copy of a and sets one field to a value that a does not have.
    TPMarker changed(a);
    changes[i](changed);
    EXPECT_FALSE(changed.IsEqual(a)) << i;
  }
}

}  // namespace
