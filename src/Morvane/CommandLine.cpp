// The command line: options, values and source patterns.
#include "Morvane/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "Common/Runtime/TPLog.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"

namespace Morvane {

namespace {

// Turns the program's arguments into a TPCommandLine in one pass followed by a few closing steps.
// Run walks the tokens: each option changes line_ at once, while every other token is a source
// pattern, resolved to an absolute folder and looked up through the search it was given. What
// depends on the whole line, such as the format, dropped exports and destination notes, is settled
// only after the last token. Problems become entries in line_.notes and the parse goes on, so the
// caller reads notes and destinationRefused to learn the outcome. The path helpers work on text
// alone; only SearchFolder touches the disk.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// A whole decimal integer with an optional sign, else `fallback`.
int IntegerOr(const std::string& text, int fallback) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars reads a leading minus but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  int value = 0;
  const auto [last, error] = std::from_chars(begin, end, value);
  // All of the text must be used: "12" gives 12, while "12x", an empty text or a number too large
  // for an int gives the fallback.
  return (error == std::errc() && last == end && begin != end) ? value : fallback;
}

// A non-empty name without extension gets ".xml".
std::string WithXmlExtension(const std::string& name) {
  // "set" becomes "set.xml", "set.ini" stays as it is, and an empty name stays empty, so a missing
  // value remains recognisable.
  return (!name.empty() && FileExtension(name).empty()) ? name + ".xml" : name;
}

// Cuts the old extension by its length, which is 0 when there is none: "out/a.b.txt" with ".hds"
// gives "out/a.b.hds", and "out/a" gives "out/a.hds".
std::string ReplaceExtension(const std::string& path, const std::string& extension) {
  return path.substr(0, path.size() - FileExtension(path).size()) + extension;
}

// Whether the option of letter `letter` reads the argument after it.
bool TakesValue(char letter) { return std::string_view("acdelpwx").find(letter) != std::string_view::npos; }

// Good for one Run only, since Run moves line_ out. It holds the search by reference, so the
// search must outlive the parser.
class TPParser {
 public:
  TPParser(int language, bool tdmAvailable, const TPPatternSearch& search, const std::string& currentFolder,
           const std::string& tdmLibrary)
      : tdmAvailable_(tdmAvailable), search_(search), currentFolder_(currentFolder), tdmLibrary_(tdmLibrary) {
    line_.language = language == 2 ? 2 : 1;
  }

  TPCommandLine Run(const std::vector<std::string>& arguments) {
    // Without arguments the defaults go back untouched, with hasParameters and quietMode still
    // false.
    if (arguments.empty()) return std::move(line_);
    line_.hasParameters = true;
    line_.quietMode = true;
    size_t i = 0;
    // Help ends the reading: arguments after -h are neither applied nor searched.
    while (i < arguments.size() && !line_.help) {
      const std::string& token = arguments[i++];
      // A lone "-" is a pattern as well; the size test also guarantees that ApplyOption can read
      // token[1].
      if (token.size() <= 1 || token[0] != '-') {
        AddPattern(token);
        continue;
      }
      std::string value;
      // The next argument goes to the option whatever its letter, unless it is empty or starts
      // with "-". ApplyOption warns when the letter reads no value, so in "-s a.hds" the name is
      // reported and not searched as a source.
      if (i < arguments.size() && !arguments[i].empty() && arguments[i][0] != '-') value = arguments[i++];
      ApplyOption(token, value);
    }
    // Each pattern sorted only its own matches; this puts the sources of all patterns into one
    // order.
    std::sort(line_.sources.begin(), line_.sources.end(), SourceNameLess);
    if (line_.help) return std::move(line_);
    // The order matters. The refusal comes first because NoteUnaskedDestination stays silent after
    // it. The exports are dropped before NoteTdmIgnored reads exportWave, and ChooseFormat
    // precedes both notes because they read the format, and the last one also the destinationType
    // it may reset.
    RefuseFolderDestination();
    DropExportsOfOtherSources();
    ChooseFormat();
    NoteTdmIgnored();
    NoteUnaskedDestination();
    return std::move(line_);
  }

 private:
  void Note(int priority, const char* key, std::vector<std::string> arguments) {
    line_.notes.push_back({priority, key, std::move(arguments)});
  }

