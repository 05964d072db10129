// The window registry through the real dispatcher, with windows and the main
// loop's timers as a recorder: labels, opening, focusing, closing, the title
// area, close requests and the close watchdog.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include "document_env.h"
#include "shell/shell.h"
#include "startup_env.h"
#include "windows/desktop.h"
#include "windows/windows.h"

namespace penvik::testing {
namespace {

// Runs the window commands through invoke and checks what they did in FakeDesktop, which records
// calls as strings and keeps events, delayed callbacks and pings for the test to inspect. A
// WindowBed gives a test its own documents and desktop, with a main window already open. Posted
// callbacks run when a test calls run_posted, so the watchdog's 10 s and 5 s steps pass without
// waiting. The history tests at the end need no windows and use DocumentBed directly.
struct WindowBed {
  WindowBed() {
    // A function-local static runs its initializer once per process, so later beds skip the
    // registration.
    static const bool registered = [] {
      register_all_commands();
      return true;
    }();
    (void)registered;
    docs.env().set("KX_TEST", "1");  // windows are shown without taking the focus
    desktop.windows["main"] = FakeWindow{true};
  }
  // Declared before the desktop, so it is built first and destroyed last.
  DocumentBed docs;
  FakeDesktop desktop;

  // Compares the whole string, so a trailing space or a missing path makes a different call.
  bool called(const std::string& call) const {
    return std::find(desktop.calls.begin(), desktop.calls.end(), call) != desktop.calls.end();
  }
  std::vector<RecordedEvent> events_to(const std::string& label) {
    std::vector<RecordedEvent> out;
    for (auto& e : desktop.events.snapshot()) {
      if (e.to == label) out.push_back(e);
    }
    return out;
  }
  // The handler gets a local event it can change; returning that event gives the test its
  // prevent_close verdict.
  WindowEvent close_request(const std::string& label) {
    WindowEvent event{label, WindowEventKind::kCloseRequested};
    registry_window_event(event);
    return event;
  }
};

// Turns a reply into one comparable string, so a failed expectation prints the command's own error
// text.
std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

TEST(WindowRegistry, LabelsKeepCountingAfterAWindowCloses) {
  WindowBed bed;
  ASSERT_TRUE(invoke("new_window", Json::object()));
  ASSERT_TRUE(invoke("new_window", Json{{"path", nullptr}}));
  // The recorded string is "create", the label and the path. Without a path it ends in the space,
  // and a null path counts as none.
  EXPECT_TRUE(bed.called("create tekst-1 "));
  EXPECT_TRUE(bed.called("create tekst-2 "));
  // The third argument is the label of the calling window, and close_window acts on that caller.
  ASSERT_TRUE(invoke("close_window", Json::object(), "tekst-1"));
  EXPECT_TRUE(bed.called("destroy tekst-1"));
  ASSERT_TRUE(invoke("new_window", Json::object()));
  EXPECT_TRUE(bed.called("create tekst-3 ")) << "a number is never given twice";
  EXPECT_FALSE(bed.desktop.windows.contains("tekst-1"));
}

TEST(WindowRegistry, NewWindowOpensAFileOnceAndHandsItToItsPage) {
  WindowBed bed;
  const auto a = bed.docs.text("a.md", "A\n");
  ASSERT_TRUE(invoke("new_window", open_args(a)));
  EXPECT_TRUE(bed.called("create tekst-1 " + a.string()));
  // Not yet taken by its page: the window counts as showing it.
  ASSERT_TRUE(invoke("new_window", open_args(a)));
  // The writer asked for it: forward with the focus, under KX_TEST "1" too.
  EXPECT_TRUE(bed.called("show+focus tekst-1")) << "brought forward, not opened twice";
  // A second window would have got the next number, so this is the call that opening twice would
  // leave.
  EXPECT_FALSE(bed.called("create tekst-2 " + a.string()));
  // The page takes its start text, and the text stays registered to the window.
  Reply start = invoke("initial_document", Json::object(), "tekst-1");
  ASSERT_TRUE(start) << message_of(start);
  // Handing out the start text must not drop the registration, or later lookups would miss the
  // open file.
  EXPECT_EQ(window_path("tekst-1"), a.string());

  EXPECT_EQ(message_of(invoke("focus_if_open", open_args(a), "tekst-1")), "<ok>");
  EXPECT_EQ(*invoke("focus_if_open", open_args(a), "tekst-1"), Json(false))
      << "the caller itself does not count";
  // The earlier new_window already recorded "show+focus tekst-1", which would satisfy the check
  // below by itself.
  bed.desktop.calls.clear();
  EXPECT_EQ(*invoke("focus_if_open", open_args(a), "main"), Json(true));
  EXPECT_TRUE(bed.called("show+focus tekst-1")) << "a link followed brings its window forward";
  // A file that no window shows gives the answer false, not an error.
  EXPECT_EQ(*invoke("focus_if_open", open_args(bed.docs.library() / "none.md"), "main"),
            Json(false));
}

TEST(WindowRegistry, NewWindowRefusesWhatCannotBeOpened) {
  WindowBed bed;
  const auto folder = bed.docs.library() / "mappe";
  stdfs::create_directories(folder);
  Reply r = invoke("new_window", open_args(folder));
  EXPECT_FALSE(r);
  // The refusal comes before any desktop call, so no half-made window has to be undone.
  EXPECT_TRUE(bed.desktop.calls.empty()) << "no window for a folder";
  Reply gone = invoke("new_window", open_args(bed.docs.library() / "findes-ikke.md"));
  EXPECT_FALSE(gone);
}

TEST(WindowRegistry, AFailedWindowLeavesNoStartTextAndUsesItsNumber) {
  WindowBed bed;
  const auto a = bed.docs.text("a.md", "A\n");
  bed.desktop.refuse_windows = true;
  Reply r = invoke("new_window", open_args(a));
  EXPECT_EQ(message_of(r), "Vinduet kunne ikke åbnes: no display");
  // A registration left behind would make the next new_window look for a window that was never
  // made.
  EXPECT_EQ(window_for_path(a.string()), std::nullopt);
  bed.desktop.refuse_windows = false;
  ASSERT_TRUE(invoke("new_window", open_args(a)));
  // The failed attempt used up number 1, so the retry becomes tekst-2.
  EXPECT_TRUE(bed.called("create tekst-2 " + a.string()));
}

TEST(WindowRegistry, ClosingMainHidesItWithItsTextAndOtherWindowsGo) {
  WindowBed bed;
  const auto a = bed.docs.text("a.md", "A\n");
  remember_window_path("main", a.string());
  EXPECT_TRUE(main_window_exists());
  ASSERT_TRUE(invoke("close_window", Json::object(), "main"));
  EXPECT_TRUE(bed.called("hide main"));
  EXPECT_FALSE(bed.called("destroy main"));
  EXPECT_EQ(window_path("main"), a.string()) << "its text stays registered";
  // A hidden main counts as not existing here, although it was never destroyed.
  EXPECT_FALSE(main_window_exists()) << "a second start sends the file to main and shows it";

  bed.desktop.windows["tekst-4"] = FakeWindow{true};
  const auto b = bed.docs.text("b.md", "B\n");
  remember_window_path("tekst-4", b.string());
  ASSERT_TRUE(invoke("close_window", Json::object(), "tekst-4"));
  EXPECT_TRUE(bed.called("destroy tekst-4"));
  EXPECT_EQ(window_path("tekst-4"), std::nullopt);
  EXPECT_EQ(window_for_path(b.string()), std::nullopt) << "the text can be opened elsewhere";
}

TEST(WindowRegistry, TheTitleAreaFollowsTheTheme) {
  WindowBed bed;
  // Only the exact names moerk and aften give dark; the other cases, including the empty and the
  // upper-case name, fall back to light.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"moerk", "dark"}, {"aften", "dark"}, {"lys", "light"}, {"auto", "light"}, {"", "light"},
      {"MOERK", "light"}};
  for (const auto& [theme, want] : cases) {
    bed.desktop.calls.clear();
    ASSERT_TRUE(invoke("set_titlebar", Json{{"theme", theme}}, "tekst-2"));
    // Comparing the whole list also proves that one command makes exactly one desktop call.
    EXPECT_EQ(bed.desktop.calls, std::vector<std::string>{want + " tekst-2"}) << theme;
  }
  EXPECT_FALSE(invoke("set_titlebar", Json::object())) << "the theme is required";
  // A number is refused, not converted to text.
  EXPECT_FALSE(invoke("set_titlebar", Json{{"theme", 1}}));
}

TEST(WindowRegistry, PathsNameOneFileThroughLinksAndCompareExactlyOtherwise) {
  WindowBed bed;
  const auto a = bed.docs.text("Brev.md", "A\n");
  const auto link = bed.docs.library() / "genvej.md";
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  EXPECT_TRUE(same_window_path(a.string(), link.string()));
  // The "." stays in the joined path, so the two strings differ and only resolving them makes them
  // equal.
  EXPECT_TRUE(same_window_path(a.string(), (bed.docs.library() / "." / "Brev.md").string()));
  EXPECT_FALSE(same_window_path(a.string(), (bed.docs.library() / "brev.md").string()));
  // Neither file exists, so there is nothing to resolve and the text decides, case included.
  EXPECT_TRUE(same_window_path("/ingen/steder/x.md", "/ingen/steder/x.md"));
  EXPECT_FALSE(same_window_path("/ingen/steder/x.md", "/ingen/steder/X.md"));
  remember_window_path("tekst-1", a.string());
  // The lookup follows links too: registered under the real path, found through the link.
  EXPECT_EQ(window_for_path(link.string()), "tekst-1");
}

TEST(WindowEvents, CloseRequestsReachThePageFirst) {
  WindowBed bed;
  bed.desktop.keys["main"] = 7;
  WindowEvent main = bed.close_request("main");
  EXPECT_TRUE(main.prevent_close);
  ASSERT_EQ(bed.events_to("main").size(), 1u);
  EXPECT_EQ(bed.events_to("main")[0].name, "close-requested");
  // The page takes in the keys it was handed before it saves and closes.
  EXPECT_EQ(bed.events_to("main")[0].payload, (Json{{"keys", 7}}));
  EXPECT_TRUE(bed.desktop.posted.empty()) << "no watchdog for main";

  // These two windows close at once: the close is not held back and their pages get no event.
  for (const char* label : {"noteliste", "noteoversigt"}) {
    WindowEvent e = bed.close_request(label);
    EXPECT_FALSE(e.prevent_close) << label;
    EXPECT_TRUE(bed.events_to(label).empty()) << label;
  }

  bed.desktop.windows["tekst-1"] = FakeWindow{true};
  WindowEvent other = bed.close_request("tekst-1");
  EXPECT_TRUE(other.prevent_close);
  EXPECT_EQ(bed.events_to("tekst-1").size(), 1u);
  ASSERT_EQ(bed.desktop.posted.size(), 1u);
  // The first part of a posted entry is its delay in milliseconds, here 10 s.
  EXPECT_EQ(bed.desktop.posted[0].first, 10'000);
}

TEST(WindowEvents, TheWatchdogClosesAWindowWhosePageHangs) {
  WindowBed bed;
  bed.desktop.windows["tekst-1"] = FakeWindow{true};
  const auto a = bed.docs.text("a.md", "A\n");
  remember_window_path("tekst-1", a.string());
  bed.close_request("tekst-1");
  bed.desktop.run_posted();  // 10 s later: the page is asked
  EXPECT_TRUE(bed.called("ping tekst-1"));
  // The first callback has run and posted a second one, which waits for the page's answer.
  ASSERT_EQ(bed.desktop.posted.size(), 1u);
  EXPECT_EQ(bed.desktop.posted[0].first, 5'000);
  EXPECT_FALSE(bed.called("destroy tekst-1"));
  bed.desktop.run_posted();  // 5 s without an answer
  // Nothing calls the recorded ping back in this test, which plays the hanging page. The window
  // goes after 10 s + 5 s.
  EXPECT_TRUE(bed.called("destroy tekst-1"));
  EXPECT_EQ(window_path("tekst-1"), std::nullopt);
  EXPECT_EQ(read_log_messages(bed.docs.data()),
            std::vector<std::string>{"vinduet tekst-1 svarede ikke og blev lukket"});
}

TEST(WindowEvents, TheWatchdogLeavesAnAnsweringPageAndAGoneWindowAlone) {
  WindowBed bed;
  bed.desktop.windows["tekst-1"] = FakeWindow{true};
  bed.close_request("tekst-1");
  bed.desktop.run_posted();
  ASSERT_EQ(bed.desktop.pings.size(), 1u);
  // Calling the stored ping callback with true plays the page's answer before the 5 s callback
  // runs.
  bed.desktop.pings[0](true);  // the page shows a question and still answers
  bed.desktop.run_posted();
  EXPECT_FALSE(bed.called("destroy tekst-1"));

  // A window that closed by itself meanwhile is not asked.
  bed.desktop.windows["tekst-2"] = FakeWindow{true};
  bed.close_request("tekst-2");
  // Erased without a destroyed event, so the watchdog itself has to notice that the window is
  // gone.
  bed.desktop.windows.erase("tekst-2");
  bed.desktop.run_posted();
  EXPECT_FALSE(bed.called("ping tekst-2"));

  // A failed evaluation is no answer; a page that cannot be asked at all goes at once.
  bed.desktop.windows["tekst-3"] = FakeWindow{true};
  bed.close_request("tekst-3");
  bed.desktop.run_posted();
  // The entry for tekst-1 is still in pings, so the newest one belongs to tekst-3.
  bed.desktop.pings.back()(false);
  bed.desktop.run_posted();
  EXPECT_TRUE(bed.called("destroy tekst-3"));
  bed.desktop.windows["tekst-5"] = FakeWindow{true};
  bed.desktop.pages_reachable = false;
  bed.close_request("tekst-5");
  // One run is enough here: with no page to ask, the 5 s wait is skipped.
  bed.desktop.run_posted();
  EXPECT_TRUE(bed.called("destroy tekst-5"));
  EXPECT_TRUE(bed.desktop.posted.empty());
  // The exact list also proves that the answering tekst-1 and the vanished tekst-2 were not
  // logged.
  EXPECT_EQ(read_log_messages(bed.docs.data()),
            (std::vector<std::string>{"vinduet tekst-3 svarede ikke og blev lukket",
                                      "vinduet tekst-5 svarede ikke og blev lukket"}));
}

TEST(WindowEvents, ADestroyedWindowReleasesItsText) {
  WindowBed bed;
  const auto a = bed.docs.text("a.md", "A\n");
  ASSERT_TRUE(invoke("new_window", open_args(a)));
  // Takes the start text first, so what the destroyed event must release is the window's
  // registration.
  ASSERT_TRUE(invoke("initial_document", Json::object(), "tekst-1"));
  WindowEvent gone{"tekst-1", WindowEventKind::kDestroyed};
  registry_window_event(gone);
  EXPECT_EQ(window_for_path(a.string()), std::nullopt);
  // Opened again elsewhere: the document is free.
  Reply again = invoke("open_document", open_args(a), "main");
  EXPECT_TRUE(again) << message_of(again);
}

TEST(HistoryKeep, KeepsTheTextAsARestoreVersionOnce) {
  DocumentBed bed;
  register_all_commands();
  const auto a = bed.text("a.md", "A\n");
  const Json args{{"path", a.string()}, {"text", "Min udgave\n"}, {"authors", Json::array()}};
  ASSERT_TRUE(invoke("history_keep", args));
  ASSERT_TRUE(invoke("history_keep", args)) << "the same text again stores nothing";
  HistoryDb* db = history_db();
  ASSERT_NE(db, nullptr);
  // The connection is reached through this lock, which stays held until the test ends and so
  // covers the whole query.
  auto lock = lock_history(*db);
  ASSERT_TRUE(lock);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lock->conn(),
                     "SELECT v.source FROM version v JOIN file f ON f.id = v.file_id"
                     " WHERE f.path = ?1",
                     -1, &st, nullptr);
  // Files are stored under a key derived from the path, so the query must bind that key, not the
  // path itself.
  const std::string key = history_path_key(a.string());
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> sources;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's text pointer is valid only until the next step, so each value is copied into a
    // string.
    sources.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  // One row after two identical calls shows that the second stored nothing; a duplicate would
  // appear as a second "restore".
  EXPECT_EQ(sources, std::vector<std::string>{"restore"});
}

TEST(HistoryKeep, FailsPlainlyWithoutHistoryOrWithBadAuthors) {
  DocumentBed bed;
  register_all_commands();
  // The number 1 in authors is what gets refused; history is still available at this point.
  Reply bad = invoke("history_keep",
                     Json{{"path", "/x.md"}, {"text", "t"}, {"authors", Json::array({1})}});
  EXPECT_FALSE(bad);
  // Takes the history away. The arguments below are well formed, so the missing history is the
  // only reason left to fail.
  set_history_db_for_testing(nullptr);
  Reply none = invoke("history_keep", Json{{"path", "/x.md"}, {"text", "t"}, {"authors", Json::array()}});
  EXPECT_EQ(message_of(none), "Historikken er ikke tilgængelig.");
}

}  // namespace
}  // namespace penvik::testing
