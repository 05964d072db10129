// The character diff: Myers' O(ND) algorithm in linear space, with common
// prefix and suffix trimmed first, over sequences of code points (or of the
// symbols that stand for lines and words).
//
// Work is bounded by a step budget so a multi-megabyte pair never stalls a
// save. When the budget runs out, every stretch that is still unresolved is
// answered as one delete of its old part followed by one insert of its new
// part: a coarser diff, but still an exact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

enum class DiffOp : std::uint8_t { Equal, Delete, Insert };

// A run of `length` elements; Equal and Delete runs consume the old
// sequence, Equal and Insert runs the new one.
struct DiffRun {
  DiffOp op;
  std::size_t length;
  bool operator==(const DiffRun&) const = default;
};

// One chunk of a text diff, owning its text (UTF-8).
struct DiffChunk {
  DiffOp op;
  std::string text;
  bool operator==(const DiffChunk&) const = default;
};

// Steps are diagonals visited plus elements compared along snakes; about a
// nanosecond or two each. One budget may be shared by several diffs so that
// their total work stays bounded.
class DiffBudget {
 public:
  static constexpr std::uint64_t kDefaultSteps = 20'000'000;

  explicit DiffBudget(std::uint64_t steps = kDefaultSteps) : left_(steps) {}

  bool exhausted() const { return left_ == 0; }
  std::uint64_t left() const { return left_; }
  void spend(std::uint64_t steps) { left_ = steps >= left_ ? 0 : left_ - steps; }
  void exhaust() { left_ = 0; }
  // True once any diff under this budget fell back to a coarse answer.
  bool fell_back() const { return fell_back_; }
  void note_fallback() { fell_back_ = true; }

 private:
  std::uint64_t left_;
  bool fell_back_ = false;
};

// Diff of two element sequences. Adjacent runs of one kind are merged; a
// coarse stretch comes out as Delete then Insert.
std::vector<DiffRun> diff_sequences(std::span<const char32_t> a, std::span<const char32_t> b,
                                    DiffBudget& budget);

// The character diff of two UTF-8 texts. Chunks never split a character,
// so each chunk's text is valid UTF-8 when the inputs are. Short equal
// stretches between edits are folded into the edits so that a changed word
// reads as one replacement instead of a scatter of single letters.
std::vector<DiffChunk> char_diff(std::string_view old_text, std::string_view new_text,
                                 DiffBudget& budget);
std::vector<DiffChunk> char_diff(std::string_view old_text, std::string_view new_text);

// UTF-8 to code points. A byte that does not start a well-formed sequence
// becomes U+DC80..U+DCFF (a lone low surrogate, which valid UTF-8 never
// yields), so that encode_utf8 gives the very same bytes back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
// Decodes the character at byte `i` (as decode_utf8 would) and answers how
// many bytes it takes.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// Length in UTF-16 code units, counted over the UTF-8 bytes: a byte below
// 0x80 counts 1, a continuation byte 0, a lead byte below 0xF0 counts 1 and
// a lead byte of 0xF0 or above 2.
std::uint64_t utf16_length(std::string_view text);
constexpr unsigned utf16_units_of_byte(unsigned char byte) {
  if (byte < 0x80) return 1;
  if (byte < 0xC0) return 0;
  if (byte < 0xF0) return 1;
  return 2;
}

}  // namespace penvik
