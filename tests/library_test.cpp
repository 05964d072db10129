/*
 * Tests the list of library folders and the path checks built on it, with real folders and links
 * under a temporary root. The fixture points HOME and XDG_DATA_HOME there, so settings are written
 * and read back through the normal calls, and hooks record the folders opened to the page, the
 * questions to the folder chooser and the events sent. Most checks compare the answer, the saved
 * list and the count of events since the last look, so a helper that writes settings must empty
 * the recorder afterwards.
 */
#include "library/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using penvik::Json;
using penvik::Settings;
using ::testing::ElementsAre;

namespace {

constexpr const char* kOutside = "Stien ligger uden for dine biblioteker.";

// Makes the missing parent folders and replaces a file that is already there. The default content
// is one byte, so the file is not empty.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penvik-library-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template is a writable array. The
    // result is made canonical because the library answers canonical paths; with a linked /tmp the
    // comparisons would fail.
    root_ = fs::canonical(mkdtemp(tmpl));
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    home_ = root_ / "home";
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_);
    // The cache may still hold the settings of an earlier test, whose data folder was another one,
    // so it goes once the new folders are in the environment.
    penvik::clear_settings_cache_for_testing();
    penvik::set_settings_reader_for_testing({});
    penvik::set_ui_english(false);
    penvik::set_event_sink(&events_);
    penvik::set_asset_allow_hook([this](const fs::path& p) { allowed_.push_back(p); });
    penvik::set_folder_dialog_hook({});
    penvik::set_open_documents_hook({});
    penvik::register_settings_commands();
  }
  // The sink and the allow hook point into this fixture. Left in place, they would be called after
  // it is gone, by whatever test writes settings or adds a folder next.
  void TearDown() override {
    penvik::set_event_sink(nullptr);
    penvik::set_asset_allow_hook({});
    penvik::set_folder_dialog_hook({});
    penvik::set_open_documents_hook({});
    penvik::set_ui_english(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set_libraries(std::vector<fs::path> libs) {
    // The settings are loaded first so that only the list changes. The write sends an event of its
    // own, which is taken away here so that events() counts just what the test does next.
    Settings s = penvik::load_settings();
    s.libraries = std::move(libs);
    ASSERT_TRUE(penvik::write_settings(s));
    events_.take();
  }
  std::vector<fs::path> libraries() { return penvik::load_settings().libraries; }
  // Taking empties the recorder, so a second call counts only what came after the first.
  size_t events() { return events_.take().size(); }
  // The default call context stands for the window "main", as the owners recorded in
  // AddLibraryAsksForAFolder show.
  penvik::Reply call(std::string_view name, const Json& args = Json::object()) {
    const auto* handler = penvik::find_bound_command(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(penvik::CallContext{}, args);
  }

  fs::path root_;
  fs::path home_;
  std::vector<fs::path> allowed_;
  penvik::EventRecorder events_;
};

// ---- inside the libraries ----------------------------------------------------------

TEST_F(LibraryTest, InsideTestComparesCanonicalPathsByWholeComponents) {
  const auto lib = root_ / "Artikler";
  touch(lib / "sub" / "a.md");
  touch(root_ / "Artikler2" / "b.md");
  touch(root_ / "ude" / "c.md");
  fs::create_directories(lib / "tom");
  set_libraries({lib});

  struct Case {
    fs::path path;
    bool inside;
  };
  // The ".." parts are resolved before the comparison, so lib/../ude/c.md is judged as ude/c.md.
  // Artikler2 begins with the letters of Artikler, so a comparison of plain text would let it in;
  // whole components keep it out. A path that does not exist cannot be resolved and is refused
  // with the same message.
  const Case cases[] = {
      {lib, true},
      {lib / "sub" / "a.md", true},
      {lib / "sub" / ".." / "sub" / "a.md", true},
      {lib / ".." / "ude" / "c.md", false},
      {lib / "sub" / ".." / ".." / "Artikler2" / "b.md", false},
      {root_ / "Artikler2" / "b.md", false},
      {lib / "sub" / "ny.md", false},  // does not exist yet
      {fs::path("/"), false},
  };
  for (const auto& c : cases) {
    auto r = penvik::ensure_inside_libraries(c.path);
    EXPECT_EQ(static_cast<bool>(r), c.inside) << c.path;
    if (r) {
      // Success answers the library that holds the path, not the path itself.
      EXPECT_EQ(*r, lib);
    } else {
      EXPECT_EQ(r.error().message, kOutside);
    }
  }
  penvik::set_ui_english(true);
  EXPECT_EQ(penvik::ensure_inside_libraries(root_ / "ude").error().message,
            "The path is outside your libraries.");
}

TEST_F(LibraryTest, InsideTestFollowsLinks) {
  const auto lib = root_ / "Artikler";
  touch(lib / "a.md");
  touch(root_ / "ude" / "hemmelig.md");
  // These links lead out of the library and must be refused though their own names lie in it. The
  // next two lie outside and lead in, and are accepted, since the place a path resolves to is what
  // counts.
  fs::create_symlink(root_ / "ude" / "hemmelig.md", lib / "link.md");
  fs::create_directory_symlink(root_ / "ude", lib / "udgang");
  fs::create_symlink(lib / "a.md", root_ / "genvej.md");
  fs::create_directory_symlink(lib, root_ / "Genvej-til-bibliotek");
  set_libraries({lib});

  EXPECT_FALSE(penvik::ensure_inside_libraries(lib / "link.md"));
  EXPECT_FALSE(penvik::ensure_inside_libraries(lib / "udgang" / "hemmelig.md"));
  auto via_link = penvik::ensure_inside_libraries(root_ / "genvej.md");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, lib);

  // A library stored through a link answers its canonical folder.
  set_libraries({root_ / "Genvej-til-bibliotek"});
  auto canonical = penvik::ensure_inside_libraries(lib / "a.md");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, lib);
}

