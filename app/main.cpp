// Program entry: the program's run with the converters of this build, with the window when a
// display is reached.
#include "Morvane/ConverterTable.h"
#include "Morvane/Forms/TPQtProgramShell.h"
#include "Morvane/ProgramMain.h"

int main(int argc, char** argv) {
  Morvane::Forms::TPQtProgramShell shell;
  return Morvane::ProgramMain(argc, argv, Morvane::BuiltConverterTable(), &shell);
}
