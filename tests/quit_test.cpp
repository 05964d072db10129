/*
 * Exercises the quit handshake and the saving at session end against a fake desktop. In the quit
 * tests a request fills a set of pending window labels and sends one event, each window's answer
 * or disappearance takes its label out, and the exit code shows up once a running quit's set is
 * empty. The session-end tests hand flush_for_session_end a pump callback and answer from inside
 * it, on a clock that the test moves by hand. Quit state, note state, clock and UI language
 * outlive a single test, so fixtures and tests put back what they change.
 */
#include "windows/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/dispatch.h"
#include "core/language.h"
#include "core/log.h"
#include "document/backup.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "startup_env.h"
#include "windows/desktop.h"

namespace penvik {
namespace {

using testing::FakeDesktop;
using testing::read_log_messages;
using testing::TempHome;

// Runs the bound handler directly on the calling thread, so its effects can be checked as soon as
// this returns. ctx.window plays the sending window: quit_app and flush_done carry no label in
// their arguments, so this is how a test says who answered. An unbound name becomes a failed reply
// instead of a null dereference.
Reply call(std::string_view name, const Json& args, std::string_view window) {
  const CommandHandler* handler = find_bound_command(name);
  if (handler == nullptr) return fail("not bound");
  CallContext ctx;
  ctx.window = std::string(window);
  return (*handler)(ctx, args);
}

// Keeps the order in which the events were sent and copies them, so the result stays usable after
// the recorder is emptied.
std::vector<RecordedEvent> named(const std::vector<RecordedEvent>& events, std::string_view name) {
  std::vector<RecordedEvent> out;
  for (const auto& e : events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// Starts with two visible text windows, main and tekst-1, which are the two labels a fresh request
// is expected to wait for.
class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs again for every test in the process, so registering has to bear being repeated.
    register_quit_commands();
    reset_quit_for_testing();
    reset_notes_for_testing();
    desktop.windows["main"] = {true};
    desktop.windows["tekst-1"] = {true};
  }
  void TearDown() override {
    reset_quit_for_testing();
    reset_notes_for_testing();
  }
  // A spare exists in two places, as a hidden window on the desktop and as a label in the notes'
  // slot, and both are set so that a quit can find it and destroy it.
  void prepare_spare(const std::string& label) {
    desktop.windows[label] = {false};
    // The lock lasts until this function returns, so the caller goes on with the slot released.
    auto slot = spare_note_slot().lock();
    (*slot)->label = label;
    (*slot)->ready = true;
  }
  FakeDesktop desktop;
};

TEST_F(QuitTest, EndsWithZeroOnlyAfterBothWindowsAnsweredInEitherOrder) {
  // Both rounds share one fixture, so exit codes and events are emptied and the spare is made
  // anew. The quit state is not reset: the second round also shows that a request works after an
  // earlier quit ran to its end.
  for (const auto& order : {std::vector<std::string>{"main", "tekst-1"}, {"tekst-1", "main"}}) {
    desktop.exit_codes.clear();
    desktop.events.take();
    prepare_spare("note-spare");
    desktop.windows["noteliste"] = {true};

    ASSERT_TRUE(call("request_quit", Json::object(), "main"));
    EXPECT_FALSE(desktop.windows.contains("note-spare")) << "the spare note window is destroyed";
    EXPECT_FALSE(spare_note_slot().lock().value()->label.has_value());
    EXPECT_EQ(pending_quit_labels(), (std::set<std::string>{"main", "tekst-1"}))
        << "the note list is not waited for";
    auto requested = named(desktop.events.snapshot(), "quit-requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].payload, Json(false));
    EXPECT_EQ(requested[0].to, "");

    ASSERT_TRUE(call("quit_app", Json(nullptr), order[0]));
    EXPECT_TRUE(desktop.exit_codes.empty()) << "one window has not answered yet";
    // Pending labels form a set, not a count. In the first round main's answer leaves {tekst-1}
    // and main's repeat leaves it so; counting answers would have reached two of two here and
    // ended the process with tekst-1 unanswered.
    ASSERT_TRUE(call("quit_app", Json(nullptr), order[0]));
    EXPECT_TRUE(desktop.exit_codes.empty()) << "a second answer of the same window changes nothing";
    ASSERT_TRUE(call("quit_app", Json(nullptr), order[1]));
    EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
    desktop.windows.erase("noteliste");
  }
}

// As in the shell, a destroyed window's handlers run inside the destroy
// itself: the notes forget the window, and with it the spare's slot. The
// quit must not hold that slot then, or it waits on itself for ever.
TEST_F(QuitTest, TheSpareIsDestroyedWithItsSlotReleased) {
  DesktopOps ops = desktop_ops();
  // Copied out before the member is replaced, and captured by value, so the wrapper calls the
  // fake's own destroy and not itself.
  auto plain = ops.destroy_window;
  ops.destroy_window = [plain](std::string_view label) {
    // The window leaves the desktop first; the notes then hear of it while the quit's call to
    // destroy is still on the stack.
    plain(label);
    notes_window_event(WindowEvent{std::string(label), WindowEventKind::kDestroyed});
  };
  set_desktop_ops_for_testing(ops);
  prepare_spare("note-7");

  std::promise<void> done;
  auto finished = done.get_future();
  // The quit runs on its own thread so that a deadlock becomes a timeout on the future. The thread
  // is detached because a join would hang together with a stuck quit.
  std::thread([&done] {
    (void)call("request_quit", Json::object(), "main");
    done.set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the quit waits on the spare's slot that it holds itself";
    // _Exit runs no destructors or atexit handlers, so nothing on the way out can wait for the
    // held slot.
    std::_Exit(1);  // the stuck thread would hold the test program open
  }
  EXPECT_FALSE(desktop.windows.contains("note-7"));
  EXPECT_FALSE(spare_note_slot().lock().value()->label.has_value());
  EXPECT_EQ(pending_quit_labels(), (std::set<std::string>{"main", "tekst-1"}));
}

// The pending set goes from both labels to {main} when tekst-1 disappears, and main's answer then
// empties it.
TEST_F(QuitTest, AWindowDestroyedDuringTheQuitIsNotWaitedFor) {
  ASSERT_TRUE(call("request_quit", Json::object(), "main"));
  // tekst-1 goes away before it answered; main has not answered yet.
  desktop.windows.erase("tekst-1");
  quit_window_gone("tekst-1");
  EXPECT_TRUE(desktop.exit_codes.empty()) << "main still holds a text";
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
}

// Here the set is emptied by a lost window and not by an answer, so quit_window_gone has to make
// the same check for the end as quit_app. The fake still lists tekst-1, which shows that the end
// depends on the pending set alone.
TEST_F(QuitTest, TheLastPendingWindowDestroyedEndsTheProcess) {
  ASSERT_TRUE(call("request_quit", Json::object(), "main"));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  quit_window_gone("tekst-1");
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
}

TEST_F(QuitTest, TheNoteOverviewNeverHoldsTheQuitOpen) {
  desktop.windows["noteoversigt"] = {false};
  ASSERT_TRUE(call("request_quit", Json::object(), "main"));
  EXPECT_EQ(pending_quit_labels(), (std::set<std::string>{"main", "tekst-1"}));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "tekst-1"));
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
}

// Being hidden does not excuse main, unlike the hidden note overview above: after tekst-1 has
// answered, {main} remains and nothing exits.
TEST_F(QuitTest, HiddenMainWindowIsWaitedFor) {
  desktop.windows["main"].visible = false;
  ASSERT_TRUE(call("request_quit", Json::object(), "tekst-1"));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "tekst-1"));
  EXPECT_TRUE(desktop.exit_codes.empty());
  EXPECT_EQ(pending_quit_labels(), (std::set<std::string>{"main"}));
}

