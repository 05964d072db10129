/*
 * Exercises the version history on a real SQLite file in a folder of its own for each test.
 * HistoryTest freezes the clock at kStart and the tests move it by hand, so times and fold windows
 * are exact; save goes through save_version, while scalar, text_of and exec look at or change the
 * tables directly. HistoryCommandTest registers the same database for the whole process and calls
 * the commands through the dispatcher, as a page would. PruneTest lays down old versions and runs
 * the thinning. The word counts and places in summaries are tested at the end without a database.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "history/change_summary.h"
#include "main_loop.h"
#include "platform/clock.h"
#include "platform/hash.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, as every time in these tables is.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// Lives as long as the program, so the default argument of save can refer to it.
const std::vector<Authorship> kNoAuthors;

// The helpers each take the history lock for one query and let it go on return. Tests that need
// the connection for longer take the lock themselves, after the helpers have done their part.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel tests apart; the removal below clears what an aborted
    // run may have left under the same name.
    dir_ = fs::temp_directory_path() /
           ("penvik-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // From here time moves only when a test advances it.
    set_clock_for_testing(kStart, 0);
    db_ = open();
  }
  void TearDown() override {
    // The database is let go here and in the process-wide registration before its folder is
    // deleted.
    db_.reset();
    set_history_db_for_testing(nullptr);
    clear_clock_for_testing();
    set_ui_english(false);
    fs::remove_all(dir_);
  }

  // A failed open is recorded as a test failure and gives null.
  std::unique_ptr<HistoryDb> open() {
    auto db = open_history_file(dir_ / "historik.sqlite");
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  // Gives the id of the version that now holds the text, whether it was added, folded into or
  // already there. A save that is meant to fail must call save_version itself, since this one
  // reports every failure.
  std::int64_t save(std::string_view text, std::string_view source = kSourceApp,
                    std::string_view path = "/home/u/Tekst.md",
                    const std::vector<Authorship>& authors = kNoAuthors) {
    auto id = save_version(*db_, path, text, authors, source);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(-1);
  }

  // One integer (or -1 for NULL / no row) from a query with no parameters.
  std::int64_t scalar(const char* sql) {
    // Held until the statement is finalized, so no other thread uses the connection in between.
    auto lock = lock_history(*db_);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lock->conn(), sql, -1, &st, nullptr), SQLITE_OK) << sql;
    std::int64_t out = -1;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string text_of(const char* sql) {
    auto lock = lock_history(*db_);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lock->conn(), sql, -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      // SQLite owns these bytes only until the statement moves on or is finalized, so they are
      // copied here.
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  void exec(const char* sql) {
    auto lock = lock_history(*db_);
    ASSERT_EQ(sqlite3_exec(lock->conn(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Gives the text alone; the empty authors argument reads as an empty list.
  std::string load(const std::string& hash) {
    auto lock = lock_history(*db_);
    auto loaded = load_version(lock->conn(), hash, "");
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? loaded->first : std::string();
  }
  std::int64_t versions() { return scalar("SELECT count(*) FROM version"); }
  std::int64_t blobs() { return scalar("SELECT count(*) FROM blob"); }

  fs::path dir_;
  // Shared, because the command tests also register it for the whole process.
  std::shared_ptr<HistoryDb> db_;
};

TEST_F(HistoryTest, FreshDatabaseHasTheSchemaInOrderAndUsesWal) {
  std::string columns;
  {
    auto lock = lock_history(*db_);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lock->conn(), "SELECT name FROM pragma_table_info('version')", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      columns += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      columns += ' ';
    }
    sqlite3_finalize(st);
  }
  EXPECT_EQ(columns, "id file_id ts hash source authors label pinned summary started ");
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('v_file_ts', 'v_hash')"), 2);
}

TEST_F(HistoryTest, FirstSaveStoresFileBlobAndVersion) {
  std::vector<Authorship> authors{
      Authorship{Author{AuthorKind::Human, "Ane", std::nullopt}, {{0, 3}}}};
  // The span 0 to 3 covers all of "Hej".
  std::int64_t id = save("Hej", kSourceFirst, "/home/u/Tekst.md", authors);
  EXPECT_EQ(scalar("SELECT count(*) FROM file"), 1);
  EXPECT_EQ(text_of("SELECT path FROM file"), "/home/u/Tekst.md");
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(scalar("SELECT id FROM version"), id);
  EXPECT_EQ(scalar("SELECT ts FROM version"), kStart);
  // A new version starts and ends at the same moment; only folding moves ts away from started.
  EXPECT_EQ(scalar("SELECT started FROM version"), kStart);
  EXPECT_EQ(scalar("SELECT pinned FROM version"), 0);
  // There is no version before the first, so there is nothing to summarise.
  EXPECT_EQ(text_of("SELECT summary FROM version"), "<none>");
  EXPECT_EQ(text_of("SELECT label FROM version"), "<none>");
  EXPECT_EQ(text_of("SELECT source FROM version"), "first");
  EXPECT_EQ(text_of("SELECT hash FROM version"), blake3_hex("Hej"));
  EXPECT_EQ(scalar("SELECT raw_len FROM blob"), 3);
  EXPECT_EQ(text_of("SELECT authors FROM version"),
            R"([{"author":{"kind":"human","name":"Ane","identifier":null},"spans":[{"start":0,"end":3}]}])");

  std::string stored_authors = text_of("SELECT authors FROM version");
  auto lock = lock_history(*db_);
  // The stored JSON is read back and must equal the list that was saved.
  auto loaded = load_version(lock->conn(), blake3_hex("Hej"), stored_authors);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, "Hej");
  EXPECT_EQ(loaded->second, authors);
}

// The text is compared with the latest version before source or time is looked at. Even an
// external save 21 minutes later gives the old id and changes neither ts nor source.
TEST_F(HistoryTest, SameTextAgainWritesNothing) {
  std::int64_t first = save("Tekst", kSourceFirst);
  advance_clock_for_testing(kMinute);
  EXPECT_EQ(save("Tekst", kSourceApp), first);
  advance_clock_for_testing(20 * kMinute);
  EXPECT_EQ(save("Tekst", kSourceExternal), first);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(scalar("SELECT ts FROM version"), kStart);
  EXPECT_EQ(text_of("SELECT source FROM version"), "first");
}

TEST_F(HistoryTest, AppSavesFoldWithinTheWindowCountedFromTheStart) {
  std::int64_t first = save("a");
  // The last moment that still folds: the window is inclusive and one millisecond short of ten
  // minutes.
  advance_clock_for_testing(kFoldWindowMs);
  EXPECT_EQ(save("a b"), first);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(scalar("SELECT ts FROM version"), kStart + kFoldWindowMs);
  // started stays while ts moves. If the window were counted from ts, steady saving would fold for
  // ever and no new version would appear.
  EXPECT_EQ(scalar("SELECT started FROM version"), kStart);

  advance_clock_for_testing(1);  // 600,000 ms after the start
  std::int64_t second = save("a b c");
  EXPECT_NE(second, first);
  EXPECT_EQ(versions(), 2);
  // The older version holds the last text folded into it, not its first.
  EXPECT_EQ(load(text_of("SELECT hash FROM version ORDER BY id LIMIT 1")), "a b");
}

// 21 saves, one a minute. Minutes 0 to 9 share a version, 10 to 19 the next, and minute 20 begins
// the third.
TEST_F(HistoryTest, SavesEveryMinuteStartANewVersionEveryTenMinutes) {
  std::string text = "ord";
  std::vector<std::int64_t> ids;
  for (int minute = 0; minute <= 20; ++minute) {
    // The text grows each time, so no save is passed over as unchanged.
    text += " ord" + std::to_string(minute);
    ids.push_back(save(text));
    advance_clock_for_testing(kMinute);
  }
  EXPECT_EQ(versions(), 3);
  for (int minute = 0; minute <= 20; ++minute) {
    // Integer division finds the save that began the version: minute 17 gives 17 / 10 * 10 = 10.
    EXPECT_EQ(ids[static_cast<std::size_t>(minute)], ids[static_cast<std::size_t>(minute / 10 * 10)])
        << minute;
  }
  // Folded content replaced its blobs: one per version is left.
  EXPECT_EQ(blobs(), 3);
}

TEST_F(HistoryTest, OnlyAppSavesOntoUnpinnedAppVersionsFold) {
  struct Case {
    std::string_view first_source;
    bool pin;
    std::string_view second_source;
    bool folds;
  };
  // Just the last row folds: both saves come from the app and the version is not pinned. Change
  // any one of these and a new version is added.
  const Case cases[] = {
      {kSourceFirst, false, kSourceApp, false},   {kSourceExternal, false, kSourceApp, false},
      {kSourceApp, true, kSourceApp, false},      {kSourceApp, false, kSourceRestore, false},
      {kSourceRestore, false, kSourceRestore, false}, {kSourceApp, false, kSourceApp, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path for each case, so that no earlier version can be folded into.
    std::string path = "/t/" + std::to_string(n++) + ".md";
    std::int64_t first = save("one", c.first_source, path);
    if (c.pin) exec("UPDATE version SET pinned = 1");
    advance_clock_for_testing(kMinute);
    std::int64_t second = save("two", c.second_source, path);
    EXPECT_EQ(first == second, c.folds) << c.first_source << " then " << c.second_source;
    exec("UPDATE version SET pinned = 0");
  }
}

// Latest means highest ts, then highest id. With the clock a minute back, "b" would sort under "a"
// if its own time were stored, so it gets the newest time already there and wins by its id.
TEST_F(HistoryTest, ClockSetBackStartsANewVersionThatIsTheLatest) {
  save("a");
  advance_clock_for_testing(-kMinute);
  std::int64_t b = save("b");
  EXPECT_EQ(versions(), 2);
  // Stored at the newest time so that it sorts first by id, not under "a".
  EXPECT_EQ(scalar("SELECT min(ts) FROM version"), kStart);
  // started is raised in the same way, so no version begins before the one under it.
  EXPECT_EQ(scalar("SELECT started FROM version WHERE hash = (SELECT hash FROM version ORDER BY ts DESC, id DESC LIMIT 1)"), kStart);
  {
    auto lock = lock_history(*db_);
    // The file id is 1, as only one path has been saved.
    auto latest = latest_version(lock->conn(), 1);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->id, b);
    EXPECT_EQ((*latest)->hash, blake3_hex("b"));
  }
  // No fold while the clock is behind: the next save is a new version on top.
  advance_clock_for_testing(kMinute / 2);
  // The clock now stands 30 seconds before "b" was started. A negative age is not within the
  // window, so nothing folds.
  std::int64_t c = save("c");
  EXPECT_NE(c, b);
  EXPECT_EQ(versions(), 3);
  // The change is measured from "b", which shows that it was taken as the latest version.
  EXPECT_EQ(text_of("SELECT summary FROM version ORDER BY ts DESC, id DESC LIMIT 1"),
            serialize_summary(summarize_change("b", "c")).value());
}

TEST_F(HistoryTest, FoldingDropsTheReplacedBlobOnlyWhenUnused) {
  save("shared", kSourceFirst);
  advance_clock_for_testing(kMinute);
  save("mine");  // app version
  advance_clock_for_testing(kMinute);
  save("shared");  // folds: "mine" goes, "shared" is used twice now
  // Blobs are keyed by the hash of their text, so two versions with the same text share one row.
  EXPECT_EQ(blobs(), 1);
  advance_clock_for_testing(kMinute);
  save("third");  // folds again: "shared" is still used by the first version
  // "shared" and "third". Deleting "shared" along with the fold would have left the first version
  // without its text.
  EXPECT_EQ(blobs(), 2);
  EXPECT_EQ(versions(), 2);
  EXPECT_EQ(load(blake3_hex("shared")), "shared");
}

TEST_F(HistoryTest, SummaryDescribesTheChangeFromTheVersionBefore) {
  save("En to tre fire fem", kSourceFirst);
  advance_clock_for_testing(kMinute);
  save("En to tre fire fem seks");
  // One word is new. The place is the first six words of the changed paragraph.
  EXPECT_EQ(text_of("SELECT summary FROM version ORDER BY id DESC LIMIT 1"),
            R"({"place":"»En to tre fire fem seks …«","added":1,"removed":0})");
  advance_clock_for_testing(kMinute);
  save("En to tre fire fem seks syv");  // folded: still against the "first" version
  EXPECT_EQ(versions(), 2);
  // Both words count, because the fold measures from the version before the folded one. The
  // seventh word falls outside the six that are quoted.
  EXPECT_EQ(text_of("SELECT summary FROM version ORDER BY id DESC LIMIT 1"),
            R"({"place":"»En to tre fire fem seks …«","added":2,"removed":0})");

  // Folding into a file's only version leaves no summary.
  save("x", kSourceApp, "/other.md");
  advance_clock_for_testing(kMinute);
  // Two saves but one version, which still has nothing before it.
  save("x y", kSourceApp, "/other.md");
  EXPECT_EQ(text_of("SELECT summary FROM version v JOIN file f ON f.id = v.file_id WHERE f.path = '/other.md'"),
            "<none>");
}

// Paths are compared byte for byte, so these are two files with a history each, even with equal
// text.
TEST_F(HistoryTest, PathsDifferingInLetterCaseAreTwoTexts) {
  save("a", kSourceApp, "/home/u/Tekst.md");
  save("a", kSourceApp, "/home/u/tekst.md");
  EXPECT_EQ(scalar("SELECT count(*) FROM file"), 2);
  EXPECT_EQ(versions(), 2);
  EXPECT_EQ(blobs(), 1);  // same content, one blob
}

TEST_F(HistoryTest, EmptyAndOddStoredContentLoad) {
  save("", kSourceFirst);
  EXPECT_EQ(text_of("SELECT hash FROM version"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Empty text is a version like any other, with a blob of length 0.
  EXPECT_EQ(scalar("SELECT raw_len FROM blob"), 0);
  EXPECT_EQ(load(blake3_hex("")), "");

  // Stored uncompressed (compression failed), and with invalid UTF-8.
  exec("INSERT INTO blob(hash, zdata, raw_len) VALUES ('raw', CAST('plain text' AS BLOB), 10)");
  // Bytes that do not decompress are taken as the text itself.
  EXPECT_EQ(load("raw"), "plain text");
  exec("INSERT INTO blob(hash, zdata, raw_len) VALUES ('bad', X'61FF62E282', 5)");
  // FF becomes one replacement character, and the cut-off sequence E2 82 becomes one as well, not
  // two. The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(load("bad"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Not a blob, or missing: errors.
  exec("INSERT INTO blob(hash, zdata, raw_len) VALUES ('txt', 'text', 4)");
  // Taken after the last exec, which locks for itself.
  auto lock = lock_history(*db_);
  // The row exists, but its zdata holds SQL text instead of a blob.
  EXPECT_FALSE(load_version(lock->conn(), "txt", ""));
  EXPECT_FALSE(load_version(lock->conn(), "nope", ""));
  // Authors that do not read give an empty list, never an error.
  for (const char* authors : {"[]", "", "{", "[] x", "[1]"}) {
    // The list of names includes valid JSON with text after it and an array with a wrong element;
    // both count as unreadable.
    auto loaded = load_version(lock->conn(), "raw", authors);
    ASSERT_TRUE(loaded) << authors;
    EXPECT_TRUE(loaded->second.empty()) << authors;
  }
}

TEST_F(HistoryTest, CompressionRoundTripsAndDeclaresItsSize) {
  std::string text;
  // Multi-byte letters and an emoji make sure that sizes are counted in bytes on both sides.
  for (int i = 0; i < 20000; ++i) text += "Linje " + std::to_string(i) + " med æøå og 😀\n";
  std::string z = compress_text(text);
  EXPECT_LT(z.size(), text.size() / 4);
  EXPECT_EQ(decompress_text(z), text);
  // A cut frame is taken as the stored bytes themselves.
  std::string cut = z.substr(0, z.size() / 2);
  // So a damaged blob comes back as raw bytes and not as an error.
  EXPECT_EQ(decompress_text(cut), cut);
}

TEST_F(HistoryTest, AFailedSaveLeavesNothingBehind) {
  save("old", kSourceFirst);
  exec("DELETE FROM blob");  // the latest version's text is gone
  advance_clock_for_testing(kMinute);
  // A new version needs the text before it for its summary, and that blob is gone, so the save
  // fails after the new blob has been written. The counts below show that both are undone
  // together.
  auto r = save_version(*db_, "/home/u/Tekst.md", "new", kNoAuthors, kSourceApp);
  ASSERT_FALSE(r);
  EXPECT_EQ(blobs(), 0);  // the new blob was rolled back
  EXPECT_EQ(versions(), 1);
  // A fold does not need the latest version's text.
  exec("UPDATE version SET source = 'app'");
  // With the source changed to app, this save folds into the only version. There is none before
  // it, so no summary and no older text is needed.
  EXPECT_TRUE(save_version(*db_, "/home/u/Tekst.md", "new", kNoAuthors, kSourceApp));
}

TEST_F(HistoryTest, PoisonedLockRefusesEveryLaterUser) {
  try {
    auto lock = lock_history(*db_);
    ASSERT_TRUE(lock);
    // The exception unwinds past the held lock, which marks it as poisoned: the holder may have
    // left its work half done.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The refusal comes back as an error, not as an exception or a wait.
  auto da = save_version(*db_, "/a.md", "x", kNoAuthors, kSourceApp);
  ASSERT_FALSE(da);
  EXPECT_EQ(da.error().message, "historikken er låst efter en fejl");
  set_ui_english(true);
  auto en = lock_history(*db_);
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().message, "version history is locked after an error");
}

TEST_F(HistoryTest, SavesFromManyThreadsDoNotInterleave) {
  std::vector<std::thread> threads;
  // Failures are counted in the threads and checked after the join, so the test thread does all
  // the reporting.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string path = "/t/" + std::to_string(t) + ".md";
      for (int i = 0; i < 25; ++i) {
        // Each text is new, so every save either adds or folds.
        auto r = save_version(*db_, path, path + " udgave " + std::to_string(i), kNoAuthors,
                              i % 5 == 0 ? kSourceExternal : kSourceApp);
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The clock stands still: every run of app saves after an external one folds.
  EXPECT_EQ(versions(), 4 * 10);
  // All texts differ, so each version left has a blob of its own and no folded blob remains.
  EXPECT_EQ(blobs(), 4 * 10);
}

TEST_F(HistoryTest, ReopeningKeepsEverything) {
  std::int64_t id = save("første udgave", kSourceFirst);
  advance_clock_for_testing(kMinute);
  save("anden udgave");
  // Closed before it is opened again, so the second connection reads what was written to disk.
  db_.reset();
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(versions(), 2);
  EXPECT_EQ(load(blake3_hex("første udgave")), "første udgave");
  // The history goes on where it was: folds into the app version.
  advance_clock_for_testing(kMinute);
  std::int64_t folded = save("tredje udgave");
  // The third text goes into the version of the second, so its id is not that of the first.
  EXPECT_NE(folded, id);
  EXPECT_EQ(versions(), 2);
}

TEST_F(HistoryTest, OlderDatabaseIsMigratedOnceAndKeepsItsRows) {
  db_.reset();
  fs::path file = dir_ / "old.sqlite";
  {
    // The tables are made with plain SQLite in their older form, without the columns summary and
    // started.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE file(id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL);"
                           "CREATE TABLE blob(hash TEXT PRIMARY KEY, zdata BLOB NOT NULL, raw_len INTEGER NOT NULL);"
                           "CREATE TABLE version(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL,"
                           " ts INTEGER NOT NULL, hash TEXT NOT NULL, source TEXT NOT NULL,"
                           " authors TEXT NOT NULL, label TEXT, pinned INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO file VALUES (1, '/a.md');"
                           "INSERT INTO blob VALUES ('h', CAST('gammel' AS BLOB), 6);"
                           "INSERT INTO version(file_id, ts, hash, source, authors) VALUES (1, 111, 'h', 'app', '[]');"
                           "INSERT INTO version(file_id, ts, hash, source, authors) VALUES (1, 222, 'h', 'app', '[]');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed first, so that the migration has the file to itself.
    sqlite3_close(raw);
  }
  auto first = open_history_file(file);
  ASSERT_TRUE(first) << first.error().message;
  db_ = std::move(*first);
  // Each old row takes its ts as its start.
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE started = ts"), 2);
  // The added columns come last, in the same order as in a fresh database.
  EXPECT_EQ(text_of("SELECT group_concat(name, ' ') FROM pragma_table_info('version')"),
            "id file_id ts hash source authors label pinned summary started");
  EXPECT_EQ(load("h"), "gammel");

  // A second start runs neither change again.
  exec("UPDATE version SET started = 5, summary = 's'");
  // The values just written differ from what a migration would set, so a second run over these
  // rows would show.
  db_.reset();
  auto second = open_history_file(file);
  ASSERT_TRUE(second);
  db_ = std::move(*second);
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE started = 5 AND summary = 's'"), 2);
}

TEST_F(HistoryTest, StartUpStepRegistersTheHistoryInTheDataFolder) {
  db_.reset();
  fs::path data = dir_ / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ASSERT_TRUE(open_history_db());
  ASSERT_NE(history_db(), nullptr);
  EXPECT_TRUE(fs::exists(data / kAppIdentifier / "historik.sqlite"));
  // Compared by address: opening again must not swap the history under code that already uses it.
  HistoryDb* registered = history_db();
  ASSERT_TRUE(open_history_db());
  EXPECT_EQ(history_db(), registered);  // the first one stays

  // A file that is no database: the step fails for the log, nothing registered.
  set_history_db_for_testing(nullptr);
  // The registration was emptied just above, so the null pointer at the end shows that the failed
  // open registered nothing.
  fs::path broken = dir_ / "broken";
  fs::create_directories(broken / kAppIdentifier);
  {
    std::FILE* f = std::fopen((broken / kAppIdentifier / "historik.sqlite").c_str(), "wb");
    std::fputs("this is not a database, just some text that fills the header", f);
    std::fclose(f);
  }
  ::setenv("XDG_DATA_HOME", broken.c_str(), 1);
  auto r = open_history_db();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("historikken kunne ikke åbnes: ")) << r.error().message;
  EXPECT_EQ(history_db(), nullptr);
}

// --- History commands ----------------------------------------------------

// One call through the dispatcher, as a page makes it.
Reply call(std::string_view name, const Json& args) {
  // A static is initialised once, so the commands are registered a single time however many tests
  // call this.
  static const bool bound = [] {
    register_history_commands();
    return true;
  }();
  (void)bound;
  // Shared with the callback, because an answer may still arrive after this function has given up
  // and returned.
  auto answer = std::make_shared<std::optional<Reply>>();
  if (!dispatch_command(name, args, CallContext{}, [answer](Reply r) { *answer = std::move(r); })) {
    return fail("unknown command");
  }
  // Runs the main loop until the callback has been called, or gives up with an error.
  if (!testing::run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

// A success reads "<ok>", so a call that should have failed shows up plainly in the comparison.
std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

// The commands find the history through the process-wide registration, not through an argument.
// SetUp makes it point to the fixture's database, and the base class clears it.
class HistoryCommandTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    set_history_db_for_testing(db_);
  }
  // `n` versions of one text, one word more each, none summarised.
  void unsummarised(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      text += "ord" + std::to_string(i) + " ";
      // External saves never fold, so each of the n texts becomes a version.
      save(text, kSourceExternal, kPath);
      advance_clock_for_testing(kMinute);
    }
    // Saving has already written summaries; clearing them leaves the work to the listing.
    exec("UPDATE version SET summary = NULL");
  }
  Json list() {
    Reply r = call("history_list", Json{{"path", kPath}});
    EXPECT_TRUE(r) << message_of(r);
    return r ? *r : Json::array();
  }
  static constexpr const char* kPath = "/home/u/Bog.md";
};

// Of 40 versions 39 have one before them. The first call fills entries 0 to 29, the second the
// nine from 30 to 38, and entry 39, the oldest, stays null for good.
TEST_F(HistoryCommandTest, ListingFillsThirtySummariesPerCallAndNeverTheOldest) {
  unsummarised(40);
  Json first = list();
  ASSERT_EQ(first.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(first[i]["summary"].is_null(), i >= 30) << i;
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE summary IS NOT NULL"), 30);
  // Latest first; every text is one word longer than the one before it.
  EXPECT_GT(first[0]["ts"].get<std::int64_t>(), first[1]["ts"].get<std::int64_t>());
  // The newest text has 40 words, but the place quotes only the first six, and one word is new.
  EXPECT_EQ(to_compact(first[0]["summary"]), R"({"place":"»ord0 ord1 ord2 ord3 ord4 ord5 …«","added":1,"removed":0})");

  Json second = list();
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(second[i]["summary"].is_null(), i == 39) << i;
  EXPECT_EQ(to_compact(second[0]), to_compact(first[0]));  // stored, not recomputed
  list();
  // A third listing finds nothing left to fill.
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE summary IS NOT NULL"), 39);
}

TEST_F(HistoryCommandTest, EntriesHaveTheirKeysInOrderAndChartsCountBytes) {
  save("æøå", kSourceFirst, kPath);
  Json entries = list();
  ASSERT_EQ(entries.size(), 1u);
  // "chars" is 6 because the three letters take two bytes each in UTF-8.
  EXPECT_EQ(to_compact(entries[0]),
            R"({"id":1,"ts":1700000000000,"source":"first","label":null,"chars":6,"summary":null})");
  // Unknown path, and a path differing only in case: no versions (paths compare exactly).
  EXPECT_EQ(*call("history_list", Json{{"path", "/home/u/bog.md"}}), Json::array());
  // A version whose text is gone is not listed.
  advance_clock_for_testing(kMinute);
  save("to", kSourceExternal, kPath);
  exec("DELETE FROM blob WHERE hash = (SELECT hash FROM version WHERE id = 2)");
  // The row of version 2 is still in the table; the listing leaves it out because it has no blob
  // to go with.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(HistoryCommandTest, StoredSummariesThatDoNotReadAreOverwritten) {
  struct Case {
    const char* stored;
    bool kept;
  };
  // An object may have further keys, and an array of exactly three also reads. A missing or
  // mistyped field, a negative or fractional count, and 4294967296, one more than 32 bits can
  // hold, do not.
  const Case cases[] = {
      {R"({"place":"Kapitel","added":2,"removed":1,"extra":[1]})", true},
      {R"(["Kapitel",2,1])", true},
      {"{ikke json", false},
      {R"(["Kapitel",2])", false},
      {R"({"place":"Kapitel","added":2})", false},
      {R"({"place":7,"added":2,"removed":1})", false},
      {R"({"place":"Kapitel","added":-1,"removed":1})", false},
      {R"({"place":"Kapitel","added":1.5,"removed":1})", false},
      {R"({"place":"Kapitel","added":4294967296,"removed":1})", false},
      {"", false},
  };
  unsummarised(2);
  // What a listing works out from the two stored texts when the summary is unusable.
  const std::string fresh = serialize_summary(summarize_change("ord0 ", "ord0 ord1 ")).value();
  for (const Case& c : cases) {
    {
      auto lock = lock_history(*db_);
      sqlite3_stmt* st = nullptr;
      // Bound as a parameter, so the quotes in the stored JSON need no escaping.
      sqlite3_prepare_v2(lock->conn(), "UPDATE version SET summary = ?1 WHERE id = 2", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, c.stored, -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    Json entries = list();
    ASSERT_EQ(entries.size(), 2u);
    if (c.kept) {
      EXPECT_EQ(to_compact(entries[0]["summary"]), R"({"place":"Kapitel","added":2,"removed":1})") << c.stored;
      // A readable summary is left just as it was stored, extra keys included, though the answer
      // holds only the three known ones.
      EXPECT_EQ(text_of("SELECT summary FROM version WHERE id = 2"), c.stored);
    } else {
      EXPECT_EQ(to_compact(entries[0]["summary"]), fresh) << c.stored;
      // The replacement is also written back, so the next listing reads it.
      EXPECT_EQ(text_of("SELECT summary FROM version WHERE id = 2"), fresh) << c.stored;
    }
  }
}

TEST_F(HistoryCommandTest, AFailedUpdateFailsTheListingAndKeepsTheSummariesBeforeIt) {
  unsummarised(40);
  // The sixth UPDATE of a summary fails.
  exec("CREATE TABLE updates(n INTEGER); INSERT INTO updates VALUES (0);"
       "CREATE TRIGGER fail_sixth BEFORE UPDATE OF summary ON version BEGIN"
       " SELECT RAISE(ABORT, 'disk I/O error') WHERE (SELECT n FROM updates) >= 5;"
       " UPDATE updates SET n = n + 1; END;");
  Reply da = call("history_list", Json{{"path", kPath}});
  EXPECT_EQ(message_of(da), "Versionerne kunne ikke hentes: disk I/O error");
  // Each summary is kept as soon as it is written. If the whole listing were one transaction,
  // these five would be gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE summary IS NOT NULL"), 5);
  set_ui_english(true);
  Reply en = call("history_list", Json{{"path", kPath}});
  EXPECT_EQ(message_of(en), "The versions could not be loaded: disk I/O error");
  // The counter still stands at 5, because the aborted statement did not raise it. So the second
  // listing fails at its first update and adds nothing.
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE summary IS NOT NULL"), 5);
}

TEST_F(HistoryCommandTest, NamingTrimsPinsAndUnpins) {
  std::int64_t id = save("tekst", kSourceApp, kPath);
  auto label = [&](const char* text) { return call("history_label", Json{{"id", id}, {"label", text}}); };
  // Trimming takes the wide space U+3000 and the line break as well as plain spaces.
  ASSERT_EQ(*label("  Sendt\u3000\n"), Json(nullptr));
  EXPECT_EQ(text_of("SELECT label FROM version"), "Sendt");
  // Giving a name also pins the version, which protects it from folding and thinning.
  EXPECT_EQ(scalar("SELECT pinned FROM version"), 1);
  EXPECT_EQ(list()[0]["label"], "Sendt");
  // Nothing but white space, the no-break space included, counts as no name: the label becomes
  // NULL and the pin is taken off.
  ASSERT_EQ(*label(" \t\u00a0 "), Json(nullptr));
  EXPECT_EQ(text_of("SELECT label FROM version"), "<none>");
  EXPECT_EQ(scalar("SELECT pinned FROM version"), 0);
  // An unknown id changes nothing and still answers null.
  ASSERT_EQ(*call("history_label", Json{{"id", 999}, {"label", "x"}}), Json(nullptr));
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE label IS NOT NULL"), 0);
  // A pinned version is not folded into.
  label("Sendt");
  advance_clock_for_testing(kMinute);
  // Within the fold window and from the app, so only the pin can have kept them apart.
  EXPECT_NE(save("tekst mere", kSourceApp, kPath), id);
}

TEST_F(HistoryCommandTest, GetGivesTextAndAuthorsOrTheNoRowMessage) {
  const std::vector<Authorship> authors{{{AuthorKind::Ai, "M", "m-1"}, {{0, 3}}}};
  std::int64_t id = save("Hej æøå", kSourceApp, kPath, authors);
  Reply got = call("history_get", Json{{"id", id}});
  ASSERT_TRUE(got) << message_of(got);
  EXPECT_EQ(to_compact(*got),
            R"({"text":"Hej æøå","authors":[{"author":{"kind":"ai","name":"M","identifier":"m-1"},"spans":[{"start":0,"end":3}]}]})");
  exec("DELETE FROM version");
  // SQLite gives no error for a missing row, so the text after the colon is the history's own.
  EXPECT_EQ(message_of(call("history_get", Json{{"id", id}})),
            "Versionen kunne ikke hentes: Query returned no rows");
  set_ui_english(true);
  EXPECT_EQ(message_of(call("history_get", Json{{"id", id}})),
            "The version could not be loaded: Query returned no rows");
  // An id that is no whole number is the bridge's argument error.
  EXPECT_EQ(message_of(call("history_get", Json{{"id", 1.5}})),
            "invalid args `id` for command `history_get`: invalid type: floating point `1.5`, "
            "expected i64");
}

TEST_F(HistoryCommandTest, KeepStoresARestoreVersionButNotTheLatestTextAgain) {
  save("min tekst", kSourceApp, kPath);
  const Json keep{{"path", kPath}, {"text", "min tekst"}, {"authors", Json::array()}};
  ASSERT_EQ(*call("history_keep", keep), Json(nullptr));
  // The text is already the latest version, so keeping it adds none.
  EXPECT_EQ(versions(), 1);
  Json other = keep;
  other["text"] = "deres tekst";
  ASSERT_EQ(*call("history_keep", other), Json(nullptr));
  // Saved at the same moment as the app version, yet not folded into it, since a restore always
  // stands alone.
  EXPECT_EQ(list()[0]["source"], "restore");
  // The authors are read before anything else, also without a history.
  set_history_db_for_testing(nullptr);
  // The kind is written "human" in stored lists, so this entry does not read. The argument error
  // must come even though there is no history to save into.
  other["authors"] = Json::array({Json{{"author", Json{{"kind", "Human"}, {"name", "A"}}}, {"spans", Json::array()}}});
  EXPECT_TRUE(message_of(call("history_keep", other))
                  .starts_with("invalid args `authors` for command `history_keep`: "))
      << message_of(call("history_keep", other));
}

TEST_F(HistoryCommandTest, TheTextKeptBeforeARestoreStaysAVersionOfItsOwn) {
  // The session saved the text now just before; keeping it stores nothing new,
  // but the restored text saved a minute later must not fold over it.
  save("første", kSourceExternal, kPath);
  advance_clock_for_testing(kMinute);
  save("første og skrevet", kSourceApp, kPath);
  advance_clock_for_testing(kMinute);
  // Nothing is added, but the latest version must from now on be closed to folding.
  ASSERT_EQ(*call("history_keep", Json{{"path", kPath}, {"text", "første og skrevet"}, {"authors", Json::array()}}),
            Json(nullptr));
  EXPECT_EQ(versions(), 2);
  advance_clock_for_testing(kMinute);
  // An app save one minute after an app version, which would fold if the call above had not
  // prevented it.
  save("første", kSourceApp, kPath);
  Json entries = list();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> texts;
  // Entries come newest first, and each text is fetched by its id.
  for (const Json& e : entries) texts.push_back((*call("history_get", Json{{"id", e["id"]}}))["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"første", "første og skrevet", "første"}));
  // Later saves fold into the restored text's version as usual.
  advance_clock_for_testing(kMinute);
  save("første igen", kSourceApp, kPath);
  EXPECT_EQ(versions(), 3);
}

// A page can show an empty list without a special case, so only the commands that need a version
// report the missing history.
TEST_F(HistoryCommandTest, WithoutAHistoryListingIsEmptyAndTheRestSaySo) {
  set_history_db_for_testing(nullptr);
  for (bool english : {false, true}) {
    set_ui_english(english);
    const std::string expected =
        english ? "Version history is not available." : "Historikken er ikke tilgængelig.";
    EXPECT_EQ(*call("history_list", Json{{"path", kPath}}), Json::array());
    EXPECT_EQ(message_of(call("history_get", Json{{"id", 1}})), expected);
    EXPECT_EQ(message_of(call("history_label", Json{{"id", 1}, {"label", "x"}})), expected);
    EXPECT_EQ(message_of(call("history_keep", Json{{"path", kPath}, {"text", "t"}, {"authors", Json::array()}})),
              expected);
  }
}

TEST_F(HistoryCommandTest, ClockSetBackListsTheNewerTextFirst) {
  save("skrevet ved t", kSourceApp, kPath);
  advance_clock_for_testing(-60 * kMinute);
  save("skrevet en time før", kSourceApp, kPath);
  Json entries = list();
  // The second save is an hour before the first by the clock, so it neither folds nor sorts below.
  ASSERT_EQ(entries.size(), 2u);
  Reply got = call("history_get", Json{{"id", entries[0]["id"]}});
  ASSERT_TRUE(got) << message_of(got);
  EXPECT_EQ((*got)["text"], "skrevet en time før");
}

// --- Thinning ------------------------------------------------------------

constexpr std::int64_t kHour = 3'600'000;
// One day in milliseconds.
constexpr std::int64_t kDay = 86'400'000;

// The older a version is, the wider its bucket: a clock hour at two days, a UTC day at 20 days, a
// week at 100. Buckets are fixed stretches of time, not distances between versions, so two
// versions 30 minutes apart are both kept if an hour boundary lies between them.
TEST(VersionsToDrop, KeepsTheNewestUnprotectedVersionOfEachBucket) {
  // A fixed now on a whole week boundary, so hours, days and weeks are easy to place.
  const std::int64_t now = 2'900 * 604'800'000LL;
  const std::int64_t hour = now - 2 * kDay;             // an hour boundary two days back
  const std::int64_t day20 = now - 20 * kDay;           // a UTC midnight
  // 99 + 6 = 105 days is 15 whole weeks before now. Weeks counted from the epoch start on a
  // Thursday, as 1 January 1970 was one.
  const std::int64_t week100 = now - 99 * kDay - 6 * kDay;  // a Thursday-based week start
  struct Case {
    const char* what;
    std::vector<PruneCandidate> candidates;
    // Ids in the order they are dropped, newest first.
    std::vector<std::int64_t> dropped;
  };
  // In the row with protected versions, 4 keeps the hour and 1 goes; the protected 2 and 3 are
  // passed over without taking the place. At equal times the first one given wins, so 8 goes and 7
  // stays.
  const std::vector<Case> cases = {
      {"two days old, one clock hour", {{1, hour + 5 * kMinute, false}, {2, hour + 35 * kMinute, false}}, {1}},
      {"two days old, two clock hours", {{1, hour - 15 * kMinute, false}, {2, hour + 15 * kMinute, false}}, {}},
      {"20 days old, one UTC day", {{1, day20 + kHour, false}, {2, day20 + 20 * kHour, false}}, {1}},
      {"20 days old, two UTC days", {{1, day20 - kHour, false}, {2, day20 + kHour, false}}, {}},
      {"100 days old, one week", {{1, week100 + kDay, false}, {2, week100 + 5 * kDay, false}}, {1}},
      {"100 days old, two weeks", {{1, week100 - kDay, false}, {2, week100 + kDay, false}}, {}},
      {"protected rows never drop nor take the place",
       {{1, hour + 1, false}, {2, hour + 2, true}, {3, hour + 3, true}, {4, hour + 4, false}},
       {1}},
      {"only protected rows", {{1, hour + 1, true}, {2, hour + 2, true}}, {}},
      {"a future row is kept", {{1, now + kDay, false}, {2, now + kDay + 1, false}}, {}},
      {"equal times keep the order they came in", {{7, hour + 1, false}, {8, hour + 1, false}}, {8}},
      {"order of input does not matter", {{2, hour + 35 * kMinute, false}, {1, hour + 5 * kMinute, false}}, {1}},
      {"three in one hour", {{1, hour + 1, false}, {2, hour + 2, false}, {3, hour + 3, false}}, {2, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versions_to_drop(c.candidates, now), c.dropped) << c.what;
  }
  // At the one-day edge, with now half past an hour: a version aged exactly
  // one day is thinned (it takes its hour, so the older one there goes); one
  // a millisecond younger is kept outside thinning and leaves the hour free.
  const std::int64_t half_past = now + 30 * kMinute;
  // Ten minutes earlier in the same clock hour: the two lie at half past and at twenty past.
  const std::int64_t older = half_past - kDay - 10 * kMinute;
  EXPECT_EQ(versions_to_drop({{1, half_past - kDay, false}, {2, older, false}}, half_past),
            (std::vector<std::int64_t>{2}));
  EXPECT_EQ(versions_to_drop({{1, half_past - kDay + 1, false}, {2, older, false}}, half_past),
            (std::vector<std::int64_t>{}));
}

class PruneTest : public HistoryTest {
 protected:
  // Gives the lines of the log without their first word, which differs from run to run. No data
  // folder or no log file gives an empty list.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto folder = data_folder();
    if (!folder) return out;
    std::ifstream in(*folder / "log" / "penvik.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // Three "app" versions of one text in one clock hour two days ago (two go),
  // a "first" version there too (stays), and one recent version.
  void old_versions() {
    // kStart lies 13 min 20 s past an hour, and so does this time 2.5 days earlier. The saves then
    // fall at about 13, 24, 35 and 46 minutes past, all in one clock hour.
    set_clock_for_testing(kStart - 2 * kDay - kDay / 2, 0);
    save("først", kSourceFirst);
    for (const char* text : {"et", "to", "tre"}) {
      advance_clock_for_testing(11 * kMinute);
      save(text);  // 11 minutes apart: no folding
    }
    set_clock_for_testing(kStart, 0);
    // Under a day old, so thinning leaves it alone.
    save("nu");
  }
};

TEST_F(PruneTest, ThinsOnceADayLogsTheCountAndDropsUnusedTexts) {
  old_versions();
  ASSERT_EQ(versions(), 5);
  auto first = prune_history(*db_);
  ASSERT_TRUE(first) << first.error().message;
  // The optional tells a run that dropped nothing (0) from a call that was not due (no value).
  EXPECT_EQ(*first, std::optional<std::int64_t>(2));
  EXPECT_EQ(versions(), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM blob WHERE hash IN (SELECT hash FROM version)"), 3);
  EXPECT_EQ(blobs(), 3);  // "et" and "to" went with their versions
  // "tre" is the newest app version of its hour and keeps the place.
  EXPECT_EQ(load(blake3_hex("tre")), "tre");

  // Within 24 hours nothing is done and nothing logged; the line of a run says even 0.
  set_history_db_for_testing(db_);
  // This one takes the registered history instead of an argument, which is why it is registered
  // just above.
  prune_history_thread();
  // One millisecond short of a day since the first run, so nothing is due.
  advance_clock_for_testing(kDay - 1);
  prune_history_and_log(*db_);
  // The first run logged nothing either: prune_history only returns the count, and the logging is
  // left to the callers around it.
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
  advance_clock_for_testing(1);
  prune_history_and_log(*db_);
  // Now a full day has passed and the run is due, but each bucket already holds one version.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"historik udtyndet: 0 versioner"});
  advance_clock_for_testing(kDay);
  prune_history_thread();
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(PruneTest, PinnedNamedAndNotFromTheProgramAreNeverThinned) {
  // Seven versions within one clock hour, three days ago; no two "app" saves
  // in a row, so none folds.
  set_clock_for_testing((kStart / kHour) * kHour - 3 * kDay, 0);
  // The versions get the ids 1 to 7 in this order, at 5 to 35 minutes past the hour.
  const char* sources[] = {"app", "first", "app", "external", "app", "restore", "app"};
  int n = 0;
  for (const char* source : sources) {
    advance_clock_for_testing(5 * kMinute);
    save("tekst " + std::to_string(n++), source);
  }
  exec("UPDATE version SET pinned = 1 WHERE id = 3");
  // With 3 pinned and 5 named, only 1 and 7 are left as candidates.
  exec("UPDATE version SET label = 'Sendt', pinned = 1 WHERE id = 5");
  set_clock_for_testing(kStart, 0);
  auto r = prune_history(*db_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::optional<std::int64_t>(1));  // the plain "app" version 1; 7 keeps the hour
  EXPECT_EQ(scalar("SELECT count(*) FROM version WHERE id = 1"), 0);
  EXPECT_EQ(versions(), 6);
}

TEST_F(PruneTest, AFailureMidwayLeavesEveryRowAndWaitsADay) {
  old_versions();
  // Lets versions be deleted but stops the blobs that should follow, so the run fails with part of
  // its work done.
  exec("CREATE TRIGGER no_blob_delete BEFORE DELETE ON blob BEGIN SELECT RAISE(ABORT, 'database is locked'); END;");
  auto r = prune_history(*db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is locked");
  // All five are back: versions and blobs are deleted in one transaction.
  EXPECT_EQ(versions(), 5);
  EXPECT_EQ(blobs(), 5);
  exec("DROP TRIGGER no_blob_delete");
  // The cause is gone, yet the failed attempt counts as the day's run. A lasting fault is thus met
  // once a day, not at every call.
  auto again = prune_history(*db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt) << "the time is stored before the work";
  // The connection is usable: a save after the rollback works.
  advance_clock_for_testing(kMinute);
  save("senere");
}

TEST_F(PruneTest, APoisonedClockLockSaysSo) {
  {
    // This lock belongs to the thinning alone and is apart from the one around the connection. The
    // block releases it before prune_history takes it.
    auto guard = db_->prune_mutex.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  auto r = prune_history(*db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "historikken er låst efter en fejl");
}

// --- Change summary ------------------------------------------------------

TEST(ChangeSummary, CountsWordsAndFindsThePlace) {
  // The place is the nearest heading above the change without its marks, or else the first six
  // words of the paragraph in quotes. A heading needs one to six # and a space, and may be
  // indented by three spaces. Only words are counted: a comma turned into a full stop gives 0 and
  // 0, while "Ord" to "ord" is one added and one removed.
  struct Case {
    const char* older;
    const char* newer;
    Summary expected;
  };
  const Case cases[] = {
      {"Intro.\n\nEt to tre fire fem.", "Intro.\n\nEt to tre fire fem seks syv otte.",
       {"»Et to tre fire fem seks …«", 3, 0}},
      {"En kat sov.", "En kan sov.", {"»En kan sov. …«", 1, 1}},
      {"Hej, verden", "Hej. verden", {"»Hej. verden …«", 0, 0}},
      {"# Top\n\n## Del *to*\n\nA.\n\nB ord.", "# Top\n\n## Del *to*\n\nA.\n\nB nyt ord.",
       {"Del to", 1, 0}},
      {"## Gammel\n\ntekst", "## Ny\n\ntekst", {"Ny", 1, 1}},
      {"#Ikke\n\nen ting", "#Ikke\n\nen anden ting", {"»en anden ting …«", 1, 0}},
      {"####### Syv\n\nen ting", "####### Syv\n\nen anden ting", {"»en anden ting …«", 1, 0}},
      {"   ### Indrykket\nen ting", "   ### Indrykket\nen anden ting", {"Indrykket", 1, 0}},
      {"## **\ntekst", "## **\nny tekst", {"", 1, 0}},
      {"Samme tekst", "Samme tekst", {"»Samme tekst …«", 0, 0}},
      {"Samme tekst.", "Samme tekst.", {"", 0, 0}},
      {"a b", "a ny ny b", {"»a ny ny b …«", 2, 0}},
      {"Ord her", "ord her", {"»ord her …«", 1, 1}},
      {"", "", {"", 0, 0}},
      {"", "> _Citat_ her", {"»Citat her …«", 2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_change(c.older, c.newer), c.expected) << c.older << " -> " << c.newer;
  }
}

TEST(ChangeSummary, LargeRewritesAreCountedWithoutADiff) {
  std::string older;
  std::string newer;
  for (int i = 0; i < 15000; ++i) older += "gammel" + std::to_string(i % 7) + " ";
  for (int i = 0; i < 6000; ++i) newer += "ny" + std::to_string(i % 5) + " ";
  // X and Y stand at the ends of both texts and are not counted, so 15,002 and 6,002 words give
  // 15,000 removed and 6,000 added.
  Summary s = summarize_change("X " + older + "Y", "X " + newer + "Y");
  EXPECT_EQ(s.removed, 15000u);
  EXPECT_EQ(s.added, 6000u);

  // Just under the limit the diff runs and finds the words in common.
  std::string a;
  std::string b;
  for (int i = 0; i < 9000; ++i) a += "w" + std::to_string(i) + " ";
  b = a;
  for (int i = 0; i < 2000; ++i) b += "v" + std::to_string(i) + " ";
  // 9,000 words against the same 9,000 with 2,000 more behind them, so nothing may be reported as
  // removed.
  Summary t = summarize_change("<" + a + ">", "<" + b + ">");
  EXPECT_EQ(t.removed, 0u);
  EXPECT_EQ(t.added, 2000u);
}

TEST(ChangeSummary, WordsAndMarks) {
  // A word is a run of letters and digits, with ½ counted among them. The underscore separates,
  // and the comma, dash and emoji are dropped.
  EXPECT_EQ(split_words("Hej, 3 æbler—og ½ 😀 x_y"),
            (std::vector<std::string>{"Hej", "3", "æbler", "og", "½", "x", "y"}));
  // Marks are taken out, runs of white space become one space, and the ends are trimmed.
  EXPECT_EQ(strip_markdown_marks("  ## *Ét*\t_to_ \n `tre` > "), "Ét to tre");
  // Shared by both calls, so "b" gets the same code in each text and the two can be compared
  // character by character. Codes are handed out from 0xF0000 in order of first appearance.
  WordMap map;
  EXPECT_EQ(encode_words({"a", "b", "a"}, map), (std::u32string{0xF0000, 0xF0001, 0xF0000}));
  EXPECT_EQ(encode_words({"b", "c"}, map), (std::u32string{0xF0001, 0xF0002}));
  // Quotes inside the place are escaped, so the stored text stays valid JSON.
  EXPECT_EQ(*serialize_summary({"»Hej \"du\" …«", 2, 1}),
            R"({"place":"»Hej \"du\" …«","added":2,"removed":1})");
}

}  // namespace
}  // namespace penvik
