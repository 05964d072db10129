// The session as opening and saving a text use it: the last text, the recent
// texts and the cursor remembered for each saved text. The record lives in
// memory here; writing session.json and the jump list hang on the change hook.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

inline constexpr std::size_t kRecentTextsKept = 10;

// The session's last text becomes `path`; the path moves to the front of the
// recent texts (at most ten kept); a given cursor is stored for the path.
// Does nothing while KX_TEST is "1".
void note_recent_document(std::string_view path, std::optional<std::uint64_t> cursor);

// The cursor stored for exactly this path (paths compare component by
// component), or none.
std::optional<std::uint64_t> session_cursor(std::string_view path);
std::optional<std::string> session_last_text();
// Most recent first.
std::vector<std::string> recent_texts();

// Called after note_recent_document changed the record; `front_changed` is
// false when the path was first already (the jump list then stays).
void set_session_changed_hook(std::function<void(bool front_changed)> hook);

// Tests only: an empty session.
void reset_session_for_testing();
// Tests only: stores a cursor as a save outside test mode would.
void set_session_cursor_for_testing(std::string_view path, std::uint64_t cursor);

}  // namespace penvik
