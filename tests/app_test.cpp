/*
 * Exercises the application commands and the window start-up behaviour through the same invoke
 * call for each command, without a real desktop. AppBed replaces the desktop operations and shell
 * hooks with recorders, so a test sends a command and then reads which windows were shown, which
 * addresses were opened and which titles were set. Further inputs come from environment switches,
 * a pretended program path and files under the bed's folders. The replacements are process-wide,
 * so they are put in place before the first command and taken away again when the bed ends.
 */
#include "start/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/events.h"
#include "core/log.h"
#include "document_env.h"
#include "platform/account.h"
#include "start/setup.h"
#include "update/update.h"
#include "windows/autostart.h"
#include "windows/desktop.h"
#include "windows/windows.h"

namespace penvik::testing {
namespace {

// One recorded call to show a window, with the focus flag as the command passed it.
struct Shown {
  std::string label;
  bool focus;
};

// A bed with the application commands bound and the desktop replaced by a
// recorder: windows shown, URIs opened, full-screen state.
class AppBed : public DocumentBed {
 public:
  AppBed() {
    // The static initialiser runs once per process, so the commands are registered by the first
    // bed and not again by the beds that follow.
    static const bool registered = [] {
      register_app_commands();
      return true;
    }();
    (void)registered;
    reset_desktop_for_testing();
    DesktopOps ops;
    // Every window exists and none is visible, so showing one is needed each time and gets
    // recorded.
    ops.window_exists = [](std::string_view) { return true; };
    ops.window_visible = [](std::string_view) -> std::optional<bool> { return false; };
    ops.show_window = [this](std::string_view label, bool focus) {
      // The label arrives as a view that may not outlive the call, so a copy is stored.
      shown.push_back({std::string(label), focus});
    };
    ops.hide_window = [](std::string_view) {};
    set_desktop_ops_for_testing(ops);
    AppShellHooks hooks;
    hooks.open_uri = [this](std::string_view uri) -> Status {
      // The address is recorded before the failure is decided, so `opened` also holds attempts
      // that failed.
      opened.emplace_back(uri);
      if (open_fails) return fail("boom");
      return {};
    };
    hooks.is_fullscreen = [this](std::string_view) -> std::optional<bool> { return fullscreen; };
    hooks.set_fullscreen = [this](std::string_view, bool on) { fullscreen = on; };
    set_app_shell_hooks(std::move(hooks));
    set_window_title_hook([this](std::string_view label, std::string_view title) {
      titles.emplace_back(std::string(label) + "=" + std::string(title));
    });
  }
  ~AppBed() {
    // The hooks and operations capture this bed. They must be removed here, while the recorder
    // fields still exist, or a later call would write into a destroyed object.
    set_app_shell_hooks({});
    set_window_title_hook(nullptr);
    set_desktop_ops_for_testing(std::nullopt);
    reset_desktop_for_testing();
  }

