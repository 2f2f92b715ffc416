// The program with fake converters for the program tests: a legacy source becomes an empty
// database (a source named "crash.dwk" faults instead), an ASCII export writes the flags it
// got and the settings node's FileType into its destination. With MORVANE_FAKE_PROBE set the
// legacy converter writes, while its database is open, the stat line of every thread of the
// process, the engine's asynchronous command limit and its cache size into that file; with
// MORVANE_FAKE_LOG_BYTES it first logs about that many bytes of Info lines. MORVANE_FAKE_DEVELOPMENT
// switches the development diagnostics on; MORVANE_FAKE_LEAK_BYTES takes about that many bytes of
// small blocks from the memory manager and never gives them back; MORVANE_FAKE_HOARD_BYTES does
// the same in the legacy converter, before its database is opened, until the manager has no
// block left to give. MORVANE_FILE_FAULTS and MORVANE_KILL_AFTER set a plan for the file seam
// (Platform::SetFileFaultsFromEnvironment); exit code 2 when it is no plan.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLNode.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ProgramMain.h"
#include "Platform/FileSystem.h"

namespace {

void WriteProbe(const char* path) {
  std::ofstream probe(path);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::stringstream line;
    line << stat.rdbuf();
    probe << "task " << line.str();
    if (line.str().empty() || line.str().back() != '\n') probe << "\n";
  }
  probe << "async " << HDB::HDBMaxAsyncCommands.load() << "\n";
  probe << "cache " << HDB::HDBCacheSize.load() << "\n";
}

void FillLog(long long bytes) {
  const std::string text(1000, 'x');
  for (long long logged = 0; logged < bytes; logged += static_cast<long long>(text.size())) {
    LogString(LOG_INFO, LOG_CLASS_SYSTEM, text, 0);
  }
}

void Leak(long long bytes) {
  constexpr int64_t kBlock = 100;
  for (long long taken = 0; taken < bytes; taken += kBlock) {
    if (!Common::BlockMemGetMem(kBlock)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!Platform::SetFileFaultsFromEnvironment()) return 2;
  if (std::getenv("MORVANE_FAKE_DEVELOPMENT") != nullptr) Morvane::DevelopmentDiagnostics = true;
  if (const char* bytes = std::getenv("MORVANE_FAKE_LEAK_BYTES")) Leak(std::atoll(bytes));
  Morvane::TPConverterTable table = Morvane::BuiltConverterTable();
  // No channel list here: a stored list passes through a run untouched.
  table.loadChannelList = nullptr;
  table.storeChannelList = nullptr;
  table.convertDwkFile = [](const std::string& source, const std::string& dest, const Morvane::TPConversionOptions&) {
    if (source.ends_with("crash.dwk")) std::raise(SIGSEGV);
    if (const char* bytes = std::getenv("MORVANE_FAKE_LOG_BYTES")) FillLog(std::atoll(bytes));
    if (const char* bytes = std::getenv("MORVANE_FAKE_HOARD_BYTES")) Leak(std::atoll(bytes));
    bool result = Morvane::OpenHdsFile(dest, false, 5);
    if (const char* probe = std::getenv("MORVANE_FAKE_PROBE"); probe != nullptr && result) WriteProbe(probe);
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
