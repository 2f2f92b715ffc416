/*
 * Turns compact stream modes into open flags and locks, narrows standard permissions by the umask,
 * launches programs and cleans up file names, leaving the system work to the Platform layer. The
 * helpers are independent of one another; the one state kept here is the set of paths already
 * warned about, behind its own mutex. The two start-up routines act on the program folders:
 * LoadFileUtilsApis empties them and LoadFileInfoApis fills them, so the reverse order would leave
 * them blank.
 */
#include "Common/Runtime/FileUtils.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Platform/FileSystem.h"
#include "Platform/Process.h"

namespace {

constexpr mode_t DefaultFileMode = 0644;
constexpr mode_t DefaultFolderMode = 0755;
constexpr const char* InvalidFileNameChars = "\\/:*?\"<>|";
constexpr char FileNameReplacement = '_';

constexpr uint16_t AccessMask = 0x3;
constexpr uint16_t AccessRead = 0;
constexpr uint16_t AccessWrite = 1;
constexpr uint16_t AccessReadWrite = 2;
constexpr int SharingShift = 4;
constexpr uint16_t SharingMask = 0xF;
constexpr uint16_t SharingOthersRead = 2;
constexpr uint16_t SharingHighest = 4;

// Without the cast, bytes from 0x80 up would be negative where char is signed, and the UTF-8
// letters at either end of a name would be trimmed as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// "a FIFO", "a socket", "a character device", "a block device", after "a symbolic link to " for
// a link.
std::string SpecialFileText(const Platform::TPFileNode& node) {
  const char* kind = "a FIFO";
  if (node.kind == Platform::TPFileKind::Socket) kind = "a socket";
  if (node.kind == Platform::TPFileKind::CharacterDevice) kind = "a character device";
  if (node.kind == Platform::TPFileKind::BlockDevice) kind = "a block device";
  return (node.link ? "a symbolic link to " : "") + std::string(kind);
}

// The command line as a user would type it, for the log.
std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text = "\"" + program + "\"";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

}  // namespace

bool OwnFileNotRegular(const std::string& role, const std::string& path) {
  const Platform::TPFileNode node = Platform::LookAtFile(path);
  if (!Platform::IsSpecialFile(node.kind)) return false;
  static std::mutex lock;
  static std::set<std::string> told;  // guarded by lock
  const std::lock_guard<std::mutex> hold(lock);
  // Only the path is the key: a second role with the same path stays silent, but still gets true.
  if (told.insert(path).second) {
    const std::string text = "The " + role + " '" + path + "' is not used: it is " + SpecialFileText(node) +
                             ", not a regular file. The run goes on without it.";
    std::fprintf(stderr, "%s\n", WarningLine(text).c_str());
  }
  return true;
}

Platform::TPFileOpen FileStreamOpenMode(uint16_t mode) {
  using Platform::TPFileLock;
  // Must come before the bits are decoded: 0xFFFF would give access 3 and sharing 15, which open
  // nothing.
  if (mode == FileStreamCreateMode) return {.read = true, .write = true, .create = true, .lock = TPFileLock::Exclusive};
  Platform::TPFileOpen how;
  const uint16_t access = mode & AccessMask;
  const uint16_t sharing = (mode >> SharingShift) & SharingMask;
  how.read = access == AccessRead || access == AccessReadWrite;
  how.write = access == AccessWrite || access == AccessReadWrite;
  // For example, 0x20 (read, sharing 2) locks shared, 0x21 (write, sharing 2) exclusively, and
  // 0x40 (sharing 4) leaves the lock at its default.
  if (sharing <= SharingOthersRead) {
    // A writer keeps everybody out; a reader lets only readers in, unless it
    // shares nothing.
    how.lock = how.write || sharing < SharingOthersRead ? TPFileLock::Exclusive : TPFileLock::Shared;
  }
  if (sharing > SharingHighest) how.read = how.write = false;
  return how;
}

void SetDefaultFileSecurity(const std::string& fileName) {
  const mode_t mode = Platform::FolderExists(fileName) ? DefaultFolderMode : DefaultFileMode;
  // Changing the mode of an existing file does not apply the umask, so it is done here: 0644 under
  // umask 027 becomes 0640.
  Platform::SetFileMode(fileName, mode & ~Platform::ProcessUmask());
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder) {
  return GuardCall("StartProgram", pid_t{0}, [&] {
    int error = 0;
    const pid_t child = Platform::StartProcess(program, arguments, workingFolder, error);
    if (child == 0) {
      LogString(LOG_ERROR, LOG_CLASS_SYSTEM,
                "Start external program " + CommandLineText(program, arguments) + " failed: " + std::strerror(error),
                LOG_FLAG_DEBUG);
    }
    return child;
  });
}

std::string MakeValidFileName(const std::string& text) {
  // Text of blanks only ends with first equal to end and gives an empty name.
  size_t first = 0;
  size_t end = text.size();
  while (first < end && IsBlankOrControl(text[first])) ++first;
  while (end > first && IsBlankOrControl(text[end - 1])) --end;
  std::string name = text.substr(first, end - first);
  // Replacing byte by byte is sound in UTF-8, whose multibyte characters contain no ASCII bytes: "
  // a:b?" becomes "a_b_".
  for (char& c : name) {
    if (std::string_view(InvalidFileNameChars).find(c) != std::string_view::npos) c = FileNameReplacement;
  }
  return name;
}

void SetFileIoPriorityHint(int, int) {}

bool FlushSystemFileCache() { return false; }

void LoadFileUtilsApis() { ClearProgramFolders(); }

// This also creates missing folders on disk.
void LoadFileInfoApis() { ReadDefaultDirectors(); }