  std::vector<Shown> shown;
  std::vector<std::string> opened;
  std::vector<std::string> titles;
  bool open_fails = false;
  // Read and changed by the full-screen hooks; nullopt stands for a desktop that cannot tell the
  // state.
  std::optional<bool> fullscreen = false;
};

// A success gives an empty string, so comparing with an expected message also fails when the
// command wrongly succeeded.
std::string message_of(const Reply& r) { return r ? std::string() : r.error().message; }

TEST(AppCommands, OpenUrlAcceptsWebAddressesWhateverTheSchemesCase) {
  AppBed bed;
  // The address given, and what the desktop is handed (empty: refused).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://penvik.dk/hjaelp", "https://penvik.dk/hjaelp"},
      {"http://example.org", "http://example.org"},
      {"http://", "http://"},
      {"HTTPS://penvik.dk/Sti", "https://penvik.dk/Sti"},
      {"Http://penvik.dk", "http://penvik.dk"},
      {"HTTP:/penvik.dk", ""},
      {"https:penvik.dk", ""},
      {"mailto:ann@example.org", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {" https://penvik.dk", ""},
      {"", ""},
  };
  for (const auto& [url, handed] : cases) {
    // The bed is shared by all cases, so the record is emptied first; otherwise a refused address
    // would find the one opened before it.
    bed.opened.clear();
    Reply r = invoke("open_url", Json{{"url", url}});
    EXPECT_EQ(r.has_value(), !handed.empty()) << url;
    if (!handed.empty()) {
      EXPECT_EQ(bed.opened, std::vector<std::string>{handed}) << url;
    } else {
      EXPECT_EQ(message_of(r), "Kun web-adresser kan åbnes.") << url;
      EXPECT_TRUE(bed.opened.empty()) << url;
    }
  }
  bed.open_fails = true;
  EXPECT_EQ(message_of(invoke("open_url", Json{{"url", "https://x.dk"}})),
            "Linket kunne ikke åbnes: boom");
}

TEST(AppCommands, TestModeReadsTheSwitchesExactly) {
  AppBed bed;
  // A null field means the variable is unset, which is not the same as the empty string.
  struct Case {
    const char* panels;
    const char* measure;
    const char* scenario;
    const char* delay;
    Json want;
  };
  // Switches are on for exactly "1", so "true" and "1 " leave them off. A delay that is negative
  // or too large becomes 0 and is not clamped to a limit, and "hold" sets its own flag while the
  // delay stays 0. An empty scenario reads as null.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr,
       Json::parse(R"({"panels":false,"measure":false,"scenario":null,"startDelay":0,"startHeld":false})")},
      {"1", "1", "tom-bog", "2500",
       Json::parse(R"({"panels":true,"measure":true,"scenario":"tom-bog","startDelay":2500,"startHeld":false})")},
      {"true", "0", "", "-5",
       Json::parse(R"({"panels":false,"measure":false,"scenario":null,"startDelay":0,"startHeld":false})")},
      {"1 ", "", "x", "999999",
       Json::parse(R"({"panels":false,"measure":false,"scenario":"x","startDelay":0,"startHeld":false})")},
      {nullptr, nullptr, nullptr, "hold",
       Json::parse(R"({"panels":false,"measure":false,"scenario":null,"startDelay":0,"startHeld":true})")},
  };
  for (const Case& c : cases) {
    // A new scope per case restores the environment at the end of each round, so no switch leaks
    // into the next.
    ScopedEnv env;
    auto put = [&](const char* name, const char* v) {
      if (v)
        env.set(name, v);
      else
        env.unset(name);
    };
    put("KX_TEST", "1");
    put("KX_TEST_PANELS", c.panels);
    put("KX_MEASURE", c.measure);
    put("KX_SCENARIE", c.scenario);
    put("KX_TEST_START_DELAY_MS", c.delay);
    Reply r = invoke("test_mode", Json::object());
    ASSERT_TRUE(r);
    // Json keeps the order of its keys, so comparing the compact text checks the order as well as
    // the values.
    EXPECT_EQ(to_compact(*r), to_compact(c.want));
  }
  // Outside tests the delay is never read.
  ScopedEnv env;
  env.unset("KX_TEST");
  env.set("KX_TEST_START_DELAY_MS", "2500");
  Reply r = invoke("test_mode", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["startDelay"], Json(0));
  env.set("KX_TEST_START_DELAY_MS", "hold");
  r = invoke("test_mode", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["startHeld"], Json(false));
}

TEST(AppCommands, AppInfoNamesVersionAndSystem) {
  AppBed bed;
  Reply r = invoke("app_info", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["version"], "0.2.35");
  EXPECT_EQ((*r)["windows"], system_version_text());
  EXPECT_FALSE(system_version_text().empty());
  EXPECT_EQ((*r)["account"], account_name());
  EXPECT_FALSE(account_name().empty());
  // Position 0 means that "version" is the first key.
  EXPECT_EQ(to_compact(*r).find("{\"version\""), 0u) << "keys in order";
}

// The settings panel shows a switch that cannot act in this copy off and
// disabled: autostart only in the installed edition, the update check only in
// the portable one, neither in a development build.
TEST(AppCommands, AppInfoTellsWhichSettingsActInThisCopy) {
  AppBed bed;
  // The destructor restores the real program path even when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { set_executable_for_testing(std::nullopt); }
  } reset;
  // The edition follows from what lies around the program: a CMake cache beside it means a
  // development build, the marker file means installed, and a folder with neither is portable. The
  // program file itself is not created for the first two, only the path is set.
  const stdfs::path build = bed.home() / "kilde" / "build";
  write_bytes(build / "CMakeCache.txt", "");
  const stdfs::path installed = bed.home() / "prefix" / "lib" / "penvik";
  write_bytes(installed / "installed-edition", "installed\n");
  const stdfs::path portable = bed.home() / "Programmer" / "penvik";
  write_bytes(portable / "penvik-app", "");
  struct Case {
    stdfs::path exe;
    const char* edition;
    bool autostart;
  };
  for (const Case& c : {Case{build / "penvik-app", "build", false},
                        Case{installed / "penvik-app", "installed", true},
                        Case{portable / "penvik-app", "portable", false}}) {
    set_executable_for_testing(c.exe);
    Reply r = invoke("app_info", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["edition"], c.edition) << c.exe;
    EXPECT_EQ((*r)["autostart"], c.autostart) << c.exe;
    // Only a portable copy with the update key checks.
    const bool updates = c.edition == std::string("portable") && !update_public_key().empty();
    EXPECT_EQ((*r)["updates"], updates) << c.exe;
  }
}

