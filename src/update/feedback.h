// Feedback messages and crash reports to the maker's service ("/feedback",
// "/fejl"), and the reading of the log they carry: its last lines, the time
// of its latest crash and the marker of the crash the user last answered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

// Log times are read as up to 128 bits, however long the digits run.
__extension__ typedef unsigned __int128 LogTime;

// POSTs `value` as compact JSON to the service's `path`; nothing, or the
// message for the user (offline, 429, any other status).
Status post_to_service(std::string_view path, const Json& value);

// The last `count` lines of log/penvik.1.log and log/penvik.log (older first),
// joined by line feeds with none at the end; "" when there is no log.
std::string read_log_tail(std::size_t count);

// The digits before the line's first blank (an optional "+"), if they read.
std::optional<LogTime> parse_log_time(std::string_view line);
// The latest time among the lines holding " FEJL panic".
std::optional<LogTime> last_panic_time(std::string_view text);
// log/fejl-besvaret.txt in the data folder; none without a data folder.
std::optional<std::filesystem::path> crash_marker_path();

std::string log_time_text(LogTime time);

// Binds "send_feedback", "feedback_log", "crash_pending" and "answer_crash".
void register_feedback_commands();

}  // namespace penvik