// No running quit is nullopt, which is different from an empty set. If the two were one state, a
// stray answer would look like the last one and end the process.
TEST_F(QuitTest, QuitAppWithoutAQuitKeepsRunning) {
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  EXPECT_TRUE(desktop.exit_codes.empty());
  EXPECT_EQ(pending_quit_labels(), std::nullopt);
}

// A missing anyway and a null one both travel as false. No cancel comes between the cases, so each
// request also repeats one still running, and each sends its own event.
TEST_F(QuitTest, AnywayTravelsWithTheEvent) {
  struct Case {
    Json args;
    bool sent;
  };
  for (const Case& c : {Case{Json{{"anyway", true}}, true}, Case{Json{{"anyway", false}}, false},
                        Case{Json{{"anyway", nullptr}}, false}, Case{Json::object(), false}}) {
    desktop.events.take();
    ASSERT_TRUE(call("request_quit", c.args, "main"));
    auto requested = named(desktop.events.snapshot(), "quit-requested");
    ASSERT_EQ(requested.size(), 1u) << c.args.dump();
    EXPECT_EQ(requested[0].payload, Json(c.sent)) << c.args.dump();
  }
}

TEST_F(QuitTest, RequestQuitRejectsAnAnywayThatIsNotABoolean) {
  // Goes through the dispatcher, where a true return does not mean success: the refusal arrives in
  // the callback, which has run by the time dispatch_command returns. The string is not read as
  // true, and no pending set is left behind.
  bool answered = false;
  Reply reply;
  ASSERT_TRUE(dispatch_command("request_quit", Json{{"anyway", "ja"}}, CallContext{}, [&](Reply r) {
    answered = true;
    reply = std::move(r);
  }));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(pending_quit_labels(), std::nullopt);
}

