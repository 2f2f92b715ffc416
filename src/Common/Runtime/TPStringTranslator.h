#pragma once
// The message catalogue: every user-facing text is looked up by key in the
// current language. Each unit with such texts owns a static MESSAGES table and
// registers it once from its start-up; callers then translate keys, mostly to
// use the text as a printf format.
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"

// Languages, 1-based; LANGUAGE_CURRENT asks for the current language.
enum : int {
  LANGUAGE_CURRENT = -1,
  LANGUAGE_ENGLISH = 1,
  LANGUAGE_GERMAN = 2,
  LANGUAGE_FRENCH = 3,
};

// The texts of one key, one per language, index 0 English.
using TPTranslationList = std::vector<std::string>;

// Texts by key (ordered byte-wise, case-sensitive). The map only grows; texts
// are replaced by later registrations, never removed. Any thread may call any
// method: `Translate` and `FindFormatMismatches` take `lock_` shared,
// `AddStringArray` exclusively; the current language is an atomic.
class TPStringTranslator {
 public:
  static constexpr int LanguageCount = 3;

  TPStringTranslator() = default;
  TPStringTranslator(const TPStringTranslator&) = delete;
  TPStringTranslator& operator=(const TPStringTranslator&) = delete;

  // Registers `rows` rows of `table`, each a key followed by `textsPerRow`
  // texts in language order (a null entry counts as empty). A row sets the
  // languages it carries; the other languages of its key keep their texts
  // (empty for a new key); texts beyond the language count are ignored.
  void AddStringArray(const char* const* table, int rows, int textsPerRow);

  // The text of `key` in `language` (1 to 3; any other value selects the
  // current language). An empty text there gives the English text; a key
  // never registered gives an empty text. Returned by value: a later
  // registration of the key replaces the stored text.
  std::string Translate(std::string_view key, int language = LANGUAGE_CURRENT) const;

  // Sets the current language; a value outside 1 to 3 selects English.
  void SetLanguage(int language);
  int CurrentLanguage() const { return currentLanguage_.load(std::memory_order_relaxed); }

  // One line per fault in the registered texts: a key whose non-empty texts
  // differ from its English text (or, without one, its first text) in their
  // printf conversions, in order; a conversion the C library does not know;
  // or the Borland form "L" with an integer conversion (written "ll" here).
  std::vector<std::string> FindFormatMismatches() const;

 private:
  mutable TPCriticalSection lock_{"StringTranslator"};
  std::map<std::string, TPTranslationList, std::less<>> texts_;    // guarded by lock_
  std::atomic<int> currentLanguage_{LANGUAGE_ENGLISH};
};

// The process's catalogue, made on first use and never destroyed. Units
// register their tables from their start-up routines.
TPStringTranslator& GlobalTranslator();
