#pragma once
// The main window's state without widgets: the destination format and name, the options, the
// handlers' effects on them and the rules that enable Convert. The window shows this state;
// a headless run drives it from the command line.
#include <cstdint>
#include <string>
#include <vector>

#include "Morvane/CommandLine.h"

namespace Morvane {

// The options of one conversion run.
struct TPConversionOptions {
  bool autoRun = false;
  bool toHds = false;
  bool toHdd = false;
  bool toDwk = false;
  bool toCsv = false;
  bool toTxt = false;
  bool toTdm = false;
  bool toWave = false;
  bool toXml = false;
  bool useChannelList = true;
  bool autoAppend = true;
  bool useTessaryConfig = true;
  bool autoIgnore = false;
  bool collectSimilarChannels = false;
  uint8_t meanCode = 5;
  // Read by the loop as the window's fields.
  bool askRingTimeRange = false;
  bool askRingDestination = false;
  bool startMeasurementSoftware = false;
};

// The time-base code of a mean-value precision position (1..8); any other position gives 5.
uint8_t MeanCodeOfPosition(int position);

// Which time range a single chosen source has read for it (by its lower-case extension or
// name); None for several sources, none left, or a kind without a range.
enum class TPSourceRangeKind { None, Dwk, Hds, RingData, MemExportFile, MemExportConfig };

class TPConverterState {
 public:
  // The sources picked in the open dialog, in its order; empty: cancelled, nothing changes.
  // Sets the source list, the format buttons, the destination-name mode and the panels; the
  // caller reads the range the result names and reports it to SourceRangeRead.
  TPSourceRangeKind ChooseSources(const std::vector<std::string>& files);
  // The range of the one chosen source could not be read: the source is unusable, which is
  // logged (FILE_NOT_OPENED, in a box unless `quiet`), and the pickers are hidden with their
  // UTC labels.
  void SourceRangeFailed(bool quiet);

  // The format handlers: the button checked, the destination-name mode and its text.
  void FormatClick(DestinationFormat format);
  // The destination-name mode: item 0 empties the common destination.
  void DestinationTypeClick(int item);
  // Where the save dialog of the common destination starts: the destination's text, or else the
  // first source's name with the extension `suffix` ("hds", "hdd"); empty without either.
  std::string ProposedDestination(const std::string& suffix) const;
  // Leaving the destination edit with `text`: no common destination when its folder is missing
  // or no file can take its name (RefusedAsDestination); `quiet`: no message box for either.
  void DestinationNameExit(const std::string& text, bool quiet);
  // Takes over what the command line set.
  void ApplyCommandLine(const TPCommandLine& line);

  // Convert is enabled: usable sources and a destination.
  bool ConvertEnabled() const;
  // The lowest mean-value precision position: 3 for an ".hdd" destination, else 1.
  int PrecisionMinimum() const;
  // Only the channel-list box enables the other list options.
  bool ChannelOptionsEnabled() const { return useChannelList; }
  TPConversionOptions Options(bool autoRun) const;

  DestinationFormat format = DestinationFormat::Hds;
  int destinationType = 0;
  bool destinationTypeEnabled = true;
  bool exportOptionsShown = false;
  bool dwkSelected = false;
  bool saveDestinationEnabled = false;
  std::string destinationEdit;        // the destination edit's text
  std::string commonDestinationFile;  // the one destination of every source when not empty
  std::vector<std::string> sources;
  bool sourceNotUsable = false;
  std::string sourceEdit;                // the source edit's text
  bool databaseFormatsEnabled = true;    // HDS and HDD
  bool exportFormatsEnabled = true;      // DWK, CSV, TXT, XML, WAVE
  bool tdmAvailable = true;              // the TDM library is there: its button is shown
  bool tdmEnabled = true;                // disabled without the library until a ".hds" source
  bool dwkOptionsShown = true;
  bool hdbOptionsShown = true;
  bool pickersShown = true;              // the four date and time pickers
  bool severalSourcesShown = false;      // "more than 1 file selected" beside the pickers
  bool utcShown = false;                 // the pickers hold UTC

  bool useChannelList = true;
  bool saveChannels = true;
  bool autoAppend = true;
  bool useTessaryConfig = true;
  bool collectSimilarChannels = false;
  bool autoIgnore = false;
  int meanValuePrecision = 3;
  bool askRingTimeRange = false;
  bool askRingDestination = false;
  bool startMeasurementSoftware = false;
};

}  // namespace Morvane
