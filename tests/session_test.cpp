#include "windows/session.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core_env.h"
#include "document/document_trailer.h"
#include "document/untouched.h"
#include "main_loop.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "windows/autostart.h"
#include "windows/jumplist.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;
using testing::TempHome;

std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A text at `p` (a line of its own), for a table of paths.
stdfs::path write_path(const stdfs::path& p) {
  write_bytes(p, "tekst\n");
  return p;
}

Reply invoke(std::string_view name, const Json& args = Json::object()) {
  CallContext ctx;
  ctx.window = "main";
  auto answer = std::make_shared<std::optional<Reply>>();
  if (!dispatch_command(name, args, std::move(ctx),
                        [answer](Reply r) { *answer = std::move(r); })) {
    return fail("unknown command");
  }
  if (!testing::run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

// A HOME of its own with every XDG folder inside it, outside test mode.
class SessionBed {
 public:
  SessionBed() {
    home_.env().set("XDG_DATA_HOME", (home() / "data").string());
    home_.env().set("XDG_CONFIG_HOME", (home() / "config").string());
    home_.env().unset("KX_TEST");
    home_.env().unset("KX_SPRINGLISTE");
    static const bool registered = [] {
      register_all_commands();
      return true;
    }();
    (void)registered;
    clear_settings_cache_for_testing();
    reset_session_for_testing(true);
    set_jump_list_refresher_for_testing([this] { ++jump_list_builds; });
  }
  ~SessionBed() {
    set_jump_list_refresher_for_testing({});
    set_installed_exe_for_testing(std::nullopt);
    wait_for_jump_list_for_testing();
    reset_session_for_testing(true);
    clear_settings_cache_for_testing();
  }
  const stdfs::path& home() const { return home_.home(); }
  stdfs::path data() const { return home() / "data" / kAppIdentifier; }
  stdfs::path session_file() const { return data() / "session.json"; }
  stdfs::path text(const std::string& name, std::string_view bytes) const {
    const stdfs::path p = home() / "Tekster" / name;
    write_bytes(p, bytes);
    return p;
  }
  testing::ScopedEnv& env() { return home_.env(); }

  int jump_list_builds = 0;

 private:
  TempHome home_;
};

// ---- the file ------------------------------------------------------------------

TEST(SessionFile, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"last":"/a.md","recent":["/a.md","/b.md"],"cursors":{"/a.md":4}})", true},
      {R"({"cursors":{}})", true},
      {R"({"last":null,"recent":[],"cursors":{},"andet":[1,2]})", true},
      {R"( {"cursors":{"/a.md":18446744073709551615}} )", true},
      {R"({"last":"/a.md","recent":[]})", false},       // no cursors
      {R"({"cursors":{},"cursors":{}})", false},        // repeated member
      {R"({"cursors":{"/a.md":1,"/a.md":2}})", false},  // repeated cursor
      {R"({"cursors":{"/a.md":-1}})", false},           // negative
      {R"({"cursors":{"/a.md":1.5}})", false},          // fractional
      {R"({"cursors":{"/a.md":"3"}})", false},          // text
      {R"({"last":3,"cursors":{}})", false},            // wrong type
      {R"({"recent":"/a.md","cursors":{}})", false},    // not a list
      {R"({"recent":[null],"cursors":{}})", false},     // not a path
      {R"({"cursors":{}} x)", false},                   // trailing text
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_session(c.text).has_value(), c.ok) << c.text;

  // Nesting deeper than the JSON reader's limit makes the file damaged, never a crash.
  const std::string deep = std::string(R"({"cursors":{},"x":)") + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_session(deep));
  EXPECT_FALSE(parse_session(std::string(R"({"cursors":)") + std::string(100000, '[')));

  auto only_cursors = parse_session(R"({"cursors":{"/b.md":7}})");
  ASSERT_TRUE(only_cursors);
  EXPECT_FALSE(only_cursors->last);
  EXPECT_TRUE(only_cursors->recent.empty());
  ASSERT_EQ(only_cursors->cursors.size(), 1u);
  EXPECT_EQ(only_cursors->cursors[0].second, 7u);
}

TEST(SessionFile, WrittenFormIsOrderedAndIndentedAndReadsBack) {
  SessionRecord r;
  r.last = "/t/b.md";
  r.recent = {"/t/b.md", "/t/a.md"};
  r.cursors = {{"/t/a.md", 12}, {"/t/b.md", 0}};
  const std::string text = session_to_text(r);
  EXPECT_EQ(
      text,
      "{\n  \"last\": \"/t/b.md\",\n  \"recent\": [\n    \"/t/b.md\",\n    \"/t/a.md\"\n  ],\n"
      "  \"cursors\": {\n    \"/t/a.md\": 12,\n    \"/t/b.md\": 0\n  }\n}");
  EXPECT_EQ(parse_session(text), r);
  // A path that is not UTF-8 is written in the page form, never as broken
  // JSON, and reads back as its own bytes.
  r.last = std::string("/t/\xff.md");
  const std::string written = session_to_text(r);
  EXPECT_NE(written.find("/t/\xEE\xBF\xBF.md"), std::string::npos) << written;
  auto again = parse_session(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->last, "/t/\xff.md");
}

// ---- the record ----------------------------------------------------------------

