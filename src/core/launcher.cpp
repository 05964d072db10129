/*
 * Tries to pass a start's arguments and working folder to a program already running, and otherwise
 * replaces this process with the full program. An environment variable carries the outcome across
 * the exec: the hand-over clears it first and sets it only when no answer came, and the full
 * program's side reads it once and removes it.
 */
#include "core/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace penvik {

namespace fs = std::filesystem;

fs::path full_program_beside(const fs::path& launcher) {
  return launcher.parent_path() / kFullProgramName;
}

std::optional<fs::path> program_to_start() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  if (exe.filename() == kFullProgramName) {
    const fs::path launcher = exe.parent_path() / kLauncherName;
    // A launcher that is missing or not executable is passed over, and the path of this executable
    // is returned instead.
    if (fs::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0) return launcher;
  }
  return exe;
}

LaunchState take_launch_state() {
  const char* value = std::getenv(kLaunchStateVariable);
  // Compared before the variable is removed, since unsetenv may leave the pointer from getenv
  // dangling.
  const bool no_answer = value != nullptr && std::strcmp(value, "no-answer") == 0;
  ::unsetenv(kLaunchStateVariable);
  return no_answer ? LaunchState::kNoAnswer : LaunchState::kNotTried;
}

bool hand_over_to_running(std::span<char* const> args) {
  ::unsetenv(kLaunchStateVariable);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The updater's start waits for the old program to end first: the full
    // program does that.
    if (args[i] != nullptr && std::strcmp(args[i], "--efter-opdatering") == 0) return false;
  }
  use_short_runtime_dir_if_needed();
  auto conn = connect_to_running(kConnectPatienceMs);
  // None listens (or it is not ours): the full program sorts that out.
  if (!conn) return false;
  SecondStart start;
  for (char* a : args) start.args.emplace_back(a != nullptr ? a : "");
  // If the working folder cannot be read, `cwd` is empty and the hand-over still goes ahead.
  std::error_code ec;
  start.cwd = fs::current_path(ec).string();
  start.startup_id = startup_id_from_environment();
  switch (hand_over(*conn, start)) {
    case HandOver::kDone:
      return true;
    case HandOver::kNoAnswer:
      ::setenv(kLaunchStateVariable, "no-answer", 1);
      return false;
    // The variable stays cleared here, so the full program sees kNotTried, as it does when nothing
    // was listening.
    case HandOver::kRefused:
      return false;
  }
  return false;
}

int launch(int argc, char** argv) {
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (hand_over_to_running(args)) return 0;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path full = full_program_beside(ec ? fs::path(argc > 0 ? argv[0] : "") : self);
  // The arguments as given, the program path first as the user typed it.
  ::execv(full.c_str(), argv);
  // Reached only when execv fails; on success it does not return.
  const std::string line =
      "Penvik kunne ikke starte: " + full.string() + ": " + std::strerror(errno) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace penvik
