#include "files/diff.h"

#include <algorithm>
#include <cmath>

namespace penvik {
namespace {

using Index = std::ptrdiff_t;

// Myers' middle-snake search with divide and conquer (linear space).
// Runs are appended in order to `out`, adjacent runs of one kind merged.
class Myers {
 public:
  Myers(std::span<const char32_t> a, std::span<const char32_t> b, DiffBudget& budget,
        std::vector<DiffRun>& out)
      : a_(a), b_(b), budget_(budget), out_(out) {}

  void run() { diff(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size())); }

 private:
  void emit(DiffOp op, Index length) {
    if (length <= 0) return;
    if (!out_.empty() && out_.back().op == op) {
      out_.back().length += static_cast<std::size_t>(length);
    } else {
      out_.push_back({op, static_cast<std::size_t>(length)});
    }
  }

  void coarse(Index a_len, Index b_len) {
    emit(DiffOp::Delete, a_len);
    emit(DiffOp::Insert, b_len);
  }

  void diff(Index a0, Index a1, Index b0, Index b1) {
    Index prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    emit(DiffOp::Equal, prefix);
    a0 += prefix;
    b0 += prefix;
    Index suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1]) {
      ++suffix;
    }
    a1 -= suffix;
    b1 -= suffix;
    budget_.spend(static_cast<std::uint64_t>(prefix + suffix));

    if (a0 == a1 || b0 == b1) {
      coarse(a1 - a0, b1 - b0);
    } else if (budget_.exhausted()) {
      budget_.note_fallback();
      coarse(a1 - a0, b1 - b0);
    } else {
      Index x = 0;
      Index y = 0;
      if (bisect(a0, a1, b0, b1, x, y)) {
        diff(a0, a0 + x, b0, b0 + y);
        diff(a0 + x, a1, b0 + y, b1);
      } else {
        coarse(a1 - a0, b1 - b0);
      }
    }
    emit(DiffOp::Equal, suffix);
  }

  // Finds the middle snake of a[a0,a1) against b[b0,b1), both non-empty and
  // with no common prefix or suffix. On success (x, y) splits the problem.
  // False when the budget ran out first.
  bool bisect(Index a0, Index a1, Index b0, Index b1, Index& split_x, Index& split_y) {
    const Index n = a1 - a0;
    const Index m = b1 - b0;
    const Index max_d = (n + m + 1) / 2;
    // Reaching edit distance d costs at least d*d steps over both
    // directions, so the remaining budget caps how far d can go and with it
    // the size of the diagonal arrays.
    const auto reachable = static_cast<Index>(std::sqrt(static_cast<double>(budget_.left()))) + 2;
    const Index d_cap = std::min(max_d, reachable);
    const Index v_offset = d_cap;
    const Index v_length = 2 * d_cap + 2;
    v1_.assign(static_cast<std::size_t>(v_length), -1);
    v2_.assign(static_cast<std::size_t>(v_length), -1);
    v1_[static_cast<std::size_t>(v_offset + 1)] = 0;
    v2_[static_cast<std::size_t>(v_offset + 1)] = 0;
    const Index delta = n - m;
    // With an odd delta the forward path finds the overlap, else the reverse.
    const bool front = (delta % 2) != 0;
    Index k1_start = 0;
    Index k1_end = 0;
    Index k2_start = 0;
    Index k2_end = 0;
    const char32_t* a = a_.data() + a0;
    const char32_t* b = b_.data() + b0;
    auto v1 = [&](Index i) -> Index& { return v1_[static_cast<std::size_t>(i)]; };
    auto v2 = [&](Index i) -> Index& { return v2_[static_cast<std::size_t>(i)]; };

    for (Index d = 0; d < d_cap; ++d) {
      if (budget_.exhausted()) {
        budget_.note_fallback();
        return false;
      }
      std::uint64_t steps = 0;
      // Forward path.
      for (Index k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const Index k1_offset = v_offset + k1;
        Index x1 = (k1 == -d || (k1 != d && v1(k1_offset - 1) < v1(k1_offset + 1)))
                       ? v1(k1_offset + 1)
                       : v1(k1_offset - 1) + 1;
        Index y1 = x1 - k1;
        const Index x_start = x1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) {
          ++x1;
          ++y1;
        }
        steps += static_cast<std::uint64_t>(x1 - x_start) + 1;
        v1(k1_offset) = x1;
        if (x1 > n) {
          k1_end += 2;  // ran off the right edge
        } else if (y1 > m) {
          k1_start += 2;  // ran off the bottom edge
        } else if (front) {
          // Only a diagonal the reverse path still walked at d - 1 counts;
          // one it left at an edge holds a stale value past that edge.
          const Index k2 = delta - k1;
          const Index k2_offset = v_offset + k2;
          if (d > 0 && k2 >= -(d - 1) + k2_start && k2 <= (d - 1) - k2_end) {
            const Index x2 = n - v2(k2_offset);
            if (x1 >= x2) {
              split_x = x1;
              split_y = y1;
              budget_.spend(steps);
              return true;
            }
          }
        }
      }
      // Reverse path.
      for (Index k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const Index k2_offset = v_offset + k2;
        Index x2 = (k2 == -d || (k2 != d && v2(k2_offset - 1) < v2(k2_offset + 1)))
                       ? v2(k2_offset + 1)
                       : v2(k2_offset - 1) + 1;
        Index y2 = x2 - k2;
        const Index x_start = x2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
          ++x2;
          ++y2;
        }
        steps += static_cast<std::uint64_t>(x2 - x_start) + 1;
        v2(k2_offset) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          const Index k1 = delta - k2;
          const Index k1_offset = v_offset + k1;
          if (k1 >= -d + k1_start && k1 <= d - k1_end) {
            const Index x1 = v1(k1_offset);
            const Index y1 = v_offset + x1 - k1_offset;
            if (x1 >= n - x2) {
              split_x = x1;
              split_y = y1;
              budget_.spend(steps);
              return true;
            }
          }
        }
      }
      budget_.spend(steps);
    }
    // Reaching max_d without meeting means nothing in common: the coarse
    // answer is then the exact one. Stopping at a lower cap means the budget
    // decided.
    if (d_cap < max_d) {
      budget_.exhaust();
      budget_.note_fallback();
    }
    return false;
  }

  std::span<const char32_t> a_;
  std::span<const char32_t> b_;
  DiffBudget& budget_;
  std::vector<DiffRun>& out_;
  std::vector<Index> v1_;
  std::vector<Index> v2_;
};

