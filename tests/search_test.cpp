#include "library/search.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/events.h"
#include "core/language.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using penvik::find_matches;
using penvik::Json;
using penvik::LibraryFile;
using penvik::SearchHit;
using penvik::TextMatch;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

void write_bytes(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- find_matches ------------------------------------------------------------------

TEST(FindMatches, SnippetWindowAroundTheMatch) {
  const std::string before30(30, 'a');
  const std::string before120(120, 'b');
  const std::string before50(50, 'c');
  const std::string before51(51, 'd');
  const std::string after200(200, 'z');

  auto m = find_matches(before30 + "KAT" + "!", "kat");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].snippet, before30 + "KAT!");
  EXPECT_EQ(m[0].at, 30u);
  EXPECT_EQ(m[0].len, 3u);
  EXPECT_EQ(m[0].pos, 30u);

  m = find_matches(before120 + "kat", "kat");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].snippet, "\u2026" + std::string(50, 'b') + "kat");
  EXPECT_EQ(m[0].at, 51u);

  m = find_matches(before50 + "kat", "kat");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].snippet, before50 + "kat");
  EXPECT_EQ(m[0].at, 50u);

  m = find_matches(before51 + "kat", "kat");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].snippet, "\u2026" + std::string(50, 'd') + "kat");
  EXPECT_EQ(m[0].at, 51u);

  m = find_matches("kat" + after200, "kat");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].snippet, "kat" + std::string(90, 'z'));
}

TEST(FindMatches, DanishLettersEmojiAndLinePositions) {
  for (std::string_view text : {"et æble", "et ÆBLE", "et Æble"}) {
    const auto m = find_matches(text, "Æble");
    ASSERT_EQ(m.size(), 1u) << text;
    EXPECT_EQ(m[0].len, 4u);
    EXPECT_EQ(m[0].at, 3u);
    EXPECT_EQ(m[0].pos, 3u);
  }
  // An emoji counts 2 in `pos` (UTF-16) but 1 in `at` (characters).
  auto m = find_matches("første linje\n\U0001F600 blåbær", "blåbær");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at, 2u);
  EXPECT_EQ(m[0].pos, 13u + 3u);
  EXPECT_EQ(m[0].snippet, "\U0001F600 blåbær");
  // A "\r" stays part of its line and counts.
  m = find_matches("a\r\nxyz", "xyz");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].pos, 3u);
}

TEST(FindMatches, CountsAndLimits) {
  std::vector<std::uint64_t> at;
  for (const auto& m : find_matches("aaaa", "aa")) at.push_back(m.pos);
  EXPECT_THAT(at, ElementsAre(0u, 2u));
  EXPECT_EQ(find_matches(repeat("ord ", 25), "ord").size(), 20u);
  EXPECT_EQ(find_matches(repeat("ord\n", 25), "ord").size(), 20u);
  EXPECT_THAT(find_matches("to\nlinjer", "to\nlinjer"), IsEmpty());
  EXPECT_THAT(find_matches("noget", ""), IsEmpty());
  EXPECT_THAT(find_matches("", "x"), IsEmpty());
}

