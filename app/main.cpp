// Program entry: the program's run with the converters of this build.
#include "Morvane/ConverterTable.h"
#include "Morvane/ProgramMain.h"

int main(int argc, char** argv) { return Morvane::ProgramMain(argc, argv, Morvane::BuiltConverterTable()); }