TEST(AppCommands, FeedbackMailLinkCutsAndEncodesTheSubject) {
  AppBed bed;
  const std::string long_subject(200, 'x');
  std::string link = feedback_mail_link(long_subject);
  EXPECT_NE(link.find("subject=" + std::string(120, 'x') + "&body="), std::string::npos);
  // Finding 120 but not 121 of the letter in a row fixes the cut at exactly 120.
  EXPECT_EQ(link.find(std::string(121, 'x')), std::string::npos);

  link = feedback_mail_link("Fejl & mangler ø");
  // An ampersand in the subject is encoded as %26, so the first "&body=" is sure to be the real
  // start of the body field.
  EXPECT_EQ(link.substr(0, link.find("&body=")),
            "mailto:feedback@penvik.dk?subject=Fejl%20%26%20mangler%20%C3%B8");
  // Six is the length of "&body=", so this is the encoded body alone.
  const std::string body = link.substr(link.find("&body=") + 6);
  EXPECT_EQ(body, "%0A%0A%0A---%0APenvik%200.2.35%20%C2%B7%20" +
                      percent_encode(system_version_text()) + "%0A");

  // 120 characters, not bytes.
  std::string danish;
  // 130 letters of two bytes each make 260 bytes. A cut by bytes would leave 60 letters, while a
  // cut by characters leaves 120, each encoded as %C3%A6.
  for (int i = 0; i < 130; ++i) danish += "æ";
  link = feedback_mail_link(danish);
  std::string want;
  for (int i = 0; i < 120; ++i) want += "%C3%A6";
  EXPECT_NE(link.find("subject=" + want + "&body="), std::string::npos);

  ASSERT_TRUE(invoke("write_feedback_mail", Json{{"subject", "Hej"}}));
  EXPECT_EQ(bed.opened.size(), 1u);
  bed.open_fails = true;
  EXPECT_EQ(message_of(invoke("write_feedback_mail", Json{{"subject", "Hej"}})),
            "Mailprogrammet kunne ikke åbnes. Skriv til feedback@penvik.dk. (boom)");
}

TEST(AppCommands, LicencesAreWrittenToTheDataFolderAndOpened) {
  AppBed bed;
  const std::string shipped =
      read_bytes(stdfs::path(PENVIK_TEST_DATA) / ".." / ".." / "resources" / "LICENSES.txt");
  ASSERT_FALSE(shipped.empty());
  const std::string text = licence_text();
  EXPECT_TRUE(text.starts_with(shipped)) << "the program carries the licence text";
  EXPECT_NE(text.find("Penvik itself: Copyright"), std::string::npos) << "and names its own licence";
  // Every package bundled into the interface brings its notice.
  for (const char* package : {"@codemirror/view ", "@codemirror/state ", "@lezer/markdown ",
                              "@lezer/common ", "style-mod "}) {
    // The line feed in front and the space at the end of the name match a package heading at the
    // start of a line, not a mention inside another notice.
    EXPECT_NE(text.find(std::string("\n") + package), std::string::npos) << package;
  }
  EXPECT_NE(text.find("Copyright (C) 2018-2021 by Marijn Haverbeke"), std::string::npos);

  const stdfs::path copy = bed.data() / "LICENSES.txt";
  // An outdated copy is placed first, so the comparison below fails if the command keeps a file
  // that already exists.
  write_bytes(copy, "old");
  ASSERT_TRUE(invoke("open_licenses", Json::object()));
  EXPECT_EQ(read_bytes(copy), text) << "written afresh on every call";
  ASSERT_EQ(bed.opened.size(), 1u);
  EXPECT_EQ(bed.opened[0], "file://" + copy.string());

  bed.open_fails = true;
  EXPECT_EQ(message_of(invoke("open_licenses", Json::object())),
            "Licensfilen kunne ikke åbnes: boom");
}

