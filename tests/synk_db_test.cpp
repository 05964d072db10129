// synk.sqlite on a throw-away data folder: the schema, every statement, the
// revision rule of the remote table, loads that refuse damaged rows, and
// clearing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include "core_env.h"
#include "synk/db.h"

namespace penvik::synk {
namespace {

namespace fs = std::filesystem;

// The tests compare these values only for equality. What matters is that the two differ, so a
// check can tell which write a row came from.
constexpr std::string_view kHashA =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr std::string_view kHashB =
    "1111111111111111111111111111111111111111111111111111111111111111";

// Size is the last parameter here so that it can default to 10, while in Entry it sits before
// device. Swapping seq and size in a call compiles without a warning, as both are 64-bit unsigned.
Entry entry(std::string path, std::uint64_t rev, std::optional<std::string> hash,
            std::string device, std::uint64_t seq, std::uint64_t size = 10) {
  return Entry{std::move(path), rev, std::move(hash), size, std::move(device), seq};
}

// GoogleTest builds a new fixture object for each test, so every test has its own home_ and no
// rows carry over from one test to the next.
class SynkDbTest : public ::testing::Test {
 protected:
  // Must run before open_synk_db, which finds its folder through the environment. file() spells
  // out the path expected below this data folder.
  void SetUp() override { home_.env().set("XDG_DATA_HOME", (home_.home() / "data").string()); }

  fs::path file() const { return home_.home() / "data" / "dk.morvela.penvik" / "synk.sqlite"; }

  // Uses EXPECT because ASSERT macros return without a value and so compile only in void
  // functions. Each call makes a separate connection to the same file.
  SynkDb open() {
    auto db = open_synk_db();
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db.value());  // throws, failing the test, when it did not open
  }

  // A failed ASSERT here leaves only this helper; the calling test runs on with the failure
  // recorded.
  static void sql(SynkDb& db, const char* statement) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db.handle(), statement, nullptr, nullptr, &err), SQLITE_OK) << err;
  }

  static std::string pragma(SynkDb& db, const char* statement) {
    std::string out;
    sqlite3_exec(
        db.handle(), statement,
        [](void* to, int, char** values, char**) {
          *static_cast<std::string*>(to) = values[0] ? values[0] : "";
          // Zero tells SQLite to go on to the next row; any other value would abort the statement.
          return 0;
        },
        &out, nullptr);
    return out;
  }

  testing::TempHome home_;
};

TEST_F(SynkDbTest, OpensInTheDataFolderWithWalAndTheFourTablesAndReopensUnchanged) {
  {
    SynkDb db = open();
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "wal");
    // WAL mode is stored in the file, but the busy timeout belongs to one connection and has to be
    // set at every open. The unit is milliseconds.
    EXPECT_EQ(pragma(db, "PRAGMA busy_timeout"), "5000");
    // The inner query sorts the names so the joined text is stable. The indexes SQLite makes for
    // text primary keys have type 'index' and stay out of the list.
    EXPECT_EQ(pragma(db,
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master"
                     " WHERE type = 'table' ORDER BY name)"),
              "base,cache,meta,remote");
    // SQLite keeps the text of the CREATE statement, so even a changed space in the schema breaks
    // this comparison.
    EXPECT_EQ(pragma(db, "SELECT sql FROM sqlite_master WHERE name = 'remote'"),
              "CREATE TABLE remote(key TEXT PRIMARY KEY, path TEXT NOT NULL, rev INTEGER NOT NULL,"
              " hash TEXT, size INTEGER NOT NULL, device TEXT NOT NULL, seq INTEGER NOT NULL)");
    ASSERT_TRUE(meta_put(db, "server", "https://synk.example"));
    ASSERT_TRUE(base_put(db, "a.md", entry("A.md", 3, std::string(kHashA), "Pc", 4)));
  }
  // A second and third open of the existing file change nothing, and two
  // connections may be open at once.
  SynkDb again = open();
  SynkDb third = open();
  EXPECT_EQ(meta_get(third, "server").value(), "https://synk.example");
  EXPECT_EQ(load_base(again).value().at("a.md"), (BaseRow{"A.md", 3, std::string(kHashA)}));
  // The single remote row comes from base_put, which fills both tables in one call.
  EXPECT_EQ(load_remote(third).value().size(), 1u);
}

