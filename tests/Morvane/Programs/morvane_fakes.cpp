// The program with fake converters for the program tests: a legacy source becomes an empty
// database (a source named "crash.dwk" faults instead), an ASCII export writes the flags it
// got and the settings node's FileType into its destination.
#include <csignal>
#include <fstream>

#include "Common/Xml/TPXMLNode.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ProgramMain.h"

int main(int argc, char** argv) {
  Morvane::TPConverterTable table = Morvane::BuiltConverterTable();
  table.convertDwkFile = [](const std::string& source, const std::string& dest, const Morvane::TPConversionOptions&) {
    if (source.ends_with("crash.dwk")) std::raise(SIGSEGV);
    bool result = Morvane::OpenHdsFile(dest, false, 5);
    if (Morvane::ConvertDataBase != nullptr && !Morvane::CloseHdsFile()) result = false;
    return result;
  };
  table.convertToASCII = [](const std::string& dest, HDB::TPWriteDataBase*, int64_t, TPUTCTime, TPUTCTime,
                            Common::TPXMLNode* node, bool csv, bool txt, bool xml, int64_t) {
    std::ofstream(dest) << (csv ? "csv" : "") << (txt ? "txt" : "") << (xml ? "xml" : "") << " "
                        << (node ? node->GetValueString("FileType", "", false) : std::string("-")) << "\n";
    return true;
  };
  return Morvane::ProgramMain(argc, argv, table);
}
