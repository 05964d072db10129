/*
 * Starts outside programs with posix_spawn and follows them to their end. Both start functions
 * meet in start_in, which prepares pipes, file actions, attributes, arguments and environment in
 * the parent and hands them to a single spawn call. A child that is not detached has its process
 * id in a mutex-guarded set from its start until wait has seen it end, and kill_all_children
 * signals the groups in that set, at exit or on request. The set is shared between threads under
 * its lock; a Child object has no lock, so its owner must order the calls on it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

extern char** environ;

namespace penvik {
namespace {

// Inherited variables named in either list are dropped before the set_env pairs are appended, so
// the child does not see an old and a new value under one name. With PATH=/bin inherited and PATH
// set to /opt, only PATH=/opt is passed. A name in both lists ends up set.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::vector<std::string> out;
  auto named = [&spec](std::string_view name) {
    if (std::find(spec.unset_env.begin(), spec.unset_env.end(), name) != spec.unset_env.end())
      return true;
    return std::any_of(spec.set_env.begin(), spec.set_env.end(),
                       [name](const auto& kv) { return kv.first == name; });
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' makes find return npos, and the whole entry then counts as the name.
    if (named(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.set_env) out.push_back(name + "=" + value);
  return out;
}

struct Pipe {
  OwnedFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // The close-on-exec flag is set as the pipe is created, so a child spawned by another thread at
  // that moment cannot inherit an end and hold the pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// The children started and not yet reaped (detached ones excepted): each
// leads a process group of its own, which the program's end kills. A child
// leaves the set before it is reaped, so a process id the system hands out
// again is never hit.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren();  // never destroyed: used at exit
  return *live;
}

void kill_children_at_exit() { kill_all_children(); }

void track_child(pid_t pid) {
  static std::once_flag hooked;
  // Every way out through exit(): the end of main, a quit, an internal error.
  std::call_once(hooked, [] { std::atexit(kill_children_at_exit); });
  std::lock_guard lock(live_children().mutex);
  live_children().pids.insert(pid);
}

void untrack_child(pid_t pid) {
  std::lock_guard lock(live_children().mutex);
  live_children().pids.erase(pid);
}

}  // namespace

// The negative id addresses the whole group, so helpers the tool started there die too. The lock
// is held through the loop, which keeps wait from removing and reaping a child halfway. Entries
// stay in the set, since reaping remains the work of each Child.
std::size_t kill_all_children() {
  std::lock_guard lock(live_children().mutex);
  for (pid_t pid : live_children().pids) ::kill(-pid, SIGKILL);
  return live_children().pids.size();
}

// Works in two passes, because /proc may list a child before its parent: first the parent and
// ticks of each process, then the climb from each name match towards this program. A descendant
// that has ended and been reaped is no longer listed, so the total can fall between calls.
std::uint64_t descendants_cpu_ticks(std::string_view name) {
  struct Entry {
    pid_t parent = 0;
    std::uint64_t ticks = 0;
    bool named = false;
  };
  std::map<pid_t, Entry> all;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = dir.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((dir.path() / "stat").c_str(), "re");
    // A process can end between the listing and this open; it is passed over.
    if (f == nullptr) continue;
    char line[1024];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // pid (comm) state ppid ... utime stime are fields 14 and 15; the name
    // may hold blanks and brackets, so the fields count from its last ')'.
    const std::string_view stat(line, n);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    Entry e;
    e.named = stat.substr(open + 1, close - open - 1).starts_with(name.substr(0, 15));
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    int parent = 0;
    // Two bytes past the ')' lies the state, field 3. Skipped fields do not count in sscanf's
    // result, so 3 means parent, utime and stime were all read.
    if (std::sscanf(line + close + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &parent, &utime, &stime) != 3) {
      continue;
    }
    e.parent = parent;
    e.ticks = utime + stime;
    all[static_cast<pid_t>(std::stol(id))] = e;
  }
  const pid_t self = ::getpid();
  std::uint64_t total = 0;
  for (const auto& [pid, e] : all) {
    if (!e.named) continue;
    // A few steps up at most: the sandbox puts launchers in between.
    pid_t up = e.parent;
    // With this program as 10, a launcher 20 under it and a match 30 under that, up goes from 20
    // to 10 and the ticks count. A parent that was not read gives 0 and ends the climb. The cap
    // also ends it if entries read at different moments form a loop.
    for (int hops = 0; hops < 8 && up > 1 && up != self; ++hops) {
      auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.parent;
    }
    if (up == self) total += e.ticks;
  }
  return total;
}

// _Exit runs no atexit handlers and flushes no stdio, so both steps are done by hand first.
void end_program(int code) {
  kill_all_children();
  std::fflush(nullptr);
  std::_Exit(code);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Clearing the number makes a second reset harmless; otherwise the destructor could close a
  // descriptor that had since been given the same number.
  fd_ = -1;
}

Result<Child> Child::start(const ChildSpec& spec) { return start_in(spec, false); }

Status start_detached(const ChildSpec& spec) {
  // The pipe flags are cleared in a copy because the Child that would hold the parent's ends is
  // dropped on return. Marking it reaped keeps its destructor from killing and waiting.
  ChildSpec plain = spec;
  plain.pipe_stdin = plain.pipe_stdout = plain.pipe_stderr = false;
  auto child = Child::start_in(plain, true);
  if (!child) return std::unexpected(child.error());
  // Left to the system: it must not end with this program.
  child->reaped_ = true;
  return {};
}

Result<Child> Child::start_in(const ChildSpec& spec, bool own_session) {
  if (spec.argv.empty()) return fail(std::strerror(ENOENT));
  // Held in optionals so that a failure at a later pipe closes the earlier ones on return.
  std::optional<Pipe> in, out, err;
  const std::pair<bool, std::optional<Pipe>*> wanted[] = {
      {spec.pipe_stdin, &in}, {spec.pipe_stdout, &out}, {spec.pipe_stderr, &err}};
  for (const auto& [asked, slot] : wanted) {
    if (!asked) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    *slot = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's ends are dup'ed onto 0, 1 and 2, which drops O_CLOEXEC there
  // only; every other descriptor of the program stays closed in the child.
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err)
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program ignores SIGPIPE; the tool gets the default back.
  const short group = own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a group numbered like the child's own pid, which is what kill(-pid) relies on.
  // With own_session the flag for this is absent, and the new session brings its own group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal mask survives exec, and feed_and_close leaves SIGPIPE blocked on its thread; the
  // empty mask keeps a tool started from such a thread from inheriting that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  // The pointers are taken once env is complete, since growing the vector could move the strings.
  // Both env and spec.argv must stay untouched until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // There is no PATH search here, so argv[0] has to be a path. The error number is the return
  // value, not errno.
  const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(std::strerror(spawned));

  Child child;
  child.pid_ = pid;
  if (!own_session) track_child(pid);
  // Just the parent's ends move out; the child's ends close with the local pipes on return. If the
  // parent kept a write end of stdout, its reader would never see the end of the output.
  if (in) child.stdin_ = std::move(in->write);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

// The source is left with pid -1, which makes its destructor do nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before its id is overwritten, or it would stay in
    // the live set with no owner.
    if (pid_ > 0 && !reaped_) {
      kill_group();
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    wait();
  }
}

// Asks without blocking first; once the child has ended, wait returns promptly with the status.
// Later calls repeat the stored status.
Result<std::optional<int>> Child::poll() {
  if (reaped_) return status_;
  auto done = ended();
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<int>();
  return std::optional<int>(wait());
}

Result<bool> Child::ended() {
  if (reaped_) return true;
  // Zeroed because waitid with WNOHANG also returns 0 while the child runs; si_pid still being 0
  // is what tells the two apart.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(std::strerror(errno));
  return info.si_pid != 0;
}

int Child::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  // Ended but kept as a zombie until it has left the set of live children.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // Takes the set's lock, so a kill_all_children in progress finishes before the id is released
  // below.
  untrack_child(pid_);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  reaped_ = true;
  status_ = w == pid_ ? status : 0;
  return status_;
}

void Child::kill_group() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

// With SIGPIPE blocked, a write to a closed pipe returns an error instead of ending the program.
// The block stays on the calling thread afterwards. Writes wait while the pipe is full, so for
// large input the child's output has to be drained elsewhere meanwhile.
void feed_and_close(OwnedFd pipe, const std::string& bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(pipe.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may take part of the data: 60 of 100 bytes accepted leaves 40 for the next round.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pipe.reset();
  // A SIGPIPE raised by the write stays pending on this thread, blocked.
}

// Takes the raw status from wait or poll, not a plain code: on Linux an exit with 3 arrives as 768
// and gives 3, while a SIGKILL arrives as 9 and gives nothing.
std::optional<int> exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

}  // namespace penvik