TEST_F(QuitTest, CancelClearsThePendingSetAndARequestedRestart) {
  // An update install starts the same handshake as a plain quit and also notes that a restart is
  // wanted.
  ASSERT_TRUE(call("install_update_now", Json(nullptr), "main"));
  EXPECT_TRUE(restart_after_update());
  auto requested = named(desktop.events.snapshot(), "quit-requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].payload, Json(false));

  // Emptied so that the check below sees just the desktop calls made by the cancel.
  desktop.calls.clear();
  ASSERT_TRUE(call("cancel_quit", Json(nullptr), "tekst-1"));
  EXPECT_EQ(pending_quit_labels(), std::nullopt);
  EXPECT_FALSE(restart_after_update());
  EXPECT_TRUE(desktop.calls.empty()) << "a cancel from tekst-1 leaves main alone";
  auto cancelled = named(desktop.events.snapshot(), "quit-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload, Json(nullptr));

  // Answers after a cancel end nothing.
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "tekst-1"));
  EXPECT_TRUE(desktop.exit_codes.empty());
}

TEST_F(QuitTest, CancelFromMainShowsItEvenWhenHidden) {
  desktop.windows["main"].visible = false;
  ASSERT_TRUE(call("request_quit", Json::object(), "main"));
  ASSERT_TRUE(call("cancel_quit", Json(nullptr), "main"));
  EXPECT_TRUE(desktop.windows["main"].visible);
}

// After main's answer only tekst-1 is pending; the second request fills the set again. If main's
// earlier answer still counted, the answer from tekst-1 would end the process here.
TEST_F(QuitTest, ASecondRequestMakesEveryWindowPendingAgain) {
  ASSERT_TRUE(call("request_quit", Json::object(), "main"));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "main"));
  ASSERT_TRUE(call("request_quit", Json::object(), "tekst-1"));
  EXPECT_EQ(pending_quit_labels(), (std::set<std::string>{"main", "tekst-1"}));
  ASSERT_TRUE(call("quit_app", Json(nullptr), "tekst-1"));
  EXPECT_TRUE(desktop.exit_codes.empty());
}

