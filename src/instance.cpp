#include "instance.h"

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
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "datafolder.h"
#include "desktop.h"
#include "document.h"
#include "log.h"
#include "notes.h"
#include "platform/clock.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargestMessage = 1 << 20;
constexpr std::int64_t kConnectPatienceMs = 10'000;

int g_lock_fd = -1;
int g_listen_fd = -1;

std::string errno_text(int err) { return std::strerror(err); }

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  bool abstract = false;
};

// The socket's file in the runtime folder; when that path is too long for a
// socket, an abstract name of the same instance and user (no file, so the
// folder's mode cannot guard it: both sides check the peer's user id).
SocketAddress socket_address(const fs::path& path) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() < sizeof(out.addr.sun_path)) {
    std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
    out.length = sizeof(out.addr);
    return out;
  }
  const std::string name = instance_name() + "-" + std::to_string(::getuid());
  const std::size_t room = sizeof(out.addr.sun_path) - 1;
  const std::size_t used = std::min(name.size(), room);
  std::memcpy(out.addr.sun_path + 1, name.data(), used);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
  out.abstract = true;
  return out;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

void set_timeouts(int fd, std::int64_t ms) {
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

fs::path socket_path() { return instance_runtime_dir() / (instance_name() + ".sock"); }
fs::path lock_path() { return instance_runtime_dir() / (instance_name() + ".lock"); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status listen_on_socket() {
  const fs::path path = socket_path();
  const SocketAddress addr = socket_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + errno_text(errno));
  // We hold the lock: a socket file left here belongs to an ended run.
  if (!addr.abstract) ::unlink(path.c_str());
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.length);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return fail("bind " + path.string() + ": " + errno_text(bind_errno));
  }
  if (!addr.abstract) ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen: " + errno_text(err));
  }
  g_listen_fd = fd;
  return {};
}

// Connects to the running program's socket: the open descriptor, or the errno.
std::expected<int, int> connect_to_running(std::int64_t patience_ms) {
  const SocketAddress addr = socket_address(socket_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Bounds the connect (a full backlog), the send and the wait for the answer.
  set_timeouts(fd, patience_ms);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.length) == 0) {
    if (peer_is_us(fd)) return fd;
    ::close(fd);
    return std::unexpected(EACCES);
  }
  const int err = errno;
  ::close(fd);
  return std::unexpected(err);
}

enum class HandOver { kDone, kRefused, kNoAnswer };

// Sends the start over `fd` and waits for the running program's "ok" (the
// socket's time-outs bound the wait). Closes `fd`.
HandOver hand_over(int fd, const SecondStart& start) {
  const std::string message = to_compact(second_start_to_json(start)) + "\n";
  if (!write_all(fd, message)) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EWOULDBLOCK) return HandOver::kNoAnswer;
    // The running program closes a refused peer's connection at once, which
    // can come before our message has gone.
    return HandOver::kRefused;
  }
  std::string reply;
  char buffer[16];
  bool timed_out = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out = true;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (reply == "ok\n") return HandOver::kDone;
  return timed_out ? HandOver::kNoAnswer : HandOver::kRefused;
}

