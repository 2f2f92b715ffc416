#pragma once
// The conversion driver: the globals of a run, the database opening and closing of every
// conversion, the loop over the sorted sources and the exports of a database. Everything runs
// on the thread that drives the run (the main thread), which pumps the front while it waits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/ConverterState.h"
#include "Morvane/ConverterTable.h"

class TPManualClock;

namespace HDB {
class TPWriteDataBase;
struct SPFailureRecord;
}

namespace Morvane {

class TPConversionFront;

// The globals of the driver.
extern HDB::TPWriteDataBase* ConvertDataBase;  // the database of the current conversion
extern int64_t ConvertGroupId;                 // its write or read group (0: none)
extern TPUTCTime ConvertTimeFrom;              // the range an importer sets before OpenHdsFile
extern TPUTCTime ConvertTimeTo;
extern std::vector<std::string> SourceFileList;
extern std::string CommonDestinationFile;
extern std::atomic<bool> QuietMode;
// The development diagnostics (usage reports around the reading of ring data, the memory leak
// summary at exit): on in development builds; a test program may switch them on before
// ProgramMain.
extern std::atomic<bool> DevelopmentDiagnostics;

// The front that shows the run and answers its dialogs; null: nothing is shown.
void SetConversionFront(TPConversionFront* front);
TPConversionFront* ConversionFront();

// The clock of the database waits (ms); tests install their own. Empty: the steady clock.
void SetWaitClock(std::function<int64_t()> clock);
// The clock that the steps of the database waits follow (null: the steady clock); tests install a
// manual one, under which, while it does not move, a step ends only when the database wakes the
// wait.
void SetWaitStepClock(std::shared_ptr<TPManualClock> clock);
// The maker of the database object that OpenHdsFile opens; tests install their own. Empty: a
// TPWriteDataBase.
void SetDataBaseMaker(std::function<HDB::TPWriteDataBase*()> maker);
// A wait logs a line every this many milliseconds of its clock.
inline constexpr int64_t kWaitReportMs = 10'000;

// Opens the database `fileName` (".hds", or ".hdd" for a multi-part database) read-only or
// for writing, with the mean-value precision `meanCode`. ConvertDataBase holds the object
// whenever one was made, also when the result is false; the caller closes it then. A failure
// is logged in one Error line that names the file and the cause (the engine's own lines of it
// go to the log only), but for a stop signal, which the run reports.
bool OpenHdsFile(const std::string& fileName, bool readOnly, uint8_t meanCode);
// Flushes (unless read-only), closes, stops and destroys the database; false without one, and
// when its failure record fails (CheckFailureRecord).
bool CloseHdsFile();

// Read mode: fills the conversion's new read group (ConvertGroupId) with the channels of every
// part of the open database (the union, each once; a single file's one list), each list awaited
// through the database's event callback, which this installs. False, with FILE_NOT_OPENED, when
// a request is refused (1, 3, 41) or fails (-510), or the database fails or ends before its answer.
bool ReadChannelList(HDB::TPWriteDataBase& database, const std::string& fileName);
// The code of a channel-list wait that the database's failure or end cut short.
inline constexpr int64_t kNoChannelListAnswer = -1;

// How a conversion's database opened: not at all, for reading, or for writing.
enum class TPDataBaseUse { NotOpened, Read, Written };

// The failure record read after a close: lost raw values or configurations, a fatal error or an
// incomplete close give an Error line and false; lost derived data only a Warning. A database
// opened for reading lost no value: its Error line says that it could not be read, and why. One
// that did not open gives no line (its open said why) and true (its open failed the
// conversion, and no close failed).
bool CheckFailureRecord(const HDB::SPFailureRecord& record, const std::string& fileName, TPDataBaseUse use);

// The check after an export from the group: false, with FILE_READ_ERROR, when its last read
// failed (a negative GetReadResult, such as a damaged frame), whatever the export answered.
bool CheckReadResult(HDB::TPWriteDataBase& database, int64_t groupId, const std::string& fileName);

// The exports of a database source.
bool ConvertHdsToAscii(const TPConverterTable& table, const std::string& source, const std::string& dest,
                       int64_t fileIndex, TPUTCTime from, TPUTCTime to, bool csv, bool txt, bool xml);
bool ConvertHdsToDIAdem(const TPConverterTable& table, const std::string& source, const std::string& dest,
                        int64_t fileIndex, TPUTCTime from, TPUTCTime to);
bool ConvertHdsToWave(const TPConverterTable& table, const std::string& source, const std::string& dest,
                      int64_t fileIndex, TPUTCTime from, TPUTCTime to);
// The program configuration's node at `path` ("Converter/ASCII"), created when missing; null
// without a configuration.
Common::TPXMLNode* SettingsNode(const char* path);
// Fills the WAVE section's channel order from the first source.
void PrepareWaveSettings(const TPConverterTable& table);

// Converts every source of SourceFileList in sorted order; stops at the first failure.
bool ConvertFiles(const TPConversionOptions& options, const TPConverterTable& table);

// What a stop signal ended: nothing under way (before a source or between two), an export (its
// temporaries removed), or a conversion into a database. Set by ConvertFiles; main thread.
enum class TPStoppedWork { None, Export, DataBase };
TPStoppedWork StoppedWork();

// The destination of `source`: the chosen format's extension on the common destination or on
// the source; `previous` when no format is chosen.
std::string DestinationName(const TPConversionOptions& options, const std::string& source,
                            const std::string& previous);

// Logs a conversion failure (Error, System, no flags) with a file name; with the system's
// reason of the errno value `error` after it when that is not 0 (WithSystemReason).
void LogConversionError(const char* key, const std::string& fileName);
void LogConversionError(const char* key, const std::string& fileName, int error);
// FILE_OPEN_ERROR of a conversion whose database `fileName` did not open: the open said which
// file and why in its own line, so this one goes to the log only (Notice); nothing when a stop
// signal ended the open.
void LogDataBaseOpenError(const std::string& fileName);
// Logs FILE_READ_ERROR for a read of `fileName` that failed; nothing when a stop signal ended
// it (the run reports the stop once, at its end).
void LogSourceReadError(const std::string& fileName);

// How the database that OpenHdsFile opened last was opened: NotOpened before an open succeeds and
// after ForgetOpenedUse. ConvertFiles forgets it before each source and tells from it what a
// stop ended: nothing, an export or a database.
TPDataBaseUse OpenedUse();
void ForgetOpenedUse();

// Whether `path` (links followed) is neither a regular file nor a folder: a FIFO, socket or
// device, which no reader opens (the open of a FIFO would wait for a writer for ever). A path
// that cannot be looked at is left to the open, which names why.
bool NotARegularFile(const std::string& path);
// For a file read on a source's behalf: logs FILE_NOT_REGULAR with its name and answers true
// when it is not a regular file (NotARegularFile).
bool RefusedAsIrregular(const std::string& path);

// For a file to be made at `path`, checked before anything is made: answers true, with one Error
// (in a message box when `box`), when no file can take the name. DESTINATION_IS_FOLDER when the
// name is a folder's (EndsAsFolder) or an existing folder; DESTINATION_NOT_REGULAR with what it
// is when it is a FIFO, socket or device (links followed). Such a node is never written to or
// replaced: an open to write would write into the FIFO or device, and the rename that puts a
// finished file in place would put a regular file where the node was.
bool RefusedAsDestination(const std::string& path, bool box = false);
// For a database to be made or added to at `path`: RefusedAsDestination of the path, then
// RefusedAsPartPlace.
bool RefusedAsDataBaseDestination(const std::string& path);

// For a multi-part database to be written at `path` (".hdd" without a single file in its place):
// logs PART_PLACE_NOT_REGULAR with what it is (in a message box unless QuietMode) and answers true
// when a name of one of its part files, the first in name order, is taken in its folder by
// something that is not a regular file (links followed): a folder, FIFO, socket or device, which
// would stop the database at that part's first value, or be written into. Checked before anything
// is made, since which parts a conversion writes is known only as its values come.
bool RefusedAsPartPlace(const std::string& path);

// A Warning about values a conversion leaves out by design: logged, and echoed by the run's
// front as "Warning: <text>" (on stderr in a headless run), where the user looks.
void WarnUser(const std::string& text);
// The Warning of an export whose source database holds no value (WarnUser).
void WarnNoValue(const std::string& source);

}  // namespace Morvane
