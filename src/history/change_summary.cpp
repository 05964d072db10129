/*
 * Counts the words that separate two texts and names the place where they part. The common start
 * and end are cut off, the rest is widened to whole words, each word becomes one code, and a
 * shortest-edit search over the two code strings gives the counts; the place is a heading or the
 * opening words of a paragraph. Offsets are bytes of UTF-8, and steps by character go through the
 * two decode helpers. Both code strings must be built with the same WordMap, since equal codes
 * stand for equal words only within one map.
 */
#include "history/change_summary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/json.h"
#include "core/text.h"

namespace penvik {
namespace {

// Bounds the edit search, whose work grows with the number of words times the number of edits.
// Above it the stretches count as fully replaced: 15,000 words against 15,000 gives 15,000 added
// and 15,000 removed.
constexpr std::size_t kMaxDiffWords = 20'000;
// From here to U+10FFFF there are 131,072 codes, well above kMaxDiffWords, so the words of one
// summary get distinct codes.
constexpr char32_t kFirstWordCode = 0xF0000;

// Needs i < s.size(). Ill-formed bytes give a negative value but still move *next forward, which
// is what lets the scanning loops end.
UChar32 decode_at(std::string_view s, std::size_t i, std::size_t* next) {
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  *next = static_cast<std::size_t>(pos);
  return c;
}

// The mirror of decode_at: reads the character that ends just before i, so i must be above 0.
UChar32 decode_before(std::string_view s, std::size_t i, std::size_t* start) {
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  *start = static_cast<std::size_t>(pos);
  return c;
}

// Number categories are tested besides letters, so "½" belongs to a word. Apostrophe and
// underscore do not: "don't" is two words.
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// UTF-8 continuation bytes have the form 10xxxxxx. In "é", bytes C3 A9, index 1 is no boundary,
// while the end of the text is one.
bool is_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Length of the shortest edit script between two sequences (Myers).
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // Equal ends do not change the distance, and dropping them shortens the search and its array.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  if (n == 0 || m == 0) return static_cast<std::size_t>(n + m);
  const std::ptrdiff_t max = n + m;
  // One slot per diagonal k = x - y from -max to max, plus one spare. With n = 2 and m = 1, max is
  // 3 and there are 8 slots.
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(k + max)]; };
  // Seeds round d = 0, which then starts at x = 0, y = 0.
  at(1) = 0;
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      // Either insert, keeping x from diagonal k + 1, or delete, taking x + 1 from k - 1,
      // whichever got further. Round d writes diagonals of one parity and reads the other, so one
      // array is enough.
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      // Rounds go up by one edit, so the first to reach both ends is the shortest. One word
      // replaced by another returns 2.
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(max);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = 0;
    if (!is_white(decode_at(s, i, &next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string place_of_change(std::string_view newer, std::size_t p) {
  // The nearest heading at or above the line where the change begins.
  std::size_t eol = newer.find('\n', p);
  std::string_view above = newer.substr(0, eol == std::string_view::npos ? newer.size() : eol);
  std::size_t end = above.size();
  while (true) {
    // At end == 0 there is nothing left to search, and end - 1 would wrap round.
    std::size_t lf = end == 0 ? std::string_view::npos : above.rfind('\n', end - 1);
    std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    std::string_view line = above.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_start(line);
    if (!line.empty()) {
      std::size_t marks = 0;
      while (marks < line.size() && line[marks] == '#') ++marks;
      // One to six marks followed by a space. "#tag" and a line of seven marks are not headings.
      if (marks >= 1 && marks <= 6 && marks < line.size() && line[marks] == ' ') {
        return strip_markdown_marks(line.substr(marks));
      }
    }
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  // Otherwise the first words of the paragraph in which the change begins.
  std::size_t para = 0;
  if (p >= 2) {
    // Starting at p - 2 finds a blank line that ends at or before p. In "ab\n\ncd" with p = 4 the
    // match is at 2 and the paragraph starts at 4.
    std::size_t k = newer.rfind("\n\n", p - 2);
    if (k != std::string_view::npos) para = k + 2;
  }
  std::size_t para_end = newer.find("\n\n", para);
  std::string stripped = strip_markdown_marks(
      newer.substr(para, para_end == std::string_view::npos ? std::string_view::npos : para_end - para));
  auto words = split_white_space(stripped);
  if (words.empty()) return {};
  std::string place = "»";
  for (std::size_t i = 0; i < words.size() && i < 6; ++i) {
    if (i > 0) place += ' ';
    place += words[i];
  }
  // Added for short paragraphs too: "Hej *du*" becomes "»Hej du …«".
  place += " \u2026\u00AB";
  return place;
}

}  // namespace

std::optional<std::string_view> next_word(std::string_view text, std::size_t* pos) {
  std::size_t i = *pos;
  while (i < text.size()) {
    std::size_t next = 0;
    if (is_alphanumeric(decode_at(text, i, &next))) break;
    i = next;
  }
  if (i >= text.size()) {
    *pos = text.size();
    return std::nullopt;
  }
  std::size_t start = i;
  while (i < text.size()) {
    std::size_t next = 0;
    if (!is_alphanumeric(decode_at(text, i, &next))) break;
    i = next;
  }
  *pos = i;
  return text.substr(start, i - start);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto word = next_word(text, &pos)) out.emplace_back(*word);
  return out;
}

std::u32string encode_words(const std::vector<std::string>& words, WordMap& map) {
  std::u32string out;
  out.reserve(words.size());
  for (const auto& word : words) {
    auto it = map.find(word);
    if (it == map.end()) {
      // The map's size is the next free code, so entries must not be removed between calls. With
      // an empty map, the words a, b, a get U+F0000, U+F0001, U+F0000.
      char32_t code = kFirstWordCode + static_cast<char32_t>(map.size());
      if (code > 0x10FFFF) code = 0xFFFD;
      it = map.emplace(word, code).first;
    }
    out += it->second;
  }
  return out;
}

std::string strip_markdown_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A blank is written only once another character follows, which trims the end and joins runs: "a
  // * b" becomes "a b".
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = 0;
    UChar32 c = decode_at(text, i, &next);
    if (c == '#' || c == '*' || c == '>' || c == '_' || c == '`') {
      i = next;
      continue;
    }
    if (is_white(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

Summary summarize_change(std::string_view older, std::string_view newer) {
  // Common prefix and suffix, on character boundaries of both texts.
  std::size_t p = 0;
  const std::size_t shorter = std::min(older.size(), newer.size());
  while (p < shorter && older[p] == newer[p]) ++p;
  while (p > 0 && !(is_boundary(older, p) && is_boundary(newer, p))) --p;
  // The suffix may use only what the prefix left. For "aa" and "aaa" the prefix takes 2, so the
  // suffix gets 0 and the two do not overlap.
  std::size_t s = 0;
  while (s < shorter - p && older[older.size() - 1 - s] == newer[newer.size() - 1 - s]) ++s;
  while (s > 0 && !(is_boundary(older, older.size() - s) && is_boundary(newer, newer.size() - s))) --s;

  // Widen to whole words, measured in the newer text.
  std::size_t b = 0;
  // "cat" against "car" shares "ca"; stepping back over it compares whole words and gives one
  // added and one removed. The prefix is equal in both texts, so b fits the older one too.
  for (std::size_t i = p; i > 0;) {
    std::size_t start = 0;
    if (!is_alphanumeric(decode_before(newer, i, &start))) break;
    b += i - start;
    i = start;
  }
  std::size_t a = 0;
  if (s > 0) {
    for (std::size_t i = newer.size() - s; i < newer.size();) {
      std::size_t next = 0;
      if (!is_alphanumeric(decode_at(newer, i, &next))) break;
      a += next - i;
      i = next;
    }
  }
  std::string_view old_stretch = older.substr(p - b, older.size() - s + a - (p - b));
  std::string_view new_stretch = newer.substr(p - b, newer.size() - s + a - (p - b));

  Summary out;
  auto old_words = split_words(old_stretch);
  auto new_words = split_words(new_stretch);
  const std::size_t m = old_words.size();
  const std::size_t n = new_words.size();
  if (m + n <= kMaxDiffWords) {
    WordMap map;
    std::u32string x = encode_words(old_words, map);
    // Must be read between the two encode_words calls, while the map holds just the older words.
    const std::size_t old_distinct = map.size();
    std::u32string y = encode_words(new_words, map);
    // Codes below this belong to words the older stretch has too.
    const char32_t shared_below = kFirstWordCode + static_cast<char32_t>(old_distinct);
    // With no word in common all words are replaced, so the distance is m + n without the search,
    // which would be at its slowest here.
    const bool shares_any = std::any_of(y.begin(), y.end(), [&](char32_t c) {
      return c < shared_below || c == 0xFFFD;
    });
    // Only the counts are needed, and every shortest script has the same:
    // added - removed = n - m and added + removed = d.
    std::size_t d = shares_any ? edit_distance(x, y) : m + n;
    // The distance is at least the difference of the counts and has the same parity, so nothing
    // wraps or is rounded. With m = 3, n = 5 and d = 4, 3 words are added and 1 removed.
    out.added = static_cast<std::uint32_t>((d + n - m) / 2);
    out.removed = static_cast<std::uint32_t>((d + m - n) / 2);
  } else {
    out.added = static_cast<std::uint32_t>(n);
    out.removed = static_cast<std::uint32_t>(m);
  }
  // A change of punctuation alone counts no words but still gets a place.
  if (!old_stretch.empty() || !new_stretch.empty()) out.place = place_of_change(newer, p);
  return out;
}

Result<std::string> serialize_summary(const Summary& summary) {
  Json j = Json::object();
  j["place"] = summary.place;
  j["added"] = summary.added;
  j["removed"] = summary.removed;
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace penvik