TEST(SessionRecent, NotingKeepsTenByUnicodeCaseAndWritesTheFile) {
  SessionBed bed;
  // Named by the writer: recent texts wherever they lie.
  note_named_text("/t/Æble.md");
  for (int i = 1; i <= 10; ++i) note_named_text("/t/" + std::to_string(i) + ".md");
  note_recent_document("/t/Æble.md", 5);
  EXPECT_EQ(bed.jump_list_builds, 1);
  EXPECT_TRUE(stdfs::exists(bed.session_file()));

  // The same text in another letter case: one entry, in the new spelling;
  // the cursors of the two spellings stay apart.
  note_recent_document("/t/æBLE.md", 9);
  EXPECT_EQ(recent_snapshot(), std::vector<std::string>{"/t/æBLE.md"});
  EXPECT_EQ(session_cursor("/t/Æble.md"), 5u);
  EXPECT_EQ(session_cursor("/t/æBLE.md"), 9u);
  EXPECT_EQ(bed.jump_list_builds, 1);  // first already: the jump list stays

  // First already: last, cursor and file still change.
  stdfs::remove(bed.session_file());
  note_recent_document("/t/æBLE.md", 11);
  EXPECT_EQ(session_cursor("/t/æBLE.md"), 11u);
  EXPECT_TRUE(stdfs::exists(bed.session_file()));
  EXPECT_EQ(bed.jump_list_builds, 1);

  for (int i = 1; i <= 10; ++i)
    note_recent_document("/t/" + std::to_string(i) + ".md", std::nullopt);
  const auto recent = recent_snapshot();
  ASSERT_EQ(recent.size(), kRecentTextsKept);
  EXPECT_EQ(recent.front(), "/t/10.md");
  EXPECT_EQ(recent.back(), "/t/1.md");  // the eleventh pushed "æBLE" out
  EXPECT_EQ(session_last_text(), "/t/10.md");
  // Cursors are never dropped; a path spelled with extra separators is the same key.
  EXPECT_EQ(session_cursor("/t//æBLE.md"), 11u);

  auto on_disk = parse_session(read_bytes(bed.session_file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->recent, recent);
  EXPECT_EQ(on_disk->last, "/t/10.md");
  EXPECT_EQ(on_disk->cursors.size(), 2u);
}

TEST(SessionRecent, FileIsReadOnFirstUseAndABrokenOneStartsEmpty) {
  SessionBed bed;
  write_bytes(bed.session_file(),
              R"({"last":"/t/x.md","recent":["/t/x.md"],"cursors":{"/t/x.md":3}})");
  EXPECT_EQ(session_last_text(), "/t/x.md");
  EXPECT_EQ(session_cursor("/t/x.md"), 3u);

  reset_session_for_testing(true);
  write_bytes(bed.session_file(), R"({"last":"/t/x.md","recent":["/t/x.md"]})");
  EXPECT_FALSE(session_last_text());
  EXPECT_TRUE(recent_snapshot().empty());
  // Left untouched until the next change overwrites it.
  EXPECT_EQ(read_bytes(bed.session_file()), R"({"last":"/t/x.md","recent":["/t/x.md"]})");

  // A run that never changed the session leaves the file alone at exit.
  reset_session_for_testing(true);
  write_bytes(bed.session_file(), "kaput");
  save_session();
  EXPECT_EQ(read_bytes(bed.session_file()), "kaput");
}

TEST(SessionRecent, UnderTestNothingChangesAndNothingIsWritten) {
  SessionBed bed;
  bed.env().set("KX_TEST", "1");
  note_recent_document("/t/a.md", 3);
  EXPECT_TRUE(recent_snapshot().empty());
  EXPECT_FALSE(session_cursor("/t/a.md"));
  save_session();
  EXPECT_FALSE(stdfs::exists(bed.session_file()));
  EXPECT_EQ(bed.jump_list_builds, 0);
}

// Texts moved or renamed from the library panel: the last text, the recent
// texts and their cursors take the new paths; what only begins alike stays.
TEST(SessionRecent, FollowsTextsTheLibraryMovesAndRenames) {
  SessionBed bed;
  const stdfs::path lib = bed.home() / "Tekster";
  Settings settings = default_settings();
  settings.libraries = {lib};
  ASSERT_TRUE(write_settings(settings));
  const stdfs::path essay = bed.text("Essay.md", "om paraplyer");
  const stdfs::path letter = bed.text("Noter/Brev.md", "kære Ann");
  const stdfs::path other = bed.text("Noterne/Andet.md", "andet");
  stdfs::create_directories(lib / "Arkiv");
  note_recent_document(other.string(), 1);
  note_recent_document(letter.string(), 5);
  note_recent_document(essay.string(), 3);
  const int builds = bed.jump_list_builds;

  struct Step {
    std::string command;
    Json args;
    std::string last;
    std::vector<std::string> recent;
  };
  const stdfs::path moved = lib / "Arkiv" / "Essay.md";
  const stdfs::path renamed = lib / "Arkiv" / "Paraplyer.md";
  const stdfs::path letter_now = lib / "Breve" / "Brev.md";
  const std::vector<Step> steps = {
      {"move_entry",
       Json{{"path", essay.string()}, {"dir", (lib / "Arkiv").string()}},
       moved,
       {moved, letter, other}},
      {"rename_entry",
       Json{{"path", (lib / "Noter").string()}, {"newName", "Breve"}},
       moved,
       {moved, letter_now, other}},
      {"rename_entry",
       Json{{"path", moved.string()}, {"newName", "Paraplyer"}},
       renamed,
       {renamed, letter_now, other}},
  };
  for (const Step& step : steps) {
    auto answer = invoke(step.command, step.args);
    ASSERT_TRUE(answer) << step.command << " " << step.args.dump() << ": "
                        << answer.error().message;
    EXPECT_EQ(session_last_text(), step.last) << step.command;
    EXPECT_EQ(recent_snapshot(), step.recent) << step.command;
    auto on_disk = parse_session(read_bytes(bed.session_file()));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->last, step.last) << step.command;
    EXPECT_EQ(on_disk->recent, step.recent) << step.command;
  }
  EXPECT_EQ(session_cursor(renamed.string()), 3u);
  EXPECT_EQ(session_cursor(letter_now.string()), 5u);
  EXPECT_FALSE(session_cursor(essay.string()));
  EXPECT_EQ(session_cursor(other.string()), 1u);
  EXPECT_EQ(bed.jump_list_builds, builds + 3);

  // An entry that holds no session text changes nothing, and writes nothing.
  stdfs::remove(bed.session_file());
  const stdfs::path loose = bed.text("Løs.md", "x");
  ASSERT_TRUE(invoke("rename_entry", Json{{"path", loose.string()}, {"newName", "Fast"}}));
  EXPECT_FALSE(stdfs::exists(bed.session_file()));
  EXPECT_EQ(bed.jump_list_builds, builds + 3);
}

