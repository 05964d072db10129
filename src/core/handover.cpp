#include "core/handover.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/datafolder.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

InstanceSocketAddress socket_address(const fs::path& path) {
  InstanceSocketAddress out;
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

// Arguments and folders are bytes: text that is not UTF-8 (a file name in
// another encoding) crosses as {"b64": ...} so that it arrives unchanged.
Json bytes_to_json(const std::string& bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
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

// The longest runtime folder that still leaves room for the sockets made in
// it (ours, "<id>-<digest>.sock", and the web engine's proxies).
constexpr std::size_t kLongestRuntimeDir = sizeof(sockaddr_un{}.sun_path) - 48;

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

fs::path instance_socket_path() { return instance_runtime_dir() / (instance_name() + ".sock"); }
fs::path instance_lock_path() { return instance_runtime_dir() / (instance_name() + ".lock"); }

InstanceSocketAddress instance_socket_address() { return socket_address(instance_socket_path()); }

Json second_start_to_json(const SecondStart& start) {
  Json out = Json::object();
  Json args = Json::array();
  for (const std::string& a : start.args) args.push_back(bytes_to_json(a));
  out["args"] = std::move(args);
  out["cwd"] = bytes_to_json(start.cwd);
  if (!start.startup_id.empty()) out["startupId"] = bytes_to_json(start.startup_id);
  return out;
}

std::string startup_id_from_environment() {
  // GTK takes either as the window's startup id: X11's notification or
  // Wayland's activation token.
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* id = std::getenv(name);
    if (id != nullptr && *id != '\0') return id;
  }
  return {};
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
  if (auto id = value.find("startupId"); id != value.end()) {
    auto bytes = bytes_from_json(*id);
    if (!bytes) return fail("the startup id is not text");
    out.startup_id = std::move(*bytes);
  }
  return out;
}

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

bool send_all(int fd, std::string_view bytes) {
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

std::expected<int, int> connect_to_running(std::int64_t patience_ms) {
  const InstanceSocketAddress addr = instance_socket_address();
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

HandOver hand_over(int fd, const SecondStart& start) {
  const std::string message = to_compact(second_start_to_json(start)) + "\n";
  if (!send_all(fd, message)) {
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

}  // namespace penvik
