// The command line: the option table, values, patterns and the notes of the parse.
#include "Morvane/CommandLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Common/Runtime/TPLog.h"
#include "Morvane/MorvaneMessages.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

// A small file tree: folder -> entries.
const std::map<std::string, std::vector<TPPatternMatch>> kTree = {
    {"/cur",
     {{"a.dwk", false},
      {"b.dwk", false},
      {"x.dwk", false},
      {"y.dwk", false},
      {"b.hds", false},
      {"data.hds", false},
      {"sub.dwk", true},
      {"memdir", true}}},
    {"/data", {{"a.dwk", false}}},
    {"/pat", {{"c.dwk", true}, {"b.dwk", false}, {"A.DWK", false}, {"e.txt", false}}},
};

// Takes the place of the file search. The folder must equal a key of the tree, so "/cur" is found
// and "/cur/" is not; an unknown folder gives an empty list. Entries come back in the tree's order
// with folders among them, which leaves skipping and sorting to the parser: "/pat" with "*.dwk"
// gives c.dwk (a folder), b.dwk and A.DWK, and the parser has to make /pat/A.DWK and /pat/b.dwk of
// them.
std::vector<TPPatternMatch> StubSearch(const std::string& folder, const std::string& pattern) {
  std::vector<TPPatternMatch> found;
  const auto it = kTree.find(folder);
  if (it == kTree.end()) return found;
  for (const TPPatternMatch& entry : it->second) {
    if (WildcardMatch(pattern, entry.name)) found.push_back(entry);
  }
  return found;
}

// The notes about -x are expected to carry this path as their second argument. Whether the library
// can be used is told to the parser separately, by the tdm flag of Parse.
constexpr const char* kLibrary = "/prog/libtdmwriter.so";

// Parses against the stub tree with "/cur" as the current folder, so the source "a.dwk" becomes
// "/cur/a.dwk". The library counts as unavailable unless a test passes tdm, which is why the rows
// of the table with -x expect a warning.
TPCommandLine Parse(const std::vector<std::string>& arguments, bool tdm = false, int language = 1) {
  return ParseCommandLine(arguments, language, tdm, StubSearch, "/cur", kLibrary);
}

// The parts of a note that the tests compare. It holds its own strings, so two notes are equal
// when their texts are equal.
struct NoteView {
  std::string key;
  std::vector<std::string> arguments;
  bool operator==(const NoteView&) const = default;
};

// GoogleTest finds this function through the namespace of NoteView, so it has to stay in the same
// one. Without it a failed comparison would not show the note in readable form; with it the note
// of an unread value ends in " '-i' 'y.dwk'".
void PrintTo(const NoteView& note, std::ostream* out) {
  *out << note.key;
  for (const std::string& argument : note.arguments) *out << " '" << argument << "'";
}

// Keeps the order of the parse. A comparison with an expected list therefore checks the number and
// order of the notes as well as their texts.
std::vector<NoteView> Notes(const TPCommandLine& line) {
  std::vector<NoteView> notes;
  for (const TPCommandLineNote& note : line.notes) notes.push_back({note.key, note.arguments});
  return notes;
}

// One command line and what the parse must make of it. All expected fields are compared in full,
// so an empty list of notes means that the parse must stay silent, and the sources must be given
// in their sorted order, not in that of the arguments.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> sources;
  // The text after the parser has completed it: "-d out" gives "out.hds", while the value of -e
  // stays as typed unless -x falls back to a legacy file. It is empty when no destination was
  // given or a later -e without a value took it back.
  std::string destinationText;
  // The rows expect 1 when -d has a value and the sources are .dwk files, even if a later -e
  // clears the text. They expect 0 otherwise, also for -d with a .hds source, where each source
  // gets its own output.
  int destinationType;
  DestinationFormat format;
  std::vector<NoteView> notes;
  // Further checks for fields that have no column here. It is nullptr where the columns say
  // enough.
  std::function<void(const TPCommandLine&)> more;
};

const DestinationFormat Hds = DestinationFormat::Hds;

