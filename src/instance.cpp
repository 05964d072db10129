#include "instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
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
  auto addr = socket_address(path);
  if (!addr) return fail("socket path too long: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + errno_text(errno));
  // We hold the lock: a socket file left here belongs to an ended run.
  ::unlink(path.c_str());
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return fail("bind " + path.string() + ": " + errno_text(bind_errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen: " + errno_text(err));
  }
  g_listen_fd = fd;
  return {};
}

// Connects to the running program's socket: the open descriptor, or the errno.
std::expected<int, int> connect_to_running() {
  auto addr = socket_address(socket_path());
  if (!addr) return std::unexpected(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) return fd;
  const int err = errno;
  ::close(fd);
  return std::unexpected(err);
}

// Sends the start over `fd` and waits for the running program's "ok".
Status hand_over(int fd, const SecondStart& start) {
  const std::string message = to_compact(second_start_to_json(start)) + "\n";
  if (!write_all(fd, message)) {
    const int err = errno;
    ::close(fd);
    return fail("send: " + errno_text(err));
  }
  std::string reply;
  char buffer[16];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (reply != "ok\n") return fail("the running program refused the hand-over");
  return {};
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

Json second_start_to_json(const SecondStart& start) {
  Json out = Json::object();
  out["args"] = start.args;
  out["cwd"] = start.cwd;
  return out;
}

Result<SecondStart> second_start_from_json(const Json& value) {
  if (!value.is_object()) return fail("not an object");
  auto args = value.find("args");
  auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string()) {
    return fail("args and cwd are required");
  }
  SecondStart out;
  for (const Json& a : *args) {
    if (!a.is_string()) return fail("an argument is not text");
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

Result<InstanceRole> claim_instance(const SecondStart& start) {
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
    auto conn = connect_to_running();
    if (conn) {
      if (auto handed = hand_over(*conn, start); !handed) return std::unexpected(handed.error());
      return InstanceRole::kHandedOver;
    }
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
