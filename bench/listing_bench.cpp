// Library listings over generated Danish texts: "list_folder" of a folder of
// 1,000 texts with the metadata cache warm, and "library_index" of 10,000
// texts with the cache and the watched walk warm, with only
// bibliotek-indeks.json (a new run: the libraries walked again), and with
// nothing cached. The page cache is warm in every case.
// Targets: warm listing <= 15 ms, warm index (also with its JSON text) <= 200 ms,
// cold index <= 1.5 s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/library.h"
#include "library/search.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

const char* const kWords[] = {"og",     "skoven", "aften",  "hun", "vandmølle", "kaffe", "stille",
                              "brevet", "søster", "morgen", "sne", "lyset",     "gik",   "havet"};

struct Corpus {
  fs::path root;
  fs::path library;
  fs::path folder;  // 1,000 texts directly in it
  Corpus() {
    char tmpl[] = "/tmp/penvik-listing-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "home");
    fs::create_directories(root / "data" / "dk.morvela.penvik");
    library = root / "Bibliotek";
    folder = library / "Stor mappe";
    fs::create_directories(folder);
    std::mt19937 rng(7);
    auto text = [&](int i) {
      std::string t = "<!-- kx:status vaerdi=igang -->\n# Tekst " + std::to_string(i) + "\n\n";
      for (int w = 0; w < 300; ++w) t += std::string(kWords[rng() % std::size(kWords)]) + " ";
      t += "\n\n#roman #udkast\n";
      return t;
    };
    int n = 0;
    for (int i = 0; i < 1000; ++i)
      std::ofstream(folder / ("t" + std::to_string(i) + ".md")) << text(n++);
    for (int d = 0; d < 90; ++d) {
      const fs::path sub = library / ("Mappe " + std::to_string(d));
      fs::create_directories(sub);
      for (int i = 0; i < 100; ++i)
        std::ofstream(sub / ("k" + std::to_string(i) + ".md")) << text(n++);
    }
    penvik::Settings s = penvik::load_settings();
    s.libraries = {library};
    (void)penvik::write_settings(s);
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path index() const { return root / "data" / "dk.morvela.penvik" / "bibliotek-indeks.json"; }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ListFolderWarm(benchmark::State& state) {
  Corpus& c = corpus();
  (void)penvik::list_folder(c.folder);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::list_folder(c.folder));
}

void BM_LibraryIndexWarm(benchmark::State& state) {
  Corpus& c = corpus();
  (void)penvik::library_index();
  for (auto _ : state) benchmark::DoNotOptimize(penvik::library_index());
}

// The same with the answer's JSON text, as the bridge hands it to the page.
void BM_LibraryIndexWarmWithText(benchmark::State& state) {
  Corpus& c = corpus();
  (void)penvik::library_index();
  for (auto _ : state) {
    const penvik::Json answer = penvik::library_index();
    benchmark::DoNotOptimize(answer.dump(-1, ' ', true, penvik::Json::error_handler_t::replace));
  }
  (void)c;
}

// A new run: only the index file is there.
void BM_LibraryIndexFromFile(benchmark::State& state) {
  Corpus& c = corpus();
  (void)penvik::library_index();
  for (auto _ : state) {
    state.PauseTiming();
    penvik::clear_meta_cache_for_testing();
    penvik::reset_search_for_testing();
    state.ResumeTiming();
    benchmark::DoNotOptimize(penvik::library_index());
  }
  (void)c;
}

// Nothing cached: every text read at its head and tail.
void BM_LibraryIndexCold(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    penvik::clear_meta_cache_for_testing();
    penvik::reset_search_for_testing();
    std::error_code ec;
    fs::remove(c.index(), ec);
    state.ResumeTiming();
    benchmark::DoNotOptimize(penvik::library_index());
  }
}

}  // namespace

BENCHMARK(BM_ListFolderWarm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibraryIndexWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryIndexWarmWithText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryIndexFromFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryIndexCold)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
