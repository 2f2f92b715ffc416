/*
 * Stores the texts of each key by language, looks them up with a fallback to the first language,
 * and compares the printf arguments that a key's texts take. AddStringArray writes the map under
 * the exclusive lock; Translate and FindFormatMismatches share the lock, so lookups can run side
 * by side. The current language is an atomic outside that lock. A text's index in its list is the
 * language number minus one.
 */
#include "Common/Runtime/TPStringTranslator.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPLog.h"

namespace {

// In the order of the text columns: name i belongs to texts[i].
constexpr const char* LanguageNames[TPStringTranslator::LanguageCount] = {"English", "German",
                                                                          "French"};

constexpr std::string_view FlagChars = "-+ #0'";
constexpr std::string_view DigitChars = "0123456789";
constexpr std::string_view LengthChars = "hlLqjzt";
constexpr std::string_view ConversionChars = "diouxXeEfFgGaAcspn";
constexpr std::string_view IntegerConversions = "diouxX";
// The run of length characters must equal one of these entries as a whole, so "hhh" is refused;
// the empty entry stands for no modifier.
constexpr std::string_view LengthModifiers[] = {"", "hh", "h", "l", "ll", "L", "q", "j", "z", "t"};

bool IsLanguage(int language) {
  return language >= LANGUAGE_ENGLISH && language <= TPStringTranslator::LanguageCount;
}

// A null text is stored as empty, which lookups treat as not translated.
const char* TableText(const char* text) { return text ? text : ""; }

size_t SkipChars(std::string_view text, size_t pos, std::string_view chars) {
  while (pos < text.size() && chars.find(text[pos]) != std::string_view::npos) ++pos;
  return pos;
}

// A width or precision; "*" takes an int argument, so it is part of the signature.
size_t SkipField(std::string_view text, size_t pos, std::string& signature) {
  if (pos < text.size() && text[pos] == '*') {
    signature += "* ";
    return pos + 1;
  }
  return SkipChars(text, pos, DigitChars);
}

// The arguments a printf format takes: length modifier and conversion of each
// conversion in order, plus every "*". Flags, widths and precisions are left
// out, as a language may lay out its text differently. `fault` tells why a
// format cannot be used with the C library.
struct FormatSignature {
  std::string signature;
  std::string fault;
};

// Example: "%-5.2f of %*d" gives "f * d ". The flag, width and precision of the first conversion
// vanish, while the star stays because it takes an argument.
FormatSignature ReadFormatSignature(std::string_view text) {
  FormatSignature result;
  for (size_t pos = text.find('%'); pos != std::string_view::npos; pos = text.find('%', pos)) {
    const size_t start = pos++;
    // "%%" prints a percent sign and takes no argument.
    if (pos < text.size() && text[pos] == '%') {
      ++pos;
      continue;
    }
    pos = SkipChars(text, pos, FlagChars);
    pos = SkipField(text, pos, result.signature);
    if (pos < text.size() && text[pos] == '.') pos = SkipField(text, pos + 1, result.signature);
    const size_t lengthStart = pos;
    pos = SkipChars(text, pos, LengthChars);
    const std::string_view length = text.substr(lengthStart, pos - lengthStart);
    // substr stops at the end of the text, so a lone "%" closing a format is reported as "%"
    // without reading past it.
    const std::string conversionText(text.substr(start, pos + 1 - start));
    if (pos >= text.size() || ConversionChars.find(text[pos]) == std::string_view::npos ||
        std::ranges::find(LengthModifiers, length) == std::end(LengthModifiers)) {
      result.fault = "unknown conversion \"" + conversionText + "\"";
      return result;
    }
    const char conversion = text[pos++];
    // "L" is refused for integers only: "%Ld" is a fault, "%Lf" passes.
    if (length == "L" && IntegerConversions.find(conversion) != std::string_view::npos) {
      result.fault = "Borland conversion \"" + conversionText + "\" (write \"ll\")";
      return result;
    }
    result.signature.append(length).append(1, conversion).append(1, ' ');
  }
  return result;
}

}  // namespace

void TPStringTranslator::AddStringArray(const char* const* table, int rows, int textsPerRow) {
  if (!table || rows <= 0 || textsPerRow < 0) return;
  // A row is a key followed by its texts: with 3 texts per row, the keys sit at 0, 4 and 8.
  const size_t rowLength = static_cast<size_t>(textsPerRow) + 1;
  // Texts beyond LanguageCount are skipped; with fewer, the remaining languages of a new key stay
  // empty.
  const int carried = std::min(textsPerRow, LanguageCount);
  size_t keyIndex = 0;
  try {
    std::unique_lock guard(lock_);
    for (int row = 0; row < rows; ++row) {
      keyIndex = static_cast<size_t>(row) * rowLength;
      // A key that is already there keeps its list, and the texts this table carries overwrite the
      // old ones.
      TPTranslationList& texts = texts_[TableText(table[keyIndex])];
      texts.resize(LanguageCount);
      for (int i = 0; i < carried; ++i) texts[i] = TableText(table[keyIndex + 1 + i]);
    }
  } catch (...) {
    // The rows before the failing one stay registered.
    if (IsDevelopmentBuild(false)) {
      LogError("AddStringArray Error. Exception - FirstKey: # %s # - i: %i!", TableText(table[0]),
               static_cast<int>(keyIndex));
    }
  }
}

// A number that is no language means the current one. An unknown key gives an empty string. The
// result is a copy, so it stays valid when the table changes after the lock is released.
std::string TPStringTranslator::Translate(std::string_view key, int language) const {
  if (!IsLanguage(language)) language = currentLanguage_.load(std::memory_order_relaxed);
  std::shared_lock guard(lock_);
  const auto entry = texts_.find(key);
  if (entry == texts_.end()) return {};
  const TPTranslationList& texts = entry->second;
  const std::string& text = texts[language - 1];
  return text.empty() ? texts[0] : text;
}

void TPStringTranslator::SetLanguage(int language) {
  currentLanguage_.store(IsLanguage(language) ? language : LANGUAGE_ENGLISH,
                         std::memory_order_relaxed);
}

// The first usable text of a key sets the reference: after an English "%d", a German "%s" is
// reported, and so is "%ld". Texts with a fault of their own are reported but never become the
// reference.
std::vector<std::string> TPStringTranslator::FindFormatMismatches() const {
  std::vector<std::string> faults;
  std::shared_lock guard(lock_);
  for (const auto& [key, texts] : texts_) {
    std::string reference;
    int referenceLanguage = -1;
    for (int i = 0; i < LanguageCount; ++i) {
      if (texts[i].empty()) continue;
      const FormatSignature format = ReadFormatSignature(texts[i]);
      const std::string where = key + " (" + LanguageNames[i] + "): ";
      if (!format.fault.empty()) {
        faults.push_back(where + format.fault);
      } else if (referenceLanguage < 0) {
        reference = format.signature;
        referenceLanguage = i;
      } else if (format.signature != reference) {
        faults.push_back(where + "arguments \"" + format.signature + "\" differ from " +
                         LanguageNames[referenceLanguage] + " \"" + reference + "\"");
      }
    }
  }
  return faults;
}

// Never deleted, so destructors of other static objects can still translate while the program
// ends.
TPStringTranslator& GlobalTranslator() {
  static TPStringTranslator* const translator = new TPStringTranslator;
  return *translator;
}
