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

// Whether a character only disturbs a text as shown: a control character
// (C0, DEL, C1) or one that turns the direction of the text (a name that
// reads "gpj.exe" backwards, say). The one list: model answers, transcripts
// and the log all go by it.
bool hidden_control(char32_t c);

// `text` without such characters: the cleaning of everything a model or a
// service wrote. Tabs and line breaks stay (a clean-up is a whole text); a
// carriage return becomes a line feed, or goes when one follows. Bytes that
// are not UTF-8 go too.
std::string without_hidden_controls(std::string_view text);

}  // namespace penvik
