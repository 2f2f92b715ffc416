// Whole pairs written through the calls and read back: the XML with xmllint, the values
// from the .tdx at the offsets the .tdm names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "TdmWriter/TdmWriter.h"
#include "TdmWriterTestSupport.h"
#include "support/TempDir.h"

namespace {

using TdmTest::XPath;

// Values that a plain == would not check properly: 0.0 equals -0.0 and a NaN equals nothing, so
// the tests compare bit patterns. The smallest denormal and the largest magnitude show that
// nothing is rounded or flushed on the way through the file.
const double kDoubles[] = {0.0, -0.0, 1.5, std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::max(), std::numeric_limits<double>::quiet_NaN(),
                           INFINITY, -INFINITY};
const int32_t kInts[] = {0, -1, INT32_MIN, INT32_MAX};
const float kFloats[] = {-0.0f, 0.25f, std::numeric_limits<float>::denorm_min(), -INFINITY};

// `dir` has to stay the first member: members are initialised in declaration order, and both paths
// are built from it.
struct Pair {
  TestSupport::TempDir dir;
  std::string tdm = dir.Path("pair.tdm");
  std::string tdx = dir.Path("pair.tdx");
};

// Two groups; the second holds every kind of channel, two of them with the same name.
void WritePair(const std::string& path) {
  // The ASSERT macros need a function returning void. A failed one leaves this helper but not the
  // test that called it.
  DDCFileHandle file;
  DDCChannelGroupHandle first, second;
  DDCChannelHandle d, i, f, s, t, dup;
  ASSERT_EQ(DDC_CreateFile(path.c_str(), "TDM", "Keldrun TDM-Export", "desc <&>", "", "me", &file), 0);
  ASSERT_EQ(DDC_AddChannelGroup(file, "Empty", "", &first), 0);
  // Channels are numbered in creation order, so those added below are found later as ch1 to ch6.
  ASSERT_EQ(DDC_AddChannelGroup(file, "Group", "Data", &second), 0);
  ASSERT_EQ(DDC_AddChannel(second, DDC_Double, "dbl", "a \"comment\"", "m/s\xC2\xB2", &d), 0);
  ASSERT_EQ(DDC_AddChannel(second, DDC_Int32, "int", "", "", &i), 0);
  ASSERT_EQ(DDC_AddChannel(second, DDC_Float, "flt", "", "", &f), 0);
  ASSERT_EQ(DDC_AddChannel(second, DDC_String, "txt", "", "", &s), 0);
  ASSERT_EQ(DDC_AddChannel(second, DDC_Timestamp, "dbl_Timestamp", "", "", &t), 0);
  // Gets the name of the first channel again and no values, which covers both a duplicate name and
  // an empty channel.
  ASSERT_EQ(DDC_AddChannel(second, DDC_Double, "dbl", "", "", &dup), 0);
  const double minimum = -1e300, increment = 5e-07;
  const int32_t samples = 25000;
  // Numeric properties are passed by pointer, a text property directly as the string. Minimum is a
  // predefined property and comes out as its own `minimum` element, while the wf_ ones are created
  // here and come out under `instance_attributes`.
  ASSERT_EQ(DDC_SetChannelPropertyV(d, "Minimum", DDC_Double, &minimum), 0);
  ASSERT_EQ(DDC_CreateChannelPropertyV(d, "wf_xname", DDC_String, DDC_String, "Zeit"), 0);
  ASSERT_EQ(DDC_CreateChannelPropertyV(d, "wf_increment", DDC_Double, DDC_Double, &increment), 0);
  ASSERT_EQ(DDC_CreateChannelPropertyV(d, "wf_samples", DDC_Int32, DDC_Int32, &samples), 0);
  ASSERT_EQ(DDC_CreateChannelPropertyTimestampComponents(d, "wf_start_time", 2024, 2, 29, 23, 59, 59, 500.0), 0);
  ASSERT_EQ(DDC_AppendDataValues(d, kDoubles, 3), 0);  // two appends, one block
  ASSERT_EQ(DDC_AppendDataValues(d, kDoubles + 3, std::size(kDoubles) - 3), 0);
  ASSERT_EQ(DDC_AppendDataValues(i, kInts, std::size(kInts)), 0);
  ASSERT_EQ(DDC_AppendDataValues(f, kFloats, std::size(kFloats)), 0);
  // One text for each escaping concern: plain, markup characters, line breaks and a tab, control
  // characters, bytes that are not UTF-8, a character beyond the BMP, and the empty text.
  const char* texts[] = {"plain", "]]>&<\"'", "a\r\nb\tc", "\x01\x02\x1F", "\xFF\xFE", "\xF0\x9F\x98\x80", ""};
  ASSERT_EQ(DDC_AppendDataValues(s, texts, std::size(texts)), 0);
  // The arrays run in parallel, one entry per timestamp: index 0 is 2022-11-04 14:37:48.000 and
  // index 1 is 2024-02-29 23:59:59.500.
  const uint32_t y[] = {2022, 2024}, mo[] = {11, 2}, dd[] = {4, 29}, h[] = {14, 23}, mi[] = {37, 59}, se[] = {48, 59};
  const double ms[] = {0.0, 500.0};
  ASSERT_EQ(DDC_AppendDataValuesTimestampComponents(t, y, mo, dd, h, mi, se, ms, 2), 0);
  ASSERT_EQ(DDC_SaveFile(file), 0);
  ASSERT_EQ(DDC_CloseFile(file), 0);
}

// Checks the .tdm alone through XPath queries. The .tdx matters here just by the name that the
// `include` element gives it, which is relative and without a folder.
TEST(TdmWriterPair, LayoutReadsBackThroughXmllint) {
  Pair pair;
  WritePair(pair.tdm);
  ASSERT_TRUE(TdmTest::XmlWellFormed(pair.tdm));
  EXPECT_EQ(XPath(pair.tdm, "string(/*/@version)"), "1.0");
  EXPECT_EQ(XPath(pair.tdm, "string(//*[local-name()='include']/file/@url)"), "pair.tdx");
  EXPECT_EQ(XPath(pair.tdm, "string(//*[local-name()='include']/file/@byteOrder)"), "littleEndian");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_root/name)"), "Keldrun TDM-Export");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_root/description)"), "desc <&>");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_root/author)"), "me");
  // The root refers to its groups by ID in creation order, and the group without channels is
  // listed too.
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_root/channelgroups)"), "#xpointer(id(\"cg1\") id(\"cg2\"))");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channelgroup[2]/name)"), "Group");
  EXPECT_EQ(XPath(pair.tdm, "count(//tdm_channel)"), "6");
  EXPECT_EQ(XPath(pair.tdm, "count(//tdm_channel[name='dbl'])"), "2");  // duplicates kept
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/description)"), "a \"comment\"");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/unit_string)"), "m/s\xC2\xB2");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/minimum)"), "-1e+300");
  // Maximum was never set, so its element must be absent rather than empty or zero.
  EXPECT_EQ(XPath(pair.tdm, "count(//tdm_channel[1]/maximum)"), "0");
  const char* kinds[] = {"DT_DOUBLE", "DT_LONG", "DT_FLOAT", "DT_STRING", "DT_DATE", "DT_DOUBLE"};
  // XPath positions count from 1, hence c + 1.
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[" + std::to_string(c + 1) + "]/datatype)"), kinds[c]);
  }
  // Custom attributes in creation order.
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/instance_attributes/*[1]/@name)"), "wf_xname");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/instance_attributes/string_attribute/s)"), "Zeit");
  // The position checks the order as well: wf_increment was created second. The text is the
  // shortest that reads back as the same double.
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/instance_attributes/*[2])"), "5e-07");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/instance_attributes/long_attribute)"), "25000");
  // 500.0 milliseconds become the fraction .5, padded with zeros.
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_channel[1]/instance_attributes/*[4])"),
            "2024-02-29T23:59:59.50000000000000000000");
  // Texts inline, forbidden characters as U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  // One U+FFFD stands for each refused byte here: three for the control characters, two for FF FE.
  // The CR LF pair survives because it is written as character references; an XML parser would
  // turn a raw pair into a single LF.
  const std::string expected[] = {"plain", "]]>&<\"'", "a\r\nb\tc", fffd + fffd + fffd, fffd + fffd, "\xF0\x9F\x98\x80", ""};
  for (size_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(XPath(pair.tdm, "string(//string_sequence/values/s[" + std::to_string(n + 1) + "])"), expected[n]) << n;
  }
}

// Finds the values the way a reader of the format has to, through the references in the .tdm, so
// the test does not assume where a channel's block starts.
TEST(TdmWriterPair, ValuesLieInTheTdxAtTheNamedBlocks) {
  Pair pair;
  WritePair(pair.tdm);
  const auto tdx = TdmTest::ReadAll(pair.tdx);
  ASSERT_TRUE(tdx.has_value());
  // Follows the chain from channel to block: the local column that refers to the channel names a
  // sequence, the sequence's `external` attribute names a block, and the block carries the
  // attribute asked for. The sequence ID is what lies between the first and the last quote, so
  // #xpointer(id("x")) gives x.
  const auto block = [&](const std::string& channel, const char* what) {
    const std::string values = XPath(pair.tdm, "string(//localcolumn[measurement_quantity='#xpointer(id(\"" + channel + "\"))']/values)");
    const std::string sequence = values.substr(values.find('"') + 1, values.rfind('"') - values.find('"') - 1);
    const std::string inc = XPath(pair.tdm, "string(//*[@id='" + sequence + "']/values/@external)");
    return XPath(pair.tdm, "string(//block[@id='" + inc + "']/@" + what + ")");
  };
  // Fits channels whose values lie in the .tdx. The text channel ch4 keeps its values inline in
  // the XML.
  const auto offset = [&](const std::string& channel) { return std::stoul(block(channel, "byteOffset")); };
  EXPECT_EQ(block("ch1", "valueType"), "eFloat64Usi");
  // Both appends must end up in one block: 3 + 5 = 8 values.
  EXPECT_EQ(block("ch1", "length"), std::to_string(std::size(kDoubles)));
  for (size_t n = 0; n < std::size(kDoubles); ++n) {
    EXPECT_EQ(std::bit_cast<uint64_t>(TdmTest::ValueAt<double>(*tdx, offset("ch1") + 8 * n)),
              std::bit_cast<uint64_t>(kDoubles[n])) << n;
  }
  EXPECT_EQ(block("ch2", "valueType"), "eInt32Usi");
  for (size_t n = 0; n < std::size(kInts); ++n) {
    EXPECT_EQ(TdmTest::ValueAt<int32_t>(*tdx, offset("ch2") + 4 * n), kInts[n]);
  }
  EXPECT_EQ(block("ch3", "valueType"), "eFloat32Usi");
  for (size_t n = 0; n < std::size(kFloats); ++n) {
    EXPECT_EQ(std::bit_cast<uint32_t>(TdmTest::ValueAt<float>(*tdx, offset("ch3") + 4 * n)),
              std::bit_cast<uint32_t>(kFloats[n]));
  }
  EXPECT_EQ(block("ch5", "valueType"), "eTimeUsi");
  // A timestamp takes 16 bytes: first the fraction in units of 2^-64 seconds, then the whole
  // seconds since the start of 1904. The second entry therefore starts at byte 16, and its half
  // second is 2^63.
  EXPECT_EQ(TdmTest::ValueAt<uint64_t>(*tdx, offset("ch5")), 0u);
  EXPECT_EQ(TdmTest::ValueAt<int64_t>(*tdx, offset("ch5") + 8), 3750417468LL);
  EXPECT_EQ(TdmTest::ValueAt<uint64_t>(*tdx, offset("ch5") + 16), 1ULL << 63);
  EXPECT_EQ(TdmTest::ValueAt<int64_t>(*tdx, offset("ch5") + 24), 3792095999LL);
  // The channel without values still has a block, of length 0.
  EXPECT_EQ(block("ch6", "length"), "0");
  // 64 + 16 + 16 + 32 = 128 bytes. The exact sum shows that there is no padding between blocks and
  // that neither the texts nor the empty channel add anything.
  EXPECT_EQ(tdx->size(), 8 * std::size(kDoubles) + 4 * std::size(kInts) + 4 * std::size(kFloats) + 2 * 16);
}

// Reads the same pair with a second implementation, so an error shared by the writer and the XPath
// expectations above can still show.
TEST(TdmWriterPair, TheIndependentReaderFindsEveryObjectAndValue) {
  Pair pair;
  WritePair(pair.tdm);
  const MiniJson::Value read = TdmTest::ReadPair(pair.tdm);
  EXPECT_EQ(read["root"]["name"].text, "Keldrun TDM-Export");
  const MiniJson::Value& groups = read["groups"];
  ASSERT_EQ(groups.items.size(), 2u);
  EXPECT_EQ(groups[0]["name"].text, "Empty");
  EXPECT_TRUE(groups[0]["channels"].items.empty());
  const MiniJson::Value& channels = groups[1]["channels"];
  const char* names[] = {"dbl", "int", "flt", "txt", "dbl_Timestamp", "dbl"};
  ASSERT_EQ(channels.items.size(), std::size(names));
  for (size_t c = 0; c < std::size(names); ++c) EXPECT_EQ(channels[c]["name"].text, names[c]);

  const MiniJson::Value& dbl = channels[0];
  // The properties in the order in which the reader reports them. There is no maximum, and index 3
  // is the minimum whose bits are compared below.
  const char* properties[] = {"name", "description", "unit_string", "minimum", "datatype"};
  ASSERT_EQ(dbl["properties"].items.size(), std::size(properties));
  for (size_t p = 0; p < std::size(properties); ++p) EXPECT_EQ(dbl["properties"][p]["name"].text, properties[p]);
  EXPECT_EQ(dbl["properties"][3]["bits"].text, TdmTest::Bits(-1e300));
  const MiniJson::Value& attributes = dbl["attributes"];
  ASSERT_EQ(attributes.items.size(), 4u);
  EXPECT_EQ(attributes[0]["name"].text, "wf_xname");
  EXPECT_EQ(attributes[0]["value"].text, "Zeit");
  EXPECT_EQ(attributes[1]["bits"].text, TdmTest::Bits(5e-07));
  EXPECT_EQ(attributes[2]["int"].Int(), 25000);
  // The same instant as the second entry of the timestamp channel, so property and channel value
  // must agree in seconds and fraction.
  EXPECT_EQ(attributes[3]["time"]["seconds"].Int(), 3792095999LL);
  EXPECT_EQ(attributes[3]["time"]["fraction"].UInt(), 1ULL << 63);

  ASSERT_EQ(dbl["values"].items.size(), std::size(kDoubles));
  // The reader gives doubles as 16 hex digits of their bits, for example 3ff8000000000000 for 1.5,
  // which keeps NaN and -0.0 comparable.
  for (size_t n = 0; n < std::size(kDoubles); ++n) EXPECT_EQ(dbl["values"][n].text, TdmTest::Bits(kDoubles[n])) << n;
  for (size_t n = 0; n < std::size(kInts); ++n) EXPECT_EQ(channels[1]["values"][n].Int(), kInts[n]);
  // Eight hex digits and the terminating zero.
  char floatBits[9];
  for (size_t n = 0; n < std::size(kFloats); ++n) {
    // 0.25f gives 3e800000 and -0.0f gives 80000000.
    std::snprintf(floatBits, sizeof floatBits, "%08x", std::bit_cast<uint32_t>(kFloats[n]));
    EXPECT_EQ(channels[2]["values"][n].text, floatBits);
  }
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string texts[] = {"plain", "]]>&<\"'", "a\r\nb\tc", fffd + fffd + fffd, fffd + fffd, "\xF0\x9F\x98\x80", ""};
  ASSERT_EQ(channels[3]["values"].items.size(), std::size(texts));
  for (size_t n = 0; n < std::size(texts); ++n) EXPECT_EQ(channels[3]["values"][n].text, texts[n]) << n;
  const MiniJson::Value& times = channels[4]["values"];
  ASSERT_EQ(times.items.size(), 2u);
  EXPECT_EQ(times[0]["seconds"].Int(), 3750417468LL);
  EXPECT_EQ(times[1]["fraction"].UInt(), 1ULL << 63);
  EXPECT_EQ(channels[5]["rows"].Int(), 0);
}

// Every byte from 0 to 255 alone, and the bytes of a whole text, arrive as XML allows them.
TEST(TdmWriterPair, EveryByteOfATextReadsBackAsTheReaderExpects) {
  Pair pair;
  // Declared after `pair`, so it is destroyed first and the file is closed before the folder
  // object goes.
  TdmTest::OneChannel one(pair.tdm, DDC_String);
  std::vector<std::string> texts;
  // Starts at 1 because a zero byte would end the C string. The text for a byte is therefore at
  // index byte - 1, with 255 texts in all.
  for (int byte = 1; byte < 256; ++byte) texts.emplace_back(1, static_cast<char>(byte));
  // The pointers are collected once `texts` is complete. Growing that vector moves its strings and
  // could leave earlier pointers dangling.
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  ASSERT_EQ(DDC_AppendDataValues(one.channel, pointers.data(), pointers.size()), 0);
  ASSERT_EQ(DDC_SaveFile(one.file), 0);
  ASSERT_TRUE(TdmTest::XmlWellFormed(pair.tdm));
  const MiniJson::Value read = TdmTest::ReadPair(pair.tdm);
  const MiniJson::Value& values = read["groups"][0]["channels"][0]["values"];
  ASSERT_EQ(values.items.size(), texts.size());
  for (int byte = 1; byte < 256; ++byte) {
    // Tab, LF, CR and 0x20 to 0x7F are valid alone. The other control characters are forbidden in
    // XML, and a lone byte from 0x80 up is not valid UTF-8, so both become U+FFFD.
    const bool kept = byte == 9 || byte == 10 || byte == 13 || (byte >= 0x20 && byte < 0x80);
    EXPECT_EQ(values[byte - 1].text, kept ? texts[byte - 1] : "\xEF\xBF\xBD") << byte;
  }
}

TEST(TdmWriterPair, AnEmptyFileHoldsItsRootOnly) {
  Pair pair;
  DDCFileHandle file;
  ASSERT_EQ(DDC_CreateFile(pair.tdm.c_str(), "TDM", "n", "d", "t", "a", &file), 0);
  ASSERT_EQ(DDC_SaveFile(file), 0);
  ASSERT_EQ(DDC_CloseFile(file), 0);
  ASSERT_TRUE(TdmTest::XmlWellFormed(pair.tdm));
  EXPECT_EQ(XPath(pair.tdm, "count(//tdm_channelgroup)"), "0");
  EXPECT_EQ(XPath(pair.tdm, "string(//tdm_root/title)"), "t");
  // ReadAll gives no value for a file it cannot open, so this asks for a .tdx that exists and is
  // empty.
  EXPECT_EQ(TdmTest::ReadAll(pair.tdx), std::string());
  EXPECT_TRUE(TdmTest::ReadPair(pair.tdm)["groups"].items.empty());
}

// A save leaves the handles usable: the channel takes more values, and the next save writes the
// whole pair anew.
TEST(TdmWriterPair, ASecondSaveRewritesThePairWithLaterAppends) {
  Pair pair;
  TdmTest::OneChannel one(pair.tdm, DDC_Int32);
  const int32_t values[] = {1, 2, 3};
  ASSERT_EQ(DDC_AppendDataValues(one.channel, values, 1), 0);
  ASSERT_EQ(DDC_SaveFile(one.file), 0);
  EXPECT_EQ(XPath(pair.tdm, "string(//block/@length)"), "1");
  ASSERT_EQ(DDC_AppendDataValues(one.channel, values + 1, 2), 0);
  ASSERT_EQ(DDC_SaveFile(one.file), 0);
  EXPECT_EQ(XPath(pair.tdm, "string(//block/@length)"), "3");
  // Exactly 12 bytes, the values 1, 2, 3. Adding the second save behind the first would have left
  // 4 + 12 = 16.
  EXPECT_EQ(TdmTest::ReadAll(pair.tdx), std::string(reinterpret_cast<const char*>(values), sizeof values));
}

}  // namespace