// Only texts the writer opened inside the libraries, or named, become
// recent texts; never an emergency copy or a new text still untouched.
TEST(SessionRecent, OnlyTextsOpenedInTheLibrariesOrNamedBecomeRecent) {
  SessionBed bed;
  const stdfs::path lib = bed.home() / "Tekster";
  Settings settings = default_settings();
  settings.libraries = {lib};
  ASSERT_TRUE(write_settings(settings));
  const stdfs::path secret = bed.home() / ".ssh" / "id_ed25519";
  write_bytes(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  const stdfs::path key_link = lib / "nøgle.md";
  stdfs::create_directories(lib);
  stdfs::create_symlink(secret, key_link);
  const stdfs::path untitled = bed.text("Uden titel.md", "");
  note_new_empty_text(untitled.native());
  struct Reset {
    ~Reset() { reset_new_texts_for_testing(); }
  } reset;
  const stdfs::path copy = bed.data() / "backup" / "ikke-gemt-1a2b3c4d-1700000000000-roman.md";
  write_bytes(copy, "kopi");
  struct Case {
    const char* what;
    stdfs::path path;
    bool named;
    bool recent;
  };
  const std::vector<Case> cases = {
      {"a text in a library", bed.text("roman.md", "x"), false, true},
      {"a text outside them", write_path(bed.home() / "ude" / "brev.md"), false, false},
      {"a text outside them the writer named", write_path(bed.home() / "ude" / "navngivet.md"),
       true, true},
      {"an emergency copy", copy, false, false},
      {"an emergency copy, named", copy, true, false},
      {"a new text not yet typed in", untitled, false, false},
      {"a link in a library that leads outside", key_link, false, false},
  };
  for (const Case& c : cases) {
    if (c.named) note_named_text(c.path.native());
    note_recent_document(c.path.native(), 4);
    const auto recent = recent_snapshot();
    EXPECT_EQ(std::ranges::count(recent, c.path.native()), c.recent ? 1 : 0) << c.what;
    EXPECT_EQ(session_last_text() == c.path.native(), c.recent) << c.what;
    // The cursor is kept all the same, for the next opening.
    EXPECT_EQ(session_cursor(c.path.native()), 4u) << c.what;
  }
  // Typed into, the new text is the writer's.
  write_bytes(untitled, "Første ord");
  note_recent_document(untitled.native(), std::nullopt);
  EXPECT_EQ(recent_snapshot().front(), untitled.native());
}

// A text the program removes (an untouched new text let go of, one deleted
// from the library) leaves the recent texts, the last text and its cursor.
TEST(SessionRecent, ATextTheProgramRemovesLeavesTheRecentTexts) {
  SessionBed bed;
  const stdfs::path lib = bed.home() / "Tekster";
  Settings settings = default_settings();
  settings.libraries = {lib};
  ASSERT_TRUE(write_settings(settings));
  struct Reset {
    ~Reset() { reset_new_texts_for_testing(); }
  } reset;
  const stdfs::path kept = bed.text("roman.md", "x");
  const stdfs::path untitled = bed.text("Uden titel.md", "");
  note_new_empty_text(untitled.native());
  const stdfs::path deleted = bed.text("Arkiv/gammel.md", "y");
  note_recent_document(deleted.native(), 2);
  note_recent_document(kept.native(), 1);
  // Typed into, saved, emptied again and let go of.
  write_bytes(untitled, "z");
  note_recent_document(untitled.native(), 3);
  write_bytes(untitled, "");
  ASSERT_EQ(recent_snapshot(),
            (std::vector<std::string>{untitled.native(), kept.native(), deleted.native()}));
  const int builds = bed.jump_list_builds;

  drop_untouched_new_text(untitled.native());
  EXPECT_FALSE(stdfs::exists(untitled));
  EXPECT_EQ(recent_snapshot(), (std::vector<std::string>{kept.native(), deleted.native()}));
  EXPECT_EQ(session_last_text(), kept.native()) << "the text before it";
  EXPECT_FALSE(session_cursor(untitled.native()));
  EXPECT_EQ(bed.jump_list_builds, builds + 1);

  // Deleted in the library (its folder with it).
  ASSERT_TRUE(invoke("delete_entry", Json{{"path", (lib / "Arkiv").string()}}));
  EXPECT_EQ(recent_snapshot(), std::vector<std::string>{kept.native()});
  EXPECT_FALSE(session_cursor(deleted.native()));
  auto on_disk = parse_session(read_bytes(bed.session_file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->recent, std::vector<std::string>{kept.native()});
}

// ---- the start screen ------------------------------------------------------------

TEST(SessionHeads, WhatTheStartScreenGets) {
  SessionBed bed;
  const std::string body = "# Brev\n\nKære Ann, tak for sidst.";
  const auto with_trailer = bed.text(
      "Brev.md", join_trailer(body, {{Author{AuthorKind::Human, "Ruth", std::nullopt}, {{0, 6}}}},
                              nullptr, LineEnding::Lf));
  auto doc = read_text_head(with_trailer);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->head, body);  // no trace of the trailer
  EXPECT_EQ(doc->name, "Brev");
  EXPECT_EQ(doc->folder, "Tekster");
  EXPECT_GT(doc->modified_ms, 1'600'000'000'000);

  // CRLF and Windows-1252 read as the text reader reads them; 1,200 characters kept.
  const auto crlf = bed.text("gammel.TXT", "A\r\nb\xe6r\r\n");
  EXPECT_EQ(read_text_head(crlf)->head, "A\nbær\n");
  EXPECT_EQ(read_text_head(crlf)->name, "gammel");
  std::string long_text;
  for (int i = 0; i < 1300; ++i) long_text += "ø";
  EXPECT_EQ(read_text_head(bed.text("lang.markdown", long_text))->head.size(), 1200u * 2);

  // Not shown: other extensions, a name that is only an extension, a folder
  // named like a text, a missing file, a pipe (never waited on).
  EXPECT_FALSE(read_text_head(bed.text("billede.png", "x")));
  EXPECT_FALSE(read_text_head(bed.text(".md", "x")));
  stdfs::create_directories(bed.home() / "Tekster" / "mappe.md");
  EXPECT_FALSE(read_text_head(bed.home() / "Tekster" / "mappe.md"));
  EXPECT_FALSE(read_text_head(bed.home() / "Tekster" / "væk.md"));
  const auto fifo = bed.home() / "Tekster" / "rør.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_text_head(fifo));
}

TEST(SessionHeads, SizeLimitAndTimesBeforeNineteenSeventy) {
  SessionBed bed;
  const auto p = bed.text("stor.md", "");
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(kRecentHeadMaxBytes, 'a');
  }
  EXPECT_TRUE(read_text_head(p));
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << 'a';
  }
  EXPECT_FALSE(read_text_head(p));

  const auto old = bed.text("gammel.md", "x");
  for (long seconds : {0L, -86400L}) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(old.c_str(), times), 0);
    EXPECT_EQ(read_text_head(old)->modified_ms, 0) << seconds;
  }
  struct timeval times[2] = {{1, 999'000}, {1, 999'999}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  EXPECT_EQ(read_text_head(old)->modified_ms, 1999);
}

