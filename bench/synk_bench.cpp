// Every sync round starts with the preparation: over an unchanged sync root
// of 10,000 files with a warm hash cache it must cost one listing per folder
// and one metadata read and one cache lookup per file, nothing more.
// Target: at most 300 ms per preparation. A whole round that uploads 1,000
// new small texts to the loopback server is measured per file. Needs
// synk_testserver beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../tests/server_process.h"
#include "synk/db.h"
#include "synk/kerne/forbered.h"
#include "synk/kerne/runde.h"
#include "synk/klient.h"

namespace {

namespace stdfs = std::filesystem;

struct Fixture {
  stdfs::path home;
  stdfs::path root;
  std::unique_ptr<penvik::testing::ServerProcess> server;
  std::optional<penvik::synk::SynkDb> db;
  penvik::synk::SynkClient client;
  std::string error;

  explicit Fixture(int files) {
    std::string tmpl = (stdfs::temp_directory_path() / "penvik-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    root = home / "Documents";
    stdfs::create_directories(root);
    std::ofstream(root / ".penviksynk");
    // 100 folders of 100 texts, a few hundred bytes each.
    const std::string body(300, 'x');
    for (int i = 0; i < files; ++i) {
      const stdfs::path folder = root / ("Mappe " + std::to_string(i / 100));
      if (i % 100 == 0) stdfs::create_directories(folder);
      std::ofstream(folder / ("Tekst " + std::to_string(i) + ".md")) << body << i;
    }
    const stdfs::path exe = stdfs::read_symlink("/proc/self/exe").parent_path();
    server = std::make_unique<penvik::testing::ServerProcess>(std::vector<std::string>{
        (exe / "synk_testserver").string(), "--owner-key", "k", "--port", "0"});
    if (!server->error().empty()) {
      error = "synk_testserver: " + server->error();
      return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    auto token =
        penvik::synk::register_device(penvik::synk::synk_agent(base, "k"), "Bench", std::nullopt);
    if (!token) {
      error = token.error().message;
      return;
    }
    client = penvik::synk::synk_agent(base, token->token);
    auto opened = penvik::synk::open_synk_db();
    if (!opened) {
      error = opened.error().message;
      return;
    }
    db.emplace(std::move(*opened));
  }
  ~Fixture() {
    db.reset();
    server.reset();
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

void BM_PrepareUnchangedRoot(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // The first pass fills the hash cache.
  auto warm = penvik::synk::prepare_pass(f.root, *f.db, f.client);
  if (!warm || warm->local.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError(warm ? "not every file was scanned" : warm.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto round = penvik::synk::prepare_pass(f.root, *f.db, f.client);
    benchmark::DoNotOptimize(round);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrepareUnchangedRoot)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_RoundUploadsNewTexts(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Every round starts from an empty server and synk.sqlite.
    Fixture f(files);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
    const penvik::synk::PassContext ctx{
        f.root, "Bench", &*f.db, f.client, [] { return std::string("2025-03-03 14.05"); }, false};
    const auto start = std::chrono::steady_clock::now();
    auto summary = penvik::synk::synk_pass(ctx);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!summary || summary->uploaded.size() != static_cast<std::size_t>(files)) {
      state.SkipWithError(summary ? "not every file was uploaded"
                                  : summary.error().message.c_str());
      return;
    }
    state.SetIterationTime(took.count());
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoundUploadsNewTexts)
    ->Arg(1'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