// Some rows fix limits and fallbacks. The value of -p is held between 1 and 8, so 12 gives 8 and 0
// gives 1, while "5x" is no number and gives the default 3, not 5. A destination that names a
// folder is refused by its typed value: "/o/sub/" is still completed to "/o/sub/.hds", but the
// note names "/o/sub/". A later destination lifts the refusal, as "-e sub/ -d x." ends with
// "x.hds".
TEST(CommandLine, ParsesTheTableOfCases) {
  const Case cases[] = {
      {"common destination gets .hds", {"a.dwk", "b.dwk", "-d", "out"}, {"/cur/a.dwk", "/cur/b.dwk"}, "out.hds", 1,
       Hds, {}, nullptr},
      {"-d takes a .hdd value before the sources", {"-d", "out.hdd", "x.dwk"}, {"/cur/x.dwk"}, "out.hdd", 1,
       DestinationFormat::Hdd, {}, nullptr},
      {"-i swallows the next source, with a warning", {"x.dwk", "-i", "y.dwk"}, {"/cur/x.dwk"}, "", 0, Hds,
       {{kOptionValueNotRead, {"-i", "y.dwk"}}}, [](const TPCommandLine& l) { EXPECT_TRUE(l.autoIgnore); }},
      {"a folder that fits the pattern is skipped", {"*.dwk"},
       {"/cur/a.dwk", "/cur/b.dwk", "/cur/x.dwk", "/cur/y.dwk"}, "", 0, Hds, {}, nullptr},
      {"a folder alone finds no source and is named a folder", {"memdir"}, {}, "", 0, Hds,
       {{kSourceIsFolder, {"memdir"}}}, nullptr},
      {"also with a slash at its end", {"memdir/"}, {}, "", 0, Hds, {{kSourceIsFolder, {"memdir/"}}}, nullptr},
      {"and with its folder", {"/cur//memdir//"}, {}, "", 0, Hds, {{kSourceIsFolder, {"/cur//memdir//"}}}, nullptr},
      {"a pattern that fits only folders finds no source", {"mem*"}, {}, "", 0, Hds, {{kNoSourceFound, {"mem*"}}},
       nullptr},
      {"a missing name with a slash finds no source", {"none/"}, {}, "", 0, Hds, {{kNoSourceFound, {"none/"}}},
       nullptr},
      {"a file with a slash is no folder", {"a.dwk/"}, {}, "", 0, Hds, {{kNoSourceFound, {"a.dwk/"}}}, nullptr},
      {"another kind than the first source is named", {"a.dwk", "b.hds"}, {"/cur/a.dwk"}, "", 0, Hds,
       {{kSourceKindSkipped, {"/cur/b.hds", "b.hds"}}}, nullptr},
      {"a database goes to a legacy file", {"data.hds"}, {"/cur/data.hds"}, "", 0, DestinationFormat::Dwk, {},
       nullptr},
      {"a database with -a goes to text", {"data.hds", "-a"}, {"/cur/data.hds"}, "", 0, DestinationFormat::Csv, {},
       [](const TPCommandLine& l) { EXPECT_TRUE(l.exportAscii); }},
      {"-a with a settings file without extension", {"data.hds", "-a", "s"}, {"/cur/data.hds"}, "", 0,
       DestinationFormat::Csv, {}, [](const TPCommandLine& l) { EXPECT_EQ(l.settingsFileName, "s.xml"); }},
      {"-x without the library is a warning naming it and the file written", {"data.hds", "-x"}, {"/cur/data.hds"},
       "", 0, DestinationFormat::Dwk, {{kTdmNotAvailableWritten, {"-x", kLibrary, "'/cur/data.dwk'"}}},
       [](const TPCommandLine& l) { EXPECT_FALSE(l.exportTdm); }},
      {"-x without the library, -e names the legacy file", {"data.hds", "-x", "-e", "b.tdm"}, {"/cur/data.hds"},
       "b.tdm", 0, DestinationFormat::Dwk, {{kTdmNotAvailableWritten, {"-x", kLibrary, "'b.dwk'"}}}, nullptr},
      {"-x without the library beside -a: every text file", {"data.hds", "b.hds", "-X", "-a"},
       {"/cur/b.hds", "/cur/data.hds"}, "", 0, DestinationFormat::Csv,
       {{kTdmNotAvailableWritten, {"-X", kLibrary, "'/cur/b.csv', '/cur/data.csv'"}}}, nullptr},
      {"-x without the library for legacy sources into one database", {"a.dwk", "b.dwk", "-x", "-d", "all"},
       {"/cur/a.dwk", "/cur/b.dwk"}, "all.hds", 1, Hds, {{kTdmNotAvailableWritten, {"-x", kLibrary, "'all.hds'"}}},
       nullptr},
      {"-x without the library and without sources", {"none.hds", "-x"}, {}, "", 0, Hds,
       {{kNoSourceFound, {"none.hds"}}, {kTdmNotAvailable, {"-x", kLibrary}}}, nullptr},
      {"-a of a legacy source is ignored", {"a.dwk", "-a"}, {"/cur/a.dwk"}, "", 0, Hds,
       {{kExportOptionIgnored, {"-a"}}}, [](const TPCommandLine& l) { EXPECT_FALSE(l.exportAscii); }},
      {"-l 3 is English", {"a.dwk", "-l", "3"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.language, 1); }},
      {"-l 2 is German", {"a.dwk", "-l", "2"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.language, 2); }},
      {"-l without a number is English", {"a.dwk", "-L", "zwei"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.language, 1); }},
      {"-p 12 is 8", {"a.dwk", "-p", "12"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.meanValuePrecision, 8); }},
      {"-p 0 is 1", {"a.dwk", "-p", "0"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.meanValuePrecision, 1); }},
      {"-p of a non-number is 3", {"a.dwk", "-p", "5x"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.meanValuePrecision, 3); }},
      {"-c last keeps the default", {"a.dwk", "-c"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.configFileName, ""); }},
      {"-c myconf is myconf.xml", {"a.dwk", "-c", "myconf"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) { EXPECT_EQ(l.configFileName, "myconf.xml"); }},
      {"-h stops the parse", {"-l", "2", "-h", "a.dwk"}, {}, "", 0, Hds, {},
       [](const TPCommandLine& l) {
         // The parse ends at -h: the -l 2 before it has taken effect, and the a.dwk after it never
         // becomes a source. Saving the channels is off here, although a run with parameters
         // otherwise has it on.
         EXPECT_TRUE(l.help);
         EXPECT_FALSE(l.saveChannels);
         EXPECT_EQ(l.language, 2);
       }},
      {"-r turns the boxes on again", {"a.dwk", "-r"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) {
         // Parameters alone switch quiet mode on, so -r has to switch it off again for its
         // question to be shown.
         EXPECT_FALSE(l.quietMode);
         EXPECT_TRUE(l.askRingTimeRange);
       }},
      {"-f turns the boxes on again", {"a.dwk", "-F"}, {"/cur/a.dwk"}, "", 0, Hds, {},
       [](const TPCommandLine& l) {
         // The argument is a capital -F, so this row also checks that option letters are read in
         // either case.
         EXPECT_FALSE(l.quietMode);
         EXPECT_TRUE(l.askRingDestination);
       }},
      {"defaults of a run with parameters", {"-i"}, {}, "", 0, Hds, {},
       [](const TPCommandLine& l) {
         // A single -i is enough to count as a run with parameters. The row also expects no note,
         // so a command line that names no source at all is not reported by the parse.
         EXPECT_TRUE(l.hasParameters);
         EXPECT_TRUE(l.quietMode);
         EXPECT_TRUE(l.useChannelList && l.autoAppend && l.useTessaryConfig && l.saveChannels);
         EXPECT_FALSE(l.collectSimilarChannels);
         EXPECT_EQ(l.meanValuePrecision, 3);
       }},
      {"an absolute source", {"/data/a.dwk"}, {"/data/a.dwk"}, "", 0, Hds, {}, nullptr},
      {"a slash starts no option", {"a.dwk", "-d", "/o/x.hds"}, {"/cur/a.dwk"}, "/o/x.hds", 1, Hds, {}, nullptr},
      {"--help is no option letter", {"a.dwk", "--help"}, {"/cur/a.dwk"}, "", 0, Hds,
       {{kArgumentNotOption, {"--help"}}}, [](const TPCommandLine& l) { EXPECT_FALSE(l.help); }},
      {"a digit is no option and still takes a value", {"a.dwk", "-1", "b.dwk"}, {"/cur/a.dwk"}, "", 0, Hds,
       {{kArgumentNotOption, {"-1"}}, {kOptionValueNotRead, {"-1", "b.dwk"}}}, nullptr},
      {"the letters without effect are silent", {"a.dwk", "-b", "-g", "-j", "-K", "-n", "-q", "-y"}, {"/cur/a.dwk"},
       "", 0, Hds, {}, nullptr},
      {"-e without value: beside the source", {"data.hds", "-e"}, {"/cur/data.hds"}, "", 0,
       DestinationFormat::Dwk, {{kOutputBesideSource, {}}}, nullptr},
      {"-e without value after -d of a legacy source: no common file", {"a.dwk", "-d", "x", "-e"}, {"/cur/a.dwk"},
       "", 1, Hds, {}, nullptr},
      {"-d of a database source names the DWK file", {"data.hds", "-d", "copy"}, {"/cur/data.hds"}, "copy.hds", 0,
       DestinationFormat::Dwk, {{kDataBaseSourceToDwk, {"copy.dwk"}}}, nullptr},
      {"-d of a database source exported as text", {"data.hds", "-d", "copy", "-a"}, {"/cur/data.hds"}, "copy.hds",
       0, DestinationFormat::Csv, {}, nullptr},
      {"-e after -d names the DWK file itself", {"data.hds", "-d", "copy", "-e", "x.dwk"}, {"/cur/data.hds"},
       "x.dwk", 0, DestinationFormat::Dwk, {}, nullptr},
      {"-d last is an error", {"a.dwk", "-d"}, {"/cur/a.dwk"}, "", 0, Hds, {{kDestinationMissing, {}}},
       [](const TPCommandLine& l) { EXPECT_TRUE(l.destinationRefused); }},
      {"-e ending in a slash names a folder", {"data.hds", "-a", "-e", "sub/"}, {"/cur/data.hds"}, "sub/", 0,
       DestinationFormat::Csv, {{kDestinationIsFolder, {"sub/"}}},
       [](const TPCommandLine& l) { EXPECT_TRUE(l.destinationRefused); }},
      {"-d ending in a slash names a folder", {"a.dwk", "-d", "/o/sub/"}, {"/cur/a.dwk"}, "/o/sub/.hds", 1, Hds,
       {{kDestinationIsFolder, {"/o/sub/"}}}, [](const TPCommandLine& l) { EXPECT_TRUE(l.destinationRefused); }},
      {"-d of .. names a folder", {"a.dwk", "-d", ".."}, {"/cur/a.dwk"}, "..hds", 1, Hds,
       {{kDestinationIsFolder, {".."}}}, [](const TPCommandLine& l) { EXPECT_TRUE(l.destinationRefused); }},
      {"-e of a folder's dot", {"data.hds", "-e", "sub/."}, {"/cur/data.hds"}, "sub/.", 0, DestinationFormat::Dwk,
       {{kDestinationIsFolder, {"sub/."}}}, [](const TPCommandLine& l) { EXPECT_TRUE(l.destinationRefused); }},
      {"the last destination decides: a file after a folder", {"a.dwk", "-e", "sub/", "-d", "x."}, {"/cur/a.dwk"},
       "x.hds", 1, Hds, {}, [](const TPCommandLine& l) { EXPECT_FALSE(l.destinationRefused); }},
      {"a pattern sorts without case and skips folders", {"/pat/*.dwk"}, {"/pat/A.DWK", "/pat/b.dwk"}, "", 0, Hds,
       {}, nullptr},
      {"a pattern that finds nothing", {"/cur/none*.dwk", "a.dwk"}, {"/cur/a.dwk"}, "", 0, Hds,
       {{kNoSourceFound, {"/cur/none*.dwk"}}}, nullptr},
      {"-e keeps its value", {"a.dwk", "-e", "x.txt"}, {"/cur/a.dwk"}, "x.txt", 0, Hds, {}, nullptr},
      {"sources of several patterns are sorted", {"y.dwk", "/pat/b.dwk", "a.dwk"},
       {"/cur/a.dwk", "/cur/y.dwk", "/pat/b.dwk"}, "", 0, Hds, {}, nullptr},
  };
  // The checks do not end the test at a failure, so one run shows the failures of all rows, and
  // the trace adds the row's name to each of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TPCommandLine line = Parse(c.arguments);
    EXPECT_EQ(line.sources, c.sources);
    EXPECT_EQ(line.destinationText, c.destinationText);
    EXPECT_EQ(line.destinationType, c.destinationType);
    EXPECT_EQ(line.format, c.format);
    EXPECT_EQ(Notes(line), c.notes);
    // Calling an empty std::function throws, so the rows with nullptr have to be passed over.
    if (c.more) c.more(line);
  }
}