TEST(SessionHeads, RecentDocumentsThroughTheDispatcherKeepsOrderAndSkipsTheMissing) {
  SessionBed bed;
  const auto a = bed.text("a.md", "Aaa");
  const auto b = bed.text("b.md", "Bbb");
  for (const stdfs::path& p : {a, bed.home() / "væk.md", b}) note_named_text(p.native());
  note_recent_document(a.string(), std::nullopt);
  note_recent_document((bed.home() / "væk.md").string(), std::nullopt);
  note_recent_document(b.string(), std::nullopt);
  auto answer = invoke("recent_documents");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["path"], b.string());
  EXPECT_EQ((*answer)[1]["path"], a.string());
  std::vector<std::string> keys;
  for (auto& [k, v] : (*answer)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "folder", "modifiedMs", "head"}));
  EXPECT_EQ((*answer)[0]["head"], "Bbb");
  // The missing text stays in the list.
  EXPECT_EQ(recent_snapshot().size(), 3u);
}

// ---- the jump list ----------------------------------------------------------------

// The Exec line's arguments as a launcher reads them: the key file's string
// escapes first, then the quoting, then "%%".
std::vector<std::string> exec_arguments(GKeyFile* file, const char* group) {
  gchar* exec = g_key_file_get_string(file, group, "Exec", nullptr);
  EXPECT_NE(exec, nullptr) << group;
  std::vector<std::string> out;
  if (exec == nullptr) return out;
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  for (gint i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    for (std::size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) {
      arg.erase(at, 1);
    }
    out.push_back(arg);
  }
  g_strfreev(argv);
  g_free(exec);
  return out;
}

TEST(JumpList, PicksEightFavouritesThenRecentTextsNotAmongThem) {
  SessionBed bed;
  std::vector<std::string> starred;
  for (int i = 1; i <= 9; ++i)
    starred.push_back(bed.text("f" + std::to_string(i) + ".md", "x").string());
  starred.insert(starred.begin() + 2, (bed.home() / "væk.md").string());
  const std::string folder = (bed.home() / "Tekster").string();
  const std::vector<std::string> candidates = {folder + "/F1.md", folder + "/f9.md",
                                               bed.text("r.md", "x").string(), folder};
  // "F1.md" names no file here (exact paths), so only "f9.md" and "r.md" remain.
  JumpListItems items = pick_jump_list_items(starred, candidates);
  ASSERT_EQ(items.favourites.size(), 8u);
  EXPECT_EQ(items.favourites.front(), starred[0]);
  EXPECT_EQ(items.favourites.back(), folder + "/f8.md");
  EXPECT_EQ(items.recent, (std::vector<std::string>{folder + "/f9.md", folder + "/r.md"}));

  // A recent text that is a favourite in another ASCII letter case shows once.
  const auto upper = bed.text("G.md", "x");
  const auto lower = bed.text("g.md", "x");
  items = pick_jump_list_items({upper.string()}, {lower.string(), upper.string()});
  EXPECT_TRUE(items.recent.empty());
}

