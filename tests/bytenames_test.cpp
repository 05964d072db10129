// A library holding "caf\xE9.md" (not UTF-8) and a real "caf\xEF\xBF\xBD.md"
// (U+FFFD): every listing, search, entry and session command names each by
// its own path, and every command given a listed path acts on that file:
// the versions, the status and the watched folder too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/events.h"
#include "document_env.h"
#include "library/library.h"
#include "library/search.h"
#include "library/watcher.h"
#include "platform/paths.h"
#include "windows/jumplist.h"
#include "windows/session.h"

namespace penvik {
namespace {

using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

const std::string kByteName = "caf\xE9.md";
const std::string kTwinName = "caf\xEF\xBF\xBD.md";
const std::string kByteText = "Byte-navnet. Ordet zebrakvist.\n";
const std::string kTwinText = "Tvillingen. Ordet zebrakvist.\n";

class ByteNames : public ::testing::Test {
 protected:
  ByteNames() {
    home_.env().set("XDG_DATA_HOME", (home_.home() / "data").string());
    home_.env().set("XDG_CONFIG_HOME", (home_.home() / "config").string());
    home_.env().unset("KX_TEST");
    static const bool registered = [] {
      register_all_commands();
      return true;
    }();
    (void)registered;
    set_ui_english(false);
    clear_settings_cache_for_testing();
    clear_meta_cache_for_testing();
    reset_search_for_testing();
    reset_session_for_testing(true);
    set_jump_list_refresher_for_testing([] {});
    set_event_sink(&events_);
    stdfs::create_directories(lib());
    Settings s = default_settings();
    s.libraries = {lib()};
    (void)write_settings(s);
    write_bytes(lib() / kByteName, kByteText);
    write_bytes(lib() / kTwinName, kTwinText);
  }
  ~ByteNames() override {
    set_event_sink(nullptr);
    set_jump_list_refresher_for_testing({});
    reset_search_for_testing();
    reset_session_for_testing(true);
    clear_meta_cache_for_testing();
    clear_settings_cache_for_testing();
  }

  stdfs::path lib() const { return home_.home() / "Tekster"; }

  // The file a page path names, by what it holds: "byte", "twin" or what was read.
  std::string which(const Json& page_path) const {
    if (!page_path.is_string()) return "not a path: " + page_path.dump();
    const std::string bytes = read_bytes(path_from_page(page_path.get<std::string>()));
    if (bytes == kByteText) return "byte";
    if (bytes == kTwinText) return "twin";
    return "other: " + page_path.get<std::string>();
  }

  // name -> which file, for entries of a listing with "name" and "path".
  std::map<std::string, std::string> named(const Json& entries) const {
    std::map<std::string, std::string> out;
    for (const Json& e : entries) {
      if (!e.contains("name") || !e["name"].is_string()) continue;
      out[path_from_page(e["name"].get<std::string>())] = which(e["path"]);
    }
    return out;
  }

