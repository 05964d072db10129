// Saving a version of a long text, as every save of the program does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "annotations.h"
#include "history.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

// About 500 KB of Danish-looking prose in paragraphs.
std::string long_text() {
  std::string text;
  int n = 0;
  while (text.size() < 500 * 1024) {
    text += "Afsnit " + std::to_string(n++) +
            ": Det var en mørk og stormfuld nat, og vinden hylede om hjørnerne på det gamle hus "
            "ved fjorden, hvor ingen havde boet i årevis.\n\n";
  }
  return text;
}

struct Db {
  fs::path dir;
  std::unique_ptr<penvik::HistoryDb> db;
  Db() {
    dir = fs::temp_directory_path() / ("penvik-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(*penvik::open_history_file(dir / "historik.sqlite"));
  }
  ~Db() {
    db.reset();
    fs::remove_all(dir);
  }
};

// The common case: a save from the program folds into the newest version.
void BM_SaveVersionFolding(benchmark::State& state) {
  Db db;
  penvik::set_clock_for_testing(1'700'000'000'000, 0);
  const std::string base = long_text();
  penvik::save_version(*db.db, "/b/tekst.md", base, {}, penvik::kSourceApp);
  std::int64_t i = 0;
  for (auto _ : state) {
    std::string text = base;
    text.insert(text.size() / 2, " ord" + std::to_string(i++));
    auto id = penvik::save_version(*db.db, "/b/tekst.md", text, {}, penvik::kSourceApp);
    benchmark::DoNotOptimize(id);
  }
  penvik::clear_clock_for_testing();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base.size()));
}
BENCHMARK(BM_SaveVersionFolding)->Unit(benchmark::kMillisecond);

// A new version each time: compress, store, load the one before, summarise.
void BM_SaveVersionNew(benchmark::State& state) {
  Db db;
  const std::string base = long_text();
  std::int64_t i = 0;
  for (auto _ : state) {
    std::string text = base;
    text.insert(text.size() / 2, " ord" + std::to_string(i++));
    auto id = penvik::save_version(*db.db, "/b/tekst.md", text, {}, penvik::kSourceExternal);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base.size()));
}
BENCHMARK(BM_SaveVersionNew)->Unit(benchmark::kMillisecond);

// The trailer written behind the same text on every save.
void BM_WriteAnnotations(benchmark::State& state) {
  const std::string body = long_text();
  std::vector<penvik::Authorship> authors{
      {{penvik::AuthorKind::Human, "Ane", std::nullopt}, {{0, 200000}, {250000, 400000}}},
      {{penvik::AuthorKind::Ai, "Claude", "m"}, {{200000, 250000}}}};
  for (auto _ : state) {
    auto text = penvik::write_annotations(body, authors, nullptr, penvik::LineEnding::Lf);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteAnnotations)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_GraphemeOffsets(benchmark::State& state) {
  const std::string body = long_text();
  for (auto _ : state) {
    auto offsets = penvik::grapheme_offsets(body);
    benchmark::DoNotOptimize(offsets);
  }
}
BENCHMARK(BM_GraphemeOffsets)->Unit(benchmark::kMillisecond);
}  // namespace
