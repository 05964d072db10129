// Spelling with the shipped Danish dictionary: "spell_check" of a text of
// 100,000 words (goal at least 60,000 words/s), "spell_check_words" of the
// 5,000 words the editor sends at most (goal at most 100 ms), and loading the
// dictionary (goal at most 250 ms; it runs on the loader thread, off the
// start path). Words come from the dictionary itself, so the text is real
// Danish vocabulary, misspelt only where a case says so. The speller
// remembers the words it has judged: a case that measures a first check
// loads it anew before each run.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/json.h"
#include "core/language.h"
#include "spelling/spelling.h"
#include "start/setup.h"

namespace fs = std::filesystem;

namespace {

// A throw-away HOME so that ordbog.txt lands nowhere real.
void private_home() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (fs::temp_directory_path() / "penvik-spellbench-XXXXXX").string();
  const char* home = ::mkdtemp(tmpl.data());
  ::setenv("HOME", home, 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("APPDATA");
  penvik::set_ui_english(false);
}

void load_shipped() {
  private_home();
  penvik::reset_spelling_for_testing();
  penvik::set_spell_config(penvik::make_spell_config(penvik::dictionary_folder()));
  penvik::ensure_speller();
}

bool plain_lower_word(const std::string& w) {
  if (w.size() < 2) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    if (c >= 'a' && c <= 'z') continue;
    // æ ø å as UTF-8
    if (c == 0xC3 && i + 1 < w.size()) {
      const unsigned char d = static_cast<unsigned char>(w[i + 1]);
      if (d == 0xA6 || d == 0xB8 || d == 0xA5) {
        ++i;
        continue;
      }
    }
    return false;
  }
  return true;
}

// Up to `n` words of the dictionary that the speller accepts on their own.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    load_shipped();
    std::vector<std::string> all;
    std::ifstream in(penvik::dictionary_folder() / "da_DK.dic");
    std::string line;
    std::getline(in, line);  // the count
    while (std::getline(in, line)) {
      std::string w = line.substr(0, line.find('/'));
      if (plain_lower_word(w)) all.push_back(std::move(w));
    }
    std::mt19937 rng(47);
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<std::string> out;
    for (const std::string& w : all) {
      if (out.size() == 20'000) break;
      if (penvik::danish_word_ok(w)) out.push_back(w);
    }
    return out;
  }();
  return words;
}

std::string text_of(std::size_t count) {
  const auto& words = vocabulary();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += words[pick(rng)];
    text += (i % 12 == 11) ? ". " : " ";
  }
  return text;
}

std::optional<penvik::Reply> call(std::string_view name, const penvik::Json& args) {
  std::optional<penvik::Reply> answer;
  penvik::dispatch_command(name, args, penvik::CallContext{},
                           [&](penvik::Reply r) { answer = std::move(r); });
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  return answer;
}