TEST_F(LibraryTest, FirstContainingLibraryInListOrderWinsAndMissingOnesAreSkipped) {
  const auto outer = root_ / "Ydre";
  const auto inner = outer / "Indre";
  touch(inner / "a.md");
  // The missing folder comes first and is passed over without failing the check. With inner before
  // outer the answer is inner, and turned round it is outer, so the order of the list decides and
  // not the deepest match.
  set_libraries({root_ / "Findes-ikke", inner, outer});
  EXPECT_EQ(*penvik::ensure_inside_libraries(inner / "a.md"), inner);
  set_libraries({outer, inner});
  EXPECT_EQ(*penvik::ensure_inside_libraries(inner / "a.md"), outer);
}

// ---- the list ------------------------------------------------------------------------

TEST_F(LibraryTest, AddLibraryFolderListsAllowsAndSavesOnce) {
  const fs::path lib = root_ / "Artikler";
  fs::create_directories(lib);
  penvik::add_library_folder(lib);
  EXPECT_THAT(libraries(), ElementsAre(lib));
  EXPECT_THAT(allowed_, ElementsAre(lib));
  EXPECT_EQ(events(), 1u);

  // The same entry ignoring ASCII case only: nothing happens at all.
  std::string upper = lib.native();
  // The whole path is upper-cased, the parents too, so the match cannot rest on the last name
  // alone. The cast to unsigned char is needed because toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  penvik::add_library_folder(upper);
  penvik::add_library_folder(lib);
  EXPECT_THAT(libraries(), ElementsAre(lib));
  EXPECT_EQ(allowed_.size(), 1u);
  EXPECT_EQ(events(), 0u);

  // A trailing separator, or a non-ASCII letter in another case, is an entry of its own.
  penvik::add_library_folder(lib.native() + "/");
  penvik::add_library_folder(root_ / "Æbler");
  penvik::add_library_folder(root_ / "æbler");
  // The four are the folder, the same folder with a slash at the end, and the two spellings with Æ
  // and æ. The comparison is of the written text, with only the ASCII letters folded.
  EXPECT_EQ(libraries().size(), 4u);
}

TEST_F(LibraryTest, HomeAndRootAreListedButNeverOpenedToThePage) {
  penvik::add_library_folder(home_);
  penvik::add_library_folder(home_.native() + "/");
  penvik::add_library_folder("/");
  // Being listed and being opened to the page are two things: the home folder, its form with a
  // slash and the root all enter the list, yet the allow hook is not called for them. An empty
  // path is turned away as well, while a folder below home is allowed.
  EXPECT_EQ(libraries().size(), 3u);
  EXPECT_TRUE(allowed_.empty());
  penvik::allow_library_folder("");
  penvik::allow_library_folder(home_ / "Projekt");
  EXPECT_THAT(allowed_, ElementsAre(home_ / "Projekt"));
}

