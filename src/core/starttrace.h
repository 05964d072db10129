// The steps of a cold start, in milliseconds since the process was started
// (before the launcher ran): written to the log as one line once the first
// window is shown, so that a slow start on a writer's machine can be read
// step by step. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace penvik {

// Notes a step now; the first note of a name counts.
void mark_start_step(std::string_view name);
// Notes a step that happened at this wall-clock time (ms since 1970), as the
// page reports its own.
void mark_start_step_at_wall(std::string_view name, double wall_ms);
// Milliseconds since the process started, from the kernel's record of it.
std::int64_t ms_since_process_start();
// The line for the log ("opstart: launcher 2, gtk 120, ..."); empty once
// written, so that only the first window's start is logged.
std::string take_start_trace_line();

// The same for a text window opened while the program runs: its steps from
// the moment it was asked for, one line once it is shown. Steps of a window
// whose trace was never begun are left out (a prepared window, a note).
void begin_window_trace(std::string_view label);
void mark_window_step(std::string_view label, std::string_view name);
void mark_window_step_at_wall(std::string_view label, std::string_view name, double wall_ms);
// "tekstvindue tekst-2 (ms fra bestillingen): bestilt 0, ..."; empty when
// there is none, and the trace ends.
std::string take_window_trace_line(std::string_view label);

}  // namespace penvik
