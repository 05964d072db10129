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

}  // namespace penvik
