// The main window's captions.
#include "Morvane/Forms/TForm1Captions.h"

#include <iterator>

#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane::Forms {

namespace {

// Key, English, German. The scale labels, the UTC labels and "Log" read the same in both
// languages. The current-file label has no caption: it shows "-" until a run names a file.
const char* const kCaptions[] = {
    "TForm1", "Converter for measurement files", "Messdaten Konverter",
    "TForm1.ButtonOpenSource", "Select", "Auswahl",
    "TForm1.LabelSourceName", "Source file", "Quelldatei",
    "TForm1.LabelDatenVon", "Data from:", "Startzeit:",
    "TForm1.LabelDatenBis", "Data to:", "Endzeit:",
    "TForm1.LabelVonMany", "more than 1 file selected", "mehr als 1 Datei ausgewählt",
    "TForm1.LabelBisMany", "more than 1 file selected", "mehr als 1 Datei ausgewählt",
    "TForm1.LabelUTC1", "UTC", "UTC",
    "TForm1.LabelUTC2", "UTC", "UTC",
    "TForm1.DestinationFormatGroupBox", "Destination format", "Ziel Dateiformat",
    "TForm1.RadioButtonHDS", "Single file (*.hds)", "Einzeldatei (*.hds)",
    "TForm1.RadioButtonHDD", "Database (*.hdd)", "Datenbank (*.hdd)",
    "TForm1.RadioButtonDWK", "Old Pellar format (*.dwk)", "(Alt) Dorwick Format (*.dwk)",
    "TForm1.RadioButtonCSV", "Excel CSV (*.csv)", "Excel CSV (*.csv)",
    "TForm1.RadioButtonTXT", "ASCII format (*.txt)", "ASCII Format (*.txt)",
    "TForm1.RadioButtonXML", "XML file (*.xml)", "XML Datei (*.xml)",
    "TForm1.RadioButtonTDM", "DIAdem format (*.tdm)", "Diadem Format (*.tdm)",
    "TForm1.RadioButtonWAVE", "Wave format (*.wav)", "Wave Format (*.wav)",
    "TForm1.RadioGroupDesttype", "Destination filename", "Ziel",
    "TForm1.RadioGroupDesttype.Item0", "Target file with same name", "Zieldatei mit gleichem Namen",
    "TForm1.RadioGroupDesttype.Item1", "Common target file", "Gemeinsame Zieldatei",
    "TForm1.ButtonSaveDest", "Select", "Auswahl",
    "TForm1.LabelDestName", "Target file", "Zieldatei",
    "TForm1.GroupBoxOptions", "Options", "Optionen",
    "TForm1.CheckBoxUseChannelList", "Use channellist", "Kanalliste verwenden",
    "TForm1.CheckBoxSaveChannels", "Save channellist", "Kanalliste speichern",
    "TForm1.CheckBoxAutoAppend", "Automatically extend channellist", "Kanalliste automatisch erweitern",
    "TForm1.CheckBoxUseTessaryConfig", "Search ID in Tessary settings", "Suche ID in Tessary Konfig.",
    "TForm1.CheckBoxCollectSimilarChannels", "Collect similar channels ", "Ähnliche Kanäle zusammenfassen",
    "TForm1.CheckBoxAutoIgnore", "Save only known channels", "Nur erkannte Kanäle konvertieren",
    "TForm1.LabelMeanValuePrecision", "The setting optimize the update time of trend graphics for sample rate of:",
    "Die folgende Einstellungen optimiert den Bildaufbau im Trend für die Abtastrate von:",
    "TForm1.LabelSlow", "low", "Langsam",
    "TForm1.LabelFast", "high", "Schnell",
    "TForm1.LabelSlowHDS", "< 0,05 Hz", "< 0,05 Hz",
    "TForm1.LabelMidHDS", "10 Hz", "10 Hz",
    "TForm1.LabelSlowHDD", "< 1 Hz", "< 1 Hz",
    "TForm1.LabelMidHDD", "30 Hz", "30 Hz",
    "TForm1.LabelFastHDB", "> 1000 Hz", "> 1000 Hz",
    "TForm1.ButtonASCIISettings", "Settings", "Einstellungen",
    "TForm1.ButtonConvert", "Convert", "Konvertieren",
    "TForm1.LabelProgress", "Progress:", "Fortschritt:",
    "TForm1.LabelCurrentFileLabel", "Current file:", "Aktuelle Datei:",
    "TForm1.LogButton", "Log", "Log",
};
// Stride of the flat table: row r has its key at index 3r, the English text at 3r + 1 and the
// German at 3r + 2. A new row needs its three strings with a comma after each; adjacent literals
// without one merge into one string, which shifts the rows below and lets the integer division
// drop the incomplete last row.
constexpr int kColumns = 3;

}  // namespace

// Walks the key column and cuts the form's prefix from each key, so the names come out in table
// order. An item row keeps its inner dot: "TForm1.RadioGroupDesttype.Item0" gives
// "RadioGroupDesttype.Item0".
std::vector<std::string> Form1CaptionControls() {
  const std::string prefix = "TForm1.";
  std::vector<std::string> controls;
  // Starts at 1 because row 0 must stay the form's own key: "TForm1" has 6 characters, and
  // substr(7) on it would throw std::out_of_range.
  for (size_t row = 1; row < std::size(kCaptions) / kColumns; ++row) {
    // The cut is by length alone, without comparing the prefix, so the keys from row 1 on have to
    // begin with "TForm1.". For row 1, index 3 holds "TForm1.ButtonOpenSource" and substr(7)
    // leaves "ButtonOpenSource".
    controls.push_back(std::string(kCaptions[row * kColumns]).substr(prefix.size()));
  }
  return controls;
}

void RegisterForm1Captions() {
  // Passes the number of rows, not of strings, and then 2, the text columns without the key. A
  // further language therefore needs a string in each row and a larger kColumns; both figures here
  // follow from it. The table is static, so its pointers stay valid until the program ends.
  GlobalTranslator().AddStringArray(kCaptions, static_cast<int>(std::size(kCaptions)) / kColumns, kColumns - 1);
}

}  // namespace Morvane::Forms