  void ApplyOption(const std::string& token, const std::string& value) {
    // Only the first letter after the dash counts, in either case, so "-Ascii" acts as "-a".
    const char letter = LowerChar(token[1]);
    if (letter < 'a' || letter > 'z') Note(LOG_WARNING, kArgumentNotOption, {token});
    if (!value.empty() && !TakesValue(letter) && letter != 'h') Note(LOG_WARNING, kOptionValueNotRead, {token, value});
    switch (letter) {
      case 'a':
        line_.exportAscii = true;
        // -a, -w and -x share this one field: the last of them decides, and one without a value
        // empties it.
        line_.settingsFileName = WithXmlExtension(value);
        break;
      case 'c':
        line_.configFileName = WithXmlExtension(value);
        break;
      case 'd':
        // The refusal leaves a destination from an earlier option as it was.
        if (value.empty()) {
          line_.destinationRefused = true;
          Note(LOG_ERROR, kDestinationMissing, {});
          break;
        }
        // The raw value is kept because the line below may rewrite it: "sub/" would become
        // "sub/.hds" and no longer look like a folder to RefuseFolderDestination.
        destinationGiven_ = value;
        line_.destinationType = 1;
        destinationByD_ = true;
        destinationBesideSource_ = false;
        // "out" and "out.txt" both become "out.hds"; "out.hdd" is kept, and ChooseFormat later
        // reads the format from it.
        line_.destinationText = IsDataBaseExtension(LowerAscii(FileExtension(value)))
                                    ? value
                                    : ReplaceExtension(value, ".hds");
        break;
      case 'e':
        destinationGiven_ = value;
        line_.destinationText = value;
        destinationByD_ = false;
        // An -e without value empties the destination text, which puts the output beside the
        // source; the flag lets NoteUnaskedDestination say so.
        destinationBesideSource_ = value.empty();
        break;
      case 'f':
        line_.askRingDestination = true;
        // Run starts in quiet mode; -f and -r are the options that end it, since both make the run
        // ask something.
        line_.quietMode = false;
        break;
      case 'h':
        line_.help = true;
        line_.saveChannels = false;
        break;
      case 'i':
        line_.autoIgnore = true;
        break;
      case 'l':
        // A missing or unreadable value gives 1, even when the language in force before was 2.
        line_.language = IntegerOr(value, 1) == 2 ? 2 : 1;
        break;
      case 'm':
        line_.autoAppend = false;
        break;
      case 'o':
        line_.useChannelList = false;
        break;
      case 'p':
        // "0" gives 1, "12" gives 8, and a missing or unreadable value gives 3.
        line_.meanValuePrecision = std::clamp(IntegerOr(value, 3), 1, 8);
        break;
      case 'r':
        line_.askRingTimeRange = true;
        line_.quietMode = false;
        break;
      case 's':
        line_.smallWindow = true;
        break;
      case 't':
        line_.collectSimilarChannels = true;
        break;
      case 'u':
        line_.saveChannels = false;
        break;
      case 'v':
        line_.runInvisible = true;
        break;
      case 'w':
        line_.exportWave = true;
        line_.settingsFileName = WithXmlExtension(value);
        break;
      case 'x':
        if (!tdmAvailable_) {
          // Only remembered here: the warning names the files written instead, and these are known
          // only once the sources and the format are. The settings file name is left alone.
          tdmIgnored_ = token;
          break;
        }
        line_.exportTdm = true;
        line_.settingsFileName = WithXmlExtension(value);
        break;
      case 'z':
        line_.startMeasurementSoftware = true;
        break;
      default:
        break;
    }
  }

  static bool IsDataBaseExtension(const std::string& lowerExtension) {
    return lowerExtension == ".hds" || lowerExtension == ".hdd";
  }