// An edit group: what lies between two equal runs.
struct Group {
  std::size_t del = 0;
  std::size_t ins = 0;
};

// Folds an equal run into the edits around it when it is no longer than the
// larger side of the edits on its left and of those on its right. A stack
// keeps this linear: folding only ever grows the group left of the next
// equal run, so only the top of the stack needs checking again.
std::vector<DiffRun> fold_short_equalities(const std::vector<DiffRun>& runs) {
  std::size_t first = 0;
  std::size_t last = runs.size();
  std::vector<DiffRun> out;
  // Leading and trailing equal runs have edits on one side only; they stay.
  if (first < last && runs[first].op == DiffOp::Equal) out.push_back(runs[first++]);
  DiffRun trailing{DiffOp::Equal, 0};
  if (last > first && runs[last - 1].op == DiffOp::Equal) trailing = runs[--last];

  std::vector<Group> groups(1);
  std::vector<std::size_t> equals;
  for (std::size_t i = first; i < last; ++i) {
    const DiffRun& r = runs[i];
    if (r.op == DiffOp::Equal) {
      equals.push_back(r.length);
      groups.emplace_back();
      continue;
    }
    (r.op == DiffOp::Delete ? groups.back().del : groups.back().ins) += r.length;
    while (!equals.empty()) {
      const Group& left = groups[groups.size() - 2];
      const Group& right = groups.back();
      const std::size_t eq = equals.back();
      if (eq > std::max(left.del, left.ins) || eq > std::max(right.del, right.ins)) break;
      // The right group may still grow; folding now or later ends the same.
      Group merged{left.del + eq + right.del, left.ins + eq + right.ins};
      groups.pop_back();
      groups.back() = merged;
      equals.pop_back();
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out.push_back({DiffOp::Equal, equals[g - 1]});
    if (groups[g].del > 0) out.push_back({DiffOp::Delete, groups[g].del});
    if (groups[g].ins > 0) out.push_back({DiffOp::Insert, groups[g].ins});
  }
  if (trailing.length > 0) out.push_back(trailing);
  return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      cp = (static_cast<char32_t>(c0 & 0x1F) << 6) | static_cast<char32_t>(c1);
      return 2;
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t v = (static_cast<char32_t>(c0 & 0x0F) << 12) |
                         (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        return 3;
      }
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t v = (static_cast<char32_t>(c0 & 0x07) << 18) |
                         (static_cast<char32_t>(c1) << 12) | (static_cast<char32_t>(c2) << 6) |
                         static_cast<char32_t>(c3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        return 4;
      }
    }
  }
  cp = 0xDC00 + c0;  // escaped stray byte
  return 1;
}

}  // namespace