TEST(JumpList, DesktopFileNamesEveryTextSafelyAndReadsBackExactly) {
  SessionBed bed;
  const std::vector<std::string> hostile = {"/t/a\"b$(x).md", "/t/`rm -rf ~`.md",
                                            "/t/100% \\ 'ja'.md", "/t/ ledende.md", "/t/æøå.md"};
  JumpListItems items;
  items.favourites = {hostile[0], hostile[1]};
  items.recent = {hostile[2],   hostile[3],
                  hostile[4],   "/t/linje\nExec=ond.md",
                  "/t/\x01.md", std::string("/t/\xff.md")};
  const stdfs::path exe = "/opt/pen vik/bin/penvik";
  const std::string text = jump_list_desktop_text(exe, items);

  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
      << text;
  gchar* actions = g_key_file_get_string(file, "Desktop Entry", "Actions", nullptr);
  ASSERT_NE(actions, nullptr);
  EXPECT_STREQ(actions, "favorit-1;favorit-2;seneste-1;seneste-2;seneste-3;noteliste;ny-note;");
  g_free(actions);
  EXPECT_EQ(exec_arguments(file, "Desktop Entry"), (std::vector<std::string>{exe.string(), "%F"}));

  const char* groups[] = {"Desktop Action favorit-1", "Desktop Action favorit-2",
                          "Desktop Action seneste-1", "Desktop Action seneste-2",
                          "Desktop Action seneste-3"};
  for (std::size_t i = 0; i < std::size(groups); ++i) {
    EXPECT_EQ(exec_arguments(file, groups[i]), (std::vector<std::string>{exe.string(), hostile[i]}))
        << groups[i];
  }
  // Every key of the installed entry is kept, translations included, so that
  // this entry (which wins by its place) hides nothing of it; only the
  // program's name and the list of actions differ.
  GKeyFile* written = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(written, text.data(), text.size(),
                                        G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  GKeyFile* installed = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(
      installed, PENVIK_TEST_DATA "/../../resources/desktop/dk.morvela.penvik.desktop",
      G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  gsize group_count = 0;
  gchar** installed_groups = g_key_file_get_groups(installed, &group_count);
  ASSERT_GE(group_count, 3u);
  for (gsize g = 0; g < group_count; ++g) {
    gsize key_count = 0;
    gchar** keys = g_key_file_get_keys(installed, installed_groups[g], &key_count, nullptr);
    for (gsize k = 0; k < key_count; ++k) {
      const std::string key = keys[k];
      gchar* want = g_key_file_get_value(installed, installed_groups[g], keys[k], nullptr);
      gchar* got = g_key_file_get_value(written, installed_groups[g], keys[k], nullptr);
      ASSERT_NE(got, nullptr) << installed_groups[g] << " " << key;
      if (key != "Exec" && key != "Actions") {
        EXPECT_STREQ(got, want) << installed_groups[g] << " " << key;
      }
      g_free(want);
      g_free(got);
    }
    g_strfreev(keys);
  }
  g_strfreev(installed_groups);
  g_key_file_free(installed);
  for (const char* key : {"MimeType", "GenericName", "Comment", "Keywords", "StartupNotify"}) {
    EXPECT_TRUE(g_key_file_has_key(file, "Desktop Entry", key, nullptr)) << key;
  }
  gchar* value = g_key_file_get_string(file, "Desktop Entry", "StartupWMClass", nullptr);
  EXPECT_STREQ(value, "dk.morvela.penvik");
  g_free(value);
  value = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
  EXPECT_STREQ(value, exe.c_str());
  g_free(value);
  value = g_key_file_get_locale_string(written, "Desktop Action noteliste", "Name", "da", nullptr);
  EXPECT_STREQ(value, "Noteliste");
  g_free(value);
  g_key_file_free(written);

  gchar* name = g_key_file_get_string(file, "Desktop Action favorit-1", "Name", nullptr);
  EXPECT_STREQ(name, "a\"b$(x)");
  g_free(name);
  name = g_key_file_get_string(file, "Desktop Action seneste-2", "Name", nullptr);
  EXPECT_STREQ(name, " ledende");
  g_free(name);
  EXPECT_EQ(exec_arguments(file, "Desktop Action noteliste"),
            (std::vector<std::string>{exe.string(), "--noteliste"}));
  EXPECT_EQ(exec_arguments(file, "Desktop Action ny-note"),
            (std::vector<std::string>{exe.string(), "--ny-note"}));
  // The path with a line break and the ones with control bytes or broken
  // UTF-8 are left out; nothing else got into the file.
  EXPECT_FALSE(g_key_file_has_group(file, "Desktop Action seneste-4"));
  EXPECT_EQ(text.find("ond"), std::string::npos);
  g_key_file_free(file);
}

TEST(JumpList, UnderTestOnlyTheNamedTextIsWritten) {
  SessionBed bed;
  set_jump_list_refresher_for_testing({});
  bed.env().set("KX_TEST", "1");
  // An installed copy (the rule for a build folder is the next test's).
  const stdfs::path installed = bed.home() / "prefix" / "lib" / "penvik";
  write_bytes(installed / "installed-edition", "installed\n");
  write_bytes(installed / "penvik-app", "");
  set_executable_for_testing(installed / "penvik-app");
  struct Reset {
    ~Reset() { set_executable_for_testing(std::nullopt); }
  } reset;
  refresh_jump_list();
  wait_for_jump_list_for_testing();
  EXPECT_FALSE(stdfs::exists(jump_list_file()));

  const auto only = bed.text("eneste.md", "x");
  bed.env().set("KX_SPRINGLISTE", only.string());
  refresh_jump_list();
  wait_for_jump_list_for_testing();
  ASSERT_TRUE(stdfs::exists(jump_list_file()));
  EXPECT_EQ(jump_list_file(), bed.home() / "data" / "applications" / "dk.morvela.penvik.desktop");
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, jump_list_file().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* actions = g_key_file_get_string(file, "Desktop Entry", "Actions", nullptr);
  EXPECT_STREQ(actions, "seneste-1;noteliste;ny-note;");
  g_free(actions);
  EXPECT_EQ(exec_arguments(file, "Desktop Action seneste-1").back(), only.string());
  g_key_file_free(file);
  // The folder's MIME cache lists the entry, which hides the installed one
  // with its line in the installed folder's cache (GIO reads only the caches).
  if (gchar* tool = g_find_program_in_path("update-desktop-database")) {
    g_free(tool);
    const std::string cache = read_bytes(jump_list_file().parent_path() / "mimeinfo.cache");
    EXPECT_NE(cache.find("text/markdown=dk.morvela.penvik.desktop;"), std::string::npos) << cache;
  }

  // Under test a data folder outside HOME is never written.
  stdfs::remove(jump_list_file());
  bed.env().set("XDG_DATA_HOME", "/tmp");
  EXPECT_FALSE(desktop_file_allowed(jump_list_file()));
  bed.env().set("XDG_DATA_HOME", (bed.home() / "data").string());
  EXPECT_TRUE(desktop_file_allowed(jump_list_file()));
  bed.env().set("HOME", (bed.home() / "data").string() + "x");
  EXPECT_FALSE(desktop_file_allowed(jump_list_file()));
}

// A development build writes no launcher entry: it would shadow an installed
// one of the same id and stay after the build is gone. An entry already there
// is left alone.
TEST(JumpList, ADevelopmentBuildWritesNoEntry) {
  SessionBed bed;
  set_jump_list_refresher_for_testing({});
  bed.env().set("KX_TEST", "1");
  bed.env().set("KX_SPRINGLISTE", bed.text("eneste.md", "x").string());
  struct Reset {
    ~Reset() { set_executable_for_testing(std::nullopt); }
  } reset;
  const stdfs::path build = bed.home() / "kilde" / "build";
  stdfs::create_directories(build);
  write_bytes(build / "CMakeCache.txt", "");
  for (const stdfs::path& exe : {build / "penvik-app", bed.home() / "x" / "target" / "penvik-app"}) {
    set_executable_for_testing(exe);
    refresh_jump_list();
    wait_for_jump_list_for_testing();
    EXPECT_FALSE(stdfs::exists(jump_list_file())) << exe;
  }
  // A portable copy writes it.
  const stdfs::path portable = bed.home() / "Programmer" / "penvik" / "penvik-app";
  write_bytes(portable, "");
  set_executable_for_testing(portable);
  refresh_jump_list();
  wait_for_jump_list_for_testing();
  EXPECT_TRUE(stdfs::exists(jump_list_file()));
}

// A program removed while it runs (`make uninstall`, a package removal)
// writes no entry back: it would start nothing and stay behind.
TEST(JumpList, AProgramWhoseFileIsGoneWritesNoEntry) {
  SessionBed bed;
  set_jump_list_refresher_for_testing({});
  bed.env().set("KX_TEST", "1");
  bed.env().set("KX_SPRINGLISTE", bed.text("eneste.md", "x").string());
  struct Reset {
    ~Reset() { set_executable_for_testing(std::nullopt); }
  } reset;
  const stdfs::path installed = bed.home() / "prefix" / "lib" / "penvik";
  write_bytes(installed / "installed-edition", "installed\n");
  for (const stdfs::path& exe :
       {installed / "penvik-app", stdfs::path(installed / "penvik-app (deleted)")}) {
    set_executable_for_testing(exe);
    refresh_jump_list();
    wait_for_jump_list_for_testing();
    EXPECT_FALSE(stdfs::exists(jump_list_file())) << exe;
  }
  EXPECT_NE(read_bytes(bed.data() / "log" / "penvik.log")
                .find("springliste: programmets fil er væk; genvejen skrives ikke"),
            std::string::npos);
}

// ---- autostart -------------------------------------------------------------------

TEST(Autostart, EditionRules) {
  SessionBed bed;
  struct Case {
    const char* exe;
    bool dev;
  };
  for (const Case& c : {Case{"/usr/bin/penvik", false}, Case{"/home/ann/Target/penvik", true},
                        Case{"/x/TARGET/release/penvik", true}, Case{"/x/targets/penvik", false}}) {
    EXPECT_EQ(is_dev_build(c.exe), c.dev) << c.exe;
  }
  write_bytes(bed.home() / "build" / "CMakeCache.txt", "");
  EXPECT_TRUE(is_dev_build(bed.home() / "build" / "penvik"));

  set_executable_for_testing(stdfs::path("/usr/bin/penvik"));
  EXPECT_FALSE(is_portable());
  EXPECT_EQ(installed_exe_path(), stdfs::path("/usr/bin/penvik"));
  set_executable_for_testing(bed.home() / ".local" / "bin" / "penvik");
  EXPECT_EQ(installed_exe_path(), bed.home() / ".local" / "bin" / "penvik");
  set_executable_for_testing(bed.home() / "Programmer" / "penvik");
  EXPECT_TRUE(is_portable());
  EXPECT_EQ(invoke("portable"), Json(true));
  EXPECT_FALSE(installed_exe_path());
  set_executable_for_testing(bed.home() / "build" / "penvik");
  EXPECT_FALSE(is_portable());
  EXPECT_FALSE(installed_exe_path());
  // Any prefix the install rule wrote into counts as installed.
  const stdfs::path prefix = bed.home() / "prefix" / "lib" / "penvik";
  write_bytes(prefix / "installed-edition", "installed\n");
  set_executable_for_testing(prefix / "penvik-app");
  EXPECT_FALSE(is_portable());
  EXPECT_EQ(installed_exe_path(), prefix / "penvik-app");
  set_executable_for_testing(std::nullopt);
}

TEST(Autostart, FollowsTheSettingThroughSaveSettings) {
  SessionBed bed;
  const stdfs::path exe = bed.home() / "opt" / "a\"b$(x) 100%" / "penvik";
  set_installed_exe_for_testing(exe);
  const stdfs::path file = bed.home() / "config" / "autostart" / "dk.morvela.penvik.desktop";
  EXPECT_EQ(autostart_file(), file);

  Json sent = *settings_to_json(default_settings());
  sent["startWithWindows"] = true;
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  ASSERT_TRUE(stdfs::exists(file));
  GKeyFile* key_file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, nullptr));
  EXPECT_EQ(exec_arguments(key_file, "Desktop Entry"),
            (std::vector<std::string>{exe.string(), "--skjult"}));
  // A session ignores the entry once the program is gone.
  gchar* try_exec = g_key_file_get_string(key_file, "Desktop Entry", "TryExec", nullptr);
  EXPECT_STREQ(try_exec, exe.c_str());
  g_free(try_exec);
  g_key_file_free(key_file);
  EXPECT_EQ(read_autostart_exec(), autostart_exec_line(exe));

  // Saved again unchanged: nothing rewritten.
  write_bytes(file, read_bytes(file) + "# mine\n");
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  EXPECT_NE(read_bytes(file).find("# mine"), std::string::npos);

  sent["startWithWindows"] = false;
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  EXPECT_FALSE(stdfs::exists(file));

  // The portable edition never writes the entry.
  set_installed_exe_for_testing(std::nullopt);
  set_executable_for_testing(bed.home() / "Programmer" / "penvik");
  sent["startWithWindows"] = true;
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  EXPECT_FALSE(stdfs::exists(file));
  set_executable_for_testing(std::nullopt);
}