// The temporary home receives the log that the tests read back.
class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_quit_commands();
    reset_quit_for_testing();
    // From here time stands still until a test advances it, so timeouts can be counted in pumps
    // without real waiting.
    set_clock_for_testing(1'000'000, 5'000);
  }
  void TearDown() override { clear_clock_for_testing(); }
  TempHome home;
  FakeDesktop desktop;
};

TEST_F(SessionEndTest, EachWindowIsToldItsKeysAndTheWaitEndsWhenEveryTextAnswered) {
  desktop.windows["main"] = {true};
  desktop.windows["note-1"] = {true};
  desktop.windows["noteliste"] = {true};
  // The first pass raises this to 11, so a 9 in the event would mean the keys were read before
  // that pass.
  desktop.keys["main"] = 9;
  int pumps = 0;
  auto outcome = flush_for_session_end({"main", "note-1"}, [&] {
    // The first pass runs before anything is asked: keys still waiting reach
    // their windows then.
    if (++pumps == 1) {
      EXPECT_TRUE(named(desktop.events.snapshot(), "flush-requested").empty());
      desktop.keys["main"] = 11;
      return;
    }
    // The pages answer while the main loop is pumped; an answer from a window
    // without a text counts for nothing.
    call("flush_done", Json(nullptr), "noteliste");
    call("flush_done", Json(nullptr), "main");
    call("flush_done", Json(nullptr), "note-1");
  });
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(outcome.answers, 2u);
  // Two are expected because two labels were passed in; noteliste is told to flush as well, but is
  // not among them.
  EXPECT_EQ(outcome.expected, 2u);
  EXPECT_TRUE(outcome.missing.empty());
  std::map<std::string, Json> told;
  for (const auto& e : named(desktop.events.snapshot(), "flush-requested")) told[e.to] = e.payload;
  EXPECT_EQ(told, (std::map<std::string, Json>{{"main", Json{{"keys", 11}}},
                                               {"note-1", Json{{"keys", 0}}},
                                               {"noteliste", Json{{"keys", 0}}}}));
  EXPECT_EQ(read_log_messages(home.data()),
            (std::vector<std::string>{"nedlukning: beder vinduerne gemme",
                                      "nedlukning: 2 af 2 vinduer gemt"}));
}

TEST_F(SessionEndTest, AWindowThatNeverAnswersIsNamedAfterThreeSeconds) {
  desktop.windows["main"] = {true};
  desktop.windows["note-1"] = {true};
  int pumps = 0;
  auto outcome = flush_for_session_end({"main", "note-1"}, [&] {
    // Main answers twice and counts once. The clock stands still in pump 1 and moves 1000 ms in
    // pumps 2, 3 and 4, which makes the 3 s and a total of four pumps.
    if (++pumps == 2) {
      call("flush_done", Json(nullptr), "main");
      call("flush_done", Json(nullptr), "main");
    }
    if (pumps > 1) advance_clock_for_testing(1000);
  });
  EXPECT_EQ(pumps, 4);
  EXPECT_EQ(outcome.answers, 1u);
  EXPECT_EQ(outcome.missing, std::vector<std::string>{"note-1"});
  auto log = read_log_messages(home.data());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "nedlukning: 1 af 2 vinduer gemt");
  EXPECT_EQ(log.back(), "nedlukning: vinduet note-1 svarede ikke i tide");
}

