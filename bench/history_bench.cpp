// Saving a version of a long text, as every save of the program does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "core/json.h"
#include "history/annotations.h"
#include "history/history.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

// About 500 KB of Danish-looking prose in paragraphs.
std::string long_text() {
  std::string text;
  int n = 0;
  // Stops at the first paragraph that brings the text to 512,000 bytes or more. The running number
  // keeps the paragraphs from being identical.
  while (text.size() < 500 * 1024) {
    text += "Afsnit " + std::to_string(n++) +
            ": Det var en mørk og stormfuld nat, og vinden hylede om hjørnerne på det gamle hus "
            "ved fjorden, hvor ingen havde boet i årevis.\n\n";
  }
  return text;
}

// A history database in a temporary directory of its own, removed again with the object. The
// directory is named by process id alone, so only one Db may live at a time: a second would delete
// the first one's files in its constructor.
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
    // The database is let go before its directory is removed. Left to the member's own
    // destruction, that would come after remove_all.
    db.reset();
    fs::remove_all(dir);
  }
};

// The common case: a save from the program folds into the newest version.
void BM_SaveVersionFolding(benchmark::State& state) {
  Db db;
  // The clock is not tied to this Db, so it is set here for the saves and cleared after the loop,
  // before other benchmarks run.
  penvik::set_clock_for_testing(1'700'000'000'000, 0);
  const std::string base = long_text();
  // Gives the timed saves a newest version to fold into.
  penvik::save_version(*db.db, "/b/tekst.md", base, {}, penvik::kSourceApp);
  std::int64_t i = 0;
  for (auto _ : state) {
    // Each round starts from `base` again, so the text differs from the last one only in its
    // number and does not grow with the iterations.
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
    // The source is what differs from the folding case above: kSourceExternal in place of
    // kSourceApp.
    auto id = penvik::save_version(*db.db, "/b/tekst.md", text, {}, penvik::kSourceExternal);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base.size()));
}
BENCHMARK(BM_SaveVersionNew)->Unit(benchmark::kMillisecond);

