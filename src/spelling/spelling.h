// Spelling: the Danish speller (hunspell with the shipped da_DK dictionary and
// the user's own words in ordbog.txt), the desktop's spell checker for
// English texts and as fallback, the whole-text check and the spell commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/system_speller.h"

namespace penvik {

struct SpellConfig {
  std::filesystem::path aff_path;
  std::filesystem::path dic_path;
  std::vector<std::filesystem::path> import_sources;
  std::optional<std::filesystem::path> user_list;
};

// The configuration for a dictionary folder: its da_DK files, the import
// sources under APPDATA (when set) and ordbog.txt in the data folder.
SpellConfig make_spell_config(const std::filesystem::path& dictionary_folder);

// Once-set: marks that the program runs (log lines and "spell-added" are sent
// only then), and the configuration. A second call keeps the first value.
void set_spell_app_handle();
void set_spell_config(SpellConfig config);

// Set-up: sets the configuration for `dictionary_folder` and starts the
// loader thread.
void start_speller(const std::filesystem::path& dictionary_folder);
// The loader thread's body: loads the Danish dictionary once.
void preload_speller();
// Started into the tray: the configuration only; the dictionary loads at
// the first check or when start_deferred_speller starts the loader thread
// (once; nothing unless deferred).
void defer_speller(const std::filesystem::path& dictionary_folder);
void start_deferred_speller();

enum class SpellerLoad { NotLoaded, Loaded, Failed };

// For the context menu: never blocks and never loads. Nothing when the
// speller is busy right now.
struct SpellerStatus {
  bool configured = false;
  SpellerLoad load = SpellerLoad::NotLoaded;
};
std::optional<SpellerStatus> try_speller_status();
// The same, and with the dictionary loaded, whether it accepts `word`. Waits
// a moment for the speller, ahead of any batch (which steps aside between two
// words); nothing when it stays busy, as while the dictionary loads.
struct MenuWordProbe {
  SpellerStatus status;
  bool correct = false;
};
std::optional<MenuWordProbe> try_check_word_for_menu(std::string_view word);

// One flagged word; offsets in UTF-16 code units, `to` exclusive. One empty
// suggestion means: offer to delete the word.
struct SpellIssue {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::string word;
  std::vector<std::string> suggestions;
  bool operator==(const SpellIssue&) const = default;
};
Json spell_issue_to_json(const SpellIssue& issue);

// True when the Danish speller is used (loading it first if needed).
bool ensure_speller();
// Checks one word with the loaded Danish speller (locks it itself); false
// when it is not loaded.
bool danish_word_ok(std::string_view word);
// At most 5 suggestions; empty when there is no dictionary.
std::vector<std::string> suggest_word(std::string_view word);
// Adds a word to the user's words of the active engine.
Status add_to_dictionary(std::string_view word);

// Word lists as read: UTF-16LE with BOM, UTF-8 with or without BOM; trimmed
// lines, no empties, no "#" lines, single words only.
std::vector<std::string> parse_word_list(std::string_view bytes);
std::vector<std::string> read_word_list(const std::filesystem::path& path);
// 1 to 100 characters, none white space or a control character.
bool is_single_word(std::string_view text);

// The words of a text worth checking, with the repeated-word flag, for the
// system checker: a single letter comes only when it repeats the one before.
std::vector<SystemSpellWord> spell_candidates(std::string_view text);
// The whole-text check.
Result<std::vector<SpellIssue>> check_text_spelling(std::string_view text);

// --- The system spell checker ------------------------------------------------

// The languages tried, in order, for the current interface language.
std::vector<std::string> system_spell_candidates(const std::optional<std::string>& locale_tag);
Result<std::unique_ptr<SystemSpellChecker>> windows_spell_checker();
bool windows_check_word(SystemSpellChecker& checker, std::string_view word);
Result<std::vector<bool>> windows_check_words(const std::vector<std::string>& words);
std::vector<std::string> windows_suggestions(SystemSpellChecker& checker, std::string_view word);
Result<std::vector<std::string>> windows_suggest(std::string_view word);
Result<std::vector<SpellIssue>> windows_check_text(std::string_view text);

// "spell_check", "spell_check_words", "spell_suggest", "spell_add".
void register_spelling_commands();

// Tests only.
void reset_spelling_for_testing();
// How many times the text check has locked the speller for a batch.
std::uint64_t spell_batch_locks_for_testing();
// The number of words in the suggestion cache.
std::size_t suggestion_cache_size_for_testing();
// The number of keys in the word check's cache.
std::size_t check_cache_size_for_testing();
// True when the Danish speller was ever asked for a word's spelling.
std::uint64_t danish_checks_for_testing();

}  // namespace penvik
