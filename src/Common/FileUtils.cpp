/*
 * Sets default permissions, starts external programs and turns free text into file names. Starting
 * a program reports failure through the log and its return value. The two load functions at the
 * end each just forward to one call.
 */
#include "Common/FileUtils.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "Common/ProgramFolders.h"
#include "Common/TPException.h"
#include "Common/TPLog.h"
#include "Platform/FileSystem.h"
#include "Platform/Process.h"

namespace {

constexpr mode_t DefaultFileMode = 0644;
constexpr mode_t DefaultFolderMode = 0755;
constexpr const char* InvalidFileNameChars = "\\/:*?\"<>|";
constexpr char FileNameReplacement = '_';

// The cast keeps bytes from 0x80 up, as in UTF-8 letters, from turning negative where char is
// signed and being trimmed.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The command line as a user would type it, for the log.
std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text = "\"" + program + "\"";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

}  // namespace

void SetDefaultFileSecurity(const std::string& fileName) {
  const mode_t mode = Platform::FolderExists(fileName) ? DefaultFolderMode : DefaultFileMode;
  // Bits set in the umask are removed: with 027 a file gets 0640, a folder 0750.
  Platform::SetFileMode(fileName, mode & ~Platform::ProcessUmask());
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder) {
  return GuardCall("StartProgram", pid_t{0}, [&] {
    int error = 0;
    const pid_t child = Platform::StartProcess(program, arguments, workingFolder, error);
    // A child of 0 means the start failed, and callers get that 0 back.
    if (child == 0) {
      LogString(LOG_ERROR, LOG_CLASS_SYSTEM,
                "Start external program " + CommandLineText(program, arguments) + " failed: " + std::strerror(error),
                LOG_FLAG_DEBUG);
    }
    return child;
  });
}

// Blanks and control characters are removed only at the ends: " a:b? " becomes "a_b_", and blank
// text gives an empty name.
std::string MakeValidFileName(const std::string& text) {
  size_t first = 0;
  size_t end = text.size();
  while (first < end && IsBlankOrControl(text[first])) ++first;
  while (end > first && IsBlankOrControl(text[end - 1])) --end;
  std::string name = text.substr(first, end - first);
  for (char& c : name) {
    if (std::string_view(InvalidFileNameChars).find(c) != std::string_view::npos) c = FileNameReplacement;
  }
  return name;
}

void SetFileIoPriorityHint(int, int) {}

bool FlushSystemFileCache() { return false; }

void LoadFileUtilsApis() { ClearProgramFolders(); }

void LoadFileInfoApis() { ReadDefaultDirectors(); }
