// Full-text search over 10,000 generated Danish texts (about 20 MB): the time
// to build the index, then the median and 95th percentile of "search_library"
// for words found in 0 to all texts, beside `rg -l` over the same folder.
//
// PENVIK_SEARCH_CORPUS=<folder> keeps the generated texts there (made once,
// reused on later runs); otherwise they live in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "library/search.h"
#include "settings/settings.h"

// Registers its cases while the program's globals are set up, before main: a search and an rg case
// per query, three searches after a change, and a summary. The first case to call corpus() pays
// for generating the texts and building the index; later ones share the result. Each measuring
// case takes its own samples and leaves its percentiles in the map behind rows(). The summary
// reads that map and deletes the scratch folder, and the cases after a change copy figures from an
// earlier query's row, so the order of registration matters.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Also fixes the folder layout made by generate(): ten year folders with ten month folders of 100
// texts. No count in kPlaced may exceed it, since the words go to distinct texts.
constexpr int kTexts = 10'000;
constexpr int kSamples = 40;

// Words placed in exactly this many texts; the rest come from the vocabulary.
const std::vector<std::pair<std::string, int>> kPlaced = {
    {"fjeldrype", 1}, {"kantarel", 10}, {"vandmølle", 100}, {"sølvbryllup", 1000}};

// Queries measured, with the number of texts that hold them (filled in).
const std::vector<std::string> kQueries = {"xylofonkræmmer", "fjeldrype",   "kantarel", "vandmølle",
                                           "sølvbryllup",    "Sølvbryllup", "blåbær",   "om aften",
                                           "skov",           "og",          "qz",
                                           "ø"};

// Searches right after another program changed the library: one text
// rewritten, one text added (a new walk).
const std::string kAfterEdit = "sølvbryllup after an edit";
const std::string kAfterNewText = "sølvbryllup after a new text";
// A file system mounted and taken away elsewhere before each search: the
// watch cannot vouch then, so the search walks and checks every text's
// status (needs the right to mount; skipped without it).
const std::string kAfterMount = "sølvbryllup after a mount";

