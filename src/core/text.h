// Small Unicode helpers for UTF-8 text shared by several modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

// The text without Unicode White_Space at either end; invalid bytes count as
// text. Empty when nothing else is left.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Bytes read as UTF-8, each maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view bytes);

// The number of Unicode scalar values; each byte of an ill-formed part counts
// as one.
std::size_t count_scalars(std::string_view text);

// The text up to its first `count` scalar values (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// A name from outside (a file name) as a window title, dialog, menu or
// message shows it: read as UTF-8 (ill-formed parts become U+FFFD), C0
// controls and DEL as their control pictures (ESC as U+241B), and C1
// controls and the marks that turn the direction of text or break its lines
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+2028,
// U+2029) as U+FFFD, so that "a\u202Etxt.md" cannot pass for "a.dm.txt".
// The page's shownText does the same.
std::string shown_text(std::string_view text);

}  // namespace penvik