// ---- the index and the command --------------------------------------------------------

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penvik-search-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    penvik::clear_settings_cache_for_testing();
    penvik::set_settings_reader_for_testing({});
    penvik::set_ui_english(false);
    penvik::set_event_sink(&events_);
    penvik::clear_clock_for_testing();
    penvik::reset_search_for_testing();
    penvik::register_search_commands();
  }
  void TearDown() override {
    penvik::reset_search_for_testing();
    penvik::set_event_sink(nullptr);
    penvik::clear_clock_for_testing();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path data() const { return root_ / "data" / "dk.morvela.penvik"; }

  void set_libraries(std::vector<fs::path> libs) {
    penvik::Settings s = penvik::load_settings();
    s.libraries = std::move(libs);
    ASSERT_TRUE(penvik::write_settings(s));
    events_.take();
  }

  void open_index() { ASSERT_TRUE(penvik::open_search_index()); }

  std::uint64_t update() {
    auto files = penvik::collect_library_files(penvik::load_settings().libraries);
    auto r = penvik::update_search_index(*penvik::search_index(), *files, [] { return false; });
    EXPECT_TRUE(r.has_value());
    return r.value_or(0);
  }

  Json search(std::string_view query) {
    const auto* handler = penvik::find_bound_command("search_library");
    EXPECT_NE(handler, nullptr);
    auto reply = (*handler)(penvik::CallContext{}, Json{{"query", query}});
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Json());
  }
  static std::set<std::string> hit_paths(const Json& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h["path"].get<std::string>());
    return out;
  }

  // path -> body of every row in docs, through a connection of its own.
  std::map<std::string, std::string> rows() {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2((data() / "search.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    std::map<std::string, std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT path, body FROM docs", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  std::set<std::string> row_paths() {
    std::set<std::string> out;
    for (const auto& [p, b] : rows()) out.insert(p);
    return out;
  }

  // A library of every kind of entry the index must tell apart. Answers the
  // paths that belong in the index.
  std::set<std::string> make_generated_library() {
    lib_ = root_ / "bibliotek";
    project_ = root_ / "projekt";
    outside_ = root_ / "udenfor";
    std::set<std::string> expected;
    auto text = [&](const fs::path& p, std::string_view content, bool indexed) {
      write_bytes(p, content);
      if (indexed) expected.insert(p.string());
    };
    text(lib_ / "forside.md", "Velkommen til biblioteket.\n", true);
    text(lib_ / "rejser" / "2024" / "norge.md",
         "# Norge\n\nVi spiste blåbærgrød ved fjorden og så en elg.\n", true);
    text(lib_ / "rejser" / "noter.txt", "Husk pas.\r\nOg blåbær.\r\n", true);
    text(lib_ / "gammelt.markdown", "linje et\rlinje to\r", true);
    // Windows-1252: "Kære Søren, blåbærgrød på ærø"
    text(lib_ / "breve" / "cp1252.md",
         "K\xE6re S\xF8ren, bl\xE5"
         "b\xE6rgr\xF8"
         "d p\xE5 \xE6r\xF8\n",
         true);
    // UTF-16 LE with its mark: "Hilsen fra Århus: blåbærgrød"
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : std::u16string(u"Hilsen fra Århus: blåbærgrød\n")) {
      utf16 += static_cast<char>(c & 0xFF);
      utf16 += static_cast<char>(c >> 8);
    }
    text(lib_ / "breve" / "utf16.txt", utf16, true);
    text(lib_ / "med-spor.md",
         "Brødtekst om blåbær.\n\n---\nAnnotations: 0,20 SHA-256 0123456789abcdef0123  \n"
         "@Ane: 0,20  \n...\n",
         true);
    text(lib_ / "rapport.docx", "PK not really a word file", false);
    // A pipe named as a text must not hold up the index or the scan.
    EXPECT_EQ(::mkfifo((lib_ / "rør.md").c_str(), 0644), 0);
    text(lib_ / "~kladde.md", "blåbær i en låsefil", false);
    text(lib_ / "node_modules" / "pakke" / "readme.md", "blåbær fra npm", false);
    text(lib_ / ".skjult" / "x.md", "blåbær skjult", false);
    text(lib_ / "stor.md", std::string(penvik::kLargestIndexedFile + 1, 'x'), false);
    text(lib_ / "netop.md", std::string(penvik::kLargestIndexedFile, 'y'), true);
    text(lib_ / "oldtid.md", "skrevet før 1970", false);
    set_mtime(lib_ / "oldtid.md", -3600);
    text(outside_ / "hemmelig.md", "blåbær uden for biblioteket", false);
    fs::create_directory_symlink(outside_, lib_ / "genvej");
    fs::create_symlink(outside_ / "hemmelig.md", lib_ / "link.md");

    fs::create_directories(project_ / ".git");
    text(project_ / "README.md", "husfil om blåbær", false);
    text(project_ / "TODO.md", "husfil", false);
    text(project_ / "kapitel-1.md", "Kapitel om blåbærgrød.\n", true);
    text(project_ / "build" / "ud.md", "bygget blåbær", false);
    text(project_ / "Readme.md", "ikke en husfil", true);
    set_libraries({lib_, project_});
    return expected;
  }

  fs::path root_;
  fs::path lib_;
  fs::path project_;
  fs::path outside_;
  penvik::EventRecorder events_;
};

TEST_F(SearchTest, IndexHoldsExactlyTheTextsThatBelongInIt) {
  const auto expected = make_generated_library();
  open_index();
  EXPECT_EQ(update(), expected.size());
  EXPECT_EQ(row_paths(), expected);

  const auto bodies = rows();
  EXPECT_EQ(bodies.at((lib_ / "rejser" / "noter.txt").string()), "Husk pas.\nOg blåbær.\n");
  EXPECT_EQ(bodies.at((lib_ / "gammelt.markdown").string()), "linje et\nlinje to\n");
  EXPECT_EQ(bodies.at((lib_ / "breve" / "cp1252.md").string()), "Kære Søren, blåbærgrød på ærø\n");
  EXPECT_EQ(bodies.at((lib_ / "breve" / "utf16.txt").string()), "Hilsen fra Århus: blåbærgrød\n");
  EXPECT_EQ(bodies.at((lib_ / "med-spor.md").string()), "Brødtekst om blåbær.");

  // A second run reads nothing: every text is unchanged.
  EXPECT_EQ(update(), 0u);
}

TEST_F(SearchTest, DanishWordFoundWithSnippetAndPosition) {
  make_generated_library();
  open_index();
  const Json hits = search("Blåbærgrød");
  EXPECT_EQ(
      hit_paths(hits),
      (std::set<std::string>{
          (lib_ / "rejser" / "2024" / "norge.md").string(), (lib_ / "breve" / "cp1252.md").string(),
          (lib_ / "breve" / "utf16.txt").string(), (project_ / "kapitel-1.md").string()}));
  for (const auto& h : hits) {
    if (h["path"] != (lib_ / "rejser" / "2024" / "norge.md").string()) continue;
    EXPECT_EQ(h["name"], "norge.md");
    EXPECT_EQ(h["folder"], "rejser/2024");
    EXPECT_EQ(h["snippet"], "Vi spiste blåbærgrød ved fjorden og så en elg.");
    EXPECT_EQ(h["at"], 10);
    EXPECT_EQ(h["len"], 10);
    EXPECT_EQ(h["pos"], 8 + 1 + 10);  // "# Norge\n\n" then "Vi spiste "
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("path", "name", "folder", "snippet", "at", "len", "pos"));
  }
  // Capitals find lower case and the reverse; hits come in path order.
  EXPECT_EQ(search("BLÅBÆRGRØD"), hits);
  EXPECT_EQ(hit_paths(search("ÆRØ")),
            (std::set<std::string>{(lib_ / "breve" / "cp1252.md").string()}));
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h["path"]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }));
}

