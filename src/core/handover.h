// The second start's side of the single-instance hand-over: where the
// running program listens, the message a second start sends and the wait for
// its answer. Free of GTK and WebKit, so that the launcher can hand a start
// over before it loads them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  // The launcher's startup notification (DESKTOP_STARTUP_ID under X11, the
  // activation token XDG_ACTIVATION_TOKEN under Wayland), with which the
  // running program shows and activates the window the start asks for, and
  // ends the notification; empty when none.
  std::string startup_id = {};
};

// This process's startup notification id or activation token from its
// environment; empty when none.
std::string startup_id_from_environment();

// The folder of the socket and the lock file.
std::filesystem::path instance_runtime_dir();
// "<id>-<digest of the data folder>": one instance per data folder, so test
// runs with folders of their own never meet.
std::string instance_name();
std::filesystem::path instance_socket_path();
std::filesystem::path instance_lock_path();

// The socket's address: its file in the runtime folder, or, when that path is
// too long for a socket, an abstract name of the same instance and user (no
// file, so the folder's mode cannot guard it: both sides check the peer's
// user id).
struct InstanceSocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  bool abstract = false;
};
InstanceSocketAddress instance_socket_address();

Json second_start_to_json(const SecondStart& start);
Result<SecondStart> second_start_from_json(const Json& value);

// A runtime folder too long for socket paths is swapped for a short private
// one (/tmp/penvik-run-<uid>) in this process's environment.
void use_short_runtime_dir_if_needed();

// How long a second start waits for the running program, all told.
inline constexpr std::int64_t kConnectPatienceMs = 10'000;

// Connects to the running program's socket: the open descriptor, or the
// errno (EACCES when the listener is another user).
std::expected<int, int> connect_to_running(std::int64_t patience_ms);

enum class HandOver { kDone, kRefused, kNoAnswer };
// Sends the start over `fd` and waits for the running program's "ok" (the
// socket's time-outs bound the wait). Closes `fd`.
HandOver hand_over(int fd, const SecondStart& start);

// Writes all of `bytes`; false on an error.
bool send_all(int fd, std::string_view bytes);

// What the launcher learnt before the full program started.
enum class LaunchState {
  kNotTried,  // the full program claims the instance itself
  kNoAnswer,  // a program holds the socket but did not answer in time
};

}  // namespace penvik