std::vector<DiffRun> diff_sequences(std::span<const char32_t> a, std::span<const char32_t> b,
                                    DiffBudget& budget) {
  std::vector<DiffRun> out;
  Myers(a, b, budget, out).run();
  return out;
}

std::vector<DiffChunk> char_diff(std::string_view old_text, std::string_view new_text,
                                 DiffBudget& budget) {
  std::vector<DiffChunk> chunks;
  if (old_text == new_text) {
    if (!old_text.empty()) chunks.push_back({DiffOp::Equal, std::string(old_text)});
    return chunks;
  }
  // Only the middle that differs is decoded and diffed: a text of many
  // megabytes with a line changed would otherwise be turned into code points
  // whole. The ends are cut where both texts have a plain ASCII byte, so no
  // character is split, and the end is kept out of what the start could take,
  // so the middle's diff is the one the whole texts would give.
  const std::size_t shorter = std::min(old_text.size(), new_text.size());
  std::size_t same_start = 0;
  while (same_start < shorter && old_text[same_start] == new_text[same_start]) ++same_start;
  auto ascii_at = [](std::string_view t, std::size_t i) {
    return i >= t.size() || static_cast<unsigned char>(t[i]) < 0x80;
  };
  std::size_t pre = same_start;
  while (pre > 0 && !(ascii_at(old_text, pre) && ascii_at(new_text, pre))) --pre;
  std::size_t suf = 0;
  while (suf < shorter - same_start &&
         old_text[old_text.size() - 1 - suf] == new_text[new_text.size() - 1 - suf]) {
    ++suf;
  }
  while (suf > 0 && !(static_cast<unsigned char>(old_text[old_text.size() - suf]) < 0x80 &&
                      static_cast<unsigned char>(new_text[new_text.size() - suf]) < 0x80)) {
    --suf;
  }
  const std::u32string a = decode_utf8(old_text.substr(pre, old_text.size() - pre - suf));
  const std::u32string b = decode_utf8(new_text.substr(pre, new_text.size() - pre - suf));
  const std::vector<DiffRun> runs = fold_short_equalities(diff_sequences(a, b, budget));
  std::size_t ia = 0;
  std::size_t ib = 0;
  chunks.reserve(runs.size() + 2);
  if (pre > 0) chunks.push_back({DiffOp::Equal, std::string(old_text.substr(0, pre))});
  auto push = [&chunks](DiffOp op, std::string text) {
    if (op == DiffOp::Equal && !chunks.empty() && chunks.back().op == DiffOp::Equal) {
      chunks.back().text += text;
    } else {
      chunks.push_back({op, std::move(text)});
    }
  };
  for (const DiffRun& r : runs) {
    switch (r.op) {
      case DiffOp::Equal:
        push(r.op, encode_utf8(std::u32string_view(a).substr(ia, r.length)));
        ia += r.length;
        ib += r.length;
        break;
      case DiffOp::Delete:
        push(r.op, encode_utf8(std::u32string_view(a).substr(ia, r.length)));
        ia += r.length;
        break;
      case DiffOp::Insert:
        push(r.op, encode_utf8(std::u32string_view(b).substr(ib, r.length)));
        ib += r.length;
        break;
    }
  }
  if (suf > 0) push(DiffOp::Equal, std::string(old_text.substr(old_text.size() - suf)));
  return chunks;
}

std::vector<DiffChunk> char_diff(std::string_view old_text, std::string_view new_text) {
  DiffBudget budget;
  return char_diff(old_text, new_text, budget);
}

std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp) {
  return utf8_sequence_length(text, i, cp);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    i += utf8_sequence_length(text, i, cp);
    out.push_back(cp);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
    out.push_back(static_cast<char>(cp - 0xDC00));  // a stray byte, given back as it was
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += utf16_units_of_byte(static_cast<unsigned char>(c));
  return n;
}

}  // namespace penvik
