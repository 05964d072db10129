// Child processes: every outside tool the program runs starts here, with an
// argv array (never a shell), an explicit environment and working folder, its
// own process group, pipes only for the streams asked for and /dev/null for
// the rest, and SIGPIPE back at its default in the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace penvik {

// A file descriptor closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's environment is the program's own with these changes.
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::filesystem::path cwd;  // empty: the program's own
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// Starts a program in a session of its own that outlives this one: it is
// never waited for and never killed. No pipes are given.
Status start_detached(const ChildSpec& spec);

// One started child. It is reaped exactly once; its process group is killed
// only until then, so a reused process id is never hit.
class Child {
 public:
  // Fails with the system's description of why the program could not start.
  static Result<Child> start(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed with its group and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for; each can be taken once.
  OwnedFd take_stdin() { return std::move(stdin_); }
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // The wait status once the child has ended (and is reaped), nothing while
  // it runs; the system's description when the question fails.
  Result<std::optional<int>> poll();
  // Whether the child has ended, without reaping it: its process id, and so
  // its group, stay reserved until `wait`, so `kill_group` can still reach
  // what it left running.
  Result<bool> ended();
  // Waits until the child has ended and reaps it; its wait status.
  int wait();
  // SIGKILL to the child's whole process group; nothing once it is reaped.
  void kill_group();

 private:
  friend Status start_detached(const ChildSpec& spec);
  static Result<Child> start_in(const ChildSpec& spec, bool own_session);
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  OwnedFd stdin_, stdout_, stderr_;
};

// SIGKILL to the process group of every child started with `Child::start`
// that has not been reaped yet; the number of groups. Runs by itself when the
// program exits, so no tool it started outlives it.
std::size_t kill_all_children();

// The processor time (in clock ticks) this program's descendants whose name
// begins with `name` have used so far, as /proc shows them (names are cut
// to 15 bytes there). Reads every entry of /proc: not for a tight loop.
std::uint64_t descendants_cpu_ticks(std::string_view name);

// Ends the program after its last step: kills the children, flushes C stdio
// and leaves without destroying static objects. Worker threads may still be
// running (a request that wakes when its tool is killed), and they must not
// find the objects they use torn down under them.
[[noreturn]] void end_program(int code);

// Writes all of `bytes` into a child's input and closes it. A child that
// stops reading only ends the write: no SIGPIPE reaches the program.
void feed_and_close(OwnedFd pipe, const std::string& bytes);

// The exit code of a wait status, nothing when a signal ended the child.
std::optional<int> exit_code(int wait_status);

}  // namespace penvik
