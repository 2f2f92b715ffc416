/*
 * Checks how typed values go into and come out of the nodes of a TPXMLConfig tree, both as texts
 * of children and as attributes. Each test adds nodes below the root of a fresh config, then asks
 * the getters or compares a dump of the tree. The tables pass defaults or start outputs at marker
 * values such as 77 or 5, so that a refused text can mostly be told from a parsed one. Tests of
 * the modified flag save first, so that the flag shows only later changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using Common::TPXMLConfig;
using Common::TPXMLNode;

class TPXMLNodeValuesTest : public ::testing::Test {
 protected:
  TPXMLNode* Root() { return config_.Root(); }

  // A node whose attribute "a" holds `text`.
  TPXMLNode* WithAttribute(const std::string& text) {
    TPXMLNode* node = Root()->InternalAddChild("N", false);
    node->InternalSetAttribute("a", text, false);
    return node;
  }

  void Saved() {
    // Saving clears the modified flag. A failed ASSERT leaves this helper only; the calling test
    // goes on.
    ASSERT_TRUE(config_.Save(true));
    ASSERT_FALSE(config_.IsModified());
  }

  // dir_ has to stand before config_: members are initialized in the order of declaration, and the
  // initializer of config_ calls dir_.Path().
  TestSupport::TempDir dir_;
  TPXMLConfig config_{{.fileName = dir_.Path("settings.xml")}};
};

TEST_F(TPXMLNodeValuesTest, ChildValueReading) {
  struct Case {
    const char* why;
    const char* text;
    // The whole text must be a number in range, or the default comes back. "12 " gives 77 for its
    // trailing blank, and 4294967296 gives 77 instead of its low 32 bits, which would be 0.
    int32_t asInt;       // default 77
    int64_t asInt64;     // default 77
    // The default counts for a missing child only. An existing child reads true for "TRUE" or "1"
    // and false for the other texts here, even the empty one, although true is passed as default.
    bool asBool;         // default true
    // Reading stops at the first character that does not fit, and the first comma is taken as the
    // decimal point: "1,234.5" becomes 1.234 and the rest is dropped. With no number at the start,
    // as in "$ff", the default comes back.
    double asDouble;     // default 9.5
  };
  const Case cases[] = {
      {"decimal", "12", 12, 12, false, 12.0},
      {"a leading blank", " 12", 12, 12, false, 12.0},
      {"a trailing blank", "12 ", 77, 77, false, 12.0},
      {"empty", "", 77, 77, false, 9.5},
      {"hexadecimal after 0x", "0x10", 16, 16, false, 16.0},  // "%lg" reads hexadecimal floats
      {"hexadecimal after $", "$ff", 255, 255, false, 9.5},
      {"negative", "-5", -5, -5, false, -5.0},
      {"above 32 bits", "4294967296", 77, 4294967296, false, 4294967296.0},
      {"the lowest 32-bit value", "-2147483648", INT32_MIN, -2147483648, false, -2147483648.0},
      {"one below it", "-2147483649", 77, -2147483649, false, -2147483649.0},
      {"TRUE in capitals", "TRUE", 77, 77, true, 9.5},
      {"yes is not true", "yes", 77, 77, false, 9.5},
      {"one is true", "1", 1, 1, true, 1.0},
      {"a decimal comma", "3,5", 77, 77, false, 3.5},
      {"only the first comma", "1,234.5", 77, 77, false, 1.234},
      {"text after the number", "2.5abc", 77, 77, false, 2.5},
  };
  for (const Case& c : cases) {
    // Each row gets a node of its own, since the getters look children up by name and would
    // otherwise meet several called V.
    TPXMLNode* node = Root()->InternalAddChild("N", false);
    node->NewChild("V", c.text);
    EXPECT_EQ(node->GetValueInt("V", 77, false), c.asInt) << c.why;
    EXPECT_EQ(node->GetValueInt64("V", 77, false), c.asInt64) << c.why;
    EXPECT_EQ(node->GetValueBool("V", true, false), c.asBool) << c.why;
    EXPECT_EQ(node->GetValueDouble("V", 9.5, false), c.asDouble) << c.why;
    EXPECT_EQ(node->GetChild("V")->GetMyValue(), c.text) << "a getter never changes the child: " << c.why;
  }
}

TEST_F(TPXMLNodeValuesTest, HexadecimalValues) {
  struct Case {
    const char* text;
    // Up to 16 digits are read as the bits of a 64-bit number, so sixteen f give -1. A seventeenth
    // digit, a capital "0X" or an empty text gives the default.
    int64_t childValue;  // default 5
    // This getter takes no default and answers 0 for the refused texts.
    int64_t ownValue;
  };
  const Case cases[] = {
      {"1f", 31, 31},
      {"0x1f", 31, 31},
      {"ffffffffffffffff", -1, -1},
      {"0000000000000010", 16, 16},
      {"", 5, 0},
      {"10000000000000000", 5, 0},  // 17 digits
      {"0X1F", 5, 0},
      {"zz", 5, 0},
  };
  for (const Case& c : cases) {
    TPXMLNode* child = Root()->NewChild("H", c.text);
    EXPECT_EQ(Root()->GetValueHex64("H", 5, false), c.childValue) << c.text;
    EXPECT_EQ(child->GetMyValueHex64(), c.ownValue) << c.text;
    // Otherwise the next lookup of H by name would meet the children of earlier rows too.
    Root()->RemoveChild(child);
  }
}

TEST_F(TPXMLNodeValuesTest, MissingChildGetsTheDefaultAndIsCreatedWhenAsked) {
  const int64_t hexDefault = 255;
  const double doubleDefault = 1.0 / 3.0;
  // The same name is asked twice with different defaults: had this call created the child, the
  // next one would return 5 and not -5.
  EXPECT_EQ(Root()->GetValueInt("Int", 5, false), 5);
  EXPECT_EQ(Root()->GetChildCount(), 0);
  EXPECT_EQ(Root()->GetValueInt("Int", -5, true), -5);
  EXPECT_EQ(Root()->GetValueInt64("Int64", 1234567890123, true), 1234567890123);
  EXPECT_EQ(Root()->GetValueBool("Bool", true, true), true);
  EXPECT_EQ(Root()->GetValueBool("False", false, true), false);
  EXPECT_EQ(Root()->GetValueHex64("Hex", hexDefault, true), 255);
  // What comes back is the default itself. The child stores only 15 digits, 0.333333333333333, so
  // a later read gives a slightly different number.
  EXPECT_EQ(Root()->GetValueDouble("Double", doubleDefault, true), doubleDefault);
  EXPECT_EQ(Root()->GetValueString("String", "\xC3\xA4", true), "\xC3\xA4");
  EXPECT_EQ(Root()->GetValueString("Null", nullptr, true), "");
  EXPECT_EQ(TestSupport::Dump(Root()),
            "Root\n"
            "  Int =-5\n"
            "  Int64 =1234567890123\n"
            "  Bool =true\n"
            "  False =false\n"
            "  Hex =00000000000000ff\n"
            "  Double =0.333333333333333\n"
            "  String =\xC3\xA4\n"
            "  Null\n");
  EXPECT_EQ(Root()->GetValueString("Null", "default", false), "") << "an existing empty child is not the default";
}

TEST_F(TPXMLNodeValuesTest, SetValueWithDefaults) {
  Saved();
  const std::string same = "v";
  EXPECT_EQ(Root()->SetValue("A", "v", same), nullptr) << "equal to the default: no child is made";
  EXPECT_EQ(Root()->GetChildCount(), 0);
  EXPECT_FALSE(config_.IsModified());

  const std::string emptyDefault;
  EXPECT_EQ(Root()->SetValue("Empty", "", emptyDefault), nullptr);
  TPXMLNode* empty = Root()->SetValue("Empty", "");
  ASSERT_NE(empty, nullptr) << "without a default an empty value makes the child";
  EXPECT_EQ(empty->GetMyValue(), "");

  TPXMLNode* a = Root()->SetValue("A", "w", same);
  ASSERT_NE(a, nullptr);
  // Clears the flag again, so that the rewrite of the existing child is what sets it.
  Saved();
  EXPECT_EQ(Root()->SetValue("A", "v", same), a) << "an existing child is rewritten";
  EXPECT_EQ(a->GetMyValue(), "v");
  EXPECT_TRUE(config_.IsModified());
  EXPECT_EQ(Root()->SetValue("", "v"), nullptr);

  const bool noBool = false;
  const int32_t zero = 0;
  const double zeroDouble = 0.0;
  EXPECT_EQ(Root()->SetValueBool("B", false, noBool), nullptr);
  EXPECT_EQ(Root()->SetValueInt("I", 0, zero), nullptr);
  EXPECT_EQ(Root()->SetValueDouble("D", 0.0, zeroDouble), nullptr);
  EXPECT_NE(Root()->SetValueBool("B", false), nullptr) << "no default given";
  EXPECT_NE(Root()->SetValueInt("I", 0), nullptr);
  EXPECT_NE(Root()->SetValueDouble("D", 0.1), nullptr);
  EXPECT_NE(Root()->SetValueInt("I", 7, zero), nullptr);
  EXPECT_EQ(TestSupport::Dump(Root()), "Root\n  Empty\n  A =v\n  B =false\n  I =7\n  D =0.1\n");
}

TEST_F(TPXMLNodeValuesTest, WrittenNumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Numbers are written with up to 15 significant digits, without trailing zeros.
  // 123456789012345678 is rounded to 1.23456789012346e+17, so such a long number does not come
  // back exactly.
  const Case cases[] = {
      {0.1, "0.1"},           {1.0 / 3.0, "0.333333333333333"}, {1e20, "1e+20"},
      {-2.5e-7, "-2.5e-07"},  {123456789012345678.0, "1.23456789012346e+17"}, {0.0, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Root()->SetValueDouble("D", c.value)->GetMyValue(), c.text);
  }
  TPXMLNode* node = Root()->InternalAddChild("N", false);
  const int64_t minusOne = -1;
  const int64_t ff = 255;
  node->SetAttributeHex64("m", minusOne);
  node->SetAttributeHex64("f", ff);
  node->SetAttributeInt("i", -42);
  node->SetAttributeBool("t", true);
  node->SetAttributeBool("n", false);
  // Hex64 values are padded to 16 digits, so 255 gets fourteen zeros in front, and -1 appears as
  // its bit pattern.
  EXPECT_EQ(TestSupport::Dump(node), "N [m=ffffffffffffffff] [f=00000000000000ff] [i=-42] [t=true] [n=false]\n");
}

TEST_F(TPXMLNodeValuesTest, Hex64Attributes) {
  struct Case {
    const char* text;
    bool answer;
    // A refused text overwrites the output as well: with 0 when it has no "0x" in front, with -1
    // after "0x". An empty text is accepted as 0. Values above INT64_MAX are refused, so sixteen f
    // fail here while GetValueHex64 reads them as -1.
    int64_t value;  // output starts at 5
  };
  const Case cases[] = {
      {"", true, 0},
      {"1f", true, 31},
      {"0x1f", true, 31},
      {"0X1F", false, 0},
      {"0xzz", false, -1},
      {"ffffffffffffffff", false, 0},
      {"0xffffffffffffffff", false, -1},
      {"7fffffffffffffff", true, INT64_MAX},
  };
  for (const Case& c : cases) {
    int64_t value = 5;
    EXPECT_EQ(WithAttribute(c.text)->GetAttributeHex64("a", value), c.answer) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  int64_t untouched = 5;
  EXPECT_FALSE(WithAttribute("1")->GetAttributeHex64("missing", untouched));
  EXPECT_EQ(untouched, 5);
}

TEST_F(TPXMLNodeValuesTest, IntegerAttributes) {
  struct Case {
    const char* text;
    bool hex32Answer;
    // Texts shorter or longer than eight characters are refused and leave 5, while "ffffffff" is
    // refused with 0 in the output. "12345678" is read as hexadecimal, 305419896, where the
    // decimal getters see 12345678.
    uint32_t hex32;  // output starts at 5
    bool uintAnswer;
    uint32_t uintValue;
    bool intAnswer;
    // After "0x" the bits count, so "0xffffffff" is -1 here and 4294967295 for the unsigned
    // getter. The decimal 4294967295 is out of range for int32_t and is refused.
    int32_t intValue;
  };
  const Case cases[] = {
      {"0000001f", true, 31, false, 5, false, 5},
      {"1f", false, 5, false, 5, false, 5},
      {"ffffffff", false, 0, false, 5, false, 5},
      {"4294967295", false, 5, true, 4294967295u, false, 5},
      {"4294967296", false, 5, false, 5, false, 5},
      {"-1", false, 5, false, 5, true, -1},
      {"0xffffffff", false, 5, true, 4294967295u, true, -1},
      {"12345678", true, 0x12345678, true, 12345678, true, 12345678},
  };
  for (const Case& c : cases) {
    TPXMLNode* node = WithAttribute(c.text);
    uint32_t hex32 = 5;
    uint32_t uintValue = 5;
    int32_t intValue = 5;
    EXPECT_EQ(node->GetAttributeHex32("a", hex32), c.hex32Answer) << c.text;
    EXPECT_EQ(hex32, c.hex32) << c.text;
    EXPECT_EQ(node->GetAttributeUInt("a", uintValue), c.uintAnswer) << c.text;
    EXPECT_EQ(uintValue, c.uintValue) << c.text;
    EXPECT_EQ(node->GetAttributeInt("a", intValue), c.intAnswer) << c.text;
    EXPECT_EQ(intValue, c.intValue) << c.text;
  }
  int64_t big = 0;
  EXPECT_TRUE(WithAttribute("-9223372036854775808")->GetAttributeInt64("a", big));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_FALSE(WithAttribute("9223372036854775808")->GetAttributeInt64("a", big));
}

TEST_F(TPXMLNodeValuesTest, BoolAndFloatingAttributes) {
  struct Case {
    const char* text;
    bool boolValue;
    bool numberAnswer;
    double number;  // output starts at 7
  };
  const Case cases[] = {
      {"true", true, false, 7},     {"false", false, false, 7}, {"True", true, false, 7},
      {"1", true, true, 1},         {"yes", false, false, 7},   {"3,5", false, true, 3.5},
      {"1,234.5", false, true, 1.234}, {"2.5abc", false, true, 2.5}, {" -4e2", false, true, -400},
      {"", false, false, 7},
  };
  for (const Case& c : cases) {
    TPXMLNode* node = WithAttribute(c.text);
    // Starts as the opposite of the expected value, so the check fails if the getter writes
    // nothing.
    bool boolValue = !c.boolValue;
    double number = 7;
    float single = 7;
    EXPECT_TRUE(node->GetAttributeBool("a", boolValue)) << "whenever the attribute exists: " << c.text;
    EXPECT_EQ(boolValue, c.boolValue) << c.text;
    EXPECT_EQ(node->GetAttributeDouble("a", number), c.numberAnswer) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(node->GetAttributeFloat("a", single), c.numberAnswer) << c.text;
    EXPECT_EQ(single, static_cast<float>(c.number)) << c.text;
  }
  bool missing = true;
  EXPECT_FALSE(WithAttribute("true")->GetAttributeBool("missing", missing));
  EXPECT_TRUE(missing);
}

TEST_F(TPXMLNodeValuesTest, TimeAttributes) {
  const TPUTCTime time = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 123, 0, 0, true);
  TPXMLNode* node = Root()->InternalAddChild("N", false);
  ASSERT_TRUE(node->SetAttributeTime("t", time));
  std::string text;
  ASSERT_TRUE(node->GetAttribute("t", text));
  TPUTCTime read;
  EXPECT_TRUE(node->GetAttributeTime("t", read)) << text;
  EXPECT_EQ(read.count, time.count);
  EXPECT_TRUE(read.IsValid());

  TPUTCTime failed = time;
  // The failed read resets count and flags to those of ZeroTime() but must not touch this field,
  // so it gets a known value first.
  failed.displayMode = TPUTCTime::DisplayUTC;
  node->InternalSetAttribute("bad", "no time", false);
  EXPECT_FALSE(node->GetAttributeTime("bad", failed));
  const TPUTCTime zero = TPUTCTime::ZeroTime();
  EXPECT_EQ(failed.count, zero.count);
  EXPECT_EQ(failed.flags, zero.flags);
  EXPECT_EQ(failed.displayMode, TPUTCTime::DisplayUTC) << "the display word stays";
}

TEST_F(TPXMLNodeValuesTest, AttributeList) {
  TPXMLNode* node = Root()->InternalAddChild("N", false);
  EXPECT_EQ(node->InternalGetAttributeCount(false), 0);
  EXPECT_FALSE(node->FindAttribute("a"));
  EXPECT_FALSE(node->InternalDelAttribute(0, false));
  node->InternalSetAttribute("a", "1", false);
  node->InternalSetAttribute("b", "2", false);
  node->InternalSetAttribute("", "empty name", false);
  node->InternalSetAttribute("a", "3\xC3\xA4", false);
  EXPECT_EQ(TestSupport::Dump(node), "N [a=3\xC3\xA4] [b=2] [=empty name]\n") << "a second set keeps the place";
  EXPECT_TRUE(node->FindAttribute("b"));
  EXPECT_FALSE(node->FindAttribute("B"));
  // Four calls have left three attributes, because the second "a" replaced the first, so index 3
  // is past the end and gives an empty string. Attribute 2 has an empty name too; the count tells
  // the two apart.
  EXPECT_EQ(node->InternalGetAttributeName(3, false), "");
  EXPECT_EQ(node->InternalGetAttributeValue(3, false), "");
  EXPECT_EQ(node->InternalGetAttributeValue(-1, false), "");
  std::string value = "unchanged";
  EXPECT_FALSE(node->GetAttribute("c", value));
  EXPECT_EQ(value, "unchanged");

  Saved();
  EXPECT_FALSE(node->InternalDelAttribute(3, false));
  EXPECT_FALSE(config_.IsModified());
  EXPECT_TRUE(node->InternalDelAttribute(1, false));
  EXPECT_TRUE(config_.IsModified());
  // Later attributes move down after a deletion, so index 0 is first "a" and then the one with the
  // empty name.
  EXPECT_TRUE(node->InternalDelAttribute(0, false));
  EXPECT_TRUE(node->InternalDelAttribute(0, false));
  EXPECT_EQ(node->InternalGetAttributeCount(false), 0);
  EXPECT_FALSE(node->InternalDelAttribute(0, false));
}

}  // namespace