TEST(Autostart, StartCheckLogsOnlyWhatHappened) {
  SessionBed bed;
  const stdfs::path exe = "/usr/bin/penvik";
  set_installed_exe_for_testing(exe);
  const stdfs::path log = bed.data() / "log" / "penvik.log";
  auto log_has = [&](std::string_view what) {
    return read_bytes(log).find(what) != std::string::npos;
  };

  check_autostart_at_start();
  EXPECT_TRUE(log_has("autostart: autostart-filen skrevet"));
  EXPECT_EQ(read_autostart_exec(), "\"/usr/bin/penvik\" --skjult");

  // Already right: nothing written or logged.
  stdfs::remove(log);
  check_autostart_at_start();
  EXPECT_FALSE(stdfs::exists(log));

  // A write that fails is logged as a failure, never as written.
  stdfs::remove_all(bed.home() / "config");
  write_bytes(bed.home() / "config" / "autostart", "en fil, ikke en mappe");
  check_autostart_at_start();
  EXPECT_TRUE(log_has("FEJL autostart: "));
  EXPECT_FALSE(log_has("autostart-filen skrevet"));
}

}  // namespace
}  // namespace penvik

namespace penvik {
namespace {

// A display of its own for GTK (the desktop's recent files need one): an
// Xvfb server, ended with the test.
class OwnDisplay {
 public:
  OwnDisplay() {
    gchar* xvfb = g_find_program_in_path("Xvfb");
    if (xvfb == nullptr) return;
    ChildSpec spec;
    spec.argv = {xvfb, "-displayfd", "1", "-nolisten", "tcp"};
    g_free(xvfb);
    spec.pipe_stdout = true;
    auto child = Child::start(spec);
    if (!child) return;
    server_.emplace(std::move(*child));
    OwnedFd out = server_->take_stdout();
    std::string line;
    char c = 0;
    while (line.size() < 16 && ::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) return;
    display_ = ":" + line;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> server_;
  std::string display_;
};

// The desktop's recent files through the real GtkRecentManager: the texts
// the rule lets in go there; a name that would not show as it is, a new
// text the program removed, an emergency copy and a link turned outside the
// libraries do not, and an item of the program's own that may not stay is
// taken out again.
TEST(RecentFiles, TheDesktopsListGetsOnlyTextsItMayShowAsTheyAre) {
  SessionBed bed;
  OwnDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "no Xvfb to give GTK a display";
  bed.env().set("DISPLAY", display.display());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  set_jump_list_refresher_for_testing({});
  hand_over_recent_files_for_testing(true);
  struct Reset {
    ~Reset() {
      hand_over_recent_files_for_testing(false);
      reset_new_texts_for_testing();
    }
  } reset;
  const stdfs::path lib = bed.home() / "Tekster";
  Settings settings = default_settings();
  settings.libraries = {lib};
  ASSERT_TRUE(write_settings(settings));
  const stdfs::path xbel = bed.home() / "data" / "recently-used.xbel";
  const auto uri = [](const stdfs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out = u != nullptr ? u : "";
    g_free(u);
    return out;
  };
  const auto holds = [&](const stdfs::path& p) {
    return stdfs::exists(xbel) && read_bytes(xbel).find("\"" + uri(p) + "\"") != std::string::npos;
  };
  const auto note = [&](const stdfs::path& p) {
    note_recent_document(p.native(), std::nullopt);
    wait_for_jump_list_for_testing();
  };

  // A link that leads to a text in the library when opened goes in.
  const stdfs::path real = bed.text("ægte.md", "x");
  const stdfs::path link = lib / "nøgle.md";
  stdfs::create_symlink(real, link);
  note(link);
  ASSERT_TRUE(testing::run_until([&] { return holds(link); }, 20'000))
      << "the link among the recent files";

  // Then: a name with a mark that turns its direction, an emergency copy
  // (named on the command line), a new text never typed into, and the link
  // turned to a key outside the libraries.
  const stdfs::path rtl = bed.text("rtl\u202Egnp.md", "# Overskrift\n");
  note(rtl);
  const stdfs::path copy = bed.data() / "backup" / "ikke-gemt-1a2b3c4d-1700000000000-roman.md";
  write_bytes(copy, "kopi");
  note_named_text(copy.native());
  note(copy);
  const stdfs::path untitled = bed.text("Uden titel.md", "");
  note_new_empty_text(untitled.native());
  note(untitled);
  const stdfs::path secret = bed.home() / ".ssh" / "id_ed25519";
  write_bytes(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  stdfs::remove(link);
  stdfs::create_symlink(secret, link);
  const stdfs::path roman = bed.text("roman.md", "x");
  note(roman);
  ASSERT_TRUE(testing::run_until([&] { return holds(roman) && !holds(link); }, 20'000))
      << (stdfs::exists(xbel) ? read_bytes(xbel) : "no file");
  const std::string list = read_bytes(xbel);
  for (const stdfs::path& p : {rtl, copy, untitled, link}) {
    EXPECT_EQ(list.find(uri(p)), std::string::npos) << p << " in " << list;
  }
  EXPECT_EQ(list.find("\u202E"), std::string::npos);
  // The program's own list keeps the name, and the page shows it safely;
  // it never reads the key through the link for the start screen.
  EXPECT_EQ(recent_snapshot().front(), roman.native());
  EXPECT_EQ(std::ranges::count(recent_snapshot(), rtl.native()), 1);
  auto shown = invoke("recent_documents");
  ASSERT_TRUE(shown);
  for (const Json& d : *shown) {
    EXPECT_NE(d["path"], link.native());
    EXPECT_EQ(d["head"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
  }

  // A text the program removes leaves the desktop's list too.
  write_bytes(untitled, "skrevet");
  note(untitled);
  ASSERT_TRUE(testing::run_until([&] { return holds(untitled); }, 20'000));
  write_bytes(untitled, "");
  drop_untouched_new_text(untitled.native());
  EXPECT_FALSE(stdfs::exists(untitled));
  ASSERT_TRUE(testing::run_until([&] { return !holds(untitled); }, 20'000)) << read_bytes(xbel);
  EXPECT_TRUE(holds(roman));
}

TEST(JumpList, EverySuccessfulSaveOfTheSettingsRebuildsItAndAFailedOneDoesNot) {
  SessionBed bed;
  set_jump_list_refresher_for_testing({});
  bed.env().set("KX_TEST", "1");
  bed.env().set("KX_SPRINGLISTE", bed.text("a.md", "x").string());
  const stdfs::path installed = bed.home() / "prefix" / "lib" / "penvik";
  write_bytes(installed / "installed-edition", "installed\n");
  write_bytes(installed / "penvik-app", "");
  set_executable_for_testing(installed / "penvik-app");
  struct Reset {
    ~Reset() { set_executable_for_testing(std::nullopt); }
  } reset;
  const Json sent = *settings_to_json(default_settings());
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  wait_for_jump_list_for_testing();
  EXPECT_TRUE(stdfs::exists(jump_list_file()));

  // Saved again with nothing changed: rebuilt all the same.
  stdfs::remove(jump_list_file());
  ASSERT_TRUE(invoke("save_settings", Json{{"settings", sent}}));
  wait_for_jump_list_for_testing();
  EXPECT_TRUE(stdfs::exists(jump_list_file()));

  // The settings file cannot be replaced: no rebuild.
  stdfs::remove(jump_list_file());
  const stdfs::path settings = bed.data() / "settings.json";
  stdfs::remove(settings);
  stdfs::create_directories(settings / "x");
  EXPECT_FALSE(invoke("save_settings", Json{{"settings", sent}}));
  wait_for_jump_list_for_testing();
  EXPECT_FALSE(stdfs::exists(jump_list_file()));
}

}  // namespace
}  // namespace penvik
