/*
 * Checks a character diff by its results: joining the chunks must give back both texts byte for
 * byte, and no chunk may cut a character in two. Random pairs from fixed seeds cover the general
 * case, and small tables pin the exact chunks where their shape matters. Two tests set a
 * `DiffBudget` of their own, one too small for the work and one that must suffice, and read
 * `fell_back` after the diff has run. The helpers for rebuilding and for whole characters are
 * shared by the tests.
 */
#include "files/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using penvik::char_diff;
using penvik::DiffBudget;
using penvik::DiffChunk;
using penvik::DiffOp;
using penvik::DiffRun;

namespace {

// Old and new texts rebuilt from the chunks.
std::pair<std::string, std::string> rebuild(const std::vector<DiffChunk>& chunks) {
  std::string old_text;
  std::string new_text;
  for (const auto& c : chunks) {
    // Equal text goes to both sides, deleted text to the old one and inserted text to the new one.
    // Equal "en ", Delete "k", Insert "h", Equal "at sov" gives "en kat sov" and "en hat sov".
    if (c.op != DiffOp::Insert) old_text += c.text;
    if (c.op != DiffOp::Delete) new_text += c.text;
  }
  return {old_text, new_text};
}

// A character never split: every chunk decodes without an escaped byte.
bool chunks_whole(const std::vector<DiffChunk>& chunks) {
  for (const auto& c : chunks) {
    for (char32_t cp : penvik::decode_utf8(c.text)) {
      // An undecodable byte becomes a code point in this range. The check therefore means
      // something only for input that was valid UTF-8 to begin with, and the test with stray bytes
      // does not use it.
      if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
    }
  }
  return true;
}

// Characters of one, two and four bytes. The Danish letters share their first byte (æ is C3 A6, ø
// is C3 B8), and the two emoji share their first two, so a diff that compared bytes would soon
// split one.
const std::vector<std::string> kAlphabet = {"a", "b", "e", "n",  " ", "æ", "ø", "å",
                                            "Å", "😀", "👍", "\n", "k", ".", "𝄞"};

// `max_len` counts characters, not bytes: 40 can give up to 160 bytes. Zero is a possible length,
// so empty texts occur too.
std::string random_text(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s += kAlphabet[pick(rng)];
  return s;
}

// An edited copy: a few random deletions, insertions and replacements.
std::string mutate(std::mt19937& rng, const std::string& text) {
  // Edits are made on code points, since erasing bytes could leave half a character and break what
  // `chunks_whole` relies on.
  std::u32string cps = penvik::decode_utf8(text);
  std::uniform_int_distribution<int> edits(0, 4);
  for (int e = edits(rng); e > 0; --e) {
    // Built anew in each round because the length changes. The upper bound is included, so text
    // can also be added at the very end.
    std::uniform_int_distribution<std::size_t> at(0, cps.size());
    const std::size_t p = at(rng);
    // Zero to three characters, cut down to what is left after `p`. With 10 characters and `p` at
    // 9 at most one goes; with `p` at 10 none does.
    const std::size_t del = std::min<std::size_t>(cps.size() - p, rng() % 4);
    cps.erase(p, del);
    cps.insert(p, penvik::decode_utf8(random_text(rng, 4)));
  }
  return penvik::encode_utf8(cps);
}

}  // namespace

TEST(CharDiff, ChunksRebuildBothTextsForRandomPairs) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    // Each seed has its own generator, so a failing pair can be made again from the seed in the
    // message alone.
    std::mt19937 rng(seed);
    const std::string a = random_text(rng, 40);
    // Every third seed compares two unrelated texts; the others compare a text with an edited
    // copy, which may also be identical because zero edits can be drawn.
    const std::string b = seed % 3 == 0 ? random_text(rng, 40) : mutate(rng, a);
    const auto chunks = char_diff(a, b);
    const auto [old_text, new_text] = rebuild(chunks);
    ASSERT_EQ(old_text, a) << "seed " << seed;
    ASSERT_EQ(new_text, b) << "seed " << seed;
    ASSERT_TRUE(chunks_whole(chunks)) << "seed " << seed;
    for (const auto& c : chunks) ASSERT_FALSE(c.text.empty()) << "seed " << seed;
  }
}

