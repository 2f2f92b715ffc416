/*
 * Expands a compact list of type-code ranges into one row of texts per channel type and hands the
 * rows to the global message catalogue. BuildRows walks the ranges and MakeRow picks the texts:
 * the row's own if it has any, otherwise a family name followed by the codes. ChannelTypeNames
 * keeps the result for the life of the program. GetChannelTypeText asks the catalogue and not the
 * rows, so RegisterChannelTypeNames has to run before it can find these texts.
 */
#include "Config/ChannelTypeNames.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "Common/Runtime/TPStringTranslator.h"

namespace Client {

namespace {

// Texts that follow the key in the registered array; RegisterChannelTypeNames must push exactly
// this many per row.
constexpr int kTextsPerRow = 3;
// Must spell a key exactly as MakeRow does with Suffix, or lookups miss the registered rows: major
// 38 and minor 1 give "CHANNELTYP38.1" both ways.
constexpr const char* kKeyFormat = "CHANNELTYP%u.%u";

// A run of keys: majors first..last with minor 0, or, for one major, the
// minors first..last.
struct SPKeyRange {
  // Both ends are inclusive. BuildRows combines each major with each minor, so Majors and Minors
  // keep one of the two spans at a single value.
  uint16_t firstMajor;
  uint16_t lastMajor;
  uint16_t firstMinor;
  uint16_t lastMinor;
};

// Majors(25, 37) yields 13 rows, 25.0 to 37.0.
constexpr SPKeyRange Majors(uint16_t first, uint16_t last) { return {first, last, 0, 0}; }
// Minors(24, 0, 32) yields 33 rows, 24.0 to 24.32.
constexpr SPKeyRange Minors(uint16_t major, uint16_t first, uint16_t last) { return {major, major, first, last}; }

// The keys in table order.
constexpr SPKeyRange kKeyRanges[] = {
    Majors(0, 23),         Minors(24, 0, 32),     Majors(25, 37),        Minors(38, 0, 3),
    Majors(39, 40),        Majors(255, 261),      Majors(512, 516),      Majors(520, 522),
    Majors(768, 774),      Majors(1024, 1035),    Minors(1036, 0, 30),   Majors(1037, 1130),
    Minors(1131, 0, 1),    Majors(1132, 1145),    Minors(1146, 0, 2),    Majors(1147, 1179),
    Minors(1180, 0, 1),    Majors(1181, 1182),    Minors(1183, 0, 1),    Majors(1184, 1197),
    Majors(2048, 2048),    Minors(2049, 0, 6),    Minors(2050, 0, 1),    Majors(2051, 2054),
    Minors(2055, 0, 1),    Minors(2056, 0, 1),    Majors(4112, 4112),    Minors(4113, 0, 1),
    Majors(4114, 4115),    Majors(4128, 4128),    Minors(4129, 0, 2),    Majors(4130, 4133),
    Majors(16379, 16383),  Majors(32768, 32770),  Minors(32771, 0, 4),   Majors(32772, 32780),
    Majors(65535, 65535),
};

// The members point to string literals, so copying a set of texts is cheap and the pointers stay
// valid.
struct SPTexts {
  const char* english;
  const char* german;
  const char* french;
};

// Listing a row with this set still makes it a named one, so MakeRow adds no codes and the text
// stays a single space.
constexpr SPTexts kBlank = {" ", " ", " "};
// Shared by all 33 rows of major 24, none of which has an entry in NamedRows.
constexpr SPTexts kVeskCalculate = {"VESK Calculate", "VESK Rechenkanal", "Voie de Calcul VESK"};

// Rows with their own texts, by key suffix.
const std::map<std::string_view, SPTexts>& NamedRows() {
  // Built on the first call and then read only. The string_view keys refer to literals, so they
  // never dangle. An entry takes effect only if kKeyRanges also produces its key, since MakeRow
  // looks up nothing else.
  static const std::map<std::string_view, SPTexts> rows = {
      {"0.0", {"Unknown", "Unknown", "Inconnu"}},
      {"1.0", {"Module", "Modul", "Module"}},
      {"2.0", {"Device", "Gerät", "Appareil"}},
      {"3.0", {"Analog-Input", "Analogeingang", "Entrée analogique"}},
      {"4.0", {"Analog-Output", "Analogausgang", "Sortie analogique"}},
      {"5.0", {"Digital-Input", "Digitaleingang", "Entrée digitale"}},
      {"6.0", kBlank},
      {"7.0", {"Digital-Output", "Digitalausgang", "Sortie digitale"}},
      {"8.0", kBlank},
      {"9.0", kBlank},
      {"10.0", {"Storechannel", "Speicherkanal", "Voie de mémoire"}},
      {"12.0", {"Limit", "Grenzwert", "Valeur limite"}},
      {"13.0", {"Average", "Mittelwert", "Moyenne"}},
      {"19.0", {"Calculation", "Rechenkanal", "Voie de Calcul"}},
      {"20.0", {"Storegroup", "Speichergruppe", "Groupe de mémoires"}},
      {"21.0", {"Event", "Ereignis", "Évènement"}},
      {"23.0", kBlank},
      {"25.0", {"FFT/Spectra", "FFT/Spektrum", "FFT/Spectre"}},
      {"26.0", {"VESK Moduleconfig 1", "VESK Modulkonfiguration 1", "Module de configuration VESK 1"}},
      {"30.0", kBlank},
      {"33.0", {"Keldrun channel", "Keldrun-Kanal", "Voie Keldrun"}},
      {"34.0", {"Channelgroup", "Kanalgruppe", "Groupe de voies"}},
      {"38.1", {"Memory", "Speicher", "Mémoire"}},
      {"40.0", {"Spectral-component", "Spektral-Komponente", "Composante spectrale"}},
      {"255.0", {"DWK converter", "DWK Konverter", "DWK convertisseur"}},
      {"256.0", {"COM Device", "COM Geräte", "Appareils COM"}},
      {"512.0", {"OPC client driver", "OPC-Client Treiber", "Pilote Client OPC"}},
      {"520.0", {"OPC UA client driver", "OPC UA Client Treiber", "OPC UA client driver"}},
      {"768.0", {"Data Translation Bus", "Data Translation Bus", "Bus Data Translation"}},
      {"1024.0", {"Unknown", "Unknown", "Inconnu"}},
      {"1025.0", {"Device", "Gerät", "Appareil"}},
      {"1031.0", {"Analog input", "Analogeingang", "Entrée analogique"}},
      {"1036.0", {"VESK calculate", "VESK Rechenkanal", "Voie de Calcul VESK"}},
      {"1036.1", {"Peak to peak value", "Peak-Peak-Wert", "Valeur Peak-Peak"}},
      {"1036.3", {"True RMS value", "Echt-Effektivwert", "Valeur effective"}},
      {"1036.30", {"Remainder value", "Restwert", "Valeur résiduelle"}},
      {"1037.0", {"FFT/Spectra", "FFT/Spektrum", "FFT/Spectre"}},
      {"1041.0", {"Storage group", "Speichergruppe", "Groupe de memoires"}},
      {"1046.0", {"KDX (Driver for Tarnex Slaves)", "KDX (Treiber für Tarnex Slaves)", "Pilote KDX"}},
      {"1050.0", {"Channelgroup", "Kanalgruppe", "Groupe de voies"}},
      {"1101.0", {"Raw Track", "Rohdaten Spur", "Raw Track"}},
      {"1146.0", {"User", "Benutzer", "User"}},
      {"1165.0", {"OpenVPN® client", "OpenVPN® Client", "OpenVPN® client"}},
      {"1195.0", {"Ostrivo 20", "Ostrivo 20", "Ostrivo 20"}},
      {"1196.0", {"Ostrivo 20 storage", "Ostrivo 20 Speicher", "Ostrivo 20 storage"}},
      {"1197.0", {"Tessary", "Tessary", "Tessary"}},
      {"2048.0", {"Unknown", "Unknown", "Inconnu"}},
      {"2050.0", {"Analog-Input", "Analogeingang", "Entrée analogique"}},
      {"4112.0", {"Unknown", "Unbekannt", "Inconnu"}},
      {"4113.0", {"DataSocket-Client", "DataSocket-Client", "Client DataSocket"}},
      {"4128.0", {"Unknown", "Unbekannt", "Inconnu"}},
      {"4129.1", {"Modbus TCP", "Modbus TCP", "TCP Modbus"}},
      {"16379.0", {"Input channel", "Eingangs-Kanal", "Voie d’entrée"}},
      {"16380.0", {"Output channel", "Ausgangs-Kanal", "Voie de sortie"}},
      {"16381.0", {"Group channel", "Gruppen-Kanal", "Voie de groupe"}},
      {"16382.0", {"Module channel", "Modul-Kanal", "Voie de module"}},
      {"16383.0", {"Device channel", "Geräte-Kanal", "Voie d’appareil"}},
      {"32768.0", {"Unknown", "Unknown", "Inconnu"}},
      {"32769.0", {"Software channels", "Software Kanäle", "Voies logicielles"}},
      {"32771.0", {"Test channel", "Testkanal", "Voie de test"}},
      {"65535.0", {"User Channel", "Benutzer-Kanal", "Voie Utilisateur"}},
  };
  return rows;
}

// Family names for the rows without texts of their own; the texts add the
// type's codes ("Channel type 11.0").
struct SPFamily {
  // The span of majors is inclusive at both ends; the minor plays no part in choosing a family.
  uint16_t firstMajor;
  uint16_t lastMajor;
  SPTexts name;
};

// MakeRow takes the first family that fits, so a narrow span must stand before a wider one that
// contains it. Major 2049 has its own entry ahead of 2048 to 2056; the other way round it would
// never be reached.
constexpr SPFamily kFamilies[] = {
    {255, 261, {"COM/converter channel type", "COM/Konverter-Kanaltyp", "Type de voie COM/convertisseur"}},
    {512, 522, {"OPC channel type", "OPC-Kanaltyp", "Type de voie OPC"}},
    {768, 774, {"Data Translation channel type", "Data-Translation-Kanaltyp", "Type de voie Data Translation"}},
    {1036, 1036, {"VESK characteristic value", "VESK-Kennwert", "Valeur caractéristique VESK"}},
    {2049, 2049, {"Caldor device model", "Caldor-Gerätemodell", "Modèle d’appareil Caldor"}},
    {2048, 2056, {"Caldor channel type", "Caldor-Kanaltyp", "Type de voie Caldor"}},
    {4112, 4115, {"DataSocket channel type", "DataSocket-Kanaltyp", "Type de voie DataSocket"}},
    {4128, 4133, {"Modbus channel type", "Modbus-Kanaltyp", "Type de voie Modbus"}},
    {32768, 32780, {"Software channel type", "Software-Kanaltyp", "Type de voie logicielle"}},
};
// For majors outside the families: 1030.0 becomes "Channel type 1030.0".
constexpr SPTexts kGeneralFamily = {"Channel type", "Kanaltyp", "Type de voie"};

// Plain decimal without leading zeros, the form in which the keys of NamedRows are written.
std::string Suffix(uint16_t major, uint16_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

// Chooses the texts in three steps: an entry in NamedRows for the exact codes, then the shared
// texts of major 24, then the first family containing the major, with kGeneralFamily left in place
// when none does. Thus 1036.1 gets its own texts, while 1036.2 gets those of the family for 1036
// with " 1036.2" added.
SPChannelTypeName MakeRow(uint16_t major, uint16_t minor) {
  const std::string suffix = Suffix(major, minor);
  SPChannelTypeName row;
  row.key = "CHANNELTYP" + suffix;
  SPTexts texts = kGeneralFamily;
  bool named = false;
  if (const auto found = NamedRows().find(suffix); found != NamedRows().end()) {
    texts = found->second;
    named = true;
  } else if (major == 24) {
    texts = kVeskCalculate;
    named = true;
  } else {
    for (const SPFamily& family : kFamilies) {
      if (major < family.firstMajor || major > family.lastMajor) continue;
      texts = family.name;
      break;
    }
  }
  // Rows of one family share a name, so the codes tell them apart; named rows stay as written.
  const std::string codes = named ? "" : " " + suffix;
  row.english = texts.english + codes;
  row.german = texts.german + codes;
  row.french = texts.french + codes;
  return row;
}

std::vector<SPChannelTypeName> BuildRows() {
  std::vector<SPChannelTypeName> rows;
  // The ranges in kKeyRanges add up to this count. The loop below doesn't enforce it, so change
  // the constant together with the ranges.
  rows.reserve(kChannelTypeNameRows);
  // The counters are 32 bits wide because the last range ends at 65535: a uint16_t would wrap to 0
  // after it, stay within the bound and loop forever.
  for (const SPKeyRange& range : kKeyRanges)
    for (uint32_t major = range.firstMajor; major <= range.lastMajor; ++major)
      for (uint32_t minor = range.firstMinor; minor <= range.lastMinor; ++minor)
        rows.push_back(MakeRow(static_cast<uint16_t>(major), static_cast<uint16_t>(minor)));
  return rows;
}

}  // namespace

// The first call builds the rows, and C++ runs that initialisation once even when threads arrive
// together. Nothing changes them afterwards, so references and c_str() pointers into them stay
// good.
const std::vector<SPChannelTypeName>& ChannelTypeNames() {
  static const std::vector<SPChannelTypeName> rows = BuildRows();
  return rows;
}

// Flattens the rows into one array of pointers, four per row: key, English, German, French. The
// pointers lead into the static rows, which outlive the call, while the array itself ends with it.
void RegisterChannelTypeNames() {
  std::vector<const char*> table;
  // 361 rows of 4 pointers make 1444.
  table.reserve(ChannelTypeNames().size() * (kTextsPerRow + 1));
  for (const SPChannelTypeName& row : ChannelTypeNames()) {
    table.push_back(row.key.c_str());
    table.push_back(row.english.c_str());
    table.push_back(row.german.c_str());
    table.push_back(row.french.c_str());
  }
  // The count passed is that of rows, not of pointers.
  GlobalTranslator().AddStringArray(table.data(), static_cast<int>(ChannelTypeNames().size()), kTextsPerRow);
}

// Formats the key and leaves the choice of language to the catalogue; the rows built here aren't
// consulted directly.
std::string GetChannelTypeText(uint16_t major, uint16_t minor, int language) {
  // The longest key, "CHANNELTYP65535.65535", has 21 characters and fits with its terminator.
  char key[32];
  std::snprintf(key, sizeof(key), kKeyFormat, static_cast<unsigned>(major), static_cast<unsigned>(minor));
  const std::string text = GlobalTranslator().Translate(key, language);
  return text == key ? "?" : text;
}

}  // namespace Client
