/*
 * Compares texts by turning lines or words into single symbols, diffing the symbol strings, and
 * mapping the resulting runs back to slices of the original texts. The line diff refines changed
 * stretches by character; the word diff instead joins neighbouring changes across short gaps of
 * white space. Both feed a builder that emits ascending edits which do not touch one another, and
 * the three-way merge depends on that order when it looks for shared lines and shifts positions.
 * Positions count UTF-16 units while the strings are UTF-8, so byte offsets are computed before a
 * text is cut.
 */
#include "files/merge.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/command.h"

namespace penvik {
namespace {

// pieces[first, first + count) as one slice of `text` (pieces are consecutive slices of it).
std::string_view join_pieces(std::string_view text, const std::vector<std::string_view>& pieces,
                             std::size_t first, std::size_t count) {
  // The early return keeps `first + count - 1` from wrapping below `first` and allows `first` to
  // equal the number of pieces.
  if (count == 0) return {};
  // The pieces are views into `text`, so subtracting the data pointers gives a byte offset. Pieces
  // cut from another string would make this subtraction meaningless.
  const auto begin = static_cast<std::size_t>(pieces[first].data() - text.data());
  const std::string_view& last = pieces[first + count - 1];
  const auto end = static_cast<std::size_t>(last.data() - text.data()) + last.size();
  return text.substr(begin, end - begin);
}

// The change builder shared by the line and the word diff: deletes and
// inserts that meet at one position become one replacement.
class ChangeBuilder {
 public:
  // Unchanged text moves the position forward and records nothing, which separates the change
  // before it from the next one.
  void equal(std::uint64_t length) { pos_ += length; }

  void erase(std::uint64_t length) {
    if (length == 0) return;
    // `pos_` counts the old text. If the last change ends here, this deletion continues it:
    // equal(1), insert("X"), erase(2) gives {1, 3, "X"}, the same as with the last two calls
    // swapped.
    if (!out_.empty() && out_.back().to == pos_) {
      out_.back().to = pos_ + length;
    } else {
      out_.push_back({pos_, pos_ + length, {}});
    }
    pos_ += length;
  }

  // An insertion leaves `pos_` alone because it uses up none of the old text. Several insertions
  // at one position are appended in call order.
  void insert(std::string_view text) {
    if (text.empty()) return;
    if (!out_.empty() && out_.back().to == pos_) {
      out_.back().insert += text;
    } else {
      out_.push_back({pos_, pos_, std::string(text)});
    }
  }

  // Moves the list out, so this is the last call made on a builder.
  std::vector<TextChange> take() { return std::move(out_); }

 private:
  std::uint64_t pos_ = 0;
  std::vector<TextChange> out_;
};

enum class TokenClass { Word, Space, Other };

// Letters and numbers share one class, so "x2" stays one token. Punctuation such as "_" or an
// apostrophe is Other, and "don't" therefore splits into three tokens.
TokenClass classify(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return TokenClass::Word;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return TokenClass::Word;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return TokenClass::Space;
  return TokenClass::Other;
}

// Decodes whole code points, so white space outside ASCII is recognised too. An empty text counts
// as white space.
bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    i += next_code_point(text, i, cp);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

// Byte offsets of ascending UTF-16 positions in `text`. A position inside a
// character maps to the character's first byte; one past the end, to the end.
std::vector<std::size_t> byte_offsets(std::string_view text,
                                      const std::vector<std::uint64_t>& sorted_positions) {
  std::vector<std::size_t> out;
  out.reserve(sorted_positions.size());
  // `units` and `i` carry over from one position to the next, so the text is walked once for the
  // whole list. This is why the positions must ascend.
  std::uint64_t units = 0;  // UTF-16 units before byte i
  std::size_t i = 0;
  for (std::uint64_t p : sorted_positions) {
    while (i < text.size()) {
      const std::uint64_t u = utf16_units_of_byte(static_cast<unsigned char>(text[i]));
      // In a text of "a", a four-byte character and "b", position 2 falls inside the pair that
      // starts at unit 1. The test 1 + 2 > 2 stops there and yields byte 1; position 3 yields byte
      // 5.
      if (units + u > p) break;  // p is this character's start or inside it
      std::size_t len = 1;
      // Bytes that count zero units continue the current character, so `i` comes to rest on a
      // character's first byte or at the end of the text.
      while (i + len < text.size() &&
             utf16_units_of_byte(static_cast<unsigned char>(text[i + len])) == 0) {
        ++len;
      }
      units += u;
      i += len;
    }
    out.push_back(i);
  }
  return out;
}

std::uint64_t line_of(const std::vector<std::uint64_t>& line_starts, std::uint64_t x) {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), x);
  return static_cast<std::uint64_t>(it - line_starts.begin()) - 1;
}