// An empty command line must leave quiet mode off and keep the language handed in, here 2. Any
// default that belongs only to a run with parameters would show up here if it were set too early.
TEST(CommandLine, WithoutArgumentsChangesNothing) {
  const TPCommandLine line = Parse({}, false, 2);
  EXPECT_FALSE(line.hasParameters);
  EXPECT_FALSE(line.quietMode);
  EXPECT_EQ(line.language, 2);
  EXPECT_TRUE(line.notes.empty());
}

// The counterpart of the table's -x rows: with the library available the export stays on and no
// note is made. The value "t" is completed to "t.xml", as the settings file of -a is.
TEST(CommandLine, DatabaseExportWithTheLibrary) {
  const TPCommandLine line = Parse({"data.hds", "-x", "t"}, true);
  EXPECT_TRUE(line.exportTdm);
  EXPECT_EQ(line.settingsFileName, "t.xml");
  EXPECT_TRUE(line.notes.empty());
}

// A pattern has to cover the whole name. For "*a*b" and "xxaxxb" the two stars take "xx" each and
// b ends the name; with a c behind it nothing covers the last letter and the match fails. A
// question mark needs exactly one character, a star may take none, and brackets are plain
// characters, not a set.
TEST(CommandLine, WildcardsMatchWithoutCase) {
  struct Row {
    const char* pattern;
    const char* name;
    bool fits;
  };
  const Row rows[] = {{"*.dwk", "A.DWK", true}, {"a?c", "abc", true}, {"a?c", "ac", false}, {"*", "", true},
                      {"*a*b", "xxaxxb", true}, {"*a*b", "xxaxxbc", false}, {"[a]", "a", false}, {"", "a", false}};
  for (const Row& row : rows) EXPECT_EQ(WildcardMatch(row.pattern, row.name), row.fits) << row.pattern;
}