// Takes the lock when its holder has ended (its descriptors close a moment
// after its socket does).
bool take_lock_within(std::int64_t ms) {
  const std::int64_t until = monotonic_ms() + ms;
  for (;;) {
    const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = lock;
      return true;
    }
    if (lock >= 0) ::close(lock);
    if (monotonic_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- The listening side, on the main loop -------------------------------

struct Connection {
  int fd = -1;
  std::string buffer;
};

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
    auto parsed = parse_json_strict(std::string_view(c->buffer).substr(0, end));
    if (parsed) {
      if (auto start = second_start_from_json(*parsed)) {
        handle_second_start(*start);
        write_all(fd, "ok\n");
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

std::string digest_hex(std::string_view text) {
  // FNV-1a, 64 bits: a stable short name, not a secret.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace

fs::path instance_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir == '/') return dir;
  return g_get_user_runtime_dir();
}

std::string instance_name() {
  std::string name = kAppIdentifier;
  if (auto dir = data_folder()) name += "-" + digest_hex(dir->string());
  return name;
}

namespace {

// Arguments and folders are bytes: text that is not UTF-8 (a file name in
// another encoding) crosses as {"b64": ...} so that it arrives unchanged.
Json bytes_to_json(const std::string& bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  gchar* encoded =
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  Json out = Json{{"b64", std::string(encoded)}};
  g_free(encoded);
  return out;
}

std::optional<std::string> bytes_from_json(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || value.size() != 1 || !value.contains("b64") ||
      !value["b64"].is_string()) {
    return std::nullopt;
  }
  gsize length = 0;
  guchar* decoded = g_base64_decode(value["b64"].get_ref<const std::string&>().c_str(), &length);
  std::string out(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return out;
}

}  // namespace

Json second_start_to_json(const SecondStart& start) {
  Json out = Json::object();
  Json args = Json::array();
  for (const std::string& a : start.args) args.push_back(bytes_to_json(a));
  out["args"] = std::move(args);
  out["cwd"] = bytes_to_json(start.cwd);
  return out;
}

Result<SecondStart> second_start_from_json(const Json& value) {
  if (!value.is_object()) return fail("not an object");
  auto args = value.find("args");
  auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end()) {
    return fail("args and cwd are required");
  }
  SecondStart out;
  for (const Json& a : *args) {
    auto bytes = bytes_from_json(a);
    if (!bytes) return fail("an argument is not text");
    out.args.push_back(std::move(*bytes));
  }
  auto folder = bytes_from_json(*cwd);
  if (!folder) return fail("args and cwd are required");
  out.cwd = std::move(*folder);
  return out;
}

namespace {

// The longest runtime folder that still leaves room for the sockets made in
// it (ours, "<id>-<digest>.sock", and the web engine's proxies).
constexpr std::size_t kLongestRuntimeDir = sizeof(sockaddr_un{}.sun_path) - 48;

// A runtime folder too long for socket paths cannot serve this program nor
// the web engine (its sandbox's proxies fail to bind and the page never
// loads). A session with such a folder cannot have a socket-based display or
// bus there either, so the process uses a short private folder instead:
// /tmp/penvik-run-<uid>, ours alone (mode 0700, owner checked, no link).
void use_short_runtime_dir_if_needed() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || std::strlen(dir) <= kLongestRuntimeDir) return;
  const std::string folder = "/tmp/penvik-run-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    // Taken by someone else: the sockets fall back to abstract names.
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace

Result<InstanceRole> claim_instance(const SecondStart& start) {
  use_short_runtime_dir_if_needed();
  std::error_code ec;
  fs::create_directories(instance_runtime_dir(), ec);
  const std::int64_t give_up = monotonic_ms() + kConnectPatienceMs;
  for (;;) {
    const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = lock;
      if (auto listening = listen_on_socket(); !listening)
        return std::unexpected(listening.error());
      return InstanceRole::kFirst;
    }
    if (lock >= 0) ::close(lock);
    auto conn = connect_to_running(std::max<std::int64_t>(1, give_up - monotonic_ms()));
    if (conn) {
      switch (hand_over(*conn, start)) {
        case HandOver::kDone:
          return InstanceRole::kHandedOver;
        case HandOver::kNoAnswer:
          // A stopped or hung program: this start goes on without it rather
          // than wait for ever (and without the hand-over of later starts).
          write_log("enkelt instans: det kørende program svarede ikke inden for " +
                    std::to_string(kConnectPatienceMs / 1000) + " s; starter alligevel");
          std::fputs("Penvik: det kørende program svarer ikke; starter alligevel\n", stderr);
          return InstanceRole::kFirst;
        case HandOver::kRefused:
          // Ended during the hand-over: its lock is free, and this start takes over.
          if (take_lock_within(1000)) {
            if (auto listening = listen_on_socket(); !listening)
              return std::unexpected(listening.error());
            return InstanceRole::kFirst;
          }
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
  const auto& args = start.args;
  if (args.size() >= 2) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--ny-note" || args[i] == "--noteliste") {
        spawn_note_start_argument(args[i] == "--ny-note");
        return;
      }
    }
  }
  std::optional<std::string> text;
  for (std::size_t i = 1; i < args.size(); ++i) {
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
  if (path.is_relative()) path = fs::path(start.cwd) / path;
  const std::string absolute = path.lexically_normal().string();

  if (auto label = window_for_path(absolute)) {
    show_window_by_label(*label);
    return;
  }
  allow_path(absolute);
  if (main_window_exists()) {
    // Opened after the hand-over has been answered; the window shows itself.
    desktop_ops().post_after(0, [absolute] { (void)open_editor_window(absolute); });
    return;
  }
  send_open_path(absolute);
  show_main_window();
}

}  // namespace penvik