// Zero-based line numbers of a change, both ends included.
struct LineSpan {
  std::uint64_t first;
  std::uint64_t last;
};

LineSpan line_span(const std::vector<std::uint64_t>& line_starts, const TextChange& c) {
  const std::uint64_t first = line_of(line_starts, c.from);
  const std::uint64_t last = c.from < c.to ? line_of(line_starts, c.to - 1) : first;
  return {first, last};
}

// The returned view points into `args`, which must outlive it. A missing key and a value of the
// wrong type give different messages behind the same prefix.
Result<std::string_view> string_arg(const Json& args, std::string_view command,
                                    std::string_view key) {
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!args.is_object() || !args.contains(key)) {
    return fail(prefix + "command " + std::string(command) + " missing required key " +
                std::string(key));
  }
  const Json& value = args.at(std::string(key));
  if (!value.is_string()) {
    return fail(prefix + "invalid type: " + std::string(value.type_name()) + ", expected a string");
  }
  return std::string_view(value.get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The newline stays with its line and no byte is skipped, so the pieces put together give back
  // the text. Empty text has no pieces.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

std::u32string intern_pieces(const std::vector<std::string_view>& pieces, SymbolTable& table) {
  std::u32string symbols;
  symbols.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // Both texts of a comparison must go through the same table, since equal pieces are recognised
    // by their equal symbols. The keys are views, so the texts have to outlive the table.
    auto [it, added] = table.try_emplace(piece, 0);
    if (added) {
      // The new entry is already counted in `table.size()`, so the first piece gets kFirstSymbol +
      // 0. With at most 130,000 pieces the highest symbol is 0xF0000 + 129,999 = 1,113,039, below
      // the limit 0x10FFFF (1,114,111).
      const char32_t cp = kFirstSymbol + static_cast<char32_t>(table.size() - 1);
      it->second = cp <= 0x10FFFF ? cp : char32_t{0xFFFD};
    }
    symbols.push_back(it->second);
  }
  return symbols;
}

std::vector<DiffChunk> diff_chunks(std::string_view old_text, std::string_view new_text) {
  const auto old_pieces = split_pieces(old_text);
  const auto new_pieces = split_pieces(new_text);
  // The sum bounds the number of distinct pieces before any symbol is given out. Larger inputs
  // skip the line step and are compared by character as a whole.
  if (old_pieces.size() + new_pieces.size() > kMaxSymbols) {
    return char_diff(old_text, new_text);
  }
  SymbolTable table;
  const std::u32string a = intern_pieces(old_pieces, table);
  const std::u32string b = intern_pieces(new_pieces, table);
  DiffBudget line_budget;
  const auto runs = diff_sequences(a, b, line_budget);

  // The changed stretches share one budget, so a text where every line
  // changed is still diffed in bounded time.
  DiffBudget char_budget;
  std::vector<DiffChunk> out;
  std::string deleted;
  std::string inserted;
  // Turns what was collected between two equal runs into chunks. A pure deletion or insertion goes
  // out as it is; when both sides have text, the character diff finds what they have in common.
  auto flush = [&] {
    if (deleted.empty() && inserted.empty()) return;
    if (inserted.empty()) {
      out.push_back({DiffOp::Delete, std::move(deleted)});
    } else if (deleted.empty()) {
      out.push_back({DiffOp::Insert, std::move(inserted)});
    } else {
      for (auto& chunk : char_diff(deleted, inserted, char_budget)) out.push_back(std::move(chunk));
    }
    // A string that has been moved from has an unspecified value, so both are cleared before they
    // collect the next stretch.
    deleted.clear();
    inserted.clear();
  };
  // `io` and `in` index the next old and new piece. Deletions advance the first, insertions the
  // second and equal runs both, since run lengths count symbols and there is one symbol per piece.
  std::size_t io = 0;
  std::size_t in = 0;
  for (const DiffRun& r : runs) {
    switch (r.op) {
      case DiffOp::Delete:
        deleted += join_pieces(old_text, old_pieces, io, r.length);
        io += r.length;
        break;
      case DiffOp::Insert:
        inserted += join_pieces(new_text, new_pieces, in, r.length);
        in += r.length;
        break;
      case DiffOp::Equal:
        flush();
        out.push_back(
            {DiffOp::Equal, std::string(join_pieces(old_text, old_pieces, io, r.length))});
        io += r.length;
        in += r.length;
        break;
    }
  }
  // A text that ends in a change has no equal run after it, so the last stretch is flushed here.
  flush();
  return out;
}

