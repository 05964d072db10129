#include "windows/textspare.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "document_env.h"
#include "start/app.h"
#include "start/instance.h"
#include "start/starttext.h"
#include "startup_env.h"
#include "windows/desktop.h"
#include "windows/quit.h"

namespace penvik::testing {
namespace {

// The application commands through the dispatcher, the windows as a recorder.
class SpareBed : public DocumentBed {
 public:
  SpareBed() {
    static const bool registered = [] {
      register_app_commands();
      register_starttext_commands();
      register_quit_commands();
      return true;
    }();
    (void)registered;
    reset_text_spare_for_testing();
    reset_quit_for_testing();
    env().set("KX_TEST", "1");
    env().set("KX_TEKSTARK", "1");
    desktop.windows["main"] = {true};
  }
  ~SpareBed() {
    reset_text_spare_for_testing();
    reset_quit_for_testing();
  }
  bool called(const std::string& call) const {
    return std::ranges::find(desktop.calls, call) != desktop.calls.end();
  }
  std::vector<RecordedEvent> events_named(const std::string& name) {
    std::vector<RecordedEvent> out;
    for (auto& e : desktop.events.snapshot()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Main shows the first text; a second text opens in a window of its own
  // ("tekst-1"), which has the next one prepared; that page loads and waits.
  std::string prepared() {
    EXPECT_TRUE(invoke("app_ready", Json::object(), "main"));
    desktop.run_posted();
    EXPECT_FALSE(text_spare_label()) << "one text keeps none";
    EXPECT_TRUE(open_editor_window(text("second.md", "to\n").string()));
    EXPECT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
    desktop.run_posted();
    auto label = text_spare_label();
    EXPECT_TRUE(label.has_value());
    if (!label) return {};
    EXPECT_TRUE(invoke("app_ready", Json::object(), *label));
    return *label;
  }
  FakeDesktop desktop;
};

// One text costs no prepared page; the second text opens in a new window of
// its own and has one prepared, which the third text takes. Every text comes
// through the second start's hand-over, as from a file manager.
TEST(TextSpare, OnlyASecondTextHasTheNextOnePrepared) {
  SpareBed bed;
  const stdfs::path first = bed.text("En.md", "# En\n\nDen første.\n");
  const stdfs::path second = bed.text("To.md", "# To\n\nDen anden.\n");
  const stdfs::path third = bed.text("Tre.md", "# Tre\n\nDet var en mørk nat.\n");
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  remember_window_path("main", first.string());
  ASSERT_TRUE(bed.desktop.windows["main"].visible);
  // The main window shown again (the tray, a start without a text) changes nothing.
  handle_second_start({{"penvik"}, "/"});
  for (int i = 0; i < 3; ++i) bed.desktop.run_posted();
  EXPECT_FALSE(text_spare_label()) << "one text keeps no prepared window";
  for (const auto& call : bed.desktop.calls) EXPECT_FALSE(call.starts_with("prepare ")) << call;

  handle_second_start({{"penvik", second.string()}, "/"});
  bed.desktop.run_posted();
  EXPECT_TRUE(bed.called("create tekst-1 " + second.string())) << "a new window the usual way";
  EXPECT_FALSE(text_spare_label());
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
  EXPECT_TRUE(bed.desktop.windows["tekst-1"].visible);
  EXPECT_FALSE(text_spare_label()) << "not before the delay";
  ASSERT_FALSE(bed.desktop.posted.empty());
  EXPECT_EQ(bed.desktop.posted.back().first, kTextSpareFirstDelayMs);
  bed.desktop.run_posted();
  ASSERT_EQ(text_spare_label(), "tekst-2");
  EXPECT_TRUE(bed.called("prepare tekst-2"));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-2"));
  EXPECT_FALSE(bed.desktop.windows["tekst-2"].visible) << "it waits hidden";

  handle_second_start({{"penvik", third.string()}, "/"});
  bed.desktop.run_posted();
  EXPECT_TRUE(bed.called("given tekst-2"));
  EXPECT_FALSE(bed.called("create tekst-3 " + third.string())) << "no new window";
  EXPECT_EQ(window_for_path(third.string()), "tekst-2");
  Reply doc = invoke("initial_document", Json::object(), "tekst-2");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_NE(doc->dump().find("mørk nat"), std::string::npos);
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-2"));
  EXPECT_TRUE(bed.desktop.windows["tekst-2"].visible);
  // Once made, it is replaced after each text it took.
  bed.desktop.run_posted();
  EXPECT_EQ(text_spare_label(), "tekst-3");
}

TEST(TextSpare, AHandedOverTextGoesIntoThePreparedWindowWhichShowsItOnceReady) {
  SpareBed bed;
  const stdfs::path text = bed.text("Kapitel.md", "# Kapitel\n\nDet var en mørk nat.\n");
  const std::string label = bed.prepared();
  EXPECT_EQ(label, "tekst-2");
  EXPECT_TRUE(bed.called("prepare tekst-2"));
  EXPECT_FALSE(bed.desktop.windows[label].visible) << "it waits hidden";

  ASSERT_TRUE(open_editor_window(text.string()));
  EXPECT_FALSE(bed.called("create tekst-3 " + text.string())) << "no new window";
  EXPECT_TRUE(bed.called("given " + label));
  auto claims = bed.events_named("text-claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].to, label);
  EXPECT_FALSE(text_spare_label()) << "taken";
  EXPECT_EQ(window_for_path(text.string()), label);

  // Its page asks for its text and reports ready: now it is shown.
  Reply doc = invoke("initial_document", Json::object(), label);
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_TRUE(doc->is_object());
  EXPECT_NE(doc->dump().find("mørk nat"), std::string::npos);
  ASSERT_TRUE(invoke("app_ready", Json::object(), label));
  EXPECT_TRUE(bed.desktop.windows[label].visible);
  // The next one is prepared a little later, and only one at a time.
  const auto waiting = bed.desktop.posted.size();
  EXPECT_GE(waiting, 2u);  // the claim's check and the next preparation
  bed.desktop.run_posted();
  EXPECT_EQ(text_spare_label(), "tekst-3");
  EXPECT_TRUE(bed.desktop.windows[label].visible) << "the check left the shown window alone";
  prepare_text_spare(0);
  bed.desktop.run_posted();
  EXPECT_EQ(text_spare_label(), "tekst-3");
}

TEST(TextSpare, ANewWindowTheUsualWayWhileThePreparedOneIsNotReady) {
  SpareBed bed;
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_TRUE(open_editor_window(bed.text("a.md", "a\n").string()));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
  bed.desktop.run_posted();
  ASSERT_EQ(text_spare_label(), "tekst-2");
  const stdfs::path text = bed.text("b.md", "b\n");
  ASSERT_TRUE(open_editor_window(text.string()));
  EXPECT_TRUE(bed.called("create tekst-3 " + text.string()));
  EXPECT_TRUE(bed.events_named("text-claim").empty());
  EXPECT_EQ(text_spare_label(), "tekst-2");
  // An empty new text never takes the prepared window either.
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-2"));
  ASSERT_TRUE(open_editor_window(""));
  EXPECT_TRUE(bed.called("create tekst-4 "));
  EXPECT_EQ(text_spare_label(), "tekst-2");
}

TEST(TextSpare, AClaimedWindowThatNeverShowsIsReplacedByANewOne) {
  SpareBed bed;
  const stdfs::path text = bed.text("b.md", "b\n");
  const std::string label = bed.prepared();
  ASSERT_TRUE(open_editor_window(text.string()));
  bed.desktop.run_posted();  // the page never answered
  EXPECT_TRUE(bed.called("destroy " + label));
  EXPECT_TRUE(bed.called("create tekst-3 " + text.string()));
  EXPECT_EQ(window_for_path(text.string()), "tekst-3");
  const auto log = read_log_messages(bed.data());
  EXPECT_NE(std::ranges::find(log, "tekstark svarede ikke, nyt vindue i stedet"), log.end());
}

TEST(TextSpare, AQuitDestroysThePreparedWindowAndDoesNotWaitForIt) {
  SpareBed bed;
  const std::string label = bed.prepared();
  begin_quit(false);
  EXPECT_TRUE(bed.called("destroy " + label));
  EXPECT_FALSE(text_spare_label());
  auto pending = pending_quit_labels();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->contains(label));
  // None is prepared while the quit runs.
  prepare_text_spare(0);
  bed.desktop.run_posted();
  EXPECT_FALSE(text_spare_label());
}

TEST(TextSpare, UnderTestOnlyWhenAskedFor) {
  SpareBed bed;
  bed.env().unset("KX_TEKSTARK");
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_TRUE(open_editor_window(bed.text("a.md", "a\n").string()));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
  bed.desktop.run_posted();
  EXPECT_FALSE(text_spare_label());
  EXPECT_FALSE(bed.called("prepare tekst-2"));
}

// Started into the tray, the first text shows in the main window: still one
// text, so nothing is prepared until a text shows in a window of its own.
TEST(TextSpare, StartedHiddenNoneIsPreparedUntilATextWindowShows) {
  for (const bool through_main : {true, false}) {
    SCOPED_TRACE(through_main ? "the main window shown" : "a text window shown");
    SpareBed bed;
    set_main_webview_visible(false);  // what a start with "--skjult" does
    ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
    bed.desktop.run_posted();
    EXPECT_FALSE(text_spare_label());
    EXPECT_FALSE(bed.called("prepare tekst-1"));
    EXPECT_FALSE(bed.desktop.windows["main"].visible);
    if (through_main) {
      show_main_window();
    } else {
      ASSERT_TRUE(open_editor_window(bed.text("c.md", "c\n").string()));
      ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
      EXPECT_TRUE(bed.desktop.windows["tekst-1"].visible);
    }
    bed.desktop.run_posted();
    EXPECT_EQ(text_spare_label(), through_main ? std::nullopt : std::optional<std::string>("tekst-2"));
    show_main_window();
  }
}

TEST(TextSpare, AWindowThatCouldNotBeMadeIsTriedAgainLater) {
  SpareBed bed;
  ASSERT_TRUE(invoke("app_ready", Json::object(), "main"));
  ASSERT_TRUE(open_editor_window(bed.text("a.md", "a\n").string()));
  ASSERT_TRUE(invoke("app_ready", Json::object(), "tekst-1"));
  bed.desktop.refuse_windows = true;
  bed.desktop.run_posted();
  EXPECT_FALSE(text_spare_label());
  bed.desktop.refuse_windows = false;
  prepare_text_spare(0);
  bed.desktop.run_posted();
  EXPECT_TRUE(text_spare_label());
}

}  // namespace
}  // namespace penvik::testing
