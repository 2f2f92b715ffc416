/*
 * Checks a catalogue that maps a key to an English, German and French text. The tables are flat
 * arrays that go in through Register, and the tests then read them back with Translate or scan
 * them with FindFormatMismatches. Most tests build their own translator, so no texts carry over
 * between them; the message table test reads the global one after filling it. The last test lets
 * reader threads translate while another thread switches the language and registers the same key
 * again.
 */
#include "Common/Runtime/TPStringTranslator.h"

#include "Common/ValueStreams/CommonMessages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Two texts per row (English, German), as most units have.
const char* const TwoLanguageTable[] = {
    "OPEN_FAILED", "Cannot open %s",     "Kann %s nicht öffnen",
    "NO_GERMAN",   "Only English",       "",
};

// Three texts per row, with French.
const char* const ThreeLanguageTable[] = {
    "OPEN_FAILED", "Open failed: %s", "Öffnen fehlgeschlagen: %s", "Échec d'ouverture : %s",
    "SAVED",       "Saved",           "Gespeichert",               "Enregistré",
};

// Four texts per row: the fourth has no language and is ignored.
const char* const FourTextTable[] = {"EXTRA", "one", "eins", "un", "uno"};

// A row is one key followed by its texts, hence the + 1. TwoLanguageTable has 6 entries with 2
// texts per row, which gives 6 / 3 = 2 rows. The division truncates, so the entries of an
// incomplete last row would not be counted.
constexpr int Rows(size_t entries, int textsPerRow) {
  return static_cast<int>(entries) / (textsPerRow + 1);
}

// Taking the table as an array reference lets the compiler supply N; a plain pointer would not
// bind. textsPerRow must match the layout of the table, or texts would be taken for keys.
template <size_t N>
void Register(TPStringTranslator& translator, const char* const (&table)[N], int textsPerRow) {
  translator.AddStringArray(table, Rows(N, textsPerRow), textsPerRow);
}

// One lookup after one language selection. Both numbers may lie outside the known languages: 0 and
// 4 are tried for each, with different results, since SetLanguage turns them into English and
// Translate into the current language.
struct TranslateCase {
  const char* why;
  int current;  // set with SetLanguage
  const char* key;
  // Passed to Translate. LANGUAGE_CURRENT leaves the choice to SetLanguage; a known language
  // overrides it.
  int language;
  const char* expected;
};

TEST(TPStringTranslator, LanguageSelectionAndFallback) {
  TPStringTranslator translator;
  // Tables with different row widths share one translator here. Their keys do not overlap, so
  // neither registration changes a text of the other.
  Register(translator, TwoLanguageTable, 2);
  Register(translator, FourTextTable, 4);
  EXPECT_EQ(translator.Translate("OPEN_FAILED"), "Cannot open %s");  // a new catalogue speaks English
  const TranslateCase cases[] = {
      {"current language German", LANGUAGE_GERMAN, "OPEN_FAILED", LANGUAGE_CURRENT,
       "Kann %s nicht öffnen"},
      {"explicit language beats the current one", LANGUAGE_GERMAN, "OPEN_FAILED", LANGUAGE_ENGLISH,
       "Cannot open %s"},
      {"two-text row leaves French empty: English", LANGUAGE_FRENCH, "OPEN_FAILED", LANGUAGE_CURRENT,
       "Cannot open %s"},
      {"empty German text: English", LANGUAGE_GERMAN, "NO_GERMAN", LANGUAGE_CURRENT, "Only English"},
      {"language 0 in Translate: current", LANGUAGE_GERMAN, "OPEN_FAILED", 0, "Kann %s nicht öffnen"},
      {"language 4 in Translate: current", LANGUAGE_GERMAN, "OPEN_FAILED", 4, "Kann %s nicht öffnen"},
      {"SetLanguage(0) selects English", 0, "OPEN_FAILED", LANGUAGE_CURRENT, "Cannot open %s"},
      {"SetLanguage(4) selects English", 4, "OPEN_FAILED", LANGUAGE_CURRENT, "Cannot open %s"},
      {"French of a four-text row", LANGUAGE_FRENCH, "EXTRA", LANGUAGE_CURRENT, "un"},
      {"keys are case-sensitive", LANGUAGE_ENGLISH, "open_failed", LANGUAGE_CURRENT, ""},
  };
  for (const TranslateCase& c : cases) {
    SCOPED_TRACE(c.why);
    // If SetLanguage(0) were ignored, German would still be selected and the case would get "Kann
    // %s nicht öffnen" instead of the English text. Starting from English would hide that.
    translator.SetLanguage(LANGUAGE_GERMAN);  // a different language before each case
    translator.SetLanguage(c.current);
    EXPECT_EQ(translator.Translate(c.key, c.language), c.expected);
  }
}

// The catalogue is filled first, so the empty result comes from the missing key and not from an
// empty translator. The English fallback has nothing to offer here either.
TEST(TPStringTranslator, UnknownKeyIsEmptyInEveryLanguage) {
  TPStringTranslator translator;
  Register(translator, ThreeLanguageTable, 3);
  for (int language : {LANGUAGE_CURRENT, LANGUAGE_ENGLISH, LANGUAGE_GERMAN, LANGUAGE_FRENCH}) {
    EXPECT_EQ(translator.Translate("NEVER_REGISTERED", language), "") << language;
  }
}

