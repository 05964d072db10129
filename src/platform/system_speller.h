// The desktop's spell-checking service (Enchant 2): the engine for English
// texts and the fallback for Danish ones. Narrow on purpose, so that a fake
// can stand in for it in tests and another platform's checker could sit
// beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

// One reported error in a text, in UTF-16 code units.
struct SystemSpellError {
  enum class Action { None, GetSuggestions, Replace, Delete };
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  Action action = Action::None;
  // Replace only; nothing when the checker could not hand it out.
  std::optional<std::string> replacement;
};

// A checker for one language. Every method is safe to call from the thread
// that created it; nothing is shared between checkers.
class SystemSpellChecker {
 public:
  virtual ~SystemSpellChecker() = default;
  // Nothing when the check itself failed.
  virtual std::optional<bool> check_word(std::string_view word) = 0;
  // Nothing when the request failed.
  virtual std::optional<std::vector<std::string>> suggest(std::string_view word) = 0;
  // Into the user's personal word list; false on failure.
  virtual bool add(std::string_view word) = 0;
  // The errors of a whole text, in text order; nothing when it cannot run.
  virtual std::optional<std::vector<SystemSpellError>> check_text(std::string_view text) = 0;
};

class SystemSpellService {
 public:
  virtual ~SystemSpellService() = default;
  // `tag` as "da-DK"; a failed query counts as not supported.
  virtual bool is_supported(std::string_view tag) = 0;
  virtual std::unique_ptr<SystemSpellChecker> create(std::string_view tag) = 0;
};

// A fresh service, or null when it cannot be started.
std::unique_ptr<SystemSpellService> open_system_spell_service();

// The whole-text check of the Enchant checker finds its words with this
// (the program's own candidate rules); each range is [from, to) in UTF-16.
struct SystemSpellWord {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::string word;
  bool repeated = false;  // the same word again, right after the one before
  bool period = false;    // a full stop follows it
};
using SystemSpellTokenizer = std::function<std::vector<SystemSpellWord>(std::string_view text)>;
void set_system_spell_tokenizer(SystemSpellTokenizer tokenizer);
// The words the installed tokenizer finds; none without one.
std::vector<SystemSpellWord> system_spell_words(std::string_view text);

// The user's locale from LANGUAGE, LC_ALL, LC_MESSAGES, LANG (the first set
// and not empty), as a tag: "en_AU.UTF-8" gives "en-AU". Nothing for "C" or
// "POSIX".
std::optional<std::string> system_locale_tag();

// Tests: replaces the service (null factory: the real one again).
using SystemSpellFactory = std::function<std::unique_ptr<SystemSpellService>()>;
void set_system_spell_factory_for_testing(SystemSpellFactory factory);

}  // namespace penvik