TEST_F(SearchTest, ChangedTextIsFoundByItsNewWordsOnTheNextSearch) {
  make_generated_library();
  open_index();
  const fs::path p = lib_ / "forside.md";
  EXPECT_EQ(search("Velkommen").size(), 1u);
  write_bytes(p, "Nu står her om rødgrød med fløde.\n");
  set_mtime(p, 1'800'000'000);
  EXPECT_EQ(hit_paths(search("rødgrød med")), std::set<std::string>{p.string()});
  EXPECT_THAT(search("Velkommen"), IsEmpty());

  // Same size and same stamp: the status alone would not tell, the library
  // watch saw the write.
  write_bytes(p, "Nu står her om rødbrød med fløde.\n");
  set_mtime(p, 1'800'000'000);
  EXPECT_EQ(hit_paths(search("rødbrød")), std::set<std::string>{p.string()});

  // Without the index, a mark still makes the index read the text again.
  write_bytes(p, "Nu står her om rugbrød med fløde.\n");
  set_mtime(p, 1'800'000'000);
  penvik::mark_search_dirty(p);
  EXPECT_EQ(update(), 1u);
}

// Once the watch vouches for the libraries, searches see every change at
// once: new folders and texts, renames, deletions, texts leaving the walk.
TEST_F(SearchTest, LibraryWatchSeesEveryChangeBeforeTheNextSearch) {
  const fs::path above = root_ / "over";
  const fs::path lib = above / "lib";
  write_bytes(lib / "a.md", "alfa");
  write_bytes(lib / "README.md", "charlie");
  const fs::path outside = root_ / "andetsteds.md";
  fs::create_hard_link(lib / "a.md", outside);
  set_libraries({lib});
  open_index();
  EXPECT_EQ(hit_paths(search("alfa")), std::set<std::string>{(lib / "a.md").string()});
  // A short query reads every text once; later searches go by those copies.
  EXPECT_EQ(hit_paths(search("lf")), std::set<std::string>{(lib / "a.md").string()});

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string query;
    std::set<std::string> want;
  };
  const fs::path b = lib / "ny" / "dyb" / "b.md";
  const fs::path c = lib / "ny" / "c.md";
  const std::vector<Step> steps = {
      {"a text in new folders", [&] { write_bytes(b, "bravo"); }, "bravo", {b.string()}},
      {"renamed", [&] { fs::rename(b, c); }, "bravo", {c.string()}},
      {"a folder with a .git file is passed over",
       [&] { write_bytes(lib / "ny" / ".git", "gitdir: x"); }, "bravo", {}},
      {"and walked again once the file is gone",
       [&] { fs::remove(lib / "ny" / ".git"); }, "bravo", {c.string()}},
      {"deleted", [&] { fs::remove(c); }, "bravo", {}},
      {"a short query sees the new words of a changed text",
       [&] { write_bytes(lib / "README.md", "charlie qx"); }, "QX", {(lib / "README.md").string()}},
      {"a project mark above the library makes README.md a house file",
       [&] { write_bytes(above / "AGENTS.md", "x"); }, "charlie", {}},
      {"and not once it is gone", [&] { fs::remove(above / "AGENTS.md"); }, "charlie",
       {(lib / "README.md").string()}},
      // No event tells of a write through a name outside the libraries.
      {"a text with a second name changed through the other one",
       [&] { write_bytes(outside, "alfa og delta"); }, "delta", {(lib / "a.md").string()}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(hit_paths(search(step.query)), step.want);
  }
}

TEST_F(SearchTest, ShortQueriesAndLiteralQuotes) {
  make_generated_library();
  write_bytes(lib_ / "citat.md", "Hun sagde \"nej tak\" og gik. Brug OR NEAR(x) hvis du vil.\n");
  open_index();

  const std::uint64_t before = penvik::begin_search();
  EXPECT_THAT(search("ø"), IsEmpty());
  EXPECT_THAT(search("  x \t"), IsEmpty());
  EXPECT_FALSE(penvik::search_is_current(before + 1));  // both still counted
  EXPECT_TRUE(penvik::search_is_current(before + 2));

  // Two characters: every indexed text is read (the trigram table cannot).
  const Json two = search("ør");  // "Søren"
  EXPECT_EQ(hit_paths(two), (std::set<std::string>{(lib_ / "breve" / "cp1252.md").string()}));
  EXPECT_EQ(two[0]["snippet"], "Kære Søren, blåbærgrød på ærø");
  EXPECT_EQ(two[0]["at"], 6);
  EXPECT_EQ(two[0]["len"], 2);

  // Quotes and query syntax are searched as the text typed.
  const Json quoted = search("\"nej tak\"");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0]["at"], 10);
  EXPECT_EQ(search("OR NEAR(x)").size(), 1u);
  EXPECT_THAT(search("\"nej\" OR \"tak\""), IsEmpty());
  EXPECT_THAT(search("body:blåbær"), IsEmpty());
}

// Enough texts that their lowered copies are looked through on several
// threads: every text holding the pair is found, in path order, and only those.
TEST_F(SearchTest, TwoCharactersAcrossManyTextsFindEveryHolderInPathOrder) {
  const fs::path lib = root_ / "stak";
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) {
    const fs::path p = lib / ("t" + std::to_string(1000 + i) + ".md");
    const bool holds = i % 97 == 5 || i == 699;
    write_bytes(p, holds ? "Et ord med QZ midt i.\n" : "Et ord uden parret.\n");
    if (holds) expected.push_back(p.string());
  }
  set_libraries({lib});
  open_index();
  const auto found = [&] {
    std::vector<std::string> paths;
    for (const auto& h : search("qz")) paths.push_back(h["path"].get<std::string>());
    return paths;
  };
  EXPECT_EQ(found(), expected);  // the copies read
  EXPECT_EQ(found(), expected);  // the copies held

  // A text written again keeps its place; one that comes or goes moves the rest.
  const fs::path rewritten = lib / "t1001.md";
  write_bytes(rewritten, "Nu med qz.\n");
  expected.insert(expected.begin(), rewritten.string());
  EXPECT_EQ(found(), expected);
  const fs::path added = lib / "t1000b.md";
  write_bytes(added, "Ny med qz.\n");
  expected.insert(expected.begin(), added.string());  // "t1000b" before "t1001"
  EXPECT_EQ(found(), expected);
  fs::remove(lib / "t1005.md");
  expected.erase(std::find(expected.begin(), expected.end(), (lib / "t1005.md").string()));
  EXPECT_EQ(found(), expected);
}

