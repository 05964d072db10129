// What `penvik` does first: a start while the program runs hands its
// arguments to the running program and ends, before GTK and WebKit are
// loaded; any other start becomes the full program (`penvik-app`, beside the
// launcher), which takes the instance itself.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "core/handover.h"

namespace penvik {

// The full program's file name, beside the launcher.
inline constexpr const char* kFullProgramName = "penvik-app";
// The launcher's file name, beside the full program.
inline constexpr const char* kLauncherName = "penvik";
// Set by the launcher for the full program: "no-answer" when a running
// program took the connection but did not answer in time.
inline constexpr const char* kLaunchStateVariable = "PENVIK_LAUNCH";

// The full program for the launcher at `launcher`.
std::filesystem::path full_program_beside(const std::filesystem::path& launcher);

// What desktop entries start: the launcher beside this executable, when it
// is there, else this executable. None when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> program_to_start();

// Reads and clears the launcher's note in this process's environment.
LaunchState take_launch_state();

// Hands the start to a running program: true when it took it. Sets the
// launcher's note for the full program when a program did not answer.
bool hand_over_to_running(std::span<char* const> args);

// The launcher's main: 0 after a hand-over; otherwise replaces the process
// with the full program, or reports why it could not (exit code 1).
int launch(int argc, char** argv);

}  // namespace penvik