TEST(TPStringTranslator, SecondTableReplacesOnlyTheLanguagesItCarries) {
  TPStringTranslator translator;
  Register(translator, ThreeLanguageTable, 3);
  // This table has no French column and no SAVED row. The French text of OPEN_FAILED and the whole
  // SAVED row must therefore survive from the first table, while English and German of OPEN_FAILED
  // change.
  Register(translator, TwoLanguageTable, 2);
  EXPECT_EQ(translator.Translate("OPEN_FAILED", LANGUAGE_ENGLISH), "Cannot open %s");
  EXPECT_EQ(translator.Translate("OPEN_FAILED", LANGUAGE_GERMAN), "Kann %s nicht öffnen");
  EXPECT_EQ(translator.Translate("OPEN_FAILED", LANGUAGE_FRENCH), "Échec d'ouverture : %s");
  EXPECT_EQ(translator.Translate("SAVED", LANGUAGE_FRENCH), "Enregistré");
}

TEST(TPStringTranslator, NullEntriesCountAsEmpty) {
  // A null in the German column must behave like the empty string in TwoLanguageTable: the lookup
  // goes on to English.
  const char* const table[] = {"NULL_GERMAN", "English", nullptr};
  TPStringTranslator translator;
  Register(translator, table, 2);
  EXPECT_EQ(translator.Translate("NULL_GERMAN", LANGUAGE_GERMAN), "English");
}

// The three texts of one key and whether their conversions should be reported. An empty text takes
// no part in the comparison.
struct FormatCase {
  const char* why;
  const char* english;
  const char* german;
  const char* french;
  bool reported;
};

// Conversions are compared by type, length and order, and a star counts as an argument of its own;
// flags, widths and precisions are ignored. Several reported cases have just one text, so a
// conversion that is not accepted is a fault even with nothing to compare it to.
TEST(TPStringTranslator, FindFormatMismatches) {
  const FormatCase cases[] = {
      {"same conversions", "%s at %d", "%s bei %d", "%s à %d", false},
      {"widths and flags may differ", "%5.2f %-10s", "%f %s", "%.3f %12s", false},
      {"percent signs take no argument", "100%% of %d", "%d von 100%%", "", false},
      {"empty texts fall back to English", "%llu", "", "", false},
      {"C library 64-bit forms", "%lld %016llX", "%lld %016llX", "%lld %016llX", false},
      {"type differs", "%d", "%s", "", true},
      {"order differs", "%s %d", "%d %s", "", true},
      {"French misses one", "%s %d", "%s %d", "%s", true},
      {"star width takes an argument", "%*d", "%d", "", true},
      {"length differs", "%lld", "%d", "", true},
      {"Borland 64-bit integer", "%Ld", "", "", true},
      {"Borland 64-bit hex", "%16.16LX", "", "", true},
      {"unknown conversion", "%y", "", "", true},
      {"percent at the end", "50%", "", "", true},
      {"German alone is checked against French", "", "%d", "%s", true},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.why);
    const char* const table[] = {"KEY", c.english, c.german, c.french};
    // A new translator for each case keeps the faults of earlier cases out of the count.
    TPStringTranslator translator;
    Register(translator, table, 3);
    const std::vector<std::string> faults = translator.FindFormatMismatches();
    if (c.reported) {
      // Fatal on purpose: the next line reads faults[0], which does not exist in an empty vector.
      ASSERT_THAT(faults, SizeIs(1));
      // rfind with position 0 can match nowhere but at the start, so this tests for a prefix: the
      // fault names its key first.
      EXPECT_EQ(faults[0].rfind("KEY (", 0), 0u) << faults[0];
    } else {
      EXPECT_THAT(faults, IsEmpty());
    }
  }
}

// Every table the core runtime registers takes the same arguments in every
// language, so a translated text never misreads its arguments.
TEST(MessageTables, RegisteredTextsAgreeOnConversions) {
  // The two lookups after this call prove that the tables have arrived. Without them an empty
  // catalogue would also have no mismatches and the test would pass without checking anything.
  RegisterCommonMessageTables();
  ASSERT_EQ(GlobalTranslator().Translate("LOG_PRIO0", LANGUAGE_GERMAN), "Ausnahme");
  ASSERT_EQ(GlobalTranslator().Translate("MessageCaptionError", LANGUAGE_FRENCH), "Erreur");
  EXPECT_THAT(GlobalTranslator().FindFormatMismatches(), IsEmpty());
}

// Translating while a table with the same key is registered again sees
// either the old or the new text, whole.
TEST(TPStringTranslatorThreads, TranslateWhileRegistering) {
  const char* const first[] = {"SHARED", "first English text, long enough to live on the heap",
                               "erster deutscher Text, lang genug für den Heap"};
  const char* const second[] = {"SHARED", "second English text, long enough to live on the heap",
                                "zweiter deutscher Text, lang genug für den Heap"};
  TPStringTranslator translator;
  Register(translator, first, 2);

  constexpr int Registrations = 20000;
  constexpr int Readers = 3;
  // Set after the last registration, so the readers keep translating for as long as the texts
  // change.
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < Readers; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const std::string text = translator.Translate("SHARED");
        // The language and the table change in two separate steps, so a reader may meet each of
        // the four texts. An empty result counts as unexpected too: the key must not vanish while
        // it is being replaced.
        const bool known = text == first[1] || text == first[2] || text == second[1] || text == second[2];
        if (!known) unexpected.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < Registrations; ++i) {
      // Even passes select English and register the second table, odd passes select German and
      // register the first. Each registration thus replaces the texts of the one before.
      translator.SetLanguage(i % 2 ? LANGUAGE_GERMAN : LANGUAGE_ENGLISH);
      Register(translator, i % 2 ? first : second, 2);
    }
    done.store(true);
  });
  // The threads refer to the translator and the counters of this scope, so they must end before it
  // does. The joins also make the total final before it is checked.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