TEST_F(LibraryTest, ListLibrariesAnswersNameAndExistence) {
  EXPECT_EQ(*call("list_libraries"), Json::array());
  touch(root_ / "fil.md");
  fs::create_directories(root_ / "Artikler");
  // The entries cover the awkward names: one ends in a slash and must still answer "Noter", and
  // the root has no last component, so its name is the path itself.
  set_libraries({root_ / "Artikler", root_.native() + "/Noter/", "/", root_ / "fil.md"});
  auto reply = call("list_libraries");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 4u);
  EXPECT_EQ(
      (*reply)[0],
      (Json{{"path", (root_ / "Artikler").native()}, {"name", "Artikler"}, {"exists", true}}));
  EXPECT_EQ((*reply)[1]["name"], "Noter");
  EXPECT_EQ((*reply)[1]["exists"], false);
  EXPECT_EQ((*reply)[2]["name"], "/");
  EXPECT_EQ((*reply)[2]["exists"], true);
  EXPECT_EQ((*reply)[3]["exists"], false);  // a file is no folder
}

TEST_F(LibraryTest, RemoveLibraryDropsEveryMatchingEntryAndAlwaysWrites) {
  const fs::path a = root_ / "Artikler";
  fs::create_directories(a);
  // Two of the three entries equal "artikler" when ASCII case is ignored, so one call drops both
  // and leaves Noter.
  set_libraries({a, root_ / "Noter", root_ / "ARTIKLER"});
  auto reply = call("remove_library", Json{{"path", (root_ / "artikler").native()}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json::array({(root_ / "Noter").native()}));
  EXPECT_THAT(libraries(), ElementsAre(root_ / "Noter"));
  EXPECT_TRUE(fs::is_directory(a));  // the folder itself is untouched
  EXPECT_EQ(events(), 1u);

  reply = call("remove_library", Json{{"path", "/findes/ikke"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json::array({(root_ / "Noter").native()}));
  EXPECT_EQ(events(), 1u);  // rewritten all the same

  // A missing path and a path that is not a string are both errors, not a removal that matches
  // nothing.
  EXPECT_FALSE(call("remove_library", Json::object()));
  EXPECT_FALSE(call("remove_library", Json{{"path", 3}}));
}

TEST_F(LibraryTest, RemoveLibraryWhoseWriteFailsKeepsTheList) {
  set_libraries({root_ / "Artikler"});
  const auto file = penvik::data_folder().value() / "settings.json";
  // A folder with something in it takes the place of the settings file, so the write fails even
  // for root, whom file permissions would not stop.
  fs::remove(file);
  fs::create_directories(file / "x");
  auto reply = call("remove_library", Json{{"path", (root_ / "Artikler").native()}});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message, ::testing::StartsWith("Indstillingerne kunne ikke gemmes: "));
  // The settings file is gone from the disk, so this list comes from the settings held in memory,
  // which the failed write must not have changed.
  EXPECT_THAT(libraries(), ElementsAre(root_ / "Artikler"));
  EXPECT_EQ(events(), 0u);
}

TEST_F(LibraryTest, AddLibraryAsksForAFolder) {
  set_libraries({root_ / "Artikler"});
  std::vector<std::string> titles;
  std::vector<std::string> owners;
  std::optional<fs::path> answer;
  // The chooser answers whatever "answer" holds at the time of the call; empty means that the user
  // cancelled. The variable is captured by reference, so setting it later changes the next answer.
  penvik::set_folder_dialog_hook([&](std::string_view owner, std::string_view title) {
    owners.emplace_back(owner);
    titles.emplace_back(title);
    return answer;
  });
  // Cancelled: the list unchanged, nothing written.
  EXPECT_EQ(*call("add_library"), Json::array({(root_ / "Artikler").native()}));
  EXPECT_EQ(events(), 0u);

  answer = root_ / "Noter";
  penvik::set_ui_english(true);
  penvik::CallContext from_text;
  from_text.window = "doc-2";
  EXPECT_EQ(*(*penvik::find_bound_command("add_library"))(from_text, Json::object()),
            Json::array({(root_ / "Artikler").native(), (root_ / "Noter").native()}));
  EXPECT_THAT(titles,
              ElementsAre("Vælg en mappe til biblioteket", "Choose a folder for the library"));
  // The chooser belongs to the window that asked.
  EXPECT_THAT(owners, ElementsAre("main", "doc-2"));
  // Only the folder chosen in the dialog is opened to the page. Artikler came in through
  // set_libraries, which writes the settings and allows nothing.
  EXPECT_THAT(allowed_, ElementsAre(root_ / "Noter"));
}

// ---- names of entries --------------------------------------------------------------------

TEST_F(LibraryTest, CheckNewNameRenamesWithinTheRules) {
  const auto lib = root_ / "Bog";
  set_libraries({lib});
  struct Case {
    const char* old_name;  // a name ending in "/" is a folder
    const char* new_name;
    const char* result;  // the new name, or the start of the message
  };
  // A text without an extension in its new name keeps its old one, so "Kapitel 2" becomes "Kapitel
  // 2.md". What follows the last dot counts as an extension, so "Kap. 2" is refused for a text but
  // fine for a folder. A leading dot starts no extension, hence ".skjult.md". Outer blanks are
  // trimmed first, which leaves nothing of the name made of spaces.
  const Case cases[] = {
      {"Kladde.md", "  Kapitel 2 \t", "Kapitel 2.md"},
      {"Kladde.md", "Kapitel 2.txt", "Kapitel 2.txt"},
      {"Kladde.md", "Kapitel 2.DOCX", "Kapitel 2.DOCX"},
      {"Kladde.md", "Kapitel 2.markdown", "Kapitel 2.markdown"},
      {"Kladde.md", "Kap. 2", "En tekst kan kun hedde"},
      {"Mappe/", "Kap. 2", "Kap. 2"},
      {"Kladde.md", ".skjult", ".skjult.md"},
      {"Kladde.md", "Kapitel.", "En tekst kan kun hedde"},
      {"Kladde.md", "Kladde", "Kladde.md"},  // the unchanged name
      {"LÆSMIG", "Læs mig", "Læs mig"},      // no extension stays without one
      {"Kladde.md", "a:b", "Navnet må ikke indeholde"},
      {"Kladde.md", "a/b", "Navnet må ikke indeholde"},
      {"Kladde.md", "a\\b", "Navnet må ikke indeholde"},
      {"Kladde.md", "   ", "Navnet må ikke indeholde"},
      {"Kladde.md", ".", "Navnet må ikke indeholde"},
      {"Kladde.md", "..", "Navnet må ikke indeholde"},
      {"Kladde.md", "Optaget.md", "Der findes allerede noget med det navn."},
      {"Mappe/", "Optaget.md", "Der findes allerede noget med det navn."},
  };
  for (const auto& c : cases) {
    // A rename in one row would change what the next one finds, so the library is built anew for
    // each.
    fs::remove_all(lib);
    const std::string old_name = c.old_name;
    const bool folder = old_name.ends_with("/");
    // Cuts the mark for a folder: "Mappe/" has six characters, of which the first five are kept.
    const fs::path entry = lib / old_name.substr(0, old_name.size() - (folder ? 1 : 0));
    if (folder) {
      fs::create_directories(entry);
    } else {
      touch(entry, "tekst");
    }
    touch(lib / "Optaget.md");
    // The slash stays on a folder's path here, so the rename must also cope with a path that ends
    // in one.
    auto r = penvik::check_new_name(lib / old_name, c.new_name);
    // The third column holds either a file name or the start of a message; a message is known by
    // its first words. A new row whose file name began with one of these would be read as a
    // refusal.
    const bool renamed = std::string_view(c.result).find("Navnet") != 0 &&
                         std::string_view(c.result).find("En tekst") != 0 &&
                         std::string_view(c.result).find("Der findes") != 0;
    ASSERT_EQ(static_cast<bool>(r), renamed)
        << c.old_name << " -> " << c.new_name << (r ? "" : ": " + r.error().message);
    if (renamed) {
      EXPECT_EQ(*r, lib / c.result);
      EXPECT_TRUE(fs::exists(lib / c.result));
      // In the row with the unchanged name the old entry is also the result, so it must not be
      // expected to be gone.
      if (std::string_view(c.result) != entry.filename().native()) {
        EXPECT_FALSE(fs::exists(entry));
      }
    } else {
      EXPECT_THAT(r.error().message, ::testing::StartsWith(c.result));
      EXPECT_TRUE(fs::exists(entry)) << "untouched";
    }
  }
}

TEST_F(LibraryTest, CheckNewNameNeverReplacesWhatHoldsTheName) {
  const auto lib = root_ / "Bog";
  touch(lib / "Kladde.md", "tekst");
  // A dangling link passes the name check but is not replaced by the rename:
  // the name is taken.
  fs::create_symlink(lib / "findes-ikke.md", lib / "Brudt.md");
  set_libraries({lib});
  // "Brudt" gains the old extension and becomes Brudt.md, the name of the link. A check that
  // follows links finds nothing there, so it is the rename itself that has to refuse.
  auto r = penvik::check_new_name(lib / "Kladde.md", "Brudt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Der findes allerede noget med det navn.");
  EXPECT_TRUE(fs::is_symlink(lib / "Brudt.md"));
  EXPECT_TRUE(fs::exists(lib / "Kladde.md"));
}

TEST_F(LibraryTest, CheckNewNameRefusesOutsideTheLibrariesFirst) {
  touch(root_ / "ude" / "a.md");
  set_libraries({root_ / "Bog"});
  // This name breaks the naming rules as well, so the message tells which check comes first: the
  // place of the entry is judged before its new name.
  auto r = penvik::check_new_name(root_ / "ude" / "a.md", "a:b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kOutside);
  EXPECT_EQ(penvik::check_new_name(root_ / "ude" / "mangler.md", "b").error().message, kOutside);
  penvik::set_ui_english(true);
  EXPECT_EQ(penvik::check_new_name(root_ / "ude" / "a.md", "b").error().message,
            "The path is outside your libraries.");
  // The library was listed before its folder existed and could match nothing until now.
  fs::create_directories(root_ / "Bog");
  touch(root_ / "Bog" / "a.md");
  EXPECT_EQ(penvik::check_new_name(root_ / "Bog" / "a.md", "x.exe").error().message,
            "A text can only end in .md, .markdown, .txt or .docx.");
  EXPECT_EQ(penvik::check_new_name(root_ / "Bog" / "a.md", "x|y").error().message,
            "The name cannot contain / \\ : * ? \" < > |");
}

// ---- paths beside open texts ---------------------------------------------------------------

TEST_F(LibraryTest, PathAllowedBesideOpenTextsOnly) {
  const auto project = home_ / "Projekt";
  touch(project / "kapitel.md");
  touch(project / "billeder" / "a.png");
  touch(home_ / "løs.md");
  touch(root_ / "Arkiv" / "tekst.md");
  touch(root_ / "Arkiv2" / "b.md");
  std::vector<fs::path> open;
  // The list is captured by reference, so the assignments to "open" below take effect without
  // setting the hook again.
  penvik::set_open_documents_hook([&] { return open; });

  EXPECT_FALSE(penvik::path_allowed(project / "billeder"));  // nothing open

  open = {home_ / "løs.md"};  // a text directly in the home folder opens only itself
  EXPECT_EQ(penvik::path_allowed(home_ / "løs.md"), home_ / "løs.md");
  EXPECT_FALSE(penvik::path_allowed(home_));
  EXPECT_FALSE(penvik::path_allowed(project));

  open = {home_ / "løs.md", project / "kapitel.md", root_ / "Arkiv" / "tekst.md"};
  // The answer is the folder that lets the path through, that of the open text and not that of the
  // path: billeder/a.png answers the project folder. Arkiv2 shares only its first letters with
  // Arkiv, and root_ lies above an open text's folder, so both are refused.
  EXPECT_EQ(penvik::path_allowed(project), project);
  EXPECT_EQ(penvik::path_allowed(project / "billeder" / "a.png"), project);
  EXPECT_EQ(penvik::path_allowed(project / "billeder" / ".." / "kapitel.md"), project);
  EXPECT_FALSE(penvik::path_allowed(project / "mangler.png"));
  EXPECT_EQ(penvik::path_allowed(root_ / "Arkiv"), root_ / "Arkiv");
  EXPECT_FALSE(penvik::path_allowed(root_ / "Arkiv2" / "b.md"));
  EXPECT_FALSE(penvik::path_allowed(root_));

  // If a text here opened its folder as others do, one open file would open the whole disk.
  open = {"/kx-test-on-root.md"};  // a text on the root opens nothing
  EXPECT_FALSE(penvik::path_allowed("/"));
  EXPECT_FALSE(penvik::path_allowed(project));
}

}  // namespace
