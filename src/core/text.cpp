/*
 * Walks UTF-8 with ICU's macros, which move a byte index past one character and give a negative
 * code point for ill-formed bytes; each function decides for itself what such bytes become.
 * Lengths are narrowed to 32 bits, so a text must stay below 2 GiB. The functions that return
 * views point into the caller's bytes and are valid only as long as those are. hidden_control and
 * joins_emoji together settle which characters shown_text replaces and without_hidden_controls
 * drops.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace penvik {

std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  // These starting values mean that no text was found, so an empty or blank input ends with begin
  // >= end. For two blanks, "ab" and a blank, begin becomes 2 and end 4.
  std::int32_t begin = n;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    if (begin == n) begin = start;
    end = i;
  }
  if (begin >= end) return {};
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::vector<std::string_view> out;
  // The start of the open piece, or -1 between pieces; a run of blanks therefore closes a piece
  // once and adds no empty ones.
  std::int32_t piece = -1;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && piece >= 0) {
      out.push_back(text.substr(static_cast<std::size_t>(piece),
                                static_cast<std::size_t>(start - piece)));
      piece = -1;
    } else if (!space && piece < 0) {
      piece = start;
    }
  }
  // A piece that reaches the end of the text has no blank after it to close it.
  if (piece >= 0) out.push_back(text.substr(static_cast<std::size_t>(piece)));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // The mark takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

bool hidden_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // The soft hyphen, U+00AD, is the lowest format character, so anything below it needs no table
  // lookup.
  if (c < 0xAD) return false;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

namespace {

constexpr UChar32 kZeroWidthJoiner = 0x200D;

// A pictograph, or what may stand between one and its joiner: the emoji
// form's variation selector and the skin tones.
bool emoji_part(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || c == 0xFE0F ||
         (c >= 0x1F3FB && c <= 0x1F3FF);
}

}  // namespace

// Looks forward from `at` for the joiner and a pictograph, then backward for what stands before.
// The sides differ: a skin tone or variation selector may precede the joiner, but only a
// pictograph may follow. U+1F469 U+1F3FD U+200D U+1F4BB passes. `at` must be the first byte of a
// character.
bool joins_emoji(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  if (i >= n) return false;
  UChar32 c;
  U8_NEXT(p, i, n, c);
  if (c != kZeroWidthJoiner || i >= n) return false;
  UChar32 after;
  U8_NEXT(p, i, n, after);
  if (after < 0 || !u_hasBinaryProperty(after, UCHAR_EXTENDED_PICTOGRAPHIC)) return false;
  auto j = static_cast<std::int32_t>(at);
  // U8_PREV needs at least one byte before the index.
  if (j == 0) return false;
  UChar32 before;
  U8_PREV(p, 0, j, before);
  return before >= 0 && emoji_part(before);
}

std::string shown_text(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A line or paragraph separator would break a title's one line.
    if (c < 0 || c == 0x2028 || c == 0x2029 ||
        (hidden_control(static_cast<char32_t>(c)) &&
         !joins_emoji(text, static_cast<std::size_t>(start)))) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < n; ++count) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT may have passed several bad bytes at once; stepping back makes each count. The
    // cut-off sequence E2 82 counts as two.
    if (c < 0) i = start + 1;
  }
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // Steps just as count_scalars does, so the two agree on positions, and the cut never falls
  // inside a well-formed character.
  for (std::size_t seen = 0; i < n && seen < count; ++seen) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) i = start + 1;
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

std::string without_hidden_controls(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    // Must come before the hidden_control test, which is true for tab, line feed and carriage
    // return.
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      // The index is already past the carriage return. When a line feed follows, nothing is added
      // here and the next round adds it: "a\r\nb\rc" becomes "a\nb\nc".
      if (i >= n || p[i] != '\n') out += '\n';
    } else if (!hidden_control(static_cast<char32_t>(c)) ||
               joins_emoji(text, static_cast<std::size_t>(start))) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace penvik