TEST(CharDiff, SmallCases) {
  struct Case {
    std::string a, b;
    std::vector<DiffChunk> want;
  };
  // Two empty texts give no chunks at all, not an empty Equal one. In a replacement the Delete
  // comes before the Insert, and that order is part of the expected value.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"abc", "abc", {{DiffOp::Equal, "abc"}}},
      {"", "æø", {{DiffOp::Insert, "æø"}}},
      {"æø", "", {{DiffOp::Delete, "æø"}}},
      {"en kat sov",
       "en hat sov",
       {{DiffOp::Equal, "en "},
        {DiffOp::Delete, "k"},
        {DiffOp::Insert, "h"},
        {DiffOp::Equal, "at sov"}}},
      // Emoji differing only in their low surrogate are still whole chunks.
      {"x😀y",
       "x😁y",
       {{DiffOp::Equal, "x"}, {DiffOp::Delete, "😀"}, {DiffOp::Insert, "😁"}, {DiffOp::Equal, "y"}}},
      // A stray letter in common does not cut a replaced word in two.
      {"en hest løb",
       "en kato løb",
       {{DiffOp::Equal, "en "},
        {DiffOp::Delete, "hest"},
        {DiffOp::Insert, "kato"},
        {DiffOp::Equal, " løb"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(char_diff(c.a, c.b), c.want) << c.a << " -> " << c.b;
}

TEST(CharDiff, ExhaustedBudgetGivesCoarseButExactAnswer) {
  std::mt19937 rng(7);
  std::string a;
  std::string b;
  for (int i = 0; i < 20000; ++i) {
    a += kAlphabet[rng() % kAlphabet.size()];
    b += kAlphabet[rng() % kAlphabet.size()];
  }
  // The shared ends are added after the random middles, so they are the one part sure to match
  // whatever the generator gives.
  a = "fælles start\n" + a + "\nfælles slut";
  b = "fælles start\n" + b + "\nfælles slut";
  DiffBudget budget(100'000);
  const auto chunks = char_diff(a, b, budget);
  EXPECT_TRUE(budget.fell_back());
  const auto [old_text, new_text] = rebuild(chunks);
  EXPECT_EQ(old_text, a);
  EXPECT_EQ(new_text, b);
  EXPECT_TRUE(chunks_whole(chunks));
  // The common ends are still found.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().op, DiffOp::Equal);
  EXPECT_EQ(chunks.back().op, DiffOp::Equal);
}

TEST(CharDiff, SmallBudgetStillFindsCheapStructure) {
  // Scattered single edits in a long text need few steps; a modest budget
  // must not fall back for them.
  std::string a(200000, 'x');
  // The regular 'a's break up the run of 'x'. The changed places are 500, 20511 and so on up to
  // 180599, which makes ten.
  for (std::size_t i = 0; i < a.size(); i += 997) a[i] = 'a';
  std::string b = a;
  for (std::size_t i = 500; i < b.size(); i += 20011) b[i] = 'Q';
  DiffBudget budget(5'000'000);
  const auto chunks = char_diff(a, b, budget);
  EXPECT_FALSE(budget.fell_back());
  std::size_t edits = 0;
  // Counts Delete chunks, not characters. The changes lie some 20000 characters apart, so no two
  // can share a chunk.
  for (const auto& c : chunks) edits += c.op == DiffOp::Delete ? 1 : 0;
  EXPECT_EQ(edits, 10u);
  const auto [old_text, new_text] = rebuild(chunks);
  EXPECT_EQ(old_text, a);
  EXPECT_EQ(new_text, b);
}

TEST(DiffSequences, RunsAreMinimalForKnownPairs) {
  auto run = [](std::u32string a, std::u32string b) {
    DiffBudget budget;
    return penvik::diff_sequences(a, b, budget);
  };
  // ABCABBA -> CBABAC: edit distance 5.
  std::size_t edits = 0;
  // Only the sum is checked, because several shortest scripts exist. The longest common
  // subsequence has 4 characters, so 7 + 6 - 2 * 4 = 5 edits are needed.
  for (const auto& r : run(U"ABCABBA", U"CBABAC")) {
    if (r.op != DiffOp::Equal) edits += r.length;
  }
  EXPECT_EQ(edits, 5u);
  EXPECT_EQ(run(U"", U""), std::vector<DiffRun>{});
  EXPECT_EQ(run(U"ab", U"xaby"),
            (std::vector<DiffRun>{{DiffOp::Insert, 1}, {DiffOp::Equal, 2}, {DiffOp::Insert, 1}}));
}

TEST(Utf8, StrayBytesRoundTripAndUtf16Counts) {
  // A lead byte without its continuation, a byte that UTF-8 never uses and a three-byte sequence
  // cut after two, mixed with valid characters.
  const std::string bad = std::string("a\xC3") + "\xFF" + "æ\xE2\x82" + "😀";
  EXPECT_EQ(penvik::encode_utf8(penvik::decode_utf8(bad)), bad);
  // One unit each for a, æ and the newline, and two for the emoji, which needs a surrogate pair.
  EXPECT_EQ(penvik::utf16_length("aæ😀\n"), 5u);
  EXPECT_EQ(penvik::utf16_length(""), 0u);
  const auto chunks = char_diff(bad, "a😀");
  const auto [old_text, new_text] = rebuild(chunks);
  EXPECT_EQ(old_text, bad);
  EXPECT_EQ(new_text, "a😀");
}

// A large text with one change near a character of several bytes: only the
// change is reported, whole characters on both sides of it.
TEST(CharDiff, LongSameEndsAroundOneChange) {
  std::string start;
  std::string end;
  for (int i = 0; i < 2000; ++i) start += "blåbær og 😀 ";
  for (int i = 0; i < 2000; ++i) end += " ø sø";
  struct Case {
    std::string old_mid, new_mid;
    std::vector<DiffChunk> want_mid;
  };
  // ø and å differ only in their second byte, so a comparison of the common start that stops at a
  // byte must step back to the start of the character.
  const std::vector<Case> cases = {
      {"kat", "hund", {{DiffOp::Delete, "kat"}, {DiffOp::Insert, "hund"}}},
      {"ø", "å", {{DiffOp::Delete, "ø"}, {DiffOp::Insert, "å"}}},
      {"", "😀", {{DiffOp::Insert, "😀"}}},
      {"æ", "", {{DiffOp::Delete, "æ"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_mid + " -> " + c.new_mid);
    const auto chunks = char_diff(start + c.old_mid + end, start + c.new_mid + end);
    const auto [old_text, new_text] = rebuild(chunks);
    EXPECT_EQ(old_text, start + c.old_mid + end);
    EXPECT_EQ(new_text, start + c.new_mid + end);
    EXPECT_TRUE(chunks_whole(chunks));
    std::vector<DiffChunk> changes;
    for (const auto& chunk : chunks) {
      // The long Equal ends are left out of the comparison, which keeps the table short; `rebuild`
      // has already checked their contents.
      if (chunk.op != DiffOp::Equal) changes.push_back(chunk);
    }
    EXPECT_EQ(changes, c.want_mid);
    EXPECT_EQ(chunks.front().op, DiffOp::Equal);
    EXPECT_EQ(chunks.back().op, DiffOp::Equal);
  }
}