// Deleted and equal chunks are measured in UTF-16 units to keep the builder's position in the old
// text; inserted chunks contribute their text.
std::vector<TextChange> diff_changes(std::string_view old_text, std::string_view new_text) {
  ChangeBuilder builder;
  for (const DiffChunk& chunk : diff_chunks(old_text, new_text)) {
    switch (chunk.op) {
      case DiffOp::Equal:
        builder.equal(utf16_length(chunk.text));
        break;
      case DiffOp::Delete:
        builder.erase(utf16_length(chunk.text));
        break;
      case DiffOp::Insert:
        builder.insert(chunk.text);
        break;
    }
  }
  return builder.take();
}

MergeResult merge_three_way(std::string_view base, std::string_view mine, std::string_view theirs) {
  // Starts of the base's lines in UTF-16 units. "ab\ncd" gives {0, 3}; a trailing newline adds a
  // start at the very end, which is the line of an insertion there.
  std::vector<std::uint64_t> line_starts{0};
  {
    std::uint64_t units = 0;
    for (char c : base) {
      units += utf16_units_of_byte(static_cast<unsigned char>(c));
      if (c == '\n') line_starts.push_back(units);
    }
  }
  const std::vector<TextChange> m = diff_changes(base, mine);
  std::vector<TextChange> t = diff_changes(base, theirs);
  // With nothing changed on their side, the result is no conflict and no changes, whatever `mine`
  // holds.
  if (t.empty()) return {};

  // Both lists are ascending and non-overlapping, so their line spans have
  // ascending first and last lines; one sweep finds any pair that shares a
  // line, as comparing every pair would.
  std::vector<LineSpan> ms;
  ms.reserve(m.size());
  for (const auto& c : m) ms.push_back(line_span(line_starts, c));
  std::size_t j = 0;
  for (const auto& c : t) {
    const LineSpan ts = line_span(line_starts, c);
    while (j < ms.size() && ms[j].last < ts.first) ++j;
    // Mine at `j` ends on or after their first line, so starting on or before their last line
    // means a shared line. The same edit made on both sides is therefore a conflict as well. The
    // returned change list is empty.
    if (j < ms.size() && ms[j].first <= ts.last) return {true, {}};
  }

  // Shift each of theirs by the length change of every one of mine that
  // ends at or before it.
  std::int64_t shift = 0;
  std::size_t k = 0;
  for (auto& c : t) {
    // If mine replaces [0, 3) with five units, shift becomes 2 and their [10, 12) becomes [12,
    // 14). `k` and `shift` run on across the loop, as both lists ascend.
    while (k < m.size() && m[k].to <= c.from) {
      shift += static_cast<std::int64_t>(utf16_length(m[k].insert)) -
               static_cast<std::int64_t>(m[k].to - m[k].from);
      ++k;
    }
    const std::int64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(c.from) + shift);
    const std::uint64_t width = c.to - c.from;
    c.from = static_cast<std::uint64_t>(from);
    c.to = c.from + width;
  }
  return {false, std::move(t)};
}

std::string apply_changes(std::string_view text, const std::vector<TextChange>& changes) {
  // Works on a sorted copy, so the caller's list may be in any order. The sort is stable, which
  // keeps insertions at the same position in the order given.
  std::vector<TextChange> sorted = changes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TextChange& x, const TextChange& y) { return x.from < y.from; });
  std::vector<std::uint64_t> positions;
  positions.reserve(sorted.size() * 2);
  for (const auto& c : sorted) {
    positions.push_back(c.from);
    positions.push_back(c.to);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const std::vector<std::size_t> offsets = byte_offsets(text, positions);
  // The lookup finds an exact match, because both ends of each change were put into `positions`
  // before the offsets were computed.
  auto offset_of = [&](std::uint64_t p) {
    auto it = std::lower_bound(positions.begin(), positions.end(), p);
    return offsets[static_cast<std::size_t>(it - positions.begin())];
  };

  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  for (const auto& c : sorted) {
    const std::size_t f = offset_of(c.from);
    const std::size_t g = offset_of(c.to);
    // `p` is the first byte of `text` not yet used, and taking the maximum keeps overlapping
    // changes from copying text twice. On "abcdef", {1, 3, "X"} and {2, 4, "Y"} give "aXYef".
    out.append(text.substr(p, std::max(f, p) - p));
    out += c.insert;
    p = std::max(g, p);
  }
  out.append(text.substr(p));
  return out;
}

std::vector<std::string_view> word_diff_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t i = 0;
  TokenClass previous = TokenClass::Other;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = next_code_point(text, i, cp);
    const TokenClass cls = classify(cp);
    // A token ends where the class changes, and also before each Other character, even after
    // another one. "a  b!!" becomes "a", two spaces, "b", "!" and "!". The test on `i` keeps the
    // first character from closing an empty token.
    if (i > 0 && (cls != previous || cls == TokenClass::Other)) {
      tokens.push_back(text.substr(start, i - start));
      start = i;
    }
    previous = cls;
    i += len;
  }
  if (start < text.size()) tokens.push_back(text.substr(start));
  return tokens;
}

