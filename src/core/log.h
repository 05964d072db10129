// The program's log: log/penvik.log in the data folder, rotated once to
// log/penvik.1.log. Lines are Danish, begin with an area word ("søgeindeks: ")
// and errors with "FEJL ". Readers (feedback, the crash prompt) rely on the
// file names and the line form "<ms since 1970> <message>\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace penvik {

// A current file above this many bytes is rotated before the next line.
inline constexpr std::uintmax_t kLogRotateBytes = 1'000'000;

// Appends one line. Never fails its caller; takes no lock (any thread, the
// panic hook included).
void write_log(std::string_view message);

// Replaces $HOME in a message with "%USER%" when $HOME is longer than 3 bytes.
std::string mask_user_profile(std::string_view message, std::string_view home);

// Control characters (C0, DEL, C1) and invisible format characters, the
// direction marks and zero-width spaces among them (`hidden_control`), in a
// visible form: "\n", "\r", "\t", otherwise "\u001b", "\u202e", "\u200b"
// ("\U000e0041" beyond the first plane); everything else unchanged.
std::string escape_controls(std::string_view message);

// The same characters each replaced by one blank (text from a page).
std::string blank_controls(std::string_view message);

// The first `max_chars` Unicode characters of UTF-8 text (not bytes).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// Binds "log_line" (the page's way into the log; the dispatcher runs it itself).
void register_log_commands();

}  // namespace penvik
