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

class TPConverterState {
 public:
  // The format handlers: the button checked, the destination-name mode and its text.
  void FormatClick(DestinationFormat format);
  // The destination-name mode: item 0 empties the common destination.
  void DestinationTypeClick(int item);
  // Leaving the destination edit with `text`; `quiet`: no message box for a missing folder.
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