// On a loaded machine a page takes its keys in slowly: as long as it shows
// that it is getting on, it is waited for past the 3 s (up to 25 s). A
// window whose answer says its typing was cut short is not counted as saved.
TEST_F(SessionEndTest, APageThatKeepsGettingOnIsWaitedForAndOneCutShortIsNotCountedSaved) {
  desktop.windows["main"] = {true};
  desktop.windows["note-1"] = {true};
  int pumps = 0;
  auto outcome = flush_for_session_end({"main", "note-1"}, [&] {
    ++pumps;
    if (pumps == 1) return;
    // Progress in pumps 2 to 7 is never more than a second old, so the 3 s limit is not reached;
    // main is done in pump 8, after 7000 ms. note-1 did answer, so it is listed as incomplete and
    // not as missing.
    advance_clock_for_testing(1000);
    if (pumps == 2) call("flush_done", Json{{"complete", false}}, "note-1");
    if (pumps < 8) call("flush_progress", Json(nullptr), "main");
    if (pumps == 8) call("flush_done", Json{{"complete", true}}, "main");
  });
  EXPECT_EQ(pumps, 8) << "seven seconds of a slow page";
  EXPECT_EQ(outcome.answers, 1u);
  EXPECT_TRUE(outcome.missing.empty());
  EXPECT_EQ(outcome.incomplete, std::vector<std::string>{"note-1"});
  auto log = read_log_messages(home.data());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "nedlukning: 1 af 2 vinduer gemt");
  EXPECT_EQ(log.back(), "nedlukning: vinduet note-1 nåede ikke at tage alt det skrevne med");

  // A page that reports progress for ever is given up after 25 s.
  reset_quit_for_testing();
  pumps = 0;
  outcome = flush_for_session_end({"main"}, [&] {
    if (++pumps == 1) return;
    advance_clock_for_testing(1000);
    call("flush_progress", Json(nullptr), "main");
  });
  // One pump without time and 25 of 1000 ms each. The last of them still reported progress, so the
  // 25 s limit holds however recent the sign of life is.
  EXPECT_EQ(pumps, 26);
  EXPECT_EQ(outcome.missing, std::vector<std::string>{"main"});
}

// A page whose save could not reach its file (another program changed it, a
// link now leads elsewhere) keeps its typing in an emergency copy and says
// so: that window is not counted as saved, and the log names the copy.
TEST_F(SessionEndTest, AWindowWhoseTypingWentToAnEmergencyCopyIsNotCountedSavedAndTheCopyIsNamed) {
  desktop.windows["main"] = {true};
  desktop.windows["note-1"] = {true};
  // The copy is made under the window's label before the flush, which lets the log line find its
  // path.
  auto copy = keep_emergency_copy_file("note-1", home.home() / "Noter" / "a.md", "Det skrevne");
  ASSERT_TRUE(copy) << copy.error().message;
  auto outcome = flush_for_session_end({"main", "note-1"}, [&] {
    call("flush_done", Json{{"complete", true}}, "main");
    // complete alone would count as saved; the copy member takes the window out of the count. Both
    // windows answer at every pass, and repeats add nothing.
    call("flush_done", Json{{"complete", true}, {"copy", true}}, "note-1");
  });
  EXPECT_EQ(outcome.answers, 1u);
  EXPECT_EQ(outcome.copied, std::vector<std::string>{"note-1"});
  EXPECT_TRUE(outcome.missing.empty());
  auto log = read_log_messages(home.data());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "nedlukning: 1 af 2 vinduer gemt");
  EXPECT_EQ(log.back(),
            "nedlukning: vinduet note-1 kunne ikke gemme i filen; det skrevne er i nødkopien " +
                mask_user_profile(copy->native(), home.home().native()));
}

// The pump still runs once before the flush sees that there is nobody to wait for.
TEST_F(SessionEndTest, NoOpenTextWaitsForNothing) {
  int pumps = 0;
  auto outcome = flush_for_session_end({}, [&] { ++pumps; });
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(read_log_messages(home.data()).back(), "nedlukning: 0 af 0 vinduer gemt");
  EXPECT_EQ(outcome.expected, 0u);
}

TEST_F(SessionEndTest, TheReasonFollowsTheLanguage) {
  set_ui_english(false);
  EXPECT_EQ(session_end_reason(), "Gemmer dine tekster …");
  set_ui_english(true);
  EXPECT_EQ(session_end_reason(), "Saving your texts …");
  // The language is shared by the whole process, and other tests compare Danish texts. EXPECT does
  // not leave the test on a failure, so this line is reached.
  set_ui_english(false);
}

}  // namespace
}  // namespace penvik