  void AddPattern(const std::string& pattern) {
    const size_t slash = pattern.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    std::filesystem::path folderPath(folder);
    // A pattern without "/" has an empty folder, which counts as relative and so becomes the
    // current folder.
    if (folderPath.is_relative()) folderPath = std::filesystem::path(currentFolder_) / folderPath;
    folder = folderPath.lexically_normal().string();
    // The normal form keeps a "/" at the end; it goes, except for the root, where it is the whole
    // path.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    std::vector<TPPatternMatch> matches;
    if (!name.empty()) matches = search_(folder, name);
    // A name without wildcards that finds a folder (also written with a "/" at its end).
    const bool namesFolder = name.empty() ? NamesFolder(pattern) : !HasWildcard(name) && AllFolders(matches);
    // Sorted before the loop because the first file taken may fix the kind of source for the whole
    // run; directory order would make that choice vary.
    std::sort(matches.begin(), matches.end(),
              [](const TPPatternMatch& a, const TPPatternMatch& b) { return SourceNameLess(a.name, b.name); });
    bool taken = false;
    int searchError = 0;
    for (size_t m = 0; m < matches.size(); ++m) {
      // The first error is kept but reported only when the pattern gave no source.
      searchError = searchError != 0 ? searchError : matches[m].error;
      if (matches[m].isFolder || matches[m].error != 0) continue;
      const std::string full = (folder == "/" ? folder : folder + "/") + matches[m].name;
      const std::string extension = LowerAscii(FileExtension(full));
      // One run takes one kind of source. At the first file of another kind the rest of this
      // pattern is left out with a single warning: of a.hds, b.dwk and c.hds, only a.hds is taken.
      if (!line_.sourceExtension.empty() && extension != line_.sourceExtension) {
        Note(LOG_WARNING, kSourceKindSkipped, {full, pattern});
        return;
      }
      if (line_.sourceExtension.empty()) line_.sourceExtension = extension;
      line_.sources.push_back(full);
      taken = true;
    }
    if (taken) return;
    if (searchError != 0) {
      Note(LOG_ERROR, kNoSourceFoundReason, {pattern, Platform::SystemErrorText(searchError)});
      return;
    }
    Note(LOG_ERROR, namesFolder ? kSourceIsFolder : kNoSourceFound, {pattern});
  }

  // Whether `pattern`, less the "/" at its end, names a folder without wildcards.
  bool NamesFolder(std::string pattern) const {
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    const size_t slash = pattern.rfind('/');
    const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (name.empty() || HasWildcard(name)) return false;
    std::filesystem::path folder(slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1));
    if (folder.is_relative()) folder = std::filesystem::path(currentFolder_) / folder;
    std::string text = folder.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    // The name is looked up in its parent folder: "in/sub/" searches "in" for "sub".
    return AllFolders(search_(text, name));
  }

  static bool AllFolders(const std::vector<TPPatternMatch>& matches) {
    // all_of holds for an empty list, so no match at all has to be ruled out first. An entry
    // carrying a search error has isFolder false and so does not count as a folder.
    return !matches.empty() &&
           std::all_of(matches.begin(), matches.end(), [](const TPPatternMatch& match) { return match.isFolder; });
  }

  // A destination that names a folder by its text ("sub/", "."): refused before anything else.
  void RefuseFolderDestination() {
    // Without -d or -e the text is empty, which EndsAsFolder does not take for a folder.
    if (!EndsAsFolder(destinationGiven_)) return;
    line_.destinationRefused = true;
    Note(LOG_ERROR, kDestinationIsFolder, {destinationGiven_});
  }

  // a, x and w export a database; any other source ignores them.
  void DropExportsOfOtherSources() {
    if (line_.sources.empty() || line_.sourceExtension == ".hds") return;
    // Pointers to the flags let one loop both warn about and clear each export that was asked for.
    const std::pair<bool*, const char*> flags[] = {
        {&line_.exportAscii, "-a"}, {&line_.exportTdm, "-x"}, {&line_.exportWave, "-w"}};
    for (const auto& [flag, option] : flags) {
      if (*flag) Note(LOG_WARNING, kExportOptionIgnored, {option});
      *flag = false;
    }
    // Only the three export options set this name, so it goes with them.
    line_.settingsFileName.clear();
  }

  // Where the output goes without the user having named it: beside the source after an -e
  // without value, a DWK file for a .hds source whatever database -d names.
  void NoteUnaskedDestination() {
    if (line_.sources.empty() || line_.destinationRefused) return;
    if (destinationBesideSource_ && line_.destinationType == 0) Note(LOG_WARNING, kOutputBesideSource, {});
    // The format stays Dwk when -x or -w is given for a .hds source, so those flags have to be
    // checked separately.
    const bool toDwk = line_.format == DestinationFormat::Dwk && !line_.exportTdm && !line_.exportWave;
    if (destinationByD_ && toDwk) {
      Note(LOG_WARNING, kDataBaseSourceToDwk, {ReplaceExtension(line_.destinationText, ".dwk")});
    }
  }

  // An -x without the library: why, and what the sources give instead (the names the chosen
  // format gives them; a text export's settings file may still change its extension).
  void NoteTdmIgnored() {
    if (tdmIgnored_.empty()) return;
    std::vector<std::string> written;
    for (const std::string& source : line_.sources) {
      const std::string name = WrittenInstead(source);
      // With a common destination every source gives the same name, which is then listed once;
      // otherwise the order of the sources is kept.
      if (std::find(written.begin(), written.end(), name) == written.end()) written.push_back(name);
    }
    if (written.empty()) return Note(LOG_WARNING, kTdmNotAvailable, {tdmIgnored_, tdmLibrary_});
    std::string names;
    for (const std::string& name : written) names += (names.empty() ? "'" : ", '") + name + "'";
    Note(LOG_WARNING, kTdmNotAvailableWritten, {tdmIgnored_, tdmLibrary_, names});
  }