std::vector<TextChange> word_diff(std::string_view old_text, std::string_view new_text) {
  const auto old_tokens = word_diff_tokens(old_text);
  const auto new_tokens = word_diff_tokens(new_text);
  // With too many tokens for the symbol range, the answer comes from the line diff, without the
  // joining of nearby changes below.
  if (old_tokens.size() + new_tokens.size() > kMaxSymbols) return diff_changes(old_text, new_text);

  SymbolTable table;
  const std::u32string a = intern_pieces(old_tokens, table);
  const std::u32string b = intern_pieces(new_tokens, table);
  DiffBudget budget;
  const auto runs = diff_sequences(a, b, budget);

  // Raw changes, built as the line diff builds them, token by token.
  ChangeBuilder builder;
  std::size_t io = 0;
  std::size_t in = 0;
  for (const DiffRun& r : runs) {
    switch (r.op) {
      case DiffOp::Equal:
        builder.equal(utf16_length(join_pieces(old_text, old_tokens, io, r.length)));
        io += r.length;
        in += r.length;
        break;
      case DiffOp::Delete:
        builder.erase(utf16_length(join_pieces(old_text, old_tokens, io, r.length)));
        io += r.length;
        break;
      case DiffOp::Insert:
        builder.insert(join_pieces(new_text, new_tokens, in, r.length));
        in += r.length;
        break;
    }
  }
  std::vector<TextChange> raw = builder.take();
  if (raw.empty()) return raw;

  // Join changes separated by at most two units of white space.
  std::vector<std::uint64_t> positions;
  positions.reserve(raw.size() * 2);
  for (const auto& c : raw) {
    positions.push_back(c.from);
    positions.push_back(c.to);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const std::vector<std::size_t> offsets = byte_offsets(old_text, positions);
  auto offset_of = [&](std::uint64_t p) {
    auto it = std::lower_bound(positions.begin(), positions.end(), p);
    return offsets[static_cast<std::size_t>(it - positions.begin())];
  };

  std::vector<TextChange> out;
  out.reserve(raw.size());
  for (auto& c : raw) {
    if (!out.empty()) {
      TextChange& last = out.back();
      // Changes from the builder ascend and do not touch, so this subtraction cannot wrap. Since
      // `last` grows with each join, a third change is measured from the joined end.
      const std::uint64_t gap_units = c.from - last.to;
      if (gap_units <= 2) {
        const std::size_t g0 = offset_of(last.to);
        const std::size_t g1 = offset_of(c.from);
        const std::string_view gap = old_text.substr(g0, g1 - g0);
        if (only_white_space(gap)) {
          // The widened range now covers the gap, so its white space has to be put back into the
          // insertion. From "the red fox" to "a blue fox", {0, 3, "a"} and {4, 7, "blue"} become
          // {0, 7, "a blue"}.
          last.insert += gap;
          last.insert += c.insert;
          last.to = c.to;
          continue;
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Json text_changes_json(const std::vector<TextChange>& changes) {
  Json list = Json::array();
  for (const auto& c : changes) {
    Json item = Json::object();
    item["from"] = c.from;
    item["to"] = c.to;
    item["insert"] = c.insert;
    list.push_back(std::move(item));
  }
  return list;
}

void write_text_changes(const std::vector<TextChange>& changes, std::string& out) {
  out += to_compact(text_changes_json(changes));
}

Json merge_result_json(const MergeResult& result) {
  Json j = Json::object();
  j["conflict"] = result.conflict;
  j["changes"] = text_changes_json(result.changes);
  return j;
}

void register_merge_commands() {
  // The arguments are checked in order and the first bad one is reported. A conflict is an
  // ordinary result with its flag set, not an error reply.
  bind_command("merge_texts", [](const CallContext&, const Json& args) -> Reply {
    auto base = string_arg(args, "merge_texts", "base");
    if (!base) return std::unexpected(base.error());
    auto mine = string_arg(args, "merge_texts", "mine");
    if (!mine) return std::unexpected(mine.error());
    auto theirs = string_arg(args, "merge_texts", "theirs");
    if (!theirs) return std::unexpected(theirs.error());
    return merge_result_json(merge_three_way(*base, *mine, *theirs));
  });
  bind_command("word_diff", [](const CallContext&, const Json& args) -> Reply {
    auto old_text = string_arg(args, "word_diff", "old");
    if (!old_text) return std::unexpected(old_text.error());
    auto new_text = string_arg(args, "word_diff", "new");
    if (!new_text) return std::unexpected(new_text.error());
    return text_changes_json(word_diff(*old_text, *new_text));
  });
}

}  // namespace penvik
