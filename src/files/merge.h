// Comparing and merging texts: the line-then-character diff, change lists,
// the three-way merge of an outside edit into the editor's text, and the
// word diff that people read. All pure functions of their input strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "files/diff.h"

namespace penvik {

// One edit of an old text: [from, to) replaced by `insert`, positions in
// UTF-16 code units of the old text.
struct TextChange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string insert;
  bool operator==(const TextChange&) const = default;
};

struct MergeResult {
  bool conflict = false;
  std::vector<TextChange> changes;  // in the `mine` text's positions
  bool operator==(const MergeResult&) const = default;
};

// Above this many pieces (or tokens) in one comparison the symbols would run
// out of the two supplementary private-use planes.
inline constexpr std::size_t kMaxSymbols = 130'000;
inline constexpr char32_t kFirstSymbol = 0xF0000;

// Piece text -> symbol, for one comparison.
using SymbolTable = std::unordered_map<std::string_view, char32_t>;

// Lines with their "\n"; a last line without one is a piece of its own.
std::vector<std::string_view> split_pieces(std::string_view text);

// One symbol per piece, unseen pieces added to `table` in order.
std::u32string intern_pieces(const std::vector<std::string_view>& pieces, SymbolTable& table);

std::vector<DiffChunk> diff_chunks(std::string_view old_text, std::string_view new_text);
std::vector<TextChange> diff_changes(std::string_view old_text, std::string_view new_text);
MergeResult merge_three_way(std::string_view base, std::string_view mine, std::string_view theirs);
std::string apply_changes(std::string_view text, const std::vector<TextChange>& changes);

// Tokens of the word diff: runs of word characters, runs of white space,
// and every other character on its own.
std::vector<std::string_view> word_diff_tokens(std::string_view text);
std::vector<TextChange> word_diff(std::string_view old_text, std::string_view new_text);

// Compact JSON: [{"from":…,"to":…,"insert":…},…], "[]" when empty.
void write_text_changes(const std::vector<TextChange>& changes, std::string& out);
Json text_changes_json(const std::vector<TextChange>& changes);
Json merge_result_json(const MergeResult& result);

// Binds "merge_texts" and "word_diff".
void register_merge_commands();

}  // namespace penvik
