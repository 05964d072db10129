// Start-up of the process: the entry and the run function.
#pragma once

#include <span>
#include <string_view>

#include "core/result.h"

namespace penvik {

// Calls `run`; on failure writes "Penvik kunne ikke starte: <error>\n" to
// standard error and ends with 1, otherwise with the event loop's exit code.
// Ends through `end_program`: no static object is destroyed under a worker.
[[noreturn]] void app_main(int argc, char** argv);

// Builds the shell and runs its event loop on the calling (main) thread; fails
// only when the application cannot be built.
Result<int> run(int argc, char** argv);

// True when an argument after the program path is exactly "--efter-opdatering".
bool started_by_updater(std::span<char* const> args);

// The window-event hook and the run-event hook; later work fills them.
struct WindowEvent;
struct RunEvent;
void handle_window_event(WindowEvent& event);
void handle_run_event(const RunEvent& event);

}  // namespace penvik
