/*
 * Drives the "initial_document" command as a starting window would and checks which text it gets.
 * A StartBed supplies a throw-away home, sets the start arguments and clears the start state, so
 * each case adds just the files, records or first-start flag that it is about. For "main" the
 * cases cover the window's record, then a command-line argument, the welcome texts of a first
 * start, and last an untitled text. Other windows get a handed path, their record, or null. The
 * arguments, working folder and interface language belong to the whole process, so a case that
 * changes them depends on their being put back.
 */
#include "start/starttext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "document_env.h"
#include "library/library.h"
#include "start/setup.h"
#include "windows/jumplist.h"

namespace penvik::testing {
namespace {

class StartBed : public DocumentBed {
 public:
  StartBed() {
    // The static is initialised once per process, so later beds skip the registration.
    static const bool registered = [] {
      register_starttext_commands();
      return true;
    }();
    (void)registered;
    reset_start_text_for_testing();
    set_start_arguments({"penvik"});
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) cwd_ = buf;
  }
  ~StartBed() {
    // This body runs before the base class is torn down, so the process has left the bed's library
    // folder by then. An empty cwd_ means getcwd failed and there is nowhere to return to.
    set_start_arguments({});
    reset_start_text_for_testing();
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }
  stdfs::path product() const { return home() / "Documents" / "Penvik"; }

 private:
  std::string cwd_;
};

// An error or a null reply gives an empty string, so a comparison fails with a readable mismatch.
std::string path_of(const Reply& r) {
  if (!r || !r->is_object()) return {};
  return (*r)["path"].get<std::string>();
}

TEST(StartText, ResolvePathJoinsAndResolvesByName) {
  // Works on the names alone: with base "/x", "./d/../e.md" loses both "d" and ".." and becomes
  // "/x/e.md", though no folder "d" is made here. Doubled and trailing slashes collapse.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a.md", "/x/y", "/x/y/a.md"},    {"../b.md", "/x/y", "/x/b.md"},
      {"/abs/c.md", "/x", "/abs/c.md"}, {"./d/../e.md", "/x", "/x/e.md"},
      {"f//g.md", "/x/", "/x/f/g.md"},
  };
  for (const auto& [arg, base, want] : cases)
    EXPECT_EQ(resolve_path(arg, base).string(), want) << arg;
}