// Names are compared without case first, and only names equal in that way are ordered by their
// bytes, where capitals come first: A.dwk before a.dwk. A comparison by bytes alone would put
// B.DWK before a.dwk. The second step also fixes the result, since std::sort promises no order for
// elements that compare equal.
TEST(CommandLine, SourceOrderIgnoresCaseThenBytes) {
  std::vector<std::string> names = {"b.dwk", "A.dwk", "a.dwk", "B.DWK", "c"};
  std::sort(names.begin(), names.end(), SourceNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"A.dwk", "a.dwk", "B.DWK", "b.dwk", "c"}));
}

TEST(CommandLine, SearchesTheFileSystem) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("A.DWK")) << "x";
  std::ofstream(dir.Path("b.dwk")) << "x";
  std::filesystem::create_directory(dir.Path("c.dwk"));
  const TPCommandLine line = ParseCommandLine({"*.Dwk"}, 1, false, SearchFolder, dir.Root());
  EXPECT_EQ(line.sources, (std::vector<std::string>{dir.Path("A.DWK"), dir.Path("b.dwk")}));
  // A name without wildcards finds itself, and in another case when the exact name is missing.
  const TPCommandLine exact = ParseCommandLine({dir.Path("a.dwk")}, 1, false, SearchFolder, "/");
  EXPECT_EQ(exact.sources, (std::vector<std::string>{dir.Path("A.DWK")}));
  const TPCommandLine folder = ParseCommandLine({dir.Path("c.dwk")}, 1, false, SearchFolder, "/");
  EXPECT_TRUE(folder.sources.empty());
  EXPECT_EQ(Notes(folder), (std::vector<NoteView>{{kSourceIsFolder, {dir.Path("c.dwk")}}}));
  // A folder that cannot be read names why; a missing one finds nothing.
  const std::string tooLong = "/" + std::string(PATH_MAX + 10, 'd');
  // The current folder is longer than PATH_MAX, so the system refuses to open it with
  // ENAMETOOLONG, whose text the notes carry. Each argument gets its own note, whether it is a
  // plain name or a pattern.
  const TPCommandLine deep = ParseCommandLine({"x.dwk", "*.hds"}, 1, false, SearchFolder, tooLong);
  EXPECT_TRUE(deep.sources.empty());
  EXPECT_EQ(Notes(deep), (std::vector<NoteView>{{kNoSourceFoundReason, {"x.dwk", "File name too long"}},
                                                {kNoSourceFoundReason, {"*.hds", "File name too long"}}}));
  // A folder that does not exist is an ordinary empty result, so the note comes without a system
  // reason, unlike the one for the folder that could not be read.
  const TPCommandLine missing = ParseCommandLine({"none/x.dwk"}, 1, false, SearchFolder, dir.Root());
  EXPECT_EQ(Notes(missing), (std::vector<NoteView>{{kNoSourceFound, {"none/x.dwk"}}}));
}

// Counts line ends, so the last row needs its own newline to be counted as well.
TEST(CommandLine, HelpHasItsSixteenRowsInBothLanguages) {
  for (int language : {1, 2}) {
    const std::string text = HelpText(language);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  }
  EXPECT_NE(HelpText(1).find("-u\tOption to not save the channellist at exit\n"), std::string::npos);
  EXPECT_NE(HelpText(2).find("Aufruf\n"), std::string::npos);
  // The row for -x is expected in English in the German help too, so this text must not be
  // translated without changing the test.
  EXPECT_NE(HelpText(2).find("-x\tOption to convert into DIAdem-TDM format."), std::string::npos);
}

}  // namespace
}  // namespace Morvane
