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
// (C0, DEL, C1) or an invisible format character (Unicode category Cf: the
// marks that turn the direction of the text, as in a name that reads
// "gpj.exe" backwards, the zero-width spaces and joiners, the soft hyphen,
// the byte order mark, the tags). The one list: model answers, transcripts,
// names from outside and the log all go by it.
bool hidden_control(char32_t c);

// Whether the hidden character at byte `at` of `text` stays there all the
// same: a zero-width joiner between two pictographs, which holds an emoji
// ("woman technologist", a family) together as one sign.
bool joins_emoji(std::string_view text, std::size_t at);

// `text` without such characters: the cleaning of everything a model or a
// service wrote. Tabs and line breaks stay (a clean-up is a whole text); a
// carriage return becomes a line feed, or goes when one follows; an emoji's
// joiner stays. Bytes that are not UTF-8 go too.
std::string without_hidden_controls(std::string_view text);

// A name from outside (a file name) as a window title, dialog, menu or
// message shows it: read as UTF-8, with every hidden character (above; an
// emoji's joiner aside), the line and paragraph separators and each
// ill-formed part as U+FFFD, the mark every face can draw; so that "a"
// U+202E "txt.md" cannot pass for "a.dm.txt", nor "a" U+200B "b" for "ab".
// The page's shownText does the same.
std::string shown_text(std::string_view text);

}  // namespace penvik