  testing::TempHome home_;
  EventRecorder events_;
};

const std::map<std::string, std::string> kBoth = {{kByteName, "byte"}, {kTwinName, "twin"}};

TEST_F(ByteNames, ListingsAndSearchNameEachFileByItsOwnBytes) {
  auto folder = invoke("list_folder", Json{{"path", path_to_page(lib().native())}});
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(named((*folder)["entries"]), kBoth) << *folder;

  auto all = invoke("list_all_files", Json::object());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(named(*all), kBoth) << *all;

  auto index = invoke("library_index", Json::object());
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(named(*index), kBoth) << *index;

  ASSERT_TRUE(open_search_index());
  auto files = collect_library_files(load_settings().libraries);
  ASSERT_TRUE(update_search_index(*search_index(), *files, [] { return false; }));
  auto hits = invoke("search_library", Json{{"query", "zebrakvist"}});
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(named(*hits), kBoth) << *hits;
}

TEST_F(ByteNames, EntryCommandsActOnTheFileTheyWereGiven) {
  auto all = invoke("list_all_files", Json::object());
  ASSERT_TRUE(all);
  std::map<std::string, std::string> path_of;  // which -> page path
  for (const Json& e : *all) path_of[which(e["path"])] = e["path"].get<std::string>();
  ASSERT_EQ(path_of.size(), 2u) << *all;

  // Reading: each listed path reads its own file.
  for (const auto& [who, page] : path_of) {
    auto text = invoke("read_text", Json{{"path", page}});
    ASSERT_TRUE(text) << who << ": " << text.error().message;
    EXPECT_EQ(text->dump().find(who == "byte" ? "Byte-navnet" : "Tvillingen") != std::string::npos,
              true)
        << who << ": " << *text;
  }

  // Renaming the byte-named text to a name given in the page form keeps the bytes.
  auto renamed = invoke("rename_entry",
                        Json{{"path", path_of["byte"]}, {"newName", path_to_page("ny\xE9.md")}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(read_bytes(lib() / "ny\xE9.md"), kByteText);
  EXPECT_EQ(read_bytes(lib() / kTwinName), kTwinText);
  EXPECT_EQ(which(*renamed), "byte") << *renamed;

  // Deleting the twin by its listed path takes the twin, not the renamed text.
  auto deleted = invoke("delete_entry", Json{{"path", path_of["twin"]}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(stdfs::exists(lib() / kTwinName));
  EXPECT_EQ(read_bytes(lib() / "ny\xE9.md"), kByteText);

  // Moving by the listed path.
  stdfs::create_directories(lib() / "under");
  auto moved = invoke("move_entry", Json{{"path", path_to_page((lib() / "ny\xE9.md").native())},
                                         {"dir", path_to_page((lib() / "under").native())}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_bytes(lib() / "under" / "ny\xE9.md"), kByteText);
}

TEST_F(ByteNames, TheSessionKeepsTheBytesOfItsTexts) {
  const std::string byte_path = (lib() / kByteName).native();
  note_recent_document(byte_path, 4);
  note_recent_document((lib() / kTwinName).native(), 2);

  // The recent texts as the start screen gets them.
  auto recent = invoke("recent_documents", Json::object());
  ASSERT_TRUE(recent) << recent.error().message;
  std::vector<std::string> order;
  for (const Json& r : *recent) order.push_back(which(r["path"]));
  EXPECT_EQ(order, (std::vector<std::string>{"twin", "byte"})) << *recent;

  // After a restart the session names the same two files.
  reset_session_for_testing(true);
  EXPECT_EQ(recent_snapshot(), (std::vector<std::string>{(lib() / kTwinName).native(), byte_path}));
  EXPECT_EQ(session_cursor(byte_path), 4u);
  EXPECT_EQ(session_cursor((lib() / kTwinName).native()), 2u);
  const SessionRecord r{byte_path, {byte_path}, {{byte_path, 7}}};
  auto again = parse_session(session_to_text(r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r);
}

// The commands a text window calls with its text's path in the page's form:
// each reaches the byte-named file, never its twin or a name of U+EFxx.
TEST_F(ByteNames, VersionsStatusAndTheWatchedFolderFollowTheListedPath) {
  const stdfs::path byte_path = lib() / kByteName;
  const std::string page = path_to_page(byte_path.native());
  const std::string twin_page = path_to_page((lib() / kTwinName).native());
  ASSERT_NE(page, byte_path.native());
  const stdfs::path folder = lib() / "Mapp\xE9";
  stdfs::create_directories(folder);
  auto db = open_history_file(home_.home() / "historik.sqlite");
  ASSERT_TRUE(db) << db.error().message;
  std::shared_ptr<HistoryDb> history(std::move(*db));
  set_history_db_for_testing(history);
  // Opening stores the text's first version under its own bytes.
  ASSERT_TRUE(invoke("open_document", Json{{"path", page}}));

  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"history_list", Json{{"path", page}}},
      {"history_keep", Json{{"path", page}, {"text", "Holdt."}, {"authors", Json::array()}}},
      {"set_status", Json{{"path", page}, {"status", "færdig"}}},
      {"watch_folder", Json{{"path", path_to_page(folder.native())}}},
  };
  for (const Case& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error().message;
    if (std::string_view(c.command) == "history_list") {
      EXPECT_EQ(r->size(), 1u) << *r;
    }
  }

  // The kept text is a version of the byte-named file; the twin has none.
  auto versions = list_versions(*history, byte_path.native());
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].source, kSourceRestore);
  auto listed = invoke("history_list", Json{{"path", page}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u) << *listed;
  EXPECT_EQ(invoke("history_list", Json{{"path", twin_page}}).value(), Json::array());

  EXPECT_TRUE(read_bytes(byte_path).starts_with("<!-- kx:status vaerdi=færdig -->\n"))
      << read_bytes(byte_path);
  EXPECT_EQ(read_bytes(lib() / kTwinName), kTwinText);

  const auto watched = watch_state().watched_folders();
  EXPECT_NE(std::find(watched.begin(), watched.end(), folder), watched.end());
  forget_window("main");
  set_history_db_for_testing(nullptr);
}

}  // namespace
}  // namespace penvik