TEST(StartText, MainOpensTheFirstArgumentThatIsNotASwitchRelativeToTheWorkingFolder) {
  StartBed bed;
  const stdfs::path a = bed.text("a.md", "A\n");
  ASSERT_EQ(::chdir(bed.library().c_str()), 0);
  // The first entry is the program itself and "--skjult" is a switch, so "a.md" is the first
  // candidate. It is found only through the working folder set above.
  set_start_arguments({"/usr/bin/penvik", "--skjult", "a.md", "b.md"});
  Reply r = invoke("initial_document", Json::object(), "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(path_of(r), a.string());
  EXPECT_EQ((*r)["text"], "A\n");
}

TEST(StartText, TheWindowsRecordForMainComesFirst) {
  StartBed bed;
  const stdfs::path a = bed.text("a.md", "A\n");
  const stdfs::path b = bed.text("b.md", "B\n");
  // Record and argument name different existing files, so the path in the reply shows which one
  // won.
  remember_window_path("main", b.string());
  set_start_arguments({"penvik", a.string()});
  EXPECT_EQ(path_of(invoke("initial_document", Json::object(), "main")), b.string());
}

TEST(StartText, AFirstStartWritesTheWelcomeTextsInTheInterfaceLanguageOnce) {
  StartBed bed;
  set_ui_english(true);
  set_first_start_for_testing(true);
  Reply r = invoke("initial_document", Json::object(), "main");
  // Put back before the ASSERT, which leaves the test on failure and would let later tests run in
  // English.
  set_ui_english(false);
  ASSERT_TRUE(r) << r.error().message;
  const stdfs::path welcome = bed.product() / "Welcome.md";
  EXPECT_EQ(path_of(r), welcome.string());
  EXPECT_EQ(files_in(bed.product()),
            (std::vector<stdfs::path>{bed.product() / "How Penvik works.md", welcome}));
  const std::string bytes = read_bytes(welcome);
  EXPECT_TRUE(bytes.starts_with("# Welcome to Penvik\r\n"));
  // The built-in text has bare "\n" and the file gets "\r\n", so the expected bytes are rebuilt
  // here: "a\n" becomes "a\r\n".
  EXPECT_EQ(bytes, [] {
    std::string crlf;
    for (char c : welcome_text(true).text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  }());
  EXPECT_TRUE(ensure_inside_libraries(welcome).has_value());
  const std::string log = read_bytes(bed.data() / "log" / "penvik.log");
  // The log line is Danish even though the interface was English when it was written.
  EXPECT_NE(log.find("første start: velkomst lagt i Dokumenter/Penvik"), std::string::npos);

  // Once per run: a second window, or a second ask, writes nothing.
  stdfs::remove(welcome);
  // The file was removed just before, so a repeated write would show as its return.
  EXPECT_FALSE(write_welcome_texts().has_value());
  EXPECT_FALSE(stdfs::exists(welcome));
}

TEST(StartText, AnExistingWelcomeTextIsNeitherOverwrittenNorSkipped) {
  StartBed bed;
  const stdfs::path welcome = bed.product() / "Velkommen.md";
  write_bytes(welcome, "Min egen velkomst\n");
  set_first_start_for_testing(true);
  EXPECT_EQ(path_of(invoke("initial_document", Json::object(), "main")), welcome.string());
  // The user's bytes stay as they were, bare newline included, while the missing guide is still
  // added beside them.
  EXPECT_EQ(read_bytes(welcome), "Min egen velkomst\n");
  EXPECT_TRUE(stdfs::exists(bed.product() / "Sådan virker Penvik.md"));
}

TEST(StartText, WithoutAnyTextANewUntitledTextIsMade) {
  StartBed bed;
  set_first_start_for_testing(false);
  Reply r = invoke("initial_document", Json::object(), "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(path_of(r), (bed.product() / "Uden titel.md").string());
  EXPECT_EQ((*r)["text"], "");
  EXPECT_FALSE(stdfs::exists(bed.product() / "Velkommen.md"));
}

TEST(StartText, ADeletedLastTextGivesAnUntitledTextInItsFolder) {
  StartBed bed;
  set_first_start_for_testing(false);
  const stdfs::path folder = bed.library() / "Roman";
  const stdfs::path last = folder / "Kapitel 9.md";
  write_bytes(last, "x");
  {
    ScopedEnv env;
    env.unset("KX_TEST");
    note_recent_document(last.string(), std::nullopt);
  }
  // Outside test mode the jump list is written on a thread of its own; the
  // test ends only after it, not while the program's statics are torn down.
  wait_for_jump_list_for_testing();
  // Deleted only after it was noted, so the remembered path still names the folder "Roman", and
  // the untitled text lands there instead of in the product folder.
  stdfs::remove(last);
  EXPECT_EQ(path_of(invoke("initial_document", Json::object(), "main")),
            (folder / "Uden titel.md").string());
}

TEST(StartText, AFurtherWindowTakesItsHandedPathOnceOrShowsNothing) {
  StartBed bed;
  const stdfs::path a = bed.text("a.md", "A\n");
  {
    // The guard lives only in this block, so the map is unlocked again before the commands below
    // run.
    auto map = window_state().initial_paths.lock();
    ASSERT_TRUE(map);
    (**map)["tekst-2"] = a.string();
    (**map)["tekst-3"] = (bed.library() / "slettet.md").string();
  }
  EXPECT_EQ(path_of(invoke("initial_document", Json::object(), "tekst-2")), a.string());
  ASSERT_TRUE(invoke("release_document", open_args(a), "tekst-2"));
  // Taken out once: the second ask falls back to the window's record.
  remember_window_path("tekst-2", a.string());
  EXPECT_EQ(path_of(invoke("initial_document", Json::object(), "tekst-2")), a.string());

  // A handed path whose file does not exist and a window with no path at all both succeed with
  // null; neither gets an untitled text as "main" would.
  Reply gone = invoke("initial_document", Json::object(), "tekst-3");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());
  Reply none = invoke("initial_document", Json::object(), "tekst-4");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST(StartText, TheBuiltInTextsFollowTheirOutline) {
  for (bool english : {false, true}) {
    const StartText welcome = welcome_text(english);
    const StartText guide = guide_text(english);
    for (const StartText& t : {welcome, guide}) {
      // A stored "\r" would end up doubled once the line ends are turned into "\r\n" on writing.
      EXPECT_EQ(t.text.find('\r'), std::string_view::npos) << t.file_name;
      EXPECT_TRUE(t.text.starts_with("# ")) << t.file_name;
    }
    EXPECT_GT(welcome.text.size(), 1500u);
    EXPECT_GT(guide.text.size(), 6000u);
    // The welcome links to the guide by its file name with "%20" for blanks.
    std::string link(guide.file_name);
    // Each pass replaces the first blank left, and the replacement holds none, so the loop ends:
    // "How Penvik works.md" becomes "How%20Penvik%20works.md".
    for (std::size_t at; (at = link.find(' ')) != std::string::npos;) link.replace(at, 1, "%20");
    EXPECT_NE(welcome.text.find("](" + link + ")"), std::string_view::npos) << link;
    EXPECT_NE(welcome.text.find("{--"), std::string_view::npos);
    EXPECT_NE(welcome.text.find("<!--"), std::string_view::npos);
    EXPECT_NE(welcome.text.find("[^1]:"), std::string_view::npos);
    EXPECT_NE(guide.text.find("<!-- kx:parkeret id=p1 dato=2026-10-05\n"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace penvik::testing