void BM_SpellCheckText(benchmark::State& state) {
  const std::string text = text_of(100'000);
  load_shipped();
  penvik::register_all_commands();
  for (auto _ : state) {
    state.PauseTiming();
    load_shipped();
    state.ResumeTiming();
    auto issues = penvik::check_text_spelling(text);
    benchmark::DoNotOptimize(issues);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_SpellCheckText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The walk-through's first card: "spell_check" of 5,000 words of which every
// fiftieth is misspelt (a letter doubled), with what comes with the list.
// Target: <= 2 s.
void BM_SpellCheckFirstCard(benchmark::State& state) {
  const auto& words = vocabulary();
  std::string text;
  for (std::size_t i = 0; i < 5'000; ++i) {
    std::string w = words[(i * 7919) % words.size()];
    if (i % 50 == 49 && w.size() > 2) w.insert(1, 1, w[1]);
    text += w;
    text += (i % 12 == 11) ? ". " : " ";
  }
  load_shipped();
  penvik::register_all_commands();
  // Once: a second run would find the suggestions remembered.
  for (auto _ : state) {
    auto answer = call("spell_check", penvik::Json{{"text", text}});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SpellCheckFirstCard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same 5,000 words again and again: after the first call the speller
// remembers them.
void BM_SpellCheckWords(benchmark::State& state) {
  const auto& words = vocabulary();
  penvik::Json list = penvik::Json::array();
  for (std::size_t i = 0; i < 5'000; ++i) list.push_back(words[(i * 7919) % words.size()]);
  const penvik::Json args{{"words", list}};
  load_shipped();
  penvik::register_all_commands();
  for (auto _ : state) {
    auto answer = call("spell_check_words", args);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5'000);
}
BENCHMARK(BM_SpellCheckWords)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with nothing remembered from an earlier call, as a page's first
// call meets it: Arg 0, 5,000 distinct dictionary words, every twentieth
// misspelt; Arg 1, the list bench/spellcheck_bridge.mjs sends (twenty words
// of which four are misspelt, every seventh with a letter added), where the
// misspelt words' compound search takes most of the time.
void BM_SpellCheckWordsFirstTime(benchmark::State& state) {
  static const char* const kBridgeBase[] = {"hus",   "skoven", "aften",  "hun",    "vandmølle",
                                            "kaffe", "stille", "brevet", "søster", "morgen",
                                            "sne",   "lyset",  "gik",    "havet",  "husett",
                                            "skovn", "aftn",   "kafe",   "Bergen", "København"};
  const auto& words = vocabulary();
  penvik::Json list = penvik::Json::array();
  for (std::size_t i = 0; i < 5'000; ++i) {
    if (state.range(0) == 0) {
      std::string w = words[i % words.size()];
      if (i % 20 == 19) w.insert(1, 1, w[1]);
      list.push_back(w);
    } else {
      std::string w = kBridgeBase[i % 20];
      if (i % 7 == 0) w.push_back(static_cast<char>('a' + i % 26));
      list.push_back(w);
    }
  }
  const penvik::Json args{{"words", list}};
  penvik::register_all_commands();
  for (auto _ : state) {
    state.PauseTiming();
    load_shipped();
    state.ResumeTiming();
    auto answer = call("spell_check_words", args);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SpellCheckWordsFirstTime)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_LoadDictionary(benchmark::State& state) {
  private_home();
  for (auto _ : state) {
    penvik::reset_spelling_for_testing();
    penvik::set_spell_config(penvik::make_spell_config(penvik::dictionary_folder()));
    benchmark::DoNotOptimize(penvik::ensure_speller());
  }
}
BENCHMARK(BM_LoadDictionary)->Unit(benchmark::kMillisecond)->Iterations(10);

// English texts go to the desktop's checker (Enchant): "spell_check_words"
// of the twenty words a page sends for a paragraph, and "spell_suggest" of
// one misspelt word, each call as the page makes it.
void BM_EnglishCall(benchmark::State& state) {
  private_home();
  ::setenv("XDG_CONFIG_HOME", (fs::path(::getenv("HOME")) / ".config").c_str(), 1);
  ::setenv("LANGUAGE", "en_US", 1);
  penvik::reset_spelling_for_testing();
  penvik::set_ui_english(true);
  penvik::register_all_commands();
  penvik::Json words = penvik::Json::array();
  for (const char* w : {"The", "morning", "light", "fell", "across", "the", "kitchen", "table", "and",
                        "she", "wrote", "anotther", "line", "before", "the", "coffee", "went",
                        "cold", "again.", "Tuesday"})
    words.push_back(w);
  const bool suggest = state.range(0) == 1;
  const std::string name = suggest ? "spell_suggest" : "spell_check_words";
  const penvik::Json args = suggest ? penvik::Json{{"word", "anotther"}} : penvik::Json{{"words", words}};
  for (auto _ : state) {
    auto answer = call(name, args);
    if (!answer || !*answer) {
      state.SkipWithError("the system checker did not answer");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(name);
  penvik::set_ui_english(false);
}
BENCHMARK(BM_EnglishCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