// The order matters, because make_text draws from the front of the list far more often. None of
// the words in kPlaced may be added here, or they would turn up in more texts than their count
// says. A word listed twice, such as "have", simply gets two chances to be drawn.
const char* const kVocabulary[] = {
    "og",         "i",        "at",       "det",          "en",         "den",       "til",
    "er",         "som",      "på",       "de",           "med",        "han",       "af",
    "for",        "ikke",     "der",      "var",          "mig",        "sig",       "men",
    "et",         "har",      "om",       "vi",           "min",        "havde",     "hun",
    "nu",         "over",     "da",       "fra",          "du",         "ud",        "sin",
    "dem",        "os",       "op",       "man",          "hans",       "hvor",      "eller",
    "hvad",       "skal",     "selv",     "her",          "alle",       "vil",       "blev",
    "kunne",      "ind",      "når",      "være",         "dog",        "noget",     "ville",
    "jo",         "deres",    "efter",    "ned",          "skulle",     "denne",     "end",
    "dette",      "mit",      "også",     "under",        "have",       "dig",       "anden",
    "hende",      "mine",     "alt",      "meget",        "sit",        "sine",      "vor",
    "mod",        "disse",    "hvis",     "din",          "nogle",      "hos",       "blive",
    "mange",      "ad",       "bliver",   "hendes",       "været",      "thi",       "jer",
    "sådan",      "hus",      "skov",     "sø",           "fjord",      "mark",      "gård",
    "bonde",      "køer",     "får",      "høst",         "sommer",     "vinter",    "efterår",
    "forår",      "regn",     "sne",      "blæst",        "sol",        "måne",      "stjerner",
    "nat",        "dag",      "morgen",   "aften",        "middag",     "brød",      "smør",
    "ost",        "æble",     "pære",     "blomme",       "kirsebær",   "jordbær",   "hindbær",
    "brombær",    "rødgrød",  "fløde",    "mælk",         "kaffe",      "te",        "øl",
    "vand",       "saft",     "bog",      "brev",         "avis",       "digt",      "sang",
    "fortælling", "eventyr",  "historie", "kapitel",      "side",       "ord",       "sætning",
    "linje",      "stol",     "bord",     "seng",         "dør",        "vindue",    "tag",
    "gulv",       "væg",      "trappe",   "have",         "hæk",        "træ",       "bøg",
    "eg",         "birk",     "gran",     "fyr",          "pil",        "ask",       "hyld",
    "rose",       "lilje",    "tulipan",  "valmue",       "kornblomst", "græs",      "mos",
    "lyng",       "klit",     "strand",   "bølge",        "skib",       "båd",       "åre",
    "sejl",       "havn",     "fisker",   "net",          "sild",       "torsk",     "ål",
    "laks",       "ørred",    "mågen",    "ternen",       "storken",    "svalen",    "lærken",
    "ugle",       "ræv",      "hare",     "rådyr",        "hjort",      "egern",     "pindsvin",
    "mus",        "kat",      "hund",     "hest",         "grisen",     "høne",      "hane",
    "gås",        "and",      "præst",    "lærer",        "smed",       "skomager",  "skrædder",
    "kromand",    "købmand",  "møller",   "tjenestepige", "karl",       "dreng",     "pige",
    "mor",        "far",      "bror",     "søster",       "bedstemor",  "bedstefar", "onkel",
    "tante",      "fætter",   "kusine",   "ven",          "nabo",       "fremmed",   "gæst",
    "konge",      "dronning", "prins",    "prinsesse",    "by",         "landsby",   "sogn",
    "kirke",      "skole",    "kro",      "vej",          "sti",        "bro",       "å",
    "mose",       "eng",      "bakke",    "dal",          "glad",       "trist",     "stor",
    "lille",      "gammel",   "ung",      "lang",         "kort",       "varm",      "kold",
    "mørk",       "lys",      "stille",   "høj",          "lav",        "smuk",      "grim",
    "rig",        "fattig",   "klog",     "dum",          "træt",       "gik",       "kom",
    "så",         "sagde",    "tænkte",   "lo",           "græd",       "sang",      "løb",
    "sov",        "spiste",   "drak",     "skrev",        "læste",      "købte",     "solgte",
    "byggede",    "plantede", "høstede",  "malkede",      "blåbær",     "krat",      "købmandens",
    "gårde",      "aftener"};