TEST_F(SearchTest, TwentyHitsPerTextAndThreeHundredInAllInPathOrder) {
  const fs::path lib = root_ / "mange";
  for (int i = 0; i < 20; ++i) {
    write_bytes(lib / ("t" + std::to_string(100 + i) + ".md"), repeat("ordet ordet\n", 15));
  }
  set_libraries({lib});
  open_index();
  const Json hits = search("ordet");
  ASSERT_EQ(hits.size(), 300u);
  EXPECT_EQ(hits[0]["path"], (lib / "t100.md").string());
  EXPECT_EQ(hits[19]["path"], (lib / "t100.md").string());
  EXPECT_EQ(hits[20]["path"], (lib / "t101.md").string());
  EXPECT_EQ(hits[299]["path"], (lib / "t114.md").string());
}

TEST_F(SearchTest, RowsFollowTheLibrariesAndTheSizeLimit) {
  make_generated_library();
  open_index();
  update();
  const std::string exact = (lib_ / "netop.md").string();
  ASSERT_TRUE(row_paths().contains(exact));
  write_bytes(lib_ / "netop.md", std::string(penvik::kLargestIndexedFile + 1, 'y'));
  update();
  EXPECT_FALSE(row_paths().contains(exact));

  // The library becomes a project: its house files lose their rows.
  write_bytes(lib_ / "README.md", "almindelig tekst");
  penvik::forget_library_file_list();
  update();
  ASSERT_TRUE(row_paths().contains((lib_ / "README.md").string()));
  write_bytes(lib_ / "AGENTS.md", "projekt");
  penvik::forget_library_file_list();
  update();
  EXPECT_FALSE(row_paths().contains((lib_ / "README.md").string()));
  EXPECT_FALSE(row_paths().contains((lib_ / "AGENTS.md").string()));

  set_libraries({project_});
  update();
  EXPECT_EQ(row_paths(), (std::set<std::string>{(project_ / "kapitel-1.md").string(),
                                                (project_ / "Readme.md").string()}));
  set_libraries({});
  update();
  EXPECT_THAT(row_paths(), IsEmpty());
}