TEST(WindowReadiness, MainIsShownWithoutFocusUnderTestAndLogsItsTime) {
  AppBed bed;
  bed.env().set("KX_TEST", "1");
  // The last argument is the label of the window that calls, and it decides which window is shown.
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_EQ(bed.shown.size(), 1u);
  EXPECT_EQ(bed.shown[0].label, "main");
  EXPECT_FALSE(bed.shown[0].focus);
  const std::string log = read_bytes(bed.data() / "log" / "penvik.log");
  EXPECT_NE(log.find(" klar efter "), std::string::npos) << log;

  // "0" counts as no test mode although the variable is set, so focus is given as in normal use.
  bed.env().set("KX_TEST", "0");
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  EXPECT_TRUE(bed.shown.back().focus);
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-3"));
  EXPECT_EQ(bed.shown.back().label, "tekst-3");
  EXPECT_TRUE(bed.shown.back().focus);
}

TEST(WindowReadiness, APageThatEndedIsToldSoOnceWhenItIsReadyAgain) {
  AppBed bed;
  EventRecorder events;
  set_event_sink(&events);
  remember_page_lost("tekst-2");
  // Another window getting ready must not use up the mark left for tekst-2. The first call from
  // tekst-2 does, and the second finds nothing more to tell.
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-2"));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-2"));
  // The sink is a plain pointer to a local object, so it is cleared before that object goes out of
  // scope.
  set_event_sink(nullptr);
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "page-restored");
  EXPECT_EQ(sent[0].to, "tekst-2");
  EXPECT_EQ(bed.shown.back().label, "tekst-2") << "the window is shown as any ready window";
}

TEST(WindowReadiness, AHiddenStartKeepsMainHiddenOnlyOnce) {
  AppBed bed;
  set_main_webview_visible(false);  // what a start with "--skjult" does
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  // The first ready call uses up the hidden start: the page is ready, but no window is shown. The
  // calls after it show the window normally, giving a count of one and then two.
  EXPECT_TRUE(bed.shown.empty());
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_EQ(bed.shown.size(), 1u);
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  EXPECT_EQ(bed.shown.size(), 2u);
}

TEST(WindowReadiness, ToggleFullscreenFlipsAndAssumesOffWhenItCannotAsk) {
  AppBed bed;
  // The hook stores the new state in the bed, so the second call starts from what the first one
  // set: off to on, then on to off.
  Reply first = invoke("toggle_fullscreen", Json::object());
  Reply second = invoke("toggle_fullscreen", Json::object());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Json(true));
  EXPECT_EQ(*second, Json(false));
  bed.fullscreen = std::nullopt;
  // An unknown state is taken as off, and the flip therefore turns full screen on.
  EXPECT_EQ(*invoke("toggle_fullscreen", Json::object()), Json(true));
}

TEST(WindowReadiness, RestoreDocumentWindowOnlyForTheWindowThatHoldsTheText) {
  AppBed bed;
  const stdfs::path a = bed.text("Kapitel 1.md", "Det var en mørk nat.\n");
  ASSERT_TRUE(invoke("open_document", open_args(a), "main"));
  // Opening the document may set a title itself, so the record is emptied to leave only what
  // restoring does.
  bed.titles.clear();
  // A wrong path is stored on purpose, so the final check shows that restoring put the right one
  // back.
  remember_window_path("main", "/somewhere/else.md");

  // Both refusals give the same message: first the right text from a window that does not hold it,
  // then the right window with a text it has not opened. Neither may touch a title.
  EXPECT_EQ(message_of(invoke("restore_document_window", open_args(a), "tekst-2")),
            "Teksten er ikke åben i dette vindue.");
  EXPECT_EQ(message_of(invoke("restore_document_window",
                              Json{{"path", (bed.library() / "Kapitel 2.md").string()}}, "main")),
            "Teksten er ikke åben i dette vindue.");
  EXPECT_TRUE(bed.titles.empty());

  ASSERT_TRUE(invoke("restore_document_window", open_args(a), "main"));
  EXPECT_EQ(window_path("main"), a.string());
  // The title is the file name without its extension.
  EXPECT_EQ(bed.titles, std::vector<std::string>{"main=Kapitel 1"});
}

TEST(AppCommands, PercentEncodingKeepsOnlyTheUnreservedCharacters) {
  // Encoding works on UTF-8 bytes with upper-case hex in two digits: a line feed becomes %0A, and
  // the middle dot becomes two escapes, %C2%B7.
  EXPECT_EQ(percent_encode("aZ09-._~ /?&=%\n·"), "aZ09-._~%20%2F%3F%26%3D%25%0A%C2%B7");
}

}  // namespace
}  // namespace penvik::testing
