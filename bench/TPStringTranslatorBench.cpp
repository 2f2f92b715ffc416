// One lookup in a catalogue of a few hundred keys, the way log lines fetch
// their formats, from one thread and from several.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"

namespace {

constexpr int Keys = 400;

TPStringTranslator& Catalogue() {
  static TPStringTranslator catalogue;
  static const bool filled = [] {
    std::vector<std::string> texts;
    for (int i = 0; i < Keys; ++i) {
      texts.push_back("KEY_" + std::to_string(i));
      texts.push_back("English text %s number " + std::to_string(i));
      texts.push_back("Deutscher Text %s Nummer " + std::to_string(i));
    }
    std::vector<const char*> table;
    for (const std::string& text : texts) table.push_back(text.c_str());
    catalogue.AddStringArray(table.data(), Keys, 2);
    catalogue.SetLanguage(LANGUAGE_GERMAN);
    return true;
  }();
  (void)filled;
  return catalogue;
}

void BM_Translate(benchmark::State& state) {
  TPStringTranslator& catalogue = Catalogue();
  const std::string key = "KEY_" + std::to_string(Keys / 2);
  for (auto _ : state) benchmark::DoNotOptimize(catalogue.Translate(key));
}
BENCHMARK(BM_Translate)->Threads(1)->Threads(4);

}  // namespace