// Builds a heading and then sentences until the text has at least 2,000 bytes, working each word
// of `extra` in once. The generator is shared by the whole corpus, so one more draw here changes
// the texts that follow too.
std::string make_text(std::mt19937& rng, const std::vector<std::string>& extra) {
  static const std::size_t vocab = std::size(kVocabulary);
  // Zipf-like: early words of the list are far more common.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Cubing the draw pushes it towards zero: x = 0.5 gives 0.125, so half of the words come from
  // the first eighth of the list. The remainder keeps the index inside the list even if the
  // product were rounded up to its size.
  auto word = [&]() -> std::string {
    const double x = u(rng);
    return kVocabulary[static_cast<std::size_t>(x * x * x * static_cast<double>(vocab)) % vocab];
  };
  std::string text = "# " + word() + " " + word() + "\n\n";
  std::uniform_int_distribution<int> sentence_len(6, 18);
  // Byte offsets, kept below the 2,000 the text grows to, so that the words are spread over it
  // instead of gathering at the end.
  std::uniform_int_distribution<int> place(0, 1'800);
  std::vector<std::pair<int, std::string>> placed;
  for (const auto& w : extra) placed.emplace_back(place(rng), w);
  // Sorted by offset, so that the single cursor `next` can hand the words out in one pass.
  std::sort(placed.begin(), placed.end());
  // Index of the first word not yet placed. Those still waiting when the loop below ends are
  // appended as sentences of their own, so none is lost and the counts in kPlaced hold.
  std::size_t next = 0;
  int sentences = 0;
  while (text.size() < 2'000) {
    const int n = sentence_len(rng);
    std::string s;
    for (int i = 0; i < n; ++i) {
      std::string w = word();
      if (i == 0) {
        // Capitalise the first letter (ASCII or the three Danish letters).
        if (w[0] >= 'a' && w[0] <= 'z') {
          w[0] = static_cast<char>(w[0] - 'a' + 'A');
        } else if (w.starts_with("æ")) {
          // The three Danish letters take two bytes each in UTF-8, as do their capitals, so two
          // bytes are replaced by two.
          w.replace(0, 2, "Æ");
        } else if (w.starts_with("ø")) {
          w.replace(0, 2, "Ø");
        } else if (w.starts_with("å")) {
          w.replace(0, 2, "Å");
        }
      }
      s += (i ? " " : "") + w;
      // `text` does not grow until the sentence is finished, so the words that are due all land
      // right after its first word. With an offset of 500, that is the first sentence to begin at
      // byte 500 or later.
      while (next < placed.size() && static_cast<std::size_t>(placed[next].first) <= text.size()) {
        s += " " + placed[next++].second;
      }
    }
    text += s + ". ";
    if (++sentences % 5 == 0) text += "\n\n";
  }
  while (next < placed.size()) text += placed[next++].second + ". ";
  text += "\n";
  return text;
}

// What the cases share: where the run lives and what building the index cost. `folder` lies inside
// `scratch` unless PENVIK_SEARCH_CORPUS names another place, and then it outlives the removal of
// `scratch`.
struct Corpus {
  fs::path scratch;  // home and data folder of the run
  fs::path folder;
  fs::path home;
  std::uint64_t bytes = 0;
  // Covers listing the files as well as updating the index, but not generating the texts.
  double index_ms = 0;
  std::map<std::string, int> texts_holding;  // by lower-cased query
};

// The seed is fixed, so runs with the same standard library get the same texts; the distributions
// and the shuffle may differ between libraries.
void generate(const fs::path& folder) {
  std::mt19937 rng(20'260'514);
  std::vector<std::vector<std::string>> extras(kTexts);
  for (const auto& [w, count] : kPlaced) {
    std::vector<int> ids(kTexts);
    for (int i = 0; i < kTexts; ++i) ids[i] = i;
    // Taking the first `count` of a shuffled list picks distinct texts, which independent draws
    // would not ensure. The list is made and shuffled anew for each word, so one text can receive
    // several of them.
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < count; ++i) extras[ids[i]].push_back(w);
  }
  for (int i = 0; i < kTexts; ++i) {
    // Text 3412 goes to år-2003 (2000 + 3) and måned-5 (34 % 10 + 1). BM_SearchAfterChange spells
    // out that path, so the two must change together.
    const fs::path dir = folder / ("år-" + std::to_string(2000 + i / 1000)) /
                         ("måned-" + std::to_string(1 + (i / 100) % 10));
    fs::create_directories(dir);
    std::ofstream(dir / ("tekst-" + std::to_string(i) + ".md"), std::ios::binary)
        << make_text(rng, extras[i]);
  }
}

