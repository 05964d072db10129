/*
 * Tests the hand-over from a small launcher to a program that already runs: the launcher passes on
 * its arguments over a Unix socket, and an answer of false means that the full program has to
 * start. LauncherBed gives a test its own HOME, runtime folder and working folder and serves the
 * running program's main loop while the launcher's side runs on a second thread. A test that wants
 * a running program must claim the instance and start the listener before it calls hand_over.
 */
#include "core/launcher.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "start/instance.h"
#include "startup_env.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::TempHome;

// A HOME of its own with its own runtime folder, and the working folder in it.
class LauncherBed {
 public:
  // XDG_RUNTIME_DIR is set before a test asks for the socket, so the socket cannot be that of a
  // program really running on the machine. The old working folder is noted before it is left. The
  // main window starts out not visible, so a visible one later proves that a start arrived.
  LauncherBed() {
    run = home.home() / "run";
    work = home.home() / "arbejde";
    fs::create_directories(run);
    fs::create_directories(work);
    home.env().set("XDG_RUNTIME_DIR", run.string());
    home.env().unset(kLaunchStateVariable);
    old_cwd = fs::current_path();
    fs::current_path(work);
    reset_window_state_for_testing();
    desktop.windows["main"] = {false};
  }
  // The process leaves the temporary folder here, because the member that owns it is destroyed
  // only after this body. The error code keeps a failure from throwing out of the destructor.
  ~LauncherBed() {
    std::error_code ec;
    fs::current_path(old_cwd, ec);
  }
  // Runs the launcher's hand-over on a thread of its own (as from another
  // process) while this thread serves the running program's main loop.
  bool hand_over(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::atomic<bool> done = false;
    bool handed = false;
    // The launcher waits for an answer that this thread has to give, so calling it here directly
    // would block. The loop below does not sleep, so it sees "done" even when no event arrives.
    // "handed" needs no atomic: it is read after the join.
    std::thread other([&] {
      handed = hand_over_to_running(argv);
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    other.join();
    return handed;
  }
  std::vector<Json> open_paths() {
    std::vector<Json> out;
    for (const auto& e : desktop.events.snapshot()) {
      if (e.name == "open-path") out.push_back(e.payload);
    }
    return out;
  }
  TempHome home;
  fs::path run, work, old_cwd;
  FakeDesktop desktop;
};

TEST(Launcher, AStartIsHandedToTheRunningProgramWithItsFolder) {
  LauncherBed bed;
  auto first = claim_instance({{"penvik"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  start_instance_listener();

  // The running program was claimed with "/" as its folder, so the relative path can only become
  // work/noter/b.md if the launcher's own folder travels along. The file is never created; the
  // path is passed on as it is.
  EXPECT_TRUE(bed.hand_over({"penvik", "noter/b.md"}));
  EXPECT_EQ(bed.open_paths(), std::vector<Json>{Json((bed.work / "noter" / "b.md").string())});
  EXPECT_TRUE(bed.desktop.windows["main"].visible);
  EXPECT_EQ(std::getenv(kLaunchStateVariable), nullptr);
}

TEST(Launcher, WithoutARunningProgramTheFullProgramStarts) {
  LauncherBed bed;
  EXPECT_FALSE(bed.hand_over({"penvik", "a.md"}));
  EXPECT_EQ(std::getenv(kLaunchStateVariable), nullptr);
  // A socket file left by an ended run is no running program either.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind makes the socket file and close leaves it behind, so the launcher finds a file with
  // nobody listening.
  const InstanceSocketAddress addr = instance_socket_address();
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.length), 0);
  ::close(fd);
  EXPECT_FALSE(bed.hand_over({"penvik", "a.md"}));
  EXPECT_EQ(std::getenv(kLaunchStateVariable), nullptr);
}

TEST(Launcher, TheUpdatersStartIsLeftToTheFullProgram) {
  LauncherBed bed;
  ASSERT_TRUE(claim_instance({{"penvik"}, "/"}));
  start_instance_listener();
  EXPECT_FALSE(bed.hand_over({"penvik", "--skjult", "--efter-opdatering"}));
  EXPECT_FALSE(bed.desktop.windows["main"].visible) << "nothing reached the running program";
}

TEST(Launcher, AProgramThatEndsDuringTheHandOverIsNotTakenForAHungOne) {
  LauncherBed bed;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const InstanceSocketAddress addr = instance_socket_address();
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.length), 0);
  // Listening starts before the thread does, so a connection can wait in the queue until accept is
  // reached.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Closes the connection without an answer, so the launcher meets an end and not a silence; that
  // must leave no note for the full program.
  std::thread ending([fd] {
    const int conn = ::accept(fd, nullptr, nullptr);
    ::close(conn);
  });
  EXPECT_FALSE(bed.hand_over({"penvik", "a.md"}));
  ending.join();
  ::close(fd);
  EXPECT_EQ(std::getenv(kLaunchStateVariable), nullptr);
}

TEST(Launcher, ItsNoteReachesTheFullProgramOnce) {
  testing::ScopedEnv env;
  env.set(kLaunchStateVariable, "no-answer");
  // Taking the note also removes it, so the second call answers as if no hand-over had been tried.
  // A note with unknown words, further down, reads the same way.
  EXPECT_EQ(take_launch_state(), LaunchState::kNoAnswer);
  EXPECT_EQ(take_launch_state(), LaunchState::kNotTried);
  env.set(kLaunchStateVariable, "something else");
  EXPECT_EQ(take_launch_state(), LaunchState::kNotTried);
}

TEST(Launcher, TheFullProgramLiesBesideIt) {
  EXPECT_EQ(full_program_beside("/opt/penvik/penvik"), fs::path("/opt/penvik/penvik-app"));
  EXPECT_EQ(full_program_beside("/home/ida/.local/bin/penvik"),
            fs::path("/home/ida/.local/bin/penvik-app"));
}

}  // namespace
}  // namespace penvik