  // The file a source gives in the chosen format: beside it, or under the common destination.
  std::string WrittenInstead(const std::string& source) const {
    const char* extension = ".hds";
    // Checked before the format, which says nothing about a wave export.
    if (line_.exportWave) {
      extension = ".wav";
    } else if (line_.format == DestinationFormat::Csv) {
      extension = ".csv";
    } else if (line_.format == DestinationFormat::Dwk) {
      extension = ".dwk";
    } else if (line_.format == DestinationFormat::Hdd) {
      extension = ".hdd";
    }
    return ReplaceExtension(line_.destinationText.empty() ? source : line_.destinationText, extension);
  }

  // A .hds source is exported, to CSV with -a and otherwise to DWK, and always file by file, hence
  // the reset of destinationType. Any other source goes into a database: .hdd only when a common
  // destination names it, else .hds.
  void ChooseFormat() {
    if (line_.sourceExtension == ".hds") {
      line_.format = line_.exportAscii ? DestinationFormat::Csv : DestinationFormat::Dwk;
      line_.destinationType = 0;
    } else if (line_.destinationType == 1 && LowerAscii(FileExtension(line_.destinationText)) == ".hdd") {
      line_.format = DestinationFormat::Hdd;
    } else {
      line_.format = DestinationFormat::Hds;
    }
  }

  TPCommandLine line_;
  std::string destinationGiven_;          // the last -d or -e value as given
  bool destinationByD_ = false;           // the destination text is the last -d's
  bool destinationBesideSource_ = false;  // the last of -d and -e was an -e without value
  const bool tdmAvailable_;
  const TPPatternSearch& search_;
  const std::string currentFolder_;
  const std::string tdmLibrary_;
  std::string tdmIgnored_;  // the -x given without the library
};

}  // namespace

std::string LowerAscii(std::string text) {
  for (char& c : text) c = LowerChar(c);
  return text;
}

// A dot counts only behind the last "/": "a.b/c" has no extension, "x.tar.gz" has ".gz", and
// ".hds" is an extension as a whole.
std::string FileExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool EndsAsFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty last part means a folder only after a "/", so an empty path is not one.
  return (slash != std::string::npos && last.empty()) || last == "." || last == "..";
}

bool SourceNameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = LowerChar(a[i]);
    const char y = LowerChar(b[i]);
    // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names that differ only in case still get a fixed order, "A" before "a", so sorting gives the
  // same result each time.
  return a < b;
}

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Iterative match with one back-track point for the last "*".
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || LowerChar(pattern[p]) == LowerChar(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      // On a mismatch the last "*" takes one more character and the match restarts behind it. For
      // "*.hds" against "a.hds.hds" the first ".hds" uses up the pattern too early; the star then
      // grows until it covers "a.hds" and the second ".hds" fits.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<TPPatternMatch> SearchFolder(const std::string& folder, const std::string& namePattern) {
  namespace fs = std::filesystem;
  std::vector<TPPatternMatch> matches;
  std::error_code error;
  if (!HasWildcard(namePattern)) {
    const fs::path exact = fs::path(folder) / namePattern;
    // An exact hit returns alone, even if other entries differ from it only in case. Without one
    // the scan below compares without case, so "a.hds" can still find "A.HDS".
    if (fs::exists(exact, error)) return {{namePattern, fs::is_directory(exact, error)}};
  }
  fs::directory_iterator it(folder, error);
  // A missing folder has no entries; one that is there but cannot be read (a path longer than
  // the system takes, no permission) says why.
  if (error && error.value() != ENOENT) return {{{}, false, error.value()}};
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!WildcardMatch(namePattern, name)) continue;
    // A separate error code: a failure to tell the entry's kind must not end the loop, which tests
    // `error`. Such an entry counts as no folder.
    std::error_code kindError;
    matches.push_back({name, it->is_directory(kindError)});
  }
  return matches;
}

TPCommandLine ParseCommandLine(const std::vector<std::string>& arguments, int language, bool tdmAvailable,
                               const TPPatternSearch& search, const std::string& currentFolder,
                               const std::string& tdmLibrary) {
  // The temporary parser ends with this statement, within the life of the search it refers to.
  return TPParser(language, tdmAvailable, search, currentFolder, tdmLibrary).Run(arguments);
}

}  // namespace Morvane
