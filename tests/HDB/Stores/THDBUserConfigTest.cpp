// The user configuration of a single-file database: the type-9 frame in each of its forms
// (plain, zlib, LZO, both flags, without CRC, with the length counting the header, damaged,
// unparsable, ISO-8859-1) loads or fails as stated while the open succeeds; an unreadable
// header is fatal; a flush never touches the frame; the tree equals Python's reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Xml/TPXMLNode.h"
#include "HDB/Stores/THDBUserConfig.h"
#include "support/ConfigLogTestSupport.h"
#include "support/NoMeanTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

using ConfigLogTest::Finish;
using ConfigLogTest::kDropped;
using HDB::TPUserConfig;
using HDB::TPUserConfigFrame;

// Position at which the first frame saved to a new single-file database is expected to land.
// WriteFixtureFile asserts it, and the literals "position 352" in ExpectOpened and "userconfig 352
// " in the generator test repeat it, so they have to change together.
constexpr int64_t kFramePosition = 352;
constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n  <Plant name=\"North\" unit=\"bar\">42</Plant>\n"
    "  <Channels><Channel id=\"7\">Pressure \xC3\xA4</Channel><Channel id=\"8\"/></Channels>\n</Root>\n";
// The byte E4 is one Latin-1 character and not valid UTF-8 before "rz", so this text reads
// correctly only if the encoding in the prolog is honoured. The hex escape ends at the "r"; a hex
// digit in its place would be taken into the escape.
constexpr char kLatin1Document[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root><Text>M\xE4rz</Text></Root>";
constexpr char kBroken[] = "<Root><Plant></Root>";

// How the frame's CRC and length relate to the stored bytes. HeaderCounted keeps the right CRC and
// changes the length field and the payload instead, which is why it can be combined with
// WithWrongCrc.
enum class TPCrc : uint8_t { Right, Zero, HeaderCounted, Wrong };

// A frame of type 9 as another writer made it.
struct SPFixture {
  std::string payload;
  uint32_t length = 0;  // header bytes 33-36
  bool lzo = false;
  bool zlib = false;
  uint32_t crc = 0;
};

// A type-9 frame with the fixture's payload and header bytes.
class FixtureFrame : public FrameTest::TestFrame {
 public:
  // The frame is made 128 bytes larger than the payload.
  FixtureFrame(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, const SPFixture& fixture)
      : TestFrame(database, stream, static_cast<int>(fixture.payload.size()) + 64 + 64, HDB::ftUserConfig),
        crc_(fixture.crc) {
    SetContent(fixture.payload);
    ChangeHeader([&](HDB::SPFrameHeader& header) {
      // The k...Byte constants count from the start of the frame header while TypeSpecific begins
      // at header byte 24, hence the subtraction. The length goes in through memcpy because header
      // byte 33 is not aligned for a uint32_t.
      header.TypeSpecific[TPUserConfigFrame::kLzoByte - 24] = fixture.lzo ? 1 : 0;
      std::memcpy(header.TypeSpecific + (TPUserConfigFrame::kLengthByte - 24), &fixture.length, 4);
      header.TypeSpecific[TPUserConfigFrame::kZlibByte - 24] = fixture.zlib ? 1 : 0;
    });
  }

 protected:
  bool DoStoreToMemStream(int space) override {
    const bool encoded = TestFrame::DoStoreToMemStream(space);
    // Set after the base class has encoded the frame, so that the fixture's CRC, right or wrong,
    // is the one that stays.
    SetPayloadCrc(crc_);
    return encoded;
  }

 private:
  uint32_t crc_;
};

uint32_t CrcOf(const std::string& bytes) {
  return Crc32Update(bytes.data(), static_cast<int32_t>(bytes.size()), kCrc32Start);
}

// The payload hdbpack.py packs the text to ("zip 0 6" or "lzo").
std::string Packed(const std::string& text, const std::vector<std::string>& how) {
  // The text travels as one line of hex and comes back the same way, so zero bytes and line ends
  // in the packed data survive the pipe.
  const TestSupport::OracleResult packed =
      TestSupport::RunOracle("hdbpack.py", how, TestSupport::HexOfBytes(text.data(), text.size()) + "\n");
  EXPECT_EQ(packed.exitCode, 0) << packed.output;
  const std::vector<std::string> lines = TestSupport::Lines(packed.output);
  // An oracle that prints nothing yields an empty string, which the caller has to check before
  // building a fixture from it.
  return lines.empty() ? std::string() : TestSupport::BytesFromHex(lines.front());
}

SPFixture WithWrongCrc(SPFixture fixture) {
  // Flipping a single bit guarantees a value different from the one before. The fixture is taken
  // by value, so the caller's copy keeps its CRC.
  fixture.crc ^= 0x00100000;
  return fixture;
}

SPFixture Fixture(const std::string& stored, TPCrc crc, bool lzo = false, bool zlib = false) {
  // The CRC covers the bytes as stored, meaning the packed bytes for zlib and LZO. The length
  // stays 0 in all forms except HeaderCounted.
  SPFixture fixture{stored, 0, lzo, zlib, CrcOf(stored)};
  switch (crc) {
    case TPCrc::Right:
      break;
    case TPCrc::Zero:
      fixture.crc = 0;
      break;
    case TPCrc::HeaderCounted:
      // The length field counts the header, and bytes of no meaning follow the document.
      fixture.length = static_cast<uint32_t>(stored.size()) + 64;
      // The CRC still covers only the document. For the 20 bytes of kBroken the length would be 84
      // and the payload 84 bytes, so a reader has to subtract the 64 header bytes to find the end
      // of the document; otherwise the filler enters both the CRC and the text.
      fixture.payload = stored + std::string(64, '\x5A');
      break;
    case TPCrc::Wrong:
      return WithWrongCrc(fixture);
  }
  return fixture;
}

// A single-file database whose header names the fixture's frame.
void WriteFixtureFile(const std::string& path, const SPFixture& fixture) {
  FrameTest::PumpedDataBase db;
  FrameTest::NewHdbFile file(path, &db);
  FixtureFrame frame(&db, file.stream.get(), fixture);
  frame.SaveToFile(0);
  // Saving only queues the work; RunAll carries it out. The frame goes first because its position
  // has to be known before the header can name it, and the header is then saved a second time to
  // bring that position into the file.
  db.RunAll();
  ASSERT_EQ(frame.GetPosition(), kFramePosition);
  file.header->SetUserConfigPosition(kFramePosition);
  file.header->SaveToFile(0);
  db.RunAll();
}

// Database, part and user configuration of one opening of a file.
struct Session {
  // The part's header is read before the configuration is created, and the load is then queued
  // behind the ticket of that read. A Session is therefore completely loaded, or has failed, once
  // its constructor returns.
  explicit Session(const std::string& path) : part(db, path, false) {
    db.RunAll();
    config = std::make_unique<TPUserConfig>(&db, &part);
    loadResult = Finish(db, config->LoadFromFile(part.headerLoad));
  }
  // The configuration was given pointers to the database and the part, so it is destroyed before
  // them.
  ~Session() { config.reset(); }

  std::string Tree() const {
    const Common::TPXMLConfig* document = config->GetDocument();
    // Without a document the result is empty, so a comparison with an expected tree fails instead
    // of dereferencing null.
    return document ? TestSupport::Dump(document->Root()) : std::string();
  }

  ConfigLogTest::RecordingDataBase db;
  ConfigLogTest::TestPart part;
  std::unique_ptr<TPUserConfig> config;
  int loadResult = 0;
};

// Python's reading of the text (tests/oracles/xml_etree.py), which xmllint accepts.
std::string PythonTree(const TestSupport::TempDir& dir, const std::string& text) {
  const std::string path = dir.Path("document.xml");
  TestSupport::WriteBytes(path, text);
  // Checks that the expectation itself rests on well-formed XML, independently of the parser under
  // test.
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", path}).exitCode, 0);
  const TestSupport::OracleResult tree = TestSupport::RunOracle("xml_etree.py", {path});
  EXPECT_EQ(tree.exitCode, 0) << tree.output;
  return tree.output;
}

size_t CountContaining(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  // Adds 0 or 1 for each logged text, so a text that contains the part twice still counts once.
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

// The open succeeded: loaded, the database open, no fatal report; then the document was read
// (`tree`: its tree) or the frame failed to decode once and nothing else was logged.
void ExpectOpened(const Session& session, const TestSupport::RecordingLog& logged, bool read,
                  const std::string& tree) {
  // A frame that fails to decode still gives the result 0 and counts as loaded; only the missing
  // document, the log and the error counter tell the two outcomes apart.
  EXPECT_EQ(session.loadResult, 0);
  EXPECT_TRUE(session.config->IsLoaded());
  EXPECT_EQ(session.db.State.load(), HDB::dsClosed);
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 0u);
  // In this branch `tree` is not looked at, so callers may pass anything for a form that fails.
  if (!read) {
    EXPECT_EQ(session.config->GetDocument(), nullptr);
    EXPECT_EQ(CountContaining(logged, "Error while decoding from file"), 1u);
    EXPECT_EQ(CountContaining(logged, "type 9, position 352"), 1u);
    EXPECT_EQ(session.db.FrameStatistics.DecodeErrors.load(), 1u);
    return;
  }
  ASSERT_NE(session.config->GetDocument(), nullptr);
  EXPECT_EQ(session.Tree(), tree);
  EXPECT_TRUE(logged.Texts().empty());
}

// A frame whose header cannot be read: one fatal report, the tickets behind the read dropped.
void ExpectFatalHeader(const Session& session, const TestSupport::RecordingLog& logged) {
  EXPECT_EQ(session.loadResult, kDropped);
  EXPECT_EQ(session.db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
  EXPECT_EQ(CountContaining(logged, "Error while reading from file"), 1u);
  EXPECT_EQ(session.config->GetDocument(), nullptr);
}

TEST(UserConfig, FramesOfEveryFormLoadOrFailWhileTheOpenSucceeds) {
  const std::string document = kDocument;
  const std::string zipped = Packed(document, {"zip", "0", "6"});
  const std::string lzo = Packed(document, {"lzo"});
  ASSERT_FALSE(zipped.empty());
  ASSERT_FALSE(lzo.empty());
  // The forms that fail are built so that one check at a time can reject them: "not a document"
  // and the plain payload with the zlib flag carry a right CRC, so they get past it and fail at
  // parsing or unpacking. With both flags set the payload is zlib data, which shows that zlib
  // takes precedence over LZO.
  const struct {
    const char* name;
    SPFixture fixture;
    std::string text;  // the document read; empty: the frame fails to decode
  } cases[] = {
      {"plain", Fixture(document, TPCrc::Right), document},
      {"zlib", Fixture(zipped, TPCrc::Right, false, true), document},
      {"LZO", Fixture(lzo, TPCrc::Right, true, false), document},
      {"both flags: zlib", Fixture(zipped, TPCrc::Right, true, true), document},
      {"CRC 0: not checked", Fixture(document, TPCrc::Zero), document},
      {"length counting the header", Fixture(document, TPCrc::HeaderCounted), document},
      {"ISO-8859-1 prolog", Fixture(kLatin1Document, TPCrc::Right), kLatin1Document},
      {"wrong CRC", Fixture(document, TPCrc::Wrong), ""},
      {"wrong CRC, length counting the header", WithWrongCrc(Fixture(document, TPCrc::HeaderCounted)), ""},
      {"not a document", Fixture(kBroken, TPCrc::Right), ""},
      {"zlib flag on a plain payload", Fixture(document, TPCrc::Right, false, true), ""},
  };
  for (const auto& form : cases) {
    SCOPED_TRACE(form.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    WriteFixtureFile(path, form.fixture);
    // Installed after the fixture is written, so the log holds only what the opening reports, and
    // declared before the session, so it is still in place while the session is destroyed.
    TestSupport::ScopedRecordingLog logged;
    Session session(path);
    ExpectOpened(session, logged, !form.text.empty(), form.text.empty() ? "" : PythonTree(dir, form.text));
  }
}

TEST(UserConfig, Latin1DocumentReadsIntoUtf8) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteFixtureFile(path, Fixture(kLatin1Document, TPCrc::Right));
  Session session(path);
  // The Latin-1 byte E4 is code point 228, which UTF-8 writes as the two bytes C3 A4.
  EXPECT_EQ(session.Tree(), "Root\n  Text =M\xC3\xA4rz\n");
}

TEST(UserConfig, FrameWhoseHeaderCannotBeReadIsFatalOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteFixtureFile(path, Fixture(kDocument, TPCrc::Right));
  // Byte 412 of the file. The payload and its CRC stay intact, so only the check of the header can
  // fail.
  FrameTest::FlipByte(path, kFramePosition + 60);  // the header CRC
  TestSupport::ScopedRecordingLog logged;
  Session session(path);
  ExpectFatalHeader(session, logged);
}

TEST(UserConfig, PartWithoutFrameIsLoadedAtOnceAndAFailedOpenIsHandedOn) {
  TestSupport::TempDir dir;
  const std::string empty = dir.Path("empty.hds");
  { FrameTest::NewHdbFile file(empty, nullptr); }
  {
    Session session(empty);
    EXPECT_EQ(session.loadResult, 0);
    EXPECT_TRUE(session.config->IsLoaded());
    EXPECT_EQ(session.config->GetFrame(), nullptr);
    EXPECT_EQ(session.config->SaveToFile(0), 0);
    // With no frame there is nothing to write, so the ticket passed in comes straight back and
    // whoever waits on it keeps the right order.
    EXPECT_EQ(session.config->SaveToFile(9), 9);
  }
  const std::string path = dir.Path("plant.hds");
  WriteFixtureFile(path, Fixture(kDocument, TPCrc::Right));
  // Built by hand because a Session would already have loaded behind the part's successful header
  // read; here the load has to follow a wait that fails. The file itself is good, so the error can
  // only come from that wait.
  ConfigLogTest::RecordingDataBase db;
  ConfigLogTest::TestPart part(db, path, false);
  db.RunAll();
  TPUserConfig config(&db, &part);
  EXPECT_EQ(ConfigLogTest::LoadBehindFailedWait(db, [&](int wait) { return config.LoadFromFile(wait); }),
            HDB::HDBERR_FRAME_READ);
  EXPECT_EQ(config.GetDocument(), nullptr);
}

TEST(UserConfig, FlushNeverRewritesTheFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  // In this form the length field and the 64 filler bytes are not part of the document, so a frame
  // rebuilt from the document alone would differ from the stored one.
  WriteFixtureFile(path, Fixture(kDocument, TPCrc::HeaderCounted));
  const std::string before = FrameTest::ReadBytes(path, kFramePosition, 4096);
  {
    Session session(path);
    ASSERT_NE(session.config->GetDocument(), nullptr);
    EXPECT_FALSE(session.config->IsModified());
    EXPECT_EQ(Finish(session.db, session.config->SaveToFile(0)), 0);
    session.part.header->SetFirstTime(ValueFrameTest::kStart);  // the part's flush writes its header
    EXPECT_EQ(Finish(session.db, session.part.header->SaveToFile(0)), 0);
    EXPECT_FALSE(session.config->GetFrame()->IsHeaderDirty());
  }
  // Compared after the session is gone, so a write during its destruction would show as well.
  EXPECT_EQ(FrameTest::ReadBytes(path, kFramePosition, 4096), before);
  FrameTest::ExpectGoodHdbFile(path);
}

// What `userconfig.py read` finds in the file: its first line and the tree that follows it.
std::pair<std::string, std::string> PythonReading(const std::string& output) {
  const size_t end = output.find('\n');
  // Output without a line end is all verdict, with an empty tree.
  if (end == std::string::npos) return {output, std::string()};
  return {output.substr(0, end), output.substr(end + 1)};
}

TEST(UserConfigForeign, FramesFromTheGeneratorLoadOrFailAsItsReaderSays) {
  const struct {
    const char* form;
    bool loads;
  } cases[] = {{"plain", true},      {"zlib", true},         {"lzo", true},    {"both", true},
               {"crc0", true},       {"length64", true},     {"latin1", true}, {"badcrc", false},
               {"unparsable", false}};
  for (const auto& form : cases) {
    SCOPED_TRACE(form.form);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    const TestSupport::OracleResult made = TestSupport::RunOracle("userconfig.py", {form.form, path});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto [verdict, tree] = PythonReading(made.output);
    // rfind with start 0 can match only at the beginning, which makes this a test for the prefix.
    EXPECT_EQ(verdict.rfind("userconfig 352 ", 0), 0u) << verdict;
    EXPECT_EQ(verdict.find(" loads") != std::string::npos, form.loads) << verdict;
    uint32_t frameSize = 0;
    // The frame's size is taken from header bytes 8-11 in the file, so the comparison below covers
    // exactly the generated frame. The temporary string lives until the end of the statement, long
    // enough for the copy.
    std::memcpy(&frameSize, FrameTest::ReadBytes(path, kFramePosition + 8, 4).data(), 4);
    const std::string before = FrameTest::ReadBytes(path, kFramePosition, frameSize);
    {
      TestSupport::ScopedRecordingLog logged;
      Session session(path);
      ExpectOpened(session, logged, form.loads, tree);
      // A flush of the part: the store, then its header.
      EXPECT_EQ(Finish(session.db, session.config->SaveToFile(0)), 0);
      // Changes the header so that the save below has something to write.
      session.part.header->SetFirstTime(ValueFrameTest::kStart);
      EXPECT_EQ(Finish(session.db, session.part.header->SaveToFile(0)), 0);
    }
    EXPECT_EQ(FrameTest::ReadBytes(path, kFramePosition, frameSize), before);
    const TestSupport::OracleResult after = TestSupport::RunOracle("userconfig.py", {"read", path});
    // Verdict and tree together have to match the output given at generation, so the foreign
    // reader also sees no change after the flush.
    EXPECT_EQ(after.output, made.output);
  }
}

TEST(UserConfigForeign, GeneratedFrameWithAWrongHeaderCrcIsFatalOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const TestSupport::OracleResult made = TestSupport::RunOracle("userconfig.py", {"headercrc", path});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // Makes sure the generator's own reader rejects the header too, before the same is expected of
  // the code under test.
  EXPECT_NE(made.output.find("fails header"), std::string::npos) << made.output;
  TestSupport::ScopedRecordingLog logged;
  Session session(path);
  ExpectFatalHeader(session, logged);
}

}  // namespace
