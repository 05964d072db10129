/*
 * Decides whether this start becomes the running program or hands its arguments to one that
 * already runs, and serves such hand-overs. claim_instance tries the file lock first and connects
 * to the socket only when the lock can't be had; whoever takes the lock binds the socket.
 * start_instance_listener comes after it and puts that socket on the main loop, where each
 * connection is read up to a newline, acted on by handle_second_start and answered with "ok".
 */
#include "start/instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "document/document.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "windows/desktop.h"
#include "windows/session.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Checked after each read is appended, so a buffer can pass this by at most one read of 4096 bytes
// before the connection is dropped.
constexpr std::size_t kLargestMessage = 1 << 20;

// -1 until taken. It stays open after that, since closing the descriptor would release the lock.
int g_lock_fd = -1;
int g_listen_fd = -1;

std::string errno_text(int err) { return std::strerror(err); }

fs::path socket_path() { return instance_socket_path(); }
fs::path lock_path() { return instance_lock_path(); }

Status listen_on_socket() {
  const fs::path path = socket_path();
  // Non-blocking, so that the accept loop on the main loop ends when no connection waits instead
  // of stalling the program.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + errno_text(errno));
  const InstanceSocketAddress address = instance_socket_address();
  const bool abstract = address.abstract;
  // We hold the lock: a socket file left here belongs to an ended run.
  if (!abstract) ::unlink(path.c_str());
  // bind creates the socket file, so the mask makes it private from its first moment. The mask
  // belongs to the whole process and is put back at once.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return fail("bind " + path.string() + ": " + errno_text(bind_errno));
  }
  if (!abstract) ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen: " + errno_text(err));
  }
  g_listen_fd = fd;
  return {};
}

// Takes the lock when its holder has ended (its descriptors close a moment
// after its socket does).
bool take_lock_within(std::int64_t ms) {
  // With 0 the deadline has already come after the first attempt, so the lock is tried exactly
  // once, without sleeping.
  const std::int64_t until = monotonic_ms() + ms;
  for (;;) {
    const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = lock;
      return true;
    }
    if (lock >= 0) ::close(lock);
    if (monotonic_ms() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- The listening side, on the main loop -------------------------------

struct Connection {
  int fd = -1;
  // What has arrived so far; a message may take several reads and callbacks.
  std::string buffer;
};

// The source still holds this pointer, so a callback that calls this must return G_SOURCE_REMOVE.
void close_connection(Connection* c) {
  ::close(c->fd);
  delete c;
}

gboolean on_connection_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // 0 means the sender closed before a newline came; the unfinished message is dropped.
    if (n <= 0) {
      close_connection(c);
      return G_SOURCE_REMOVE;
    }
    c->buffer.append(buffer, static_cast<std::size_t>(n));
    if (c->buffer.size() > kLargestMessage) {
      close_connection(c);
      return G_SOURCE_REMOVE;
    }
    const auto end = c->buffer.find('\n');
    if (end == std::string::npos) continue;
    // Only the first line counts. If it can't be read as a start, the connection closes without an
    // "ok".
    auto parsed = parse_json_strict(std::string_view(c->buffer).substr(0, end));
    if (parsed) {
      if (auto start = second_start_from_json(*parsed)) {
        handle_second_start(*start);
        send_all(fd, "ok\n");
      }
    }
    close_connection(c);
    return G_SOURCE_REMOVE;
  }
}

gboolean on_listen_readable(gint fd, GIOCondition, gpointer) {
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) return G_SOURCE_CONTINUE;
    ucred peer{};
    socklen_t len = sizeof(peer);
    // An abstract address has no file mode to keep other users out, so the kernel's record of the
    // peer decides.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      write_log("enkelt instans: forbindelse fra en anden bruger afvist (uid " +
                std::to_string(peer.uid) + ")");
      ::close(conn);
      continue;
    }
    auto* c = new Connection{conn, {}};
    g_unix_fd_add(conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  on_connection_readable, c);
  }
}

}  // namespace

