// Writes the text-export fixtures: text_export_fixture OUTDIR [--seed N] [--only NAME]
// (OUTDIR/NAME.hds and OUTDIR/NAME.jsonl per fixture; layout in tests/generators/README.md);
// text_export_fixture bench PATH.hds CHANNELS VALUES: the benchmark's database of float
// channels, one value a second.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Morvane/Export/ExportFixture.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [--seed N] [--only NAME]\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "bench" && argc == 5) {
    std::string error;
    if (ExportFixture::WriteBenchDataBase(argv[2], std::atoi(argv[3]), std::atoll(argv[4]), error)) return 0;
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  uint32_t seed = 1;
  std::string only;
  for (int n = 2; n + 1 < argc; n += 2) {
    const std::string option = argv[n];
    if (option == "--seed") seed = static_cast<uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
    if (option == "--only") only = argv[n + 1];
  }
  for (const ExportFixture::SPFixture& fixture : {ExportFixture::SPFixture{"means", true},
                                                  ExportFixture::SPFixture{"nomeans", false}}) {
    if (!only.empty() && fixture.name != only) continue;
    std::string error;
    if (!ExportFixture::WriteFixture(argv[1], fixture, seed, error)) {
      std::fprintf(stderr, "%s: %s\n", fixture.name.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}