// The trailer written behind the same text on every save.
void BM_WriteAnnotations(benchmark::State& state) {
  const std::string body = long_text();
  // The spans meet without overlapping: the second author fills the gap from 200,000 to 250,000
  // that the first leaves. The last end, 400,000, lies inside the body of at least 512,000 bytes.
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

namespace {

void exec_sql(penvik::HistoryDb& db, const char* sql) {
  // The lock lasts until the function returns, so a listing or save that follows can take it.
  auto lock = penvik::lock_history(db);
  sqlite3_exec(lock->conn(), sql, nullptr, nullptr, nullptr);
}

// "history_list" of a text with 2,000 versions that all have their summary:
// the query and the answer. Target: 20 ms.
void BM_HistoryListSummarised(benchmark::State& state) {
  Db db;
  penvik::set_clock_for_testing(1'700'000'000'000, 0);
  std::string text = "Kapitel\n\n";
  for (int i = 0; i < 2000; ++i) {
    // The text grows by one word per version, so the last one holds all 2,000 words.
    text += "ord" + std::to_string(i) + " ";
    penvik::save_version(*db.db, "/b/lang.md", text, {}, penvik::kSourceExternal);
    // One minute between versions, about 33 hours from the first to the last.
    penvik::advance_clock_for_testing(60'000);
  }
  penvik::clear_clock_for_testing();
  penvik::list_versions(*db.db, "/b/lang.md");  // the oldest has no summary: fill nothing more
  for (auto _ : state) {
    auto entries = penvik::list_versions(*db.db, "/b/lang.md");
    penvik::Json out = penvik::Json::array();
    for (const auto& e : *entries) out.push_back(penvik::version_entry_json(e));
    std::string answer = penvik::to_compact(out);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_HistoryListSummarised)->Unit(benchmark::kMillisecond);

// The first listing of a text whose 31 versions of 100 KB have no summary:
// 30 are computed and stored under the lock, so saves wait this long.
// Target: 500 ms.
void BM_HistoryListFirstOfLargeUnsummarised(benchmark::State& state) {
  Db db;
  std::string base = long_text().substr(0, 100 * 1024);
  penvik::set_clock_for_testing(1'700'000'000'000, 0);
  for (int i = 0; i < 31; ++i) {
    std::string text = base;
    // Multiplying before dividing matters: i / 31 alone would be 0 for every i. With 102,400
    // bytes, i = 15 inserts at 49,548 and i = 30 at 99,096. As each text starts from `base`,
    // neighbouring versions differ in two places.
    text.insert(text.size() * static_cast<std::size_t>(i) / 31, " nyt ord " + std::to_string(i));
    penvik::save_version(*db.db, "/b/stor.md", text, {}, penvik::kSourceExternal);
    penvik::advance_clock_for_testing(60'000);
  }
  penvik::clear_clock_for_testing();
  for (auto _ : state) {
    state.PauseTiming();
    // The listing stores the summaries it computes, so without this only the first round would
    // have work to do. The timer is paused to keep the update out of the result.
    exec_sql(*db.db, "UPDATE version SET summary = NULL");
    state.ResumeTiming();
    auto entries = penvik::list_versions(*db.db, "/b/stor.md");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_HistoryListFirstOfLargeUnsummarised)->Unit(benchmark::kMillisecond);

// A save of another text 2 ms into that first listing: it waits for the
// listing's lock. Manual time: from the save's start to its end.
void BM_SaveDuringFirstListing(benchmark::State& state) {
  Db db;
  std::string base = long_text().substr(0, 100 * 1024);
  penvik::set_clock_for_testing(1'700'000'000'000, 0);
  for (int i = 0; i < 31; ++i) {
    std::string text = base;
    text.insert(text.size() * static_cast<std::size_t>(i) / 31, " nyt ord " + std::to_string(i));
    penvik::save_version(*db.db, "/b/stor.md", text, {}, penvik::kSourceExternal);
    penvik::advance_clock_for_testing(60'000);
  }
  penvik::clear_clock_for_testing();
  std::int64_t n = 0;
  for (auto _ : state) {
    exec_sql(*db.db, "UPDATE version SET summary = NULL");
    // The thread uses `db` by reference, so it must be joined before the round ends.
    std::thread lister([&] { benchmark::DoNotOptimize(penvik::list_versions(*db.db, "/b/stor.md")); });
    // The listing takes the lock at once and holds it through its summaries.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Taken after the sleep, so the 2 ms head start is not counted.
    const auto start = std::chrono::steady_clock::now();
    penvik::save_version(*db.db, "/b/anden.md", "tekst " + std::to_string(n++), {},
                         penvik::kSourceApp);
    const auto end = std::chrono::steady_clock::now();
    // Joined after `end` is taken, so what is left of the listing is not counted, and before the
    // next round clears the summaries again.
    lister.join();
    // The library expects seconds here, whatever unit the report uses.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_SaveDuringFirstListing)->Unit(benchmark::kMillisecond)->UseManualTime();

// Thinning a history of 100,000 versions (100 texts over 200 days, most of
// them thinned away). Target: 2 s.
void BM_PruneHistory(benchmark::State& state) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  // 200 days in milliseconds, 17,280,000,000.
  constexpr std::int64_t kSpan = 200LL * 86'400'000;
  for (auto _ : state) {
    state.PauseTiming();
    // Pruning removes rows, so each round fills a new database.
    Db db;
    {
      // The lock belongs to this inner block and is released before prune_history is called.
      auto lock = penvik::lock_history(*db.db);
      sqlite3* conn = lock->conn();
      // One transaction for all the rows; otherwise SQLite would commit each insert by itself.
      sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* blob = nullptr;
      sqlite3_prepare_v2(conn, "INSERT INTO blob(hash, zdata, raw_len) VALUES (?1, x'00', 1)", -1,
                         &blob, nullptr);
      for (int i = 0; i < 5000; ++i) {
        std::string hash = "h" + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite copy the text, as `hash` is gone after this pass.
        sqlite3_bind_text(blob, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(blob);
        sqlite3_reset(blob);
      }
      sqlite3_finalize(blob);
      for (int f = 1; f <= 100; ++f) {
        std::string path = "/b/" + std::to_string(f) + ".md";
        sqlite3_stmt* file = nullptr;
        sqlite3_prepare_v2(conn, "INSERT INTO file(id, path) VALUES (?1, ?2)", -1, &file, nullptr);
        // Ids are set by hand to 1 through 100, matching the file_id computed for the versions
        // below.
        sqlite3_bind_int64(file, 1, f);
        sqlite3_bind_text(file, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(file);
        sqlite3_finalize(file);
      }
      sqlite3_stmt* version = nullptr;
      sqlite3_prepare_v2(conn,
                         "INSERT INTO version(file_id, ts, hash, source, authors, started)"
                         " VALUES (?1, ?2, ?3, ?4, '[]', ?2)",
                         -1, &version, nullptr);
      for (int i = 0; i < 100'000; ++i) {
        // Steps of 172,800 ms, from 200 days before kNow up to one step before it. A given file
        // gets every hundredth version, so its own lie 4.8 hours apart, 1,000 in all.
        const std::int64_t ts = kNow - kSpan + (kSpan / 100'000) * i;
        // Each hash is shared by 20 versions. As 5,000 is a multiple of 100, those 20 belong to
        // the same file.
        std::string hash = "h" + std::to_string(i % 5000);
        sqlite3_bind_int64(version, 1, 1 + i % 100);
        sqlite3_bind_int64(version, 2, ts);
        sqlite3_bind_text(version, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
        // File and source both follow from i, so files 1, 11, 21 and on to 91 get only "first" and
        // the others only "app".
        sqlite3_bind_text(version, 4, i % 10 == 0 ? "first" : "app", -1, SQLITE_STATIC);
        sqlite3_step(version);
        sqlite3_reset(version);
      }
      sqlite3_finalize(version);
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Ages are measured from the same moment the timestamps were laid out from, whatever the real
    // date.
    penvik::set_clock_for_testing(kNow, 0);
    state.ResumeTiming();
    auto removed = penvik::prune_history(*db.db);
    benchmark::DoNotOptimize(removed);
    state.PauseTiming();
    // The outer check is for the call's result, the inner for the count within it; without both,
    // no counter is reported.
    if (removed && *removed) state.counters["removed"] = static_cast<double>(**removed);
    penvik::clear_clock_for_testing();
    state.ResumeTiming();
  }
}
// A fixed three rounds, since each one has to insert over 100,000 rows first.
BENCHMARK(BM_PruneHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