namespace {

// A stopped or hung program: this start goes on without it rather than wait
// for ever (and without the hand-over of later starts).
InstanceRole start_without_the_running_one() {
  // Neither descriptor is set on this path, so start_instance_listener later does nothing.
  write_log("enkelt instans: det kørende program svarede ikke inden for " +
            std::to_string(kConnectPatienceMs / 1000) + " s; starter alligevel");
  std::fputs("Penvik: det kørende program svarer ikke; starter alligevel\n", stderr);
  return InstanceRole::kFirst;
}

// Call only with the lock held, because listening removes the socket file it finds.
Result<InstanceRole> listen_as_first() {
  if (auto listening = listen_on_socket(); !listening) return std::unexpected(listening.error());
  return InstanceRole::kFirst;
}

}  // namespace

Result<InstanceRole> claim_instance(const SecondStart& start, LaunchState launched) {
  use_short_runtime_dir_if_needed();
  std::error_code ec;
  fs::create_directories(instance_runtime_dir(), ec);
  if (launched == LaunchState::kNoAnswer) {
    // Unless it has ended meanwhile, it still holds the lock.
    if (take_lock_within(0)) return listen_as_first();
    return start_without_the_running_one();
  }
  // One deadline for all rounds: each connect gets only the time left, and at least 1 ms.
  const std::int64_t give_up = monotonic_ms() + kConnectPatienceMs;
  for (;;) {
    if (take_lock_within(0)) return listen_as_first();
    auto conn = connect_to_running(std::max<std::int64_t>(1, give_up - monotonic_ms()));
    if (conn) {
      switch (hand_over(*conn, start)) {
        case HandOver::kDone:
          return InstanceRole::kHandedOver;
        case HandOver::kNoAnswer:
          return start_without_the_running_one();
        case HandOver::kRefused:
          // Ended during the hand-over: its lock is free, and this start takes over.
          if (take_lock_within(1000)) return listen_as_first();
          return fail("the running program refused the hand-over");
      }
    }
    if (conn.error() == EACCES) return fail("the running program refused the hand-over");
    // The holder of the lock may not listen yet, or may be ending: try both again.
    const bool worth_waiting = conn.error() == ENOENT || conn.error() == ECONNREFUSED;
    if (!worth_waiting || monotonic_ms() > give_up) {
      return fail("connect " + socket_path().string() + ": " + errno_text(conn.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void start_instance_listener() {
  if (g_listen_fd < 0) return;
  g_unix_fd_add(g_listen_fd, G_IO_IN, on_listen_readable, nullptr);
}

void handle_second_start(const SecondStart& start) {
  if (!start.startup_id.empty()) shell_take_startup_id(start.startup_id);
  const auto& args = start.args;
  if (args.size() >= 2) {
    // args[0] is the program's name. A note flag wins wherever it stands: with "a.md --ny-note"
    // the path is ignored.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--ny-note" || args[i] == "--noteliste") {
        spawn_note_start_argument(args[i] == "--ny-note");
        return;
      }
    }
  }
  std::optional<std::string> text;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The first argument not starting with "--" is the text; unknown "--" options are skipped.
    if (args[i].size() < 2 || !args[i].starts_with("--")) {
      text = args[i];
      break;
    }
  }
  if (!text) {
    show_main_window();
    return;
  }
  fs::path path(*text);
  // Relative to the sender's folder, not this process's: "../b.md" from /home/a becomes
  // /home/b.md. This works on the text alone, so the file need not exist.
  if (path.is_relative()) path = fs::path(start.cwd) / path;
  const std::string absolute = path.lexically_normal().string();

  if (auto label = window_for_path(absolute)) {
    show_window_by_label(*label);
    return;
  }
  allow_path(absolute);
  note_named_text(absolute);
  if (main_window_exists()) {
    // Opened after the hand-over has been answered; the window shows itself.
    desktop_ops().post_after(0, [absolute] { (void)open_editor_window(absolute); });
    return;
  }
  // Without a main window, the text goes there instead of to an editor window of its own.
  send_open_path(absolute);
  show_main_window();
}

}  // namespace penvik
