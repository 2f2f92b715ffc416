#include "HDB/Parts/THDBFileDirFile.h"

#include <iterator>
#include <mutex>

#include "Common/Runtime/TPStringTranslator.h"

namespace HDB {

namespace {

// The unit's message texts: key, English, German.
constexpr int kMessageTexts = 2;
const char* const MESSAGES[] = {
    "DataBaseLimitReached", "Measurementfile reached size / timerange limit. Try to shrink measurementfile: %s",
    "Messdatei hat Zeit- / Größenlimit erreicht: Es wird versucht die Messdatei %s zu verkleinern",
    "DataBaseLimitTryCloseFile", "Try close measurementfile part %s",
    "Versuche den Teil %s der Messdatei zu schliessen",
    "DataBaseLimitTryCloseFileFailed", "Try close measurementfile part %s impossible",
    "Versuch den Teil %s der Messdatei zu schliessen ist nicht möglich",
    "DataBaseLimitDeleteFile", "Delete measurementfile part %s", "Teil %s der Messdatei gelöscht",
    "DataBaseLimitDeleteFileFailed", "Delete measurementfile part %s failed",
    "Teil %s der Messdatei kann nicht gelöscht werden",
    "DataBaseLimitDeleteFile2", "Delete measurementfile long time part %s", "Langzeitteil %s der Messdatei gelöscht",
    "DataBaseLimitDeleteFileFailed2", "Delete measurementfile long time part %s failed",
    "Langzeitteil %s der Messdatei kann nicht gelöscht werden",
};
constexpr int kMessageRows = static_cast<int>(std::size(MESSAGES)) / (kMessageTexts + 1);

}  // namespace

void HDBFileDirFileStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] { GlobalTranslator().AddStringArray(MESSAGES, kMessageRows, kMessageTexts); });
}

}  // namespace HDB
