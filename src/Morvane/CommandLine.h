#pragma once
// The command line of a conversion run: the option table, the source patterns and what the
// parse sets. The parse logs nothing itself; it hands back notes (priority, message key,
// arguments) that the caller logs, so that a test or the fuzz target sees every outcome.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane {

// The destination formats, one chosen at a time.
enum class DestinationFormat { Hds, Hdd, Dwk, Csv, Txt, Xml, Tdm, Wave };

// One entry of a folder that a source pattern matched.
struct TPPatternMatch {
  std::string name;  // the entry's name, without folder
  bool isFolder = false;
  int error = 0;  // a folder that cannot be searched (but is there): one entry without name, its errno
};

// Lists the entries of `folder` (absolute) whose names fit `namePattern` ("*" and "?", case
// ignored; a name without wildcards fits itself, the exact name first when it exists).
using TPPatternSearch =
    std::function<std::vector<TPPatternMatch>(const std::string& folder, const std::string& namePattern)>;

// The search of the file system behind TPPatternSearch.
std::vector<TPPatternMatch> SearchFolder(const std::string& folder, const std::string& namePattern);

// "*" and "?" over `name`, ASCII letters compared without case.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Case-insensitive (ASCII) order, ties by bytes: the order of matches and sources.
bool SourceNameLess(const std::string& a, const std::string& b);

// The extension of a path's file-name part from its last "." on, dot included; empty when
// the file-name part has no dot.
std::string FileExtension(const std::string& path);
// Whether `path` names a folder by its text alone: it ends in "/", or its last part is "." or
// "..". An extension put on such a name would make a hidden file in that folder.
bool EndsAsFolder(const std::string& path);
std::string LowerAscii(std::string text);

// A message of the parse, for the log: the key of a message table and its "%s" arguments.
struct TPCommandLineNote {
  int priority = 0;  // LOG_ERROR or LOG_WARNING
  std::string key;
  std::vector<std::string> arguments;
};

// Everything the command line sets, with the defaults of a run with parameters.
struct TPCommandLine {
  bool hasParameters = false;  // at least one argument after the program name
  std::vector<std::string> sources;  // absolute, sorted by SourceNameLess
  std::string sourceExtension;       // lower-case extension of the first source found
  std::string destinationText;       // options d and e
  int destinationType = 0;           // 0 same name as the source, 1 common target file
  DestinationFormat format = DestinationFormat::Hds;

  bool useChannelList = true;
  bool autoAppend = true;
  bool useTessaryConfig = true;
  bool saveChannels = true;
  bool collectSimilarChannels = false;
  bool autoIgnore = false;
  int meanValuePrecision = 3;  // 1..8
  int language = 1;            // 1 English, 2 German

  bool runInvisible = false;
  bool smallWindow = false;
  bool askRingTimeRange = false;
  bool askRingDestination = false;
  bool startMeasurementSoftware = false;
  bool exportAscii = false;
  bool exportTdm = false;
  bool exportWave = false;
  std::string settingsFileName;
  std::string configFileName;
  bool quietMode = false;

  bool help = false;              // -h: show the help, exit 0, nothing else
  // -d without a value, or a -d or -e value that names a folder (EndsAsFolder): an error, exit 1.
  bool destinationRefused = false;
  std::vector<TPCommandLineNote> notes;
};

// Parses `arguments` (without the program name). `language` is the language in force before
// the parse (from the registry); `tdmAvailable` whether the DIAdem export exists, its library
// looked for at `tdmLibrary` (named in the Warning of an -x that is ignored, with the files
// written instead); `search` the file-system search, relative patterns resolved against
// `currentFolder`.
TPCommandLine ParseCommandLine(const std::vector<std::string>& arguments, int language, bool tdmAvailable,
                               const TPPatternSearch& search, const std::string& currentFolder,
                               const std::string& tdmLibrary = {});

// The help: its 16 rows in `language`, one a line.
std::string HelpText(int language);
// The help's 16 rows in order: the option's label (empty for the three heading rows) and text.
std::vector<std::pair<std::string, std::string>> HelpRows(int language);

}  // namespace Morvane
