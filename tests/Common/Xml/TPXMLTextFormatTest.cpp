/*
 * Checks the XML text of TPXMLConfig in both directions. The writer tests build a tree, write it
 * and compare the bytes with expected text, or let xmllint, Python and the config's own reader
 * read them back. The reader tests run tables of documents through a load and compare the dump of
 * the tree, the outcome, the last error and the messages caught by a recording log, which has to
 * exist before the read. The limits on size and depth hold outside a single config, so their
 * fixture resets them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using namespace std::string_literals;
using Common::SPXMLReadLimits;
using Common::TPXMLConfig;
using Common::TPXMLNode;
using Common::TPXMLReadOutcome;
using Common::TPMemoryStream;
using TestSupport::Dump;
using TestSupport::DumpOfDocument;

std::string Written(TPXMLConfig& config, TPXMLNode* start = nullptr) {
  TPMemoryStream stream;
  // EXPECT and not ASSERT, because ASSERT can only stand in a function that returns void. A null
  // start writes the whole document, and true asks for the prolog line.
  EXPECT_TRUE(config.InternalStoreToStream(start, &stream, true, false));
  return TestSupport::ContentOf(stream);
}

// The tree of the golden file tests/fixtures/xml/settings.xml.
void BuildGoldenTree(TPXMLNode* root) {
  // Nodes and attributes are written in the order in which they are added here, so a new or moved
  // call needs the same change in the golden file. The texts hold what needs escaping or care: &,
  // quotes, angle brackets, line breaks, a tab and a two-byte letter.
  TPXMLNode* program = root->InternalAddChild("Program", false);
  program->InternalSetAttribute("version", "1.0.0.1", false);
  program->InternalSetAttribute("path", "C:\\Data & \"more\"", false);
  program->SetValueInt("Language", 2);
  TPXMLNode* window = program->InternalAddChild("Window", false);
  window->SetAttributeInt("left", 10);
  window->SetAttributeInt("top", -20);
  program->SetValue("Title", "\xC3\x84 <x> & 'y'");
  root->SetValue("Empty", "");
  root->SetValue("Note", "line1\r\nline2\ttab");
  TPXMLNode* mixed = root->SetValue("Mixed", "text");
  mixed->SetValue("Child1", "a");
  mixed->InternalAddChild("Child2", false);
}

TEST(XMLTextWriter, EmptyRootIsOneSelfClosingLine) {
  TPXMLConfig config({});
  EXPECT_EQ(Written(config), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Root/>\r\n");
  config.Root()->SetValue("A", "");
  config.Root()->GetChild("A")->InternalAddChild("B", false)->InternalSetMyValue("1", false);
  TPMemoryStream bare;
  // A node written on its own starts without indentation, although A lies one level below the
  // root; its child gets one tab. The first false leaves out the prolog.
  ASSERT_TRUE(config.InternalStoreToStream(config.Root()->GetChild("A"), &bare, false, false));
  EXPECT_EQ(TestSupport::ContentOf(bare), "<A>\r\n\t<B>1</B>\r\n</A>\r\n");
}

TEST(XMLTextWriter, MatchesTheGoldenFile) {
  TPXMLConfig config({});
  BuildGoldenTree(config.Root());
  EXPECT_EQ(Written(config), TestSupport::ReadBytes(std::string(MORVANE_FIXTURE_DIR) + "/xml/settings.xml"));
}

// xmllint and Python's xml.etree read what the writer makes, and etree finds
// the same tree; the store reads it back the same.
TEST(XMLTextWriter, IndependentReadersAgree) {
  TestSupport::TempDir dir;
  TPXMLConfig config({});
  BuildGoldenTree(config.Root());
  // An XML reader turns plain tabs and line breaks inside an attribute into blanks, so they
  // survive only if written as character references. A value of blanks alone must not be taken for
  // layout.
  TPXMLNode* more = config.Root()->InternalAddChild("More", false);
  more->InternalSetAttribute("tabs", "a\tb\r\nc", false);
  more->InternalSetAttribute("spaces", "  ", false);
  more->SetValue("Spaces", "   ");
  more->SetValue("Unicode", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x82\xAC");
  for (int i = 0; i < 30; ++i) more = more->InternalAddChild(("Level" + std::to_string(i)).c_str(), false);
  // The & has to be escaped once more; written as it stands, the text would come back as "& stays
  // escaped".
  more->SetValue("Deep", "&amp; stays escaped");
  const std::string path = dir.Path("written.xml");
  TestSupport::WriteBytes(path, Written(config));

  const auto lint = TestSupport::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  const auto etree = TestSupport::RunOracle("xml_etree.py", {path});
  ASSERT_EQ(etree.exitCode, 0);
  EXPECT_EQ(etree.output, Dump(config.Root()));
  EXPECT_EQ(DumpOfDocument(TestSupport::ReadBytes(path)), Dump(config.Root()));
}

TEST(XMLTextWriter, ControlCharactersComeBack) {
  TPXMLConfig config({});
  std::string every;
  // Byte 0 is left out because it ends a value when read. The counter is an int, since an unsigned
  // char could never reach 256. The bytes from 0x80 up are not valid UTF-8 in this order and must
  // come back all the same.
  for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
  config.Root()->SetValue("Value", every)->InternalSetAttribute("a", every, false);
  EXPECT_EQ(DumpOfDocument(Written(config)), Dump(config.Root()));
}

TEST(XMLTextReader, Documents) {
  struct Case {
    const char* why;
    // A std::string, so that a literal with the s suffix keeps its NUL bytes and what follows
    // them; a const char* would end at the first one.
    std::string document;
    std::string dump;  // empty: the read fails
  };
  // A value of spaces alone is kept, but one of only line breaks and tabs is dropped. Character
  // references are decoded once, so "&amp;lt;" gives "&lt;"; &#xD800; and &#x110000; are no
  // characters and become U+FFFD; an unknown name such as &foo; stays as written. In an ISO-8859-1
  // document byte 0x80 reads as the euro sign, as in windows-1252, although that name itself is
  // refused as an encoding.
  const Case cases[] = {
      {"a value of spaces is kept", "<Root><a>   </a></Root>", "Root\n  a =   \n"},
      {"layout is no value", "<Root><a>\r\n\t</a></Root>", "Root\n  a\n"},
      {"layout around a letter is kept", "<Root><a>\r\n\tx\r\n</a></Root>", "Root\n  a =\r\n\tx\r\n\n"},
      {"an end tag right after the start tag", "<Root><a></a></Root>", "Root\n  a\n"},
      {"no prolog: read from the first <", "  \r\n  <Root><a>1</a></Root>", "Root\n  a =1\n"},
      {"a leading comment without prolog", "<!-- settings --><Root><a>1</a></Root>", "Root\n  a =1\n"},
      {"document type and comment", "<!DOCTYPE Root><!-- c --><Root/>", "Root\n"},
      {"prolog after a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<Root/>", "Root\n"},
      {"processing instructions and comments after the prolog",
       "<?xml version=\"1.0\"?><?pi x?><!-- c --><Root x=\"1\"/>", "Root [x=1]\n"},
      {"five bytes in front of the prolog", "     <?xml version=\"1.0\"?><Root/>", ""},
      {"an end tag that begins with the name ends the element", "<a><b>1</b></ab>", "a\n  b =1\n"},
      {"comments and text among children", "<Root><!-- c --><a>1</a>junk<b>2</b><!-- d --></Root>",
       "Root\n  a =1\n  b =2\n"},
      {"a value and children", "<Root>v<a>1</a>\r\n\t<b/>\r\n</Root>", "Root =v\n  a =1\n  b\n"},
      {"attributes on lines of their own",
       "<Root\r\n\ta=\"1\"\nb=\"2\"\r\n\tc=\"3\" \n d=\"4\"\n/>", "Root [a=1] [b=2] [c=3] [d=4]\n"},
      {"escaped attributes", "<Root a=\"&lt;&#10;&amp;\" b = \"x\"></Root>", "Root [a=<\n&] [b=x]\n"},
      {"character references",
       "<Root>&#65;&#x41;&#228;&#x1F600;&#8364;&#xD800;&#x110000;&foo;&amp;lt;</Root>",
       "Root =AA\xC3\xA4\xF0\x9F\x98\x80\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD&foo;&lt;\n"},
      {"code 0 ends the text", "<Root>ab&#0;cd</Root>", "Root =ab\n"},
      {"an 8-bit document", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root a=\"\xE4\">\xE4\x80</Root>",
       "Root [a=\xC3\xA4] =\xC3\xA4\xE2\x82\xAC\n"},
      {"its character references", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><Root>&#228;&#8364;</Root>",
       "Root =\xC3\xA4\xE2\x82\xAC\n"},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Root/>", ""},
      {"single quotes after a single-quoted prolog",
       "<?xml version='1.0' encoding='ISO-8859-1'?><Root a='x\xE4' b='\"'></Root>", "Root [a=x\xC3\xA4] [b=\"]\n"},
      {"a comment holding >", "<Root><!-- a > b > c --><x/></Root>", ""},
      {"an empty tag", "<>", ""},
      {"an empty child tag", "<Root><></Root>", ""},
      {"a value without end", "<Root>abc", ""},
      {"an attribute without quotes", "<Root a=1/>", ""},
      {"a missing end tag", "<Root><a>1</a>", ""},
      {"no document element", "<!-- only a comment -->", ""},
      {"a processing instruction is no document element", "     <?x/>", ""},
      {"a NUL byte ends a value", "<Root a=\"x\0y\">v\0w<b>\0</b></Root>"s, "Root [a=x] =v\n  b\n"},
  };
  for (const Case& c : cases) {
    bool read = false;
    EXPECT_EQ(DumpOfDocument(c.document, &read), c.dump) << c.why;
    EXPECT_EQ(read, !c.dump.empty()) << c.why;
    if (!read) continue;
    // A document that was read must also survive a load, a write and a second read with the same
    // dump.
    TPXMLConfig config({});
    ASSERT_TRUE(config.LoadFromString(c.document)) << c.why;
    EXPECT_EQ(DumpOfDocument(Written(config)), c.dump) << c.why << ": written and read back";
  }
}

TEST(XMLTextReader, ParserMessages) {
  struct Case {
    std::string document;
    // The message ends with the place: nothing for the document element, "parent:" for a child
    // whose start tag fails, else the element whose value, attributes or children were being read.
    std::string message;
  };
  const Case cases[] = {
      {"<>", "XML Parser Error: Missing '>'"},
      {"<Root><></Root>", "XML Parser Error: Missing '>', parent: Root"},
      {"<Root>abc", "XML Parser Error: Missing '<', reading value from Root"},
      {"<Root a=1/>", "XML Parser Error: Read Attribute from Root failed"},
      {"<Root><!-- a > b > c --><x/></Root>", "XML Parser Error: Missing '<', read children from Root"},
      {"<Root><a>1</a>", "XML Parser Error: Missing '>', read children from Root"},
      {"< >", "XML Parser Error: Invalid element name"},
      {"<Root>< a=\"1\"/></Root>", "XML Parser Error: Invalid element name, parent: Root"},
  };
  for (const Case& c : cases) {
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(DumpOfDocument(c.document), "");
    // Exactly one message: the elements around the failure must not log their own as the error
    // passes up.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.message}) << c.document;
  }
}

// A document whose reads stop halfway, as on an I/O error.
class HalfReadStream : public Common::TPStream {
 public:
  explicit HalfReadStream(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // At most half of Size() is given, from the start at each call since no position is kept. For
    // the 21 bytes of "<Root><Other/></Root>" that is 10, while Size() still reports 21.
    const int64_t half = std::min<int64_t>(count, Size() / 2);
    std::memcpy(buffer, bytes_.data(), static_cast<size_t>(half));
    return half;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, int) override { return 0; }
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string bytes_;
};

// An element name that the writer could not write so that it reads back
// (empty, ending in "/", holding "='") makes the document damaged.
TEST(XMLTextReader, UnwritableElementNamesAreDamaged) {
  // In "<a/ >v</a/>" the name is "a/"; a start tag "<a/>" made from it would read as an empty
  // element a.
  const std::string cases[] = {
      "< >",
      "< >v</ >",
      "<\t/>",
      "< />",
      "</>",
      "<\r\n>x</\r\n>",
      "< a=\"1\"></ a>",
      "<Root>< ></ ></Root>",
      "<Root></></Root>",
      "<Root><a><\r\n\tb=\"1\"/></a></Root>",
      "<?xml version=\"1.0\"?>\r\n< />",
      "<a/ >v</a/>",
      "<Root><a/ b=\"1\">v</a/></Root>",
      "<a x=\"1\"><b='/></a>",
      "<Root><b='1' c=\"2\"/></Root>",
  };
  for (const std::string& document : cases) {
    TestSupport::ScopedRecordingLog log;
    TPXMLConfig config({});
    EXPECT_FALSE(config.LoadFromString(document)) << document;
    EXPECT_EQ(config.LastReadOutcome(), TPXMLReadOutcome::Damaged) << document;
    EXPECT_EQ(config.Root()->GetChildCount(), 0) << document;
  }
}

TEST(XMLTextReader, FailuresAndTheTarget) {
  TPXMLConfig config({});
  config.Root()->SetValue("Kept", "1");
  // This fails before any element is parsed, so the target is not touched; a document that fails
  // while being parsed empties it, as shown further down.
  EXPECT_FALSE(config.LoadFromString("<"));
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n") << "fewer than 2 bytes leave the target";
  EXPECT_EQ(config.LastReadOutcome(), TPXMLReadOutcome::Damaged);
  HalfReadStream broken("<Root><Other/></Root>");
  EXPECT_FALSE(config.LoadFromStream(nullptr, &broken, 0));
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n") << "a read that ends early leaves the target";
  // Unreadable stands for a stream that did not deliver its bytes, Damaged for bytes that the
  // parser cannot accept.
  EXPECT_EQ(config.LastReadOutcome(), TPXMLReadOutcome::Unreadable);

  TPXMLNode* target = config.Root()->GetChild("Kept");
  // The node is filled in place: its old value 1 goes, and name, attributes and children come from
  // the document.
  ASSERT_TRUE(config.LoadFromString(&target, "<Other a=\"1\"><b/></Other>"));
  EXPECT_EQ(Dump(config.Root()), "Root\n  Other [a=1]\n    b\n") << "the target takes the document element's name";

  EXPECT_FALSE(config.LoadFromString(&target, "<Other><b>"));
  EXPECT_EQ(Dump(target), "Other\n") << "a failed read empties the target";

  // A null target means the root, and the call fills the pointer in.
  TPXMLNode* root = nullptr;
  EXPECT_TRUE(config.LoadFromString(&root, "<New/>"));
  EXPECT_EQ(root, config.Root());
}

// What the parser logged about a damaged document stays with the settings file until its next
// read, so that a caller can name it.
TEST(XMLTextReader, TheLastReadErrorIsWhatTheParserLogged) {
  const std::string damaged[] = {"<Root><a>", "<Root a=b/>", "<Root>x", "no element", "<Root><a></Root>", "< />"};
  TPXMLConfig config({});
  for (const std::string& document : damaged) {
    TestSupport::ScopedRecordingLog log;
    EXPECT_FALSE(config.LoadFromString(document)) << document;
    ASSERT_EQ(log.Texts().size(), 1u) << document;
    EXPECT_EQ(config.LastReadError(), log.Texts()[0]) << document;
    // A good read in between clears the error, so no round can pass with the message of the round
    // before.
    EXPECT_TRUE(config.LoadFromString("<Root/>"));
    EXPECT_EQ(config.LastReadError(), "") << "a read forgets it";
  }
}

TEST(XMLTextReader, RequiredPrologMustBeThere) {
  Common::SPXMLConfigSettings settings;
  // Without this setting a document may lack the prolog, as the table of documents above shows.
  settings.prologRequired = true;
  TPXMLConfig config(settings);
  EXPECT_FALSE(config.LoadFromString("<Root/>"));
  EXPECT_EQ(config.LastReadError(), "XML Parser Error: Missing the prolog '<?' at the start");
  EXPECT_TRUE(config.LoadFromString("<?xml version=\"1.0\"?><Root/>"));
}

// A damaged document says what is wrong with it also where no element is read: an empty or
// one-byte document, a cut or a lone prolog, an encoding the reader does not read, UTF-16.
TEST(XMLTextReader, DamageBeforeTheDocumentElementIsNamed) {
  struct Case {
    std::string document;
    const char* error;
  };
  // UTF-16 is recognized by its byte-order mark or, without one, by the NUL next to the first "<",
  // in either byte order. A prolog with six blanks in front is taken as a processing instruction,
  // which cannot be the document element. The encoding's name comes from the document, so its byte
  // 0x1B is shown escaped.
  const Case cases[] = {
      {"", "XML Parser Error: The document is empty"},
      {"<", "XML Parser Error: The document holds a single byte"},
      {"<?xml version=\"1.0\" enc", "XML Parser Error: Missing '>', reading the prolog"},
      {"<?xml version=\"1.0\"?>\r\n", "XML Parser Error: No document element after the prolog"},
      {"<?pi?><!-- c -->", "XML Parser Error: No document element after the prolog"},
      {"<?xml version=\"1.0\"?>\r\n<Ro", "XML Parser Error: Missing '>'"},
      {"<?xml version=\"1.0\"?><>", "XML Parser Error: Invalid element name"},
      {"      <?xml version=\"1.0\"?><Root/>",
       "XML Parser Error: A processing instruction where the document element should be"},
      {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><Root/>",
       "XML Parser Error: Encoding 'KOI8-R' is not read (only UTF-8 and ISO-8859-1 are)"},
      {"<?xml version=\"1.0\" encoding=\"utf-16\"?><Root/>",
       "XML Parser Error: Encoding 'utf-16' is not read (only UTF-8 and ISO-8859-1 are)"},
      {"<?xml version=\"1.0\" encoding=\"x\x1b[2J\"?><Root/>",
       "XML Parser Error: Encoding 'x\\x1B[2J' is not read (only UTF-8 and ISO-8859-1 are)"},
      {"\xFF\xFE<\0R\0/\0>\0"s, "XML Parser Error: The document is in UTF-16 (only UTF-8 and ISO-8859-1 are read)"},
      {"<\0R\0/\0>\0"s, "XML Parser Error: The document is in UTF-16 (only UTF-8 and ISO-8859-1 are read)"},
      {"\0<\0R\0/\0>"s, "XML Parser Error: The document is in UTF-16 (only UTF-8 and ISO-8859-1 are read)"},
  };
  for (const Case& c : cases) {
    TestSupport::ScopedRecordingLog log;
    TPXMLConfig config({});
    EXPECT_FALSE(config.LoadFromString(c.document)) << c.document;
    EXPECT_EQ(config.LastReadOutcome(), TPXMLReadOutcome::Damaged) << c.document;
    EXPECT_EQ(config.LastReadError(), c.error) << c.document;
    ASSERT_EQ(log.Texts().size(), 1u) << c.document;
    EXPECT_EQ(log.Texts()[0], c.error);
  }
}

// Every cut of a document (each of its proper prefixes) is damaged, and each says what is wrong.
TEST(XMLTextReader, EveryCutSaysWhatIsWrong) {
  // Has no line break after </Root>: a cut that lost only that would still be a complete document
  // and would be read.
  const std::string whole =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<!-- made -->\r\n<Root a=\"1\">\r\n\t<b c=\"2\">v</b>\r\n"
      "\t<d/>\r\n</Root>";
  TPXMLConfig config({});
  ASSERT_TRUE(config.LoadFromString(whole));
  for (size_t size = 0; size < whole.size(); ++size) {
    TestSupport::ScopedRecordingLog log;
    EXPECT_FALSE(config.LoadFromString(whole.substr(0, size))) << size;
    EXPECT_EQ(config.LastReadOutcome(), TPXMLReadOutcome::Damaged) << size;
    EXPECT_NE(config.LastReadError(), "") << size;
    // One config serves all cuts, so the single new message shows that the error belongs to this
    // cut and is not an old one.
    EXPECT_EQ(log.Texts().size(), 1u) << size;
  }
}

// Names in the parser's messages come from the damaged file: their control bytes are escaped.
TEST(XMLTextReader, ControlBytesOfNamesAreEscapedInMessages) {
  TPXMLConfig config({});
  EXPECT_FALSE(config.LoadFromString("<Ro\x1b]0;x\x07ot>"));
  EXPECT_EQ(config.LastReadError(), "XML Parser Error: Missing '<', reading value from Ro\\x1B]0;x\\x07ot");
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
  // follows, so "\x9bb" would be one escape. Byte 0x9B is above ASCII and is escaped in the
  // message as well.
  EXPECT_FALSE(config.LoadFromString("<Root><a\x01\x9b" "b c=1/></Root>"));
  EXPECT_EQ(config.LastReadError(), "XML Parser Error: Read Attribute from a\\x01\\x9Bb failed");
}

class XMLTextReaderLimits : public ::testing::Test {
 protected:
  void SetUp() override { Common::SetXMLReadLimits({.maxDocumentBytes = 64, .maxDepth = 3}); }
  // GoogleTest calls TearDown also after a failed ASSERT, so the small limits do not reach other
  // tests. A default-made SPXMLReadLimits puts the usual ones back.
  void TearDown() override { Common::SetXMLReadLimits(SPXMLReadLimits()); }
};

TEST_F(XMLTextReaderLimits, DeepOrLargeDocumentsAreRefused) {
  struct Case {
    std::string document;
    TPXMLReadOutcome outcome;
  };
  // The tags <a> and </a> take 7 bytes, so 57 letters make exactly 64 and are read, and 58 make 65
  // and are refused. Depth counts the document element: a, b and c are 3, and d is one too many.
  const Case cases[] = {
      {"<a><b><c/></b></a>", TPXMLReadOutcome::Read},
      {"<a><b><c><d/></c></b></a>", TPXMLReadOutcome::Refused},
      {"<a>" + std::string(57, 'x') + "</a>", TPXMLReadOutcome::Read},
      {"<a>" + std::string(58, 'x') + "</a>", TPXMLReadOutcome::Refused},
      {"<a><b></a>", TPXMLReadOutcome::Damaged},
  };
  for (const Case& c : cases) {
    TestSupport::ScopedRecordingLog log;
    TPXMLConfig config({});
    // Refused and Damaged both return false; the outcome tells a document over a limit from a
    // broken one.
    EXPECT_EQ(config.LoadFromString(c.document), c.outcome == TPXMLReadOutcome::Read) << c.document;
    EXPECT_EQ(config.LastReadOutcome(), c.outcome) << c.document;
    if (c.outcome == TPXMLReadOutcome::Refused) {
      ASSERT_EQ(log.Texts().size(), 1u) << c.document;
      EXPECT_EQ(config.LastReadError(), log.Texts()[0]) << c.document;
    }
  }
}

}  // namespace