// The set-up runs once, on the first call, and takes long. The measuring cases therefore call this
// before their timed loop.
Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/penvik-search-bench-XXXXXX";
    const fs::path scratch = mkdtemp(tmpl);
    out.scratch = scratch;
    out.home = scratch / "home";
    fs::create_directories(out.home);
    // Both variables are set before the first penvik call below, so whatever looks them up from
    // there on finds the scratch folder and not the user's own.
    setenv("HOME", out.home.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    // An empty value counts as not set.
    if (const char* keep = std::getenv("PENVIK_SEARCH_CORPUS"); keep && *keep) {
      out.folder = keep;
    } else {
      out.folder = scratch / "bibliotek";
    }
    // The presence of år-2000 alone decides whether a kept corpus is reused. A change to
    // make_text, kPlaced or kTexts reaches such a corpus only once it has been removed.
    if (!fs::exists(out.folder / "år-2000")) generate(out.folder);
    for (const auto& e : fs::recursive_directory_iterator(out.folder)) {
      if (e.is_regular_file()) out.bytes += e.file_size();
    }
    // Only the list of libraries is replaced; the other settings are written back as they were
    // loaded.
    penvik::Settings settings = penvik::load_settings();
    settings.libraries = {out.folder};
    (void)penvik::write_settings(settings);
    penvik::register_search_commands();
    if (!penvik::open_search_index()) std::fprintf(stderr, "search.sqlite did not open\n");
    // The clock starts after the texts are written and their sizes summed, so neither counts as
    // indexing.
    const auto start = std::chrono::steady_clock::now();
    auto files = penvik::collect_library_files(settings.libraries);
    auto read = penvik::update_search_index(*penvik::search_index(), *files, [] { return false; });
    out.index_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "indexed %llu texts (%.1f MB) in %.0f ms\n",
                 static_cast<unsigned long long>(read.value_or(0)),
                 static_cast<double>(out.bytes) / 1e6, out.index_ms);
    return out;
  }();
  return c;
}