TEST_F(SynkDbTest, MetaAndCacheAnswerNothingForAbsentRowsAndReplaceOnPut) {
  SynkDb db = open();
  // Two layers: value() throws if the query failed, while an absent row is a success holding
  // nullopt.
  EXPECT_EQ(meta_get(db, "server").value(), std::nullopt);
  ASSERT_TRUE(meta_put(db, "seq", "12"));
  ASSERT_TRUE(meta_put(db, "seq", "40"));
  EXPECT_EQ(meta_get(db, "seq").value(), "40");

  // The times are nanoseconds near 1.7e18, where neighbouring doubles lie 256 apart. A detour
  // through floating point would make the "+ 1" stamps below look equal to this one.
  const FileStamp stamp{5, 1'700'000'000'000'000'001, 1'700'000'000'000'000'009, 42};
  ASSERT_TRUE(cache_put(db, "a.md", stamp, kHashA));
  EXPECT_EQ(cache_get(db, "a.md", stamp).value(), std::string(kHashA));
  // Any part of the stamp that differs: the file is read again.
  for (const FileStamp& other : {FileStamp{6, stamp.mtime_ns, stamp.ctime_ns, stamp.ino},
                                 FileStamp{5, stamp.mtime_ns + 1, stamp.ctime_ns, stamp.ino},
                                 FileStamp{5, stamp.mtime_ns, stamp.ctime_ns + 1, stamp.ino},
                                 FileStamp{5, stamp.mtime_ns, stamp.ctime_ns, 43}})
    EXPECT_EQ(cache_get(db, "a.md", other).value(), std::nullopt);
  EXPECT_EQ(cache_get(db, "b.md", stamp).value(), std::nullopt);
  // -315619200 seconds is 3653 days before 1970, so a negative time must survive storage too.
  const FileStamp before_1970{6, -315'619'200'000'000'000, 0, 7};
  ASSERT_TRUE(cache_put(db, "a.md", before_1970, kHashB));
  EXPECT_EQ(cache_get(db, "a.md", before_1970).value(), std::string(kHashB));
  // There is one row per key, so the second put has overwritten the first stamp.
  EXPECT_EQ(cache_get(db, "a.md", stamp).value(), std::nullopt);
}

TEST_F(SynkDbTest, ACacheTableWithoutChangeTimeAndInodeIsDropped) {
  {
    SynkDb db = open();
    ASSERT_TRUE(meta_put(db, "seq", "12"));
    // Replaces cache with a layout that lacks the two newer columns and gives it one row, which
    // the next open has to deal with.
    ASSERT_EQ(
        sqlite3_exec(db.handle(),
                     "DROP TABLE cache; CREATE TABLE cache(key TEXT PRIMARY KEY, size INTEGER "
                     "NOT NULL, mtime_ns INTEGER NOT NULL, hash TEXT NOT NULL);"
                     "INSERT INTO cache VALUES ('a.md', 5, 7, 'gammel');",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  SynkDb db = open();
  // Size 5 and time 7 match the old row. Had the table been kept and the new columns filled with
  // zeros, this lookup would find 'gammel'.
  EXPECT_EQ(cache_get(db, "a.md", FileStamp{5, 7, 0, 0}).value(), std::nullopt);
  ASSERT_TRUE(cache_put(db, "a.md", FileStamp{5, 7, 8, 9}, kHashA));
  EXPECT_EQ(cache_get(db, "a.md", FileStamp{5, 7, 8, 9}).value(), std::string(kHashA));
  // Only cache is rebuilt; the other tables keep their rows.
  EXPECT_EQ(meta_get(db, "seq").value(), "12");
}

TEST_F(SynkDbTest, RemoteRowIsNeverReplacedByALowerRevision) {
  SynkDb db = open();
  const Entry seven = entry("Plan.md", 7, std::string(kHashA), "Bærbar", 70);
  ASSERT_TRUE(remote_put(db, "plan.md", seven));

  // Revision 5 carries the higher seq, 90 against 70, so this shows that rev alone decides. The
  // put still reports success although the row stays.
  ASSERT_TRUE(remote_put(db, "plan.md", entry("plan.md", 5, std::nullopt, "Pc", 90)));
  EXPECT_EQ(load_remote(db).value().at("plan.md"), seven);

  // An equal revision does replace the row: path, hash, device, seq and size all differ from the
  // stored ones.
  const Entry same_rev = entry("PLAN.md", 7, std::string(kHashB), "Pc", 71, 99);
  ASSERT_TRUE(remote_put(db, "plan.md", same_rev));
  EXPECT_EQ(load_remote(db).value().at("plan.md"), same_rev);

  const Entry eight = entry("Plan.md", 8, std::nullopt, "Telefon", 80, 0);
  ASSERT_TRUE(remote_put(db, "plan.md", eight));
  EXPECT_EQ(load_remote(db).value().at("plan.md"), eight);

  // Unsigned protocol values survive the signed column bit for bit.
  const Entry big = entry("Stor.md", 1, std::string(kHashA), "Pc",
                          std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63);
  // As signed 64-bit numbers, seq is stored as -1 and size as -9223372036854775808; loading must
  // turn both back.
  ASSERT_TRUE(remote_put(db, "stor.md", big));
  EXPECT_EQ(load_remote(db).value().at("stor.md"), big);
}

TEST_F(SynkDbTest, BasePutWritesRemoteFirstAndKeepsANewerRemoteRow) {
  SynkDb db = open();
  const Entry newer = entry("Plan.md", 9, std::string(kHashB), "Telefon", 90);
  ASSERT_TRUE(remote_put(db, "plan.md", newer));
  // The two tables may disagree: base takes revision 5 while remote stays at 9, and the call
  // succeeds.
  ASSERT_TRUE(base_put(db, "plan.md", entry("Plan.md", 5, std::string(kHashA), "Pc", 50)));
  EXPECT_EQ(load_base(db).value().at("plan.md"), (BaseRow{"Plan.md", 5, std::string(kHashA)}));
  EXPECT_EQ(load_remote(db).value().at("plan.md"), newer);

  // When the remote statement fails, the base row is not touched, and the
  // failure carries the database prefix and the engine's text.
  sql(db, "CREATE TRIGGER nej BEFORE INSERT ON remote BEGIN SELECT RAISE(ABORT, 'spærret'); END;");
  // The trigger stops only inserts into remote, so base itself would have accepted the row.
  auto r = base_put(db, "ny.md", entry("Ny.md", 1, std::string(kHashA), "Pc", 91));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Synkroniseringens database: spærret");
  EXPECT_FALSE(load_base(db).value().contains("ny.md"));
}

TEST_F(SynkDbTest, RecordRemoteStoresTheCurrentEntryAndHandsItBack) {
  SynkDb db = open();
  const Entry current = entry("Plan.md", 4, std::string(kHashA), "Telefon", 40);
  EXPECT_EQ(record_remote(db, "plan.md", current).value(), current);
  EXPECT_EQ(load_remote(db).value().at("plan.md"), current);

  // No entry is a success too: nothing is written, not even a row with a null hash.
  EXPECT_EQ(record_remote(db, "andet.md", std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(load_remote(db).value().contains("andet.md"));

  // A lower revision is handed back as it came; the row stays.
  const Entry older = entry("Plan.md", 2, std::nullopt, "Pc", 20);
  EXPECT_EQ(record_remote(db, "plan.md", older).value(), older);
  EXPECT_EQ(load_remote(db).value().at("plan.md"), current);

  // The connection stays open, so the failure comes from the statement on the missing table.
  sql(db, "DROP TABLE remote;");
  auto failed = record_remote(db, "plan.md", current);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Synkroniseringens database: "))
      << failed.error().message;
}

TEST_F(SynkDbTest, NullHashesLoadAsDeletions) {
  SynkDb db = open();
  // A null hash has to reach both tables as NULL and come back as nullopt, not as an empty string.
  ASSERT_TRUE(base_put(db, "væk.md", entry("Væk.md", 6, std::nullopt, "Pc", 60, 0)));
  EXPECT_EQ(load_base(db).value().at("væk.md").hash, std::nullopt);
  EXPECT_EQ(load_remote(db).value().at("væk.md").hash, std::nullopt);
}

TEST_F(SynkDbTest, AValueOfTheWrongTypeFailsTheWholeLoad) {
  SynkDb db = open();
  ASSERT_TRUE(base_put(db, "a.md", entry("a.md", 1, std::string(kHashA), "Pc", 1)));
  // An INTEGER column in SQLite keeps text it cannot convert, so 'syv' is stored as text and the
  // type is first caught on load.
  sql(db, "INSERT INTO base(key, path, rev, hash) VALUES ('b.md', 'b.md', 'syv', NULL);");
  auto base = load_base(db);
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().message.starts_with("Synkroniseringens database: "))
      << base.error().message;
  // The message names the offending column. The good row a.md is not returned either, so a caller
  // never works from half a table.
  EXPECT_NE(base.error().message.find("rev"), std::string::npos) << base.error().message;

  // A blob is not converted by a TEXT column, so only hash has the wrong type in this row; the
  // other values are valid.
  sql(db,
      "INSERT INTO remote(key, path, rev, hash, size, device, seq)"
      " VALUES ('c.md', 'c.md', 1, x'00', 1, 'Pc', 1);");
  auto remote = load_remote(db);
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().message.starts_with("Synkroniseringens database: "))
      << remote.error().message;
}

TEST_F(SynkDbTest, ClearingEmptiesEveryTable) {
  // Every table gets a row first, remote through base_put, so each check after the clearing could
  // fail.
  SynkDb db = open();
  ASSERT_TRUE(meta_put(db, "server", "https://synk.example"));
  ASSERT_TRUE(meta_put(db, "seq", "17"));
  ASSERT_TRUE(cache_put(db, "a.md", FileStamp{1, 1, 1, 1}, kHashA));
  ASSERT_TRUE(base_put(db, "a.md", entry("a.md", 1, std::string(kHashA), "Pc", 1)));
  ASSERT_TRUE(clear_synk_db(db));
  EXPECT_EQ(meta_get(db, "server").value(), std::nullopt);
  EXPECT_EQ(meta_get(db, "seq").value(), std::nullopt);
  EXPECT_TRUE(load_base(db).value().empty());
  EXPECT_TRUE(load_remote(db).value().empty());
  EXPECT_EQ(cache_get(db, "a.md", FileStamp{1, 1, 1, 1}).value(), std::nullopt);
  // Clearing removes rows, not the file, and the same connection goes on answering queries.
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SynkDbTest, OpeningFailuresAreTheDataFolderOrTheDatabaseMessage) {
  // create_directories also makes the parent folders, so the data folder is in place and only
  // opening the database can fail.
  fs::create_directories(file());  // a folder where the file should be
  auto db = open_synk_db();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message.starts_with("Synkroniseringens database: ")) << db.error().message;

  // With both variables gone there is no folder to derive, and the error comes before any database
  // is opened, hence the other prefix.
  home_.env().unset("XDG_DATA_HOME");
  home_.env().unset("HOME");
  auto none = open_synk_db();
  ASSERT_FALSE(none);
  // Either language is accepted, as the test does not set one.
  EXPECT_TRUE(none.error().message.starts_with("Programmets datamappe blev ikke fundet: ") ||
              none.error().message.starts_with("The app's data folder was not found: "))
      << none.error().message;
}

}  // namespace
}  // namespace penvik::synk