TEST_F(SearchTest, StoppedRunChangesNothingAndKeepsItsMarks) {
  make_generated_library();
  open_index();
  update();
  const auto before = rows();
  const fs::path a = lib_ / "forside.md";
  const fs::path b = project_ / "kapitel-1.md";
  write_bytes(a, "Helt ny forside.\n");
  set_mtime(a, 1'900'000'000);
  penvik::mark_search_dirty(b);

  auto files = penvik::collect_library_files(penvik::load_settings().libraries);
  int calls = 0;
  auto stopped =
      penvik::update_search_index(*penvik::search_index(), *files, [&] { return ++calls > 4; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(rows(), before);

  // A text saved while a run goes on keeps its mark for the next run.
  calls = 0;
  auto marked_during = penvik::update_search_index(*penvik::search_index(), *files, [&] {
    if (++calls == 2) penvik::mark_search_dirty(b);
    return false;
  });
  ASSERT_TRUE(marked_during.has_value());
  EXPECT_EQ(*marked_during, 2u);  // the changed text and the marked one
  EXPECT_EQ(rows().at(a.string()), "Helt ny forside.\n");
  EXPECT_EQ(update(), 1u);  // read again: marked during the run
  EXPECT_EQ(update(), 0u);
}

TEST_F(SearchTest, NewerSearchMakesTheOlderOneAnswerNothing) {
  make_generated_library();
  open_index();
  const std::uint64_t first = penvik::begin_search();
  EXPECT_FALSE(penvik::search_job("blåbær", first, {lib_, project_}).empty());
  penvik::begin_search();
  EXPECT_TRUE(penvik::search_job("blåbær", first, {lib_, project_}).empty());
  EXPECT_TRUE(penvik::index_stop_requested());
}

TEST_F(SearchTest, StartUpRefreshGivesWayOnceASearchHasStarted) {
  make_generated_library();
  open_index();
  penvik::begin_search();
  ASSERT_TRUE(penvik::index_stop_requested());
  penvik::refresh_search_index(std::chrono::milliseconds(0));
  EXPECT_THAT(row_paths(), IsEmpty());
  // The first search finds what the refresh left, and a text written after
  // the refresh's walk too: the library watch saw it come.
  write_bytes(lib_ / "efter-walk.md", "ny");
  EXPECT_EQ(hit_paths(search("Velkommen")),
            std::set<std::string>{(lib_ / "forside.md").string()});
  EXPECT_TRUE(row_paths().contains((lib_ / "efter-walk.md").string()));
}

// The warm-up of a start checks the rows against the texts ahead of the
// first search, without writing: what changed while the program was closed
// is still read by that search, and what changes after the warm-up too.
TEST_F(SearchTest, WarmUpAtStartLeavesTheFirstSearchEveryChangeMadeWhileClosed) {
  make_generated_library();
  open_index();
  update();
  const auto before = rows();
  penvik::reset_search_for_testing();  // the program ends

  const fs::path front = lib_ / "forside.md";
  write_bytes(front, "Nu står her om rødgrød med fløde.\n");
  set_mtime(front, 1'800'000'000);
  fs::remove(lib_ / "rejser" / "noter.txt");
  write_bytes(lib_ / "ny.md", "tyttebær\n");
  // Too large to be indexed now: its row must go.
  write_bytes(lib_ / "netop.md", std::string(penvik::kLargestIndexedFile + 1, 'y'));

  open_index();  // the next start
  penvik::warm_library_files();
  EXPECT_EQ(rows(), before) << "the warm-up writes nothing";

  EXPECT_EQ(hit_paths(search("rødgrød med")), std::set<std::string>{front.string()});
  EXPECT_THAT(search("Velkommen"), IsEmpty());
  EXPECT_EQ(hit_paths(search("tyttebær")), std::set<std::string>{(lib_ / "ny.md").string()});
  EXPECT_FALSE(hit_paths(search("blåbær")).contains((lib_ / "rejser" / "noter.txt").string()));
  EXPECT_FALSE(row_paths().contains((lib_ / "netop.md").string()));

  write_bytes(front, "Nu står her om rødbrød med fløde.\n");
  set_mtime(front, 1'800'000'000);
  EXPECT_EQ(hit_paths(search("rødbrød")), std::set<std::string>{front.string()});
}

TEST_F(SearchTest, WithoutTheIndexTheFilesAreScanned) {
  make_generated_library();
  write_bytes(lib_ / "citeret.md", "før\n---\nAnnotations: blåbær efter mærket\n");
  // No index opened: the scan reads the files themselves.
  const Json hits = search("blåbær");
  std::set<std::string> paths = hit_paths(hits);
  EXPECT_TRUE(paths.contains((lib_ / "rejser" / "noter.txt").string()));
  // A link out of the libraries is not searched, as the index does not take it.
  EXPECT_FALSE(paths.contains((lib_ / "link.md").string()));
  EXPECT_TRUE(paths.contains((project_ / "kapitel-1.md").string()));
  EXPECT_TRUE(paths.contains((lib_ / "breve" / "utf16.txt").string()));  // decoded as opened
  EXPECT_FALSE(paths.contains((lib_ / "citeret.md").string()));           // cut at the trailer
  EXPECT_FALSE(paths.contains((project_ / "README.md").string()));        // house file
  EXPECT_FALSE(paths.contains((lib_ / "node_modules" / "pakke" / "readme.md").string()));
  EXPECT_FALSE(fs::exists(data() / "search.sqlite"));

  // Hits follow the order of the walk.
  const auto files = penvik::collect_library_files({lib_, project_});
  std::map<std::string, std::size_t> walk_pos;
  for (std::size_t i = 0; i < files->size(); ++i) walk_pos[(*files)[i].path] = i;
  for (std::size_t i = 1; i < hits.size(); ++i) {
    EXPECT_LE(walk_pos[hits[i - 1]["path"]], walk_pos[hits[i]["path"]]);
  }
}

// Texts in Windows-1252 and UTF-16 are read with the codec that opens them:
// the scan finds them by words with æ, ø and å, with the same snippets and
// positions as the index.
TEST_F(SearchTest, ScanDecodesBodiesAsOpeningDoes) {
  make_generated_library();
  const Json scanned = search("Blåbærgrød");
  EXPECT_TRUE(hit_paths(scanned).contains((lib_ / "breve" / "cp1252.md").string()));
  EXPECT_TRUE(hit_paths(scanned).contains((lib_ / "breve" / "utf16.txt").string()));
  EXPECT_EQ(hit_paths(search("ÆRØ")),
            (std::set<std::string>{(lib_ / "breve" / "cp1252.md").string()}));
  for (const auto& h : scanned) {
    EXPECT_EQ(h["snippet"].get<std::string>().find("\uFFFD"), std::string::npos) << h;
  }
  // The index answers in path order, the scan in walk order.
  auto by_path = [](Json hits) {
    std::sort(hits.begin(), hits.end(),
              [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return hits;
  };
  open_index();
  EXPECT_EQ(by_path(search("Blåbærgrød")), by_path(scanned));
}

TEST_F(SearchTest, DatabaseThatCannotBeOpenedIsLoggedAndPassedOver) {
  write_bytes(data() / "search.sqlite", std::string(8192, 'j'));
  EXPECT_FALSE(penvik::open_search_index());
  EXPECT_EQ(penvik::search_index(), nullptr);
  std::ifstream log(data() / "log" / "penvik.log");
  std::stringstream content;
  content << log.rdbuf();
  EXPECT_THAT(content.str(), ::testing::HasSubstr("søgeindeks: file is not a database"));

  // No data folder at all: nothing is created and nothing logged.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(penvik::open_search_index());
}

TEST_F(SearchTest, SchemaInWalModeKeptAcrossStarts) {
  make_generated_library();
  open_index();
  update();
  penvik::reset_search_for_testing();
  open_index();  // a later start keeps the rows: nothing is read again
  EXPECT_EQ(update(), 0u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "search.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  std::vector<std::string> triggers;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_THAT(triggers, ElementsAre("docs_delete", "docs_insert", "docs_update"));
}

TEST_F(SearchTest, WalkIsReusedForThirtySecondsUntilForgotten) {
  penvik::set_clock_for_testing(1'000'000, 5'000);
  const fs::path lib = root_ / "lib";
  write_bytes(lib / "a.md", "a");
  const std::vector<fs::path> libs{lib};
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 1u);
  write_bytes(lib / "b.md", "b");
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 1u);
  penvik::advance_clock_for_testing(29'999);
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 1u);
  penvik::advance_clock_for_testing(1);
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 2u);

  // A mark for a listed file keeps the list; one for a new file drops it.
  write_bytes(lib / "c.md", "c");
  penvik::mark_search_dirty(lib / "a.md");
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 2u);
  penvik::mark_search_dirty(lib / "c.md");
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 3u);
  // Another library list walks afresh.
  EXPECT_EQ(penvik::collect_library_files({lib, root_ / "mangler"})->size(), 3u);
  write_bytes(lib / "d.md", "d");
  penvik::forget_library_file_list();
  EXPECT_EQ(penvik::collect_library_files(libs)->size(), 4u);
}

}  // namespace

// A text kept in a library as a link is searched by the text it leads to,
// with the index and without it, and a change there is found by the next
// search though the link itself is untouched; a link out of the libraries
// is not searched, as it cannot be opened.
TEST_F(SearchTest, LinkedTextIsSearchedByTheTextItLeadsTo) {
  const fs::path lib = root_ / "bibliotek";
  const fs::path kept = lib / ".arkiv" / "kapitel.md";  // a folder the walk passes over
  const fs::path link = lib / "kapitel.md";
  const fs::path outside = root_ / "udenfor" / "hemmelig.md";
  write_bytes(lib / "egen.md", "Egen tekst.\n");
  write_bytes(outside, "Hemmelige multebær.\n");
  fs::create_symlink(outside, lib / "ude.md");
  fs::create_symlink(".arkiv/kapitel.md", link);
  set_libraries({lib});

  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with the index" : "without the index");
    penvik::reset_search_for_testing();
    write_bytes(kept, "Tranebær ved mosen.\n");
    set_mtime(kept, 1'700'000'000);
    if (indexed) open_index();
    EXPECT_EQ(hit_paths(search("tranebær")), std::set<std::string>{link.string()});
    EXPECT_EQ(hit_paths(search("tranebær")), std::set<std::string>{link.string()});
    EXPECT_THAT(search("multebær"), IsEmpty());

    write_bytes(kept, "Tyttebær ved mosen, rettet.\n");
    set_mtime(kept, 1'800'000'000);
    EXPECT_EQ(hit_paths(search("tyttebær")), std::set<std::string>{link.string()});
    EXPECT_THAT(search("tranebær"), IsEmpty());
    if (indexed) {
      EXPECT_FALSE(row_paths().contains((lib / "ude.md").string()));
    }
  }
}

// A file system mounted over a folder of a library after the watch was set
// raises no event there: the next search still sees what lies there now,
// and again once it is taken away. Mounting needs the right to mount.
TEST_F(SearchTest, FileSystemMountedIntoALibraryIsSearchedAtOnce) {
  const fs::path lib = root_ / "bibliotek";
  const fs::path del = lib / "del";
  write_bytes(lib / "a.md", "alfa\n");
  write_bytes(del / "b.md", "bravo\n");
  set_libraries({lib});
  open_index();
  // The second search runs with the watch vouching for the library.
  EXPECT_EQ(hit_paths(search("alfa")), std::set<std::string>{(lib / "a.md").string()});
  EXPECT_EQ(hit_paths(search("bravo")), std::set<std::string>{(del / "b.md").string()});

  if (::mount("penvik-test", del.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no right to mount: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    bool done = false;
    ~Unmount() {
      if (!done) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{del};
  // Behind the watch's back: the same name with other words, and a new text.
  write_bytes(del / "b.md", "charlie\n");
  write_bytes(del / "c.md", "delta\n");
  EXPECT_EQ(hit_paths(search("charlie")), std::set<std::string>{(del / "b.md").string()});
  EXPECT_EQ(hit_paths(search("delta")), std::set<std::string>{(del / "c.md").string()});
  EXPECT_THAT(search("bravo"), IsEmpty());
  // The mounted folder is watched from now on.
  write_bytes(del / "c.md", "echo\n");
  EXPECT_EQ(hit_paths(search("echo")), std::set<std::string>{(del / "c.md").string()});

  ASSERT_EQ(::umount2(del.c_str(), MNT_DETACH), 0);
  unmount.done = true;
  EXPECT_EQ(hit_paths(search("bravo")), std::set<std::string>{(del / "b.md").string()});
  EXPECT_THAT(search("echo"), IsEmpty());
}