// Picks the nearest sample and does not interpolate; `v` is a copy, so sorting leaves the caller's
// order alone, and it must not be empty. With 40 samples, p = 0.5 gives 19.5 + 0.5, index 20, and
// p = 0.95 gives 37.05 + 0.5, cut to index 37, so two slower samples lie above it. p = 0 gives the
// minimum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Tries to run rg once and remembers the answer, so the cases can ask freely.
bool have_rg() {
  static const bool found = [] {
    pid_t pid;
    const char* argv[] = {"rg", "--version", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "rg", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that could not be started may show up as a failed spawn or as a child that exits
    // with 127; the test of rc and this one cover both.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return found;
}

// Runs `rg -l -i -F` (files that hold the words in any letter case); answers
// the number of files listed when `count` is set.
int run_rg(const std::string& query, const fs::path& folder, bool count) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end; it has no use for the read end.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  const std::string dir = folder.string();
  // "--" ends the options, so a query that begins with a dash is still taken as text to search
  // for.
  const char* argv[] = {"rg", "-l", "-i", "-F", "--", query.c_str(), dir.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "rg", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Must come before the reading: while this process holds a write end, read() would never report
  // the end of the output.
  close(pipefd[1]);
  int lines = 0;
  char buf[65536];
  ssize_t n;
  // The output is drained even when nothing is counted, since rg would otherwise block once the
  // pipe is full.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
    if (count) lines += static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  close(pipefd[0]);
  // Tested only here so that the pipe is closed on both paths. After a failed spawn no child holds
  // the write end, and the loop above ends at once.
  if (rc != 0) return -1;
  int status = 0;
  // Reaps the child. The status is not examined, because rg exits with 1 when nothing matches, and
  // that is a proper count of 0.
  waitpid(pid, &status, 0);
  return lines;
}

int rg_count(const std::string& query, const fs::path& folder) {
  return run_rg(query, folder, true);
}

// One line of the summary. The search cases fill the plain fields and BM_RgFilesWithMatches the rg
// ones; -1 marks a figure that was not obtained.
struct Row {
  double min = 0, median = 0, p95 = 0, rg_min = -1, rg_median = -1, rg_p95 = -1;
  std::size_t hits = 0;
  int texts = -1;
};
// Keyed by query or by the label of a change. Asking for a missing key creates a row of defaults,
// and references to other rows stay valid when that happens.
std::map<std::string, Row>& rows() {
  static std::map<std::string, Row> r;
  return r;
}

void BM_SearchLibrary(benchmark::State& state, const std::string& query) {
  // Comes before the lookup of the handler, because the first call to corpus() is what registers
  // the search commands.
  Corpus& c = corpus();
  const auto* handler = penvik::find_bound_command("search_library");
  std::vector<double> samples;
  std::size_t hits = 0;
  for (auto _ : state) {
    // The case is registered with one iteration, so this loop supplies the samples. The time the
    // benchmark library itself reports is thus that of all 40 searches together.
    for (int i = 0; i < kSamples; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = (*handler)(penvik::CallContext{}, penvik::Json{{"query", query}});
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      // The size of the last reply; a failed search counts as 0 hits.
      hits = reply ? reply->size() : 0;
      benchmark::DoNotOptimize(reply);
    }
  }
  Row& row = rows()[query];
  row.min = percentile(samples, 0);
  row.median = percentile(samples, 0.5);
  row.p95 = percentile(samples, 0.95);
  row.hits = hits;
  // Counted outside the timed loop. Without rg the number stays -1, and the summary then leaves
  // out the time targets.
  if (have_rg()) row.texts = rg_count(query, c.folder);
  state.counters["median_ms"] = row.median;
  state.counters["p95_ms"] = row.p95;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["texts"] = row.texts;
}

// Makes one change before each search and times the search alone. A label that is neither of the
// two tested here means the edit of an existing text.
void BM_SearchAfterChange(benchmark::State& state, const std::string& label) {
  Corpus& c = corpus();
  const auto* handler = penvik::find_bound_command("search_library");
  const bool new_text = label == kAfterNewText;
  const bool mount = label == kAfterMount;
  const fs::path mount_point = c.scratch / "monteret";
  if (mount) {
    fs::create_directories(mount_point);
    // A trial mount, so that a run without the right to mount is skipped before any sample is
    // taken.
    if (::mount("penvik-bench", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) {
      state.SkipWithError("no right to mount");
      return;
    }
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  // Where generate() puts text 3412.
  const fs::path edited = c.folder / "år-2003" / "måned-5" / "tekst-3412.md";
  std::vector<double> samples;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      if (mount) {
        ::mount("penvik-bench", mount_point.c_str(), "tmpfs", 0, nullptr);
        ::umount2(mount_point.c_str(), MNT_DETACH);
      } else if (new_text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the clock starts. The text holds the word searched for, so it belongs among the
        // matches.
        std::ofstream(c.folder / ("ny-" + std::to_string(i) + ".md")) << "sølvbryllup " << i;
      } else {
        // Appending changes the file's size but adds no occurrence of the word searched for.
        std::ofstream(edited, std::ios::app) << "\nEn linje mere " << i << ".\n";
      }
      const auto start = std::chrono::steady_clock::now();
      auto reply = (*handler)(penvik::CallContext{}, penvik::Json{{"query", "sølvbryllup"}});
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      hits = reply ? reply->size() : 0;
    }
  }
  // Takes the added texts away again, so that a kept corpus does not grow in number and the counts
  // stay true for the next run. A file that is already gone raises no error.
  for (int i = 0; i < kSamples && new_text; ++i) {
    std::error_code ec;
    fs::remove(c.folder / ("ny-" + std::to_string(i) + ".md"), ec);
  }
  Row& row = rows()[label];
  row.min = percentile(samples, 0);
  row.median = percentile(samples, 0.5);
  row.p95 = percentile(samples, 0.95);
  row.hits = hits;
  // The searches here use this same word, so its count and its rg times are borrowed from the
  // plain query. Those cases must have run before; otherwise the defaults of -1 are copied.
  row.texts = rows()["sølvbryllup"].texts;
  const Row& rg = rows()["sølvbryllup"];
  row.rg_min = rg.rg_min;
  row.rg_median = rg.rg_median;
  row.rg_p95 = rg.rg_p95;
  state.counters["median_ms"] = row.median;
}

void BM_RgFilesWithMatches(benchmark::State& state, const std::string& query) {
  Corpus& c = corpus();
  if (!have_rg()) {
    state.SkipWithError("rg is not installed (apt-get install ripgrep)");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // The time includes starting the process and reading its whole output, but not counting the
      // lines.
      benchmark::DoNotOptimize(run_rg(query, c.folder, false));
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  Row& row = rows()[query];
  // Touches only the rg fields, since the search case for the same query keeps its figures in this
  // row.
  row.rg_min = percentile(samples, 0);
  row.rg_median = percentile(samples, 0.5);
  row.rg_p95 = percentile(samples, 0.95);
  state.counters["median_ms"] = row.rg_median;
  state.counters["p95_ms"] = row.rg_p95;
}

double load_average() {
  // -1 when the system gives no load average.
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Not a measurement: prints the two sides next to each other and checks the targets.
void BM_Summary(benchmark::State& state) {
  // The benchmark library requires the loop to be run to its end, even with nothing to time.
  for (auto _ : state) {
  }
  const Corpus& c = corpus();
  std::printf(
      "\nsearch_library beside rg -l -i -F, %d texts, %.1f MB, index built in %.0f ms, "
      "%d runs each, load average %.1f\n",
      kTexts, static_cast<double>(c.bytes) / 1e6, c.index_ms, kSamples, load_average());
  std::printf("%-28s %6s %5s %8s %8s %8s %8s %8s %8s  %s\n", "query", "texts", "hits", "min",
              "median", "p95", "rg min", "rg med", "rg p95", "targets (ms)");
  std::vector<std::string> labels(kQueries.begin(), kQueries.end());
  labels.push_back(kAfterEdit);
  labels.push_back(kAfterNewText);
  labels.push_back(kAfterMount);
  for (const auto& q : labels) {
    const Row& r = rows()[q];
    std::string verdict;
    // The time targets apply to words found in at most 1,000 texts, so "sølvbryllup" is just
    // inside. A median of 8 ms with a 95th percentile of 31 ms reads "median ok, P95 OVER 30 ms".
    if (r.texts >= 0 && r.texts <= 1000) {
      verdict += (r.median <= 10 ? "median ok" : "MEDIAN OVER 10 ms");
      verdict += (r.p95 <= 30 ? ", p95 ok" : ", P95 OVER 30 ms");
    }
    // Compared only when rg was measured; equal medians count as faster.
    if (r.rg_median >= 0) {
      verdict += std::string(verdict.empty() ? "" : ", ") +
                 (r.median <= r.rg_median ? "faster than rg" : "SLOWER THAN RG");
    }
    std::printf("%-28s %6d %5zu %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f  %s\n", q.c_str(), r.texts,
                r.hits, r.min, r.median, r.p95, r.rg_min, r.rg_median, r.rg_p95, verdict.c_str());
  }
  std::printf("\n");
  std::error_code ec;
  // Nothing that needs the index or the generated texts may run after this. A corpus kept
  // elsewhere through PENVIK_SEARCH_CORPUS is not touched.
  fs::remove_all(c.scratch, ec);
}

// The value is of no interest: initialising it is what registers the cases. It has to stand below
// kQueries and the labels, as globals in one source file are initialised from top to bottom.
const bool registered = [] {
  for (const auto& q : kQueries) {
    benchmark::RegisterBenchmark(("search_library/" + q).c_str(), BM_SearchLibrary, q)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("rg -l/" + q).c_str(), BM_RgFilesWithMatches, q)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Registered after the plain queries, so that those meet an unchanged library and the row for
  // "sølvbryllup" is filled when these cases copy from it.
  for (const auto& label : {kAfterEdit, kAfterNewText, kAfterMount}) {
    benchmark::RegisterBenchmark(("search_library/" + label).c_str(), BM_SearchAfterChange, label)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Last, because it prints what the others left in rows() and then removes the scratch folder.
  benchmark::RegisterBenchmark("summary", BM_Summary)->Iterations(1);
  return true;
}();

}  // namespace
