/*
 * Exercises what happens when the program is started while it already runs. The fixture tests feed
 * arguments and a working folder straight to handle_second_start and read the result from a fake
 * desktop: window visibility, sent events and recorded calls. The message tests check the JSON
 * form in which a start travels, and the last test joins both halves over a real socket, with a
 * second thread claiming while this one runs the main loop. Window state outlives a single test,
 * so it is reset around them.
 */
#include "start/instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "document/document.h"
#include "startup_env.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::read_log_messages;
using testing::TempHome;

class SecondStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_window_state_for_testing();
    // The main window exists but is hidden, so a test that finds it visible knows the handled
    // start showed it.
    desktop.windows["main"] = {false};
  }
  void TearDown() override { reset_window_state_for_testing(); }
  std::vector<RecordedEvent> open_paths() {
    std::vector<RecordedEvent> out;
    for (auto& e : desktop.events.snapshot()) {
      if (e.name == "open-path") out.push_back(e);
    }
    return out;
  }
  TempHome home;
  FakeDesktop desktop;
};

TEST_F(SecondStartTest, WithoutATextTheMainWindowIsShown) {
  for (const auto& args : {std::vector<std::string>{"penvik"},
                           {"penvik", "--skjult"},
                           {"penvik", "--efter-opdatering", "--skjult"},
                           {"penvik", "--Ny-Note"}}) {
    // Hidden again each round; otherwise the first round's showing would satisfy the later ones.
    desktop.windows["main"].visible = false;
    handle_second_start({args, "/"});
    EXPECT_TRUE(desktop.windows["main"].visible) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(open_paths().empty());
}

TEST_F(SecondStartTest, ARelativePathIsTakenAgainstTheWorkingFolder) {
  handle_second_start({{"penvik", "notes/a.md"}, "/work/dir"});
  auto sent = open_paths();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Json("/work/dir/notes/a.md"));
  EXPECT_EQ(sent[0].to, "main");
  EXPECT_TRUE(desktop.windows["main"].visible);
}

TEST_F(SecondStartTest, ATextAlreadyOpenBringsItsWindowForward) {
  desktop.windows["tekst-2"] = {false};
  remember_window_path("tekst-2", "/t/b.md");
  // "../b.md" from "/t/x" comes out as "/t/b.md", the remembered path of tekst-2. The match
  // depends on the dots being resolved before comparing.
  handle_second_start({{"penvik", "../b.md"}, "/t/x"});
  EXPECT_TRUE(desktop.windows["tekst-2"].visible);
  EXPECT_TRUE(open_paths().empty());
  EXPECT_FALSE(desktop.windows["main"].visible);
}

TEST_F(SecondStartTest, MainShowingAnotherTextGetsANewWindow) {
  desktop.windows["main"].visible = true;
  remember_window_path("main", "/t/a.md");
  handle_second_start({{"penvik", "/t/c.md"}, "/"});
  // Posted work has to run before the recorded calls are read.
  desktop.run_posted();
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"create tekst-1 /t/c.md"});
  EXPECT_TRUE(open_paths().empty());
  EXPECT_EQ(window_state().initial_paths.lock().value()->at("tekst-1"), "/t/c.md");
}

TEST_F(SecondStartTest, ANoteArgumentWinsOverAPath) {
  handle_second_start({{"penvik", "--noteliste", "/t/a.md"}, "/"});
  EXPECT_TRUE(open_paths().empty());
  EXPECT_FALSE(desktop.windows["main"].visible);
}

TEST(SecondStartMessage, RefusesWhatIsNotAStart) {
  EXPECT_TRUE(second_start_from_json(Json{{"args", {"penvik", "a.md"}}, {"cwd", "/w"}}));
  // Refused in turn: a number among the arguments, no working folder, an array instead of an
  // object, and a b64 entry that holds a number.
  EXPECT_FALSE(second_start_from_json(Json{{"args", {"penvik", 3}}, {"cwd", "/w"}}));
  EXPECT_FALSE(second_start_from_json(Json{{"args", {"penvik"}}}));
  EXPECT_FALSE(second_start_from_json(Json::array()));
  EXPECT_FALSE(second_start_from_json(Json{{"args", {Json{{"b64", 3}}}}, {"cwd", "/w"}}));
}

// File names are bytes: one that is not UTF-8 arrives unchanged.
TEST(SecondStartMessage, ArgumentsAndFolderCrossAsBytes) {
  // A lone \xe9 and the bytes \xff\xfe are not valid UTF-8, while "æø.md" is, so both sorts of
  // argument make the round trip.
  const SecondStart start{
      {"penvik", "caf\xe9.md", "æø.md"}, "/arbejde/\xff\xfe", "openbox-7-vært-penvik-0_TIME4242"};
  const std::string wire = to_compact(second_start_to_json(start));
  auto parsed = parse_json_strict(wire);
  ASSERT_TRUE(parsed) << wire;
  auto back = second_start_from_json(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->cwd, start.cwd);
  // The launcher's startup notification goes with it; a start without one
  // (an older launcher) is still a start.
  EXPECT_EQ(back->startup_id, start.startup_id);
  auto plain = second_start_from_json(Json{{"args", {"penvik"}}, {"cwd", "/w"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->startup_id, "");
  // The id may be absent, but one of the wrong type refuses the whole start.
  EXPECT_FALSE(second_start_from_json(Json{{"args", {"penvik"}}, {"cwd", "/w"}, {"startupId", 7}}));
}

// The first start listens; a second claim (from another thread, as from
// another process) hands its arguments over and is answered.
TEST(InstanceSocket, ASecondClaimHandsOverToTheFirst) {
  TempHome home;
  const fs::path run = home.home() / "run";
  fs::create_directories(run);
  // Set before the first claim, so that the socket is made in the temporary folder.
  home.env().set("XDG_RUNTIME_DIR", run.string());
  reset_window_state_for_testing();
  FakeDesktop desktop;
  desktop.windows["main"] = {false};

  auto first = claim_instance({{"penvik"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(*first, InstanceRole::kFirst);
  struct stat st {};
  ASSERT_EQ(::stat((run / (instance_name() + ".sock")).c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  start_instance_listener();

  std::atomic<bool> done = false;
  // Starts as a failure, so a claim that never stored its result cannot pass.
  Result<InstanceRole> second = fail("not run");
  // The result is written before done is set, and read only after the join. The loop below
  // iterates without blocking, so it sees done even when no further event arrives to wake it.
  std::thread other([&] {
    second = claim_instance({{"penvik", "b.md"}, "/elsewhere"});
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE);
  other.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, InstanceRole::kHandedOver);
  bool sent = false;
  for (const auto& e : desktop.events.snapshot()) {
    // The path is built on the second start's folder, "/elsewhere", not on the "/" of the first.
    if (e.name == "open-path" && e.payload == Json("/elsewhere/b.md")) sent = true;
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace penvik
