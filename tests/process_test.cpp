// The child-process runner with real children: the environment and folder
// they get, the streams, a start that fails, and a kill that reaches the
// whole process group.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core_env.h"
#include "fake_cli_env.h"

namespace {

std::string read_all(const penvik::OwnedFd& fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(const penvik::OwnedFd& fd) {
  std::string out;
  for (char c; ::read(fd.get(), &c, 1) == 1 && c != '\n';) out += c;
  return out;
}

// Runs `program` in a forked process of its own, which reports on the
// descriptor it is given; the parent gets its pid and the reading end.
struct Forked {
  pid_t pid = -1;
  penvik::OwnedFd from;
};

template <typename Program>
Forked fork_program(Program program) {
  int report[2];
  if (::pipe(report) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    program(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  return {pid, penvik::OwnedFd(report[0])};
}

TEST(Process, EnvironmentFolderAndStreams) {
  penvik::testing::ScopedEnv env;
  env.set("KEEP", "1");
  env.set("GONE", "2");
  env.set("REPLACED", "3");
  penvik::ChildSpec spec;
  spec.argv = {
      "/bin/sh", "-c",
      R"(read line; printf '%s|%s|%s|%s|[%s]|' "$KEEP" "${GONE-unset}" "$REPLACED" "$ADDED" "$line"; pwd;)"
      R"( echo not-seen >&2)"};
  spec.unset_env = {"GONE"};
  spec.set_env = {{"REPLACED", "4"}, {"ADDED", "5"}};
  spec.cwd = "/usr";
  spec.pipe_stdout = true;
  auto child = penvik::Child::start(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_FALSE(child->take_stdin()) << "standard input not asked for: /dev/null";
  const auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "1|unset|4|5|[]|/usr\n");
  EXPECT_EQ(penvik::exit_code(child->wait()), 0);
}

TEST(Process, AStartThatFailsSaysWhy) {
  penvik::ChildSpec spec;
  spec.argv = {"/nonexistent/tool"};
  auto missing = penvik::Child::start(spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
  spec.argv = {"/usr"};
  auto not_a_program = penvik::Child::start(spec);
  ASSERT_FALSE(not_a_program.has_value());
  EXPECT_EQ(not_a_program.error().message, "Permission denied");
}

TEST(Process, PollWaitAndAKillOfTheWholeGroup) {
  penvik::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"};
  spec.pipe_stdout = true;
  spec.pipe_stdin = true;
  auto child = penvik::Child::start(spec);
  ASSERT_TRUE(child.has_value());
  const auto out = child->take_stdout();
  const pid_t grandchild = std::stoi(read_line(out));
  auto running = child->poll();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_EQ(::getpgid(grandchild), child->pid()) << "one group for the tool and what it starts";

  child->kill_group();
  const int status = child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(penvik::exit_code(status).has_value());
  EXPECT_TRUE(penvik::testing::process_gone(child->pid()));
  EXPECT_TRUE(penvik::testing::wait_until_ended(grandchild));
  // Reaped: the answer stays, and a later kill hits nothing.
  auto again = child->poll();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, status);
  child->kill_group();
}

// A tool still running when the program ends goes with it, with what it
// started; one already reaped is left alone.
TEST(Process, NoChildOutlivesTheProgram) {
  const Forked program = fork_program([](int report) {
    penvik::ChildSpec done;
    done.argv = {"/bin/true"};
    auto finished = penvik::Child::start(done);
    if (!finished) ::_exit(2);
    finished->wait();
    if (penvik::kill_all_children() != 0) ::_exit(3);
    penvik::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $! $$; wait"};
    spec.pipe_stdout = true;
    auto child = penvik::Child::start(spec);
    if (!child) ::_exit(2);
    const std::string pids = read_line(child->take_stdout()) + "\n";
    if (::write(report, pids.data(), pids.size()) < 0) ::_exit(2);
    // Left running, as a request still under way is at the end of a quit.
    std::exit(0);
  });
  ASSERT_GE(program.pid, 0);
  const std::string line = read_line(program.from);
  int status = 0;
  ASSERT_EQ(::waitpid(program.pid, &status, 0), program.pid);
  ASSERT_EQ(penvik::exit_code(status), 0);
  const auto gap = line.find(' ');
  ASSERT_NE(gap, std::string::npos) << line;
  const pid_t grandchild = std::stoi(line.substr(0, gap));
  const pid_t tool = std::stoi(line.substr(gap + 1));
  EXPECT_TRUE(penvik::testing::wait_until_ended(tool));
  EXPECT_TRUE(penvik::testing::wait_until_ended(grandchild));
}

// The program's last step: a request still waiting on its tool wakes when the
// end kills the tool, and must not find the program's objects destroyed under
// it. The end keeps the exit code and kills the tool.
TEST(Process, TheEndTearsNothingDownUnderAWaitingThread) {
  const Forked program = fork_program([](int report) {
    static int to_parent = -1;
    to_parent = report;
    // Stands for the program's shared state: says so if it is destroyed.
    struct Witness {
      ~Witness() { (void)!::write(to_parent, "destroyed\n", 10); }
    };
    static Witness witness;
    penvik::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo $$; exec sleep 1000"};
    spec.pipe_stdout = true;
    auto child = penvik::Child::start(spec);
    if (!child) ::_exit(2);
    auto out = std::make_shared<penvik::OwnedFd>(child->take_stdout());
    const std::string pid = read_line(*out) + "\n";
    if (::write(to_parent, pid.data(), pid.size()) < 0) ::_exit(2);
    // Waits for the tool's output, which ends when the end kills it.
    std::thread([out] {
      (void)read_all(*out);
      (void)!::write(to_parent, "woke\n", 5);
    }).detach();
    penvik::end_program(7);
  });
  ASSERT_GE(program.pid, 0);
  const std::string tool = read_line(program.from);
  const std::string rest = read_all(program.from);
  int status = 0;
  ASSERT_EQ(::waitpid(program.pid, &status, 0), program.pid);
  EXPECT_EQ(penvik::exit_code(status), 7);
  EXPECT_EQ(rest.find("destroyed"), std::string::npos) << rest;
  ASSERT_FALSE(tool.empty());
  EXPECT_TRUE(penvik::testing::wait_until_ended(std::stoi(tool)));
}

TEST(Process, FeedingAChildThatStopsReading) {
  // The program ignores SIGPIPE; the runner must not rely on it.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  penvik::ChildSpec spec;
  spec.argv = {"/bin/true"};
  spec.pipe_stdin = true;
  auto child = penvik::Child::start(spec);
  ASSERT_TRUE(child.has_value());
  child->wait();
  std::thread(penvik::feed_and_close, child->take_stdin(), std::string(1 << 20, 'x')).join();
  std::signal(SIGPIPE, old);
}

// The processor time of this program's descendants by their name, a
// launcher between them and the program included: what an ending reads to
// tell a page that works from one that hangs.
TEST(Process, TheProcessorTimeOfDescendantsByName) {
  EXPECT_EQ(penvik::descendants_cpu_ticks("penvikingen"), 0u);
  Forked launcher = fork_program([](int report) {
    const pid_t busy = ::fork();
    if (busy == 0) {
      ::prctl(PR_SET_NAME, "penvikarbejder");
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1UL;
    }
    const std::string line = std::to_string(busy) + "\n";
    if (::write(report, line.data(), line.size()) < 0) ::_exit(1);
    ::waitpid(busy, nullptr, 0);
  });
  ASSERT_GT(launcher.pid, 0);
  const pid_t busy = std::stoi(read_line(launcher.from));
  std::uint64_t first = 0;
  for (int i = 0; i < 2000 && first == 0; ++i) {
    first = penvik::descendants_cpu_ticks("penvikarbejder");
    if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(first, 0u) << "the grandchild's time is counted";
  std::uint64_t later = first;
  for (int i = 0; i < 2000 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = penvik::descendants_cpu_ticks("penvikarbejder");
  }
  EXPECT_GT(later, first) << "and grows while it works";
  ::kill(busy, SIGKILL);
  ::waitpid(launcher.pid, nullptr, 0);
  EXPECT_EQ(penvik::descendants_cpu_ticks("penvikarbejder"), 0u);
}

}  // namespace
