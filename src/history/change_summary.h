// A short description of how one version of a text differs from the one
// before it: words added and removed, and where the change lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace penvik {

struct Summary {
  std::string place;  // nearest heading above the change, or the paragraph's start
  std::uint32_t added = 0;
  std::uint32_t removed = 0;

  bool operator==(const Summary&) const = default;
};

// Words are maximal runs of Unicode alphabetic or numeric characters.
Summary summarize_change(std::string_view older, std::string_view newer);

// {"place":…,"added":…,"removed":…}, compact.
Result<std::string> serialize_summary(const Summary& summary);

// The next word at or after `*pos`, skipping separators; advances `*pos`
// past it. None at the end of the text.
std::optional<std::string_view> next_word(std::string_view text, std::size_t* pos);
std::vector<std::string> split_words(std::string_view text);

// One private-use character per distinct word, shared between calls through
// `map`: the first distinct word is U+F0000, the next U+F0001, …
using WordMap = std::unordered_map<std::string, char32_t>;
std::u32string encode_words(const std::vector<std::string>& words, WordMap& map);

// Without the marks # * > _ ` and with white space runs made one blank, trimmed.
std::string strip_markdown_marks(std::string_view text);

}  // namespace penvik
