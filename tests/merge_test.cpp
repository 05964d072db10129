/*
 * Tests the diff and merge code by a round trip: the changes between two texts, applied to the
 * first, must give the second exactly. Tables pin the precise output of small cases, seeded random
 * texts widen the range, and large texts push the code past its limits, where answers may get
 * coarser but must still be exact. Positions in a change count UTF-16 units although the strings
 * are UTF-8, so the samples mix characters of one and two units. A merge answers with changes to
 * apply to mine, not to base, and with no changes at all on conflict. The last test sends the same
 * work through the registered commands.
 */
#include "files/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/command.h"

using penvik::apply_changes;
using penvik::diff_changes;
using penvik::merge_three_way;
using penvik::MergeResult;
using penvik::TextChange;
using penvik::word_diff;

namespace {

using Changes = std::vector<TextChange>;

// Uses the program's own writer, so the tables also pin the key order and the escaping: an
// inserted line break shows up as the two characters \n in the raw strings below.
std::string json_of(const Changes& changes) {
  std::string out;
  penvik::write_text_changes(changes, out);
  return out;
}

// Ascending, non-overlapping, each within the old text.
void expect_well_formed(const Changes& changes, std::string_view old_text) {
  // Measured in UTF-16 units like from and to. The byte size would let bad positions through: an
  // emoji is four bytes but two units, æ two bytes but one unit.
  const std::uint64_t len = penvik::utf16_length(old_text);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_LE(changes[i].from, changes[i].to);
    EXPECT_LE(changes[i].to, len);
    // Touching is allowed: a change may begin exactly where the one before it ends.
    if (i > 0) {
      EXPECT_LE(changes[i - 1].to, changes[i].from);
    }
  }
}

// Each entry is one whole code point, so random texts are valid UTF-8. Three of the sixteen take
// two UTF-16 units, and the doubled line break makes about one draw in eight end a line.
const std::vector<std::string> kAlphabet = {"a", "b", "e", "n",  " ",  "æ", "ø", "å",
                                            "Ø", "😀", "👍", "\n", "\n", ".", ",", "𝄞"};

// The limit counts alphabet entries, not bytes, so 60 entries can take up to 240 bytes. Zero is a
// possible length, so empty texts occur too. The standard leaves the distribution's algorithm
// open, so a seed repeats its text only with the same standard library.
std::string random_text(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s += kAlphabet[rng() % kAlphabet.size()];
  return s;
}

// Makes zero to four edits, each removing up to five code points and putting up to five others in
// their place. Working on code points keeps an edit from cutting a character in two. With zero
// edits the text comes back unchanged, which tests the empty diff.
std::string mutate(std::mt19937& rng, const std::string& text) {
  std::u32string cps = penvik::decode_utf8(text);
  for (int e = static_cast<int>(rng() % 5); e > 0; --e) {
    // The added one lets an edit fall at the very end, and keeps the modulo from dividing by zero
    // when the text is or has become empty.
    const std::size_t p = rng() % (cps.size() + 1);
    cps.erase(p, std::min<std::size_t>(cps.size() - p, rng() % 6));
    cps.insert(p, penvik::decode_utf8(random_text(rng, 5)));
  }
  return penvik::encode_utf8(cps);
}

// A text of `lines` numbered lines with Danish letters and an emoji.
std::string numbered_lines(int lines) {
  std::string s;
  // The number makes each line distinct, so the text has as many different pieces as lines.
  for (int i = 0; i < lines; ++i) s += "linje " + std::to_string(i) + " æøå 😀\n";
  return s;
}

}  // namespace

// Every fourth seed compares two unrelated texts, the others a text with a lightly edited copy, so
// both large and small differences are met.
TEST(DiffChanges, ApplyingTheDiffGivesTheNewText) {
  for (unsigned seed = 1; seed <= 500; ++seed) {
    // A fresh engine per seed makes each round independent, so a failing seed can be run again by
    // itself.
    std::mt19937 rng(seed);
    const std::string a = random_text(rng, 60);
    const std::string b = seed % 4 == 0 ? random_text(rng, 60) : mutate(rng, a);
    const Changes changes = diff_changes(a, b);
    expect_well_formed(changes, a);
    ASSERT_EQ(apply_changes(a, changes), b) << "seed " << seed;
    // And the word diff, with its joining, keeps the same promise.
    const Changes words = word_diff(a, b);
    expect_well_formed(words, a);
    ASSERT_EQ(apply_changes(a, words), b) << "seed " << seed;
  }
}

TEST(DiffChanges, EdgeCases) {
  struct Case {
    const char* name;
    std::string a, b, want;
  };
  // An insertion has from equal to to, a deletion has an empty insert, and a replacement is one
  // change, not two. In "😀ab" the emoji takes units 0 and 1, so replacing the a gives from 2 and
  // to 3; after æ, a single unit, the same edit gives 1 and 2.
  const std::vector<Case> cases = {
      {"both empty", "", "", "[]"},
      {"same text", "en\nto\n", "en\nto\n", "[]"},
      {"gains final newline", "en\nto", "en\nto\n", R"([{"from":5,"to":5,"insert":"\n"}])"},
      {"loses final newline", "en\nto\n", "en\nto", R"([{"from":5,"to":6,"insert":""}])"},
      {"emoji shifts by two", "😀ab", "😀xb", R"([{"from":2,"to":3,"insert":"x"}])"},
      {"æ shifts by one", "æab", "æxb", R"([{"from":1,"to":2,"insert":"x"}])"},
      {"delete and insert meet", "kat\n", "hund\n", R"([{"from":0,"to":3,"insert":"hund"}])"},
      {"whole line added", "a\nc\n", "a\nb\nc\n", R"([{"from":2,"to":2,"insert":"b\n"}])"},
      {"carriage return is text", "a\r\nb", "a\nb", R"([{"from":1,"to":2,"insert":""}])"},
  };
  for (const auto& c : cases) {
    const Changes changes = diff_changes(c.a, c.b);
    EXPECT_EQ(json_of(changes), c.want) << c.name;
    EXPECT_EQ(apply_changes(c.a, changes), c.b) << c.name;
  }
}

// Pins the exact split into chunks, not just the text they add up to: the delete comes before the
// insert, and neighbouring equal chunks stay unjoined. Joining "en\n" and "t" would rebuild the
// same texts but fail here.
TEST(DiffChunks, LineAlignedOutsideChangedStretches) {
  const auto chunks = penvik::diff_chunks("en\nto\ntre\n", "en\ntø\ntre\n");
  using penvik::DiffOp;
  // The changed line is diffed by character; its newline stays an equal
  // chunk of its own beside the line-level one.
  const std::vector<penvik::DiffChunk> want = {{DiffOp::Equal, "en\n"}, {DiffOp::Equal, "t"},
                                               {DiffOp::Delete, "o"},   {DiffOp::Insert, "ø"},
                                               {DiffOp::Equal, "\n"},   {DiffOp::Equal, "tre\n"}};
  EXPECT_EQ(chunks, want);
}

// A piece keeps its newline, so "a\n" and the final "a" are different pieces with different
// symbols.
TEST(InternPieces, SymbolsStartAtThePrivateUsePlanesAndAreShared) {
  penvik::SymbolTable table;
  const auto old_pieces = penvik::split_pieces("a\nb\na");
  const auto new_pieces = penvik::split_pieces("b\nc\n");
  ASSERT_EQ(old_pieces.size(), 3u);  // "a\n", "b\n", "a"
  // Symbols are given out at first sight, so the order of these two calls matters. The new text
  // finds "b\n" already at 0xF0001, and "c\n" takes the next free one, 0xF0003. With a table for
  // each text, unlike lines would get the same symbol and compare as equal.
  EXPECT_EQ(penvik::intern_pieces(old_pieces, table), (std::u32string{0xF0000, 0xF0001, 0xF0002}));
  EXPECT_EQ(penvik::intern_pieces(new_pieces, table), (std::u32string{0xF0001, 0xF0003}));
  EXPECT_TRUE(penvik::split_pieces("").empty());
}

TEST(ApplyChanges, Cases) {
  struct Case {
    const char* name;
    std::string text;
    Changes changes;
    std::string want;
  };
  // All positions refer to the text before any change, whatever the order of the list: {4,5} and
  // {0,1} on "abcdef" replace e and a. In "a😀b" the emoji covers units 1 and 2, so position 2
  // falls back to 1 and the x lands before it.
  const std::vector<Case> cases = {
      {"no changes", "æble", {}, "æble"},
      {"past the end acts as the end", "abc", {{10, 12, "!"}}, "abc!"},
      {"applied in from order", "abcdef", {{4, 5, "E"}, {0, 1, "A"}}, "AbcdEf"},
      {"equal from keeps given order", "ab", {{1, 1, "x"}, {1, 1, "y"}}, "axyb"},
      {"utf-16 positions", "😀æb", {{3, 4, "B"}}, "😀æB"},
      {"inside a surrogate pair maps to its start", "a😀b", {{2, 2, "x"}}, "ax😀b"},
      {"replace an emoji", "a😀b", {{1, 3, "ø"}}, "aøb"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_changes(c.text, c.changes), c.want) << c.name;
}

TEST(MergeThreeWay, Rules) {
  struct Case {
    const char* name;
    std::string base, mine, theirs;
    bool conflict;
    std::string changes;
  };
  const std::vector<Case> cases = {
      {"theirs unchanged", "a\nb\n", "a\nB\n", "a\nb\n", false, "[]"},
      {"mine unchanged", "a\nb\n", "a\nb\n", "a\nbø\n", false,
       R"([{"from":3,"to":3,"insert":"ø"}])"},
      {"identical edits conflict", "a\nb\n", "a\nx\n", "a\nx\n", true, "[]"},
      {"empty base conflicts", "", "mit", "dit", true, "[]"},
      {"empty base, only theirs", "", "", "dit", false, R"([{"from":0,"to":0,"insert":"dit"}])"},
      {"same line conflicts", "en to tre\n", "EN to tre\n", "en to TRE\n", true, "[]"},
      {"two insertions at one place conflict", "a\nb\n", "a\nX\nb\n", "a\nY\nb\n", true, "[]"},
      {"line 1 and line 3 merge, shifted", "en\nto\ntre\n", "ééén\nto\ntre\n", "en\nto\nTRE\n",
       false, R"([{"from":8,"to":11,"insert":"TRE"}])"},
      {"theirs earlier is not shifted", "en\nto\ntre\n", "en\nto\ntreeee\n", "EN\nto\ntre\n", false,
       R"([{"from":0,"to":2,"insert":"EN"}])"},
      // Mine replaces line 1 up to its newline; theirs inserts at the start
      // of line 2. The change ending at a line start does not touch it.
      {"insert at line start after a change ending with the newline", "en\nto\n", "et\nto\n",
       "en\nny to\n", false, R"([{"from":3,"to":3,"insert":"ny "}])"},
      {"emoji in mine shifts theirs by two", "a\nb\nc\n", "😀a\nb\nc\n", "a\nb\nC\n", false,
       R"([{"from":6,"to":7,"insert":"C"}])"},
  };
  for (const auto& c : cases) {
    const MergeResult r = merge_three_way(c.base, c.mine, c.theirs);
    EXPECT_EQ(r.conflict, c.conflict) << c.name;
    EXPECT_EQ(json_of(r.changes), c.changes) << c.name;
    // Only when mine equals base must the merge turn mine into theirs; when both sides were edited
    // the result differs from each of them.
    if (!r.conflict && c.mine == c.base) {
      EXPECT_EQ(apply_changes(c.mine, r.changes), c.theirs) << c.name;
    }
  }
  // Where mine changed a line the newline ending the other side's change
  // sits on, the insertion lands after mine's replacement.
  const MergeResult r = merge_three_way("en\nto\n", "ENNN\nto\n", "en\nny to\n");
  ASSERT_FALSE(r.conflict);
  EXPECT_EQ(apply_changes("ENNN\nto\n", r.changes), "ENNN\nny to\n");
}

// With mine equal to base no position has to move, so the merge must match the plain diff change
// for change. The other way round the answer is a default MergeResult, because mine already holds
// the only edit.
TEST(MergeThreeWay, UnchangedSideGivesTheOther) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::string base = random_text(rng, 80);
    const std::string edited = mutate(rng, base);
    const MergeResult theirs_only = merge_three_way(base, base, edited);
    ASSERT_FALSE(theirs_only.conflict) << "seed " << seed;
    ASSERT_EQ(theirs_only.changes, diff_changes(base, edited)) << "seed " << seed;
    ASSERT_EQ(apply_changes(base, theirs_only.changes), edited) << "seed " << seed;
    const MergeResult mine_only = merge_three_way(base, edited, base);
    ASSERT_EQ(mine_only, MergeResult{}) << "seed " << seed;
  }
}

TEST(MergeThreeWay, EditsOnSeparateLinesCombine) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
      std::string line = random_text(rng, 12);
      // A line break inside the random part would make one entry two lines and upset the numbering
      // the edits below depend on.
      std::erase(line, '\n');
      lines.push_back("L" + std::to_string(i) + " " + line + "\n");
    }
    auto join = [](const std::vector<std::string>& ls) {
      std::string s;
      for (const auto& l : ls) s += l;
      return s;
    };
    // Lines are distinct, so the line diff has one answer. Mine edits lines
    // 0, 4, 8, theirs lines 2, 6, 10.
    std::vector<std::string> mine = lines;
    std::vector<std::string> theirs = lines;
    std::vector<std::string> both = lines;
    // The odd lines are left alone, so an unchanged line separates each edit of mine from the
    // nearest one of theirs. That is why no seed may report a conflict.
    for (std::size_t i = 0; i < lines.size(); i += 4) {
      std::string edit = random_text(rng, 8);
      std::erase(edit, '\n');
      mine[i] = both[i] = "L" + std::to_string(i) + edit + "ø\n";
    }
    for (std::size_t i = 2; i < lines.size(); i += 4) {
      std::string edit = random_text(rng, 8);
      std::erase(edit, '\n');
      theirs[i] = both[i] = "😀L" + std::to_string(i) + edit + "\n";
    }
    const MergeResult r = merge_three_way(join(lines), join(mine), join(theirs));
    ASSERT_FALSE(r.conflict) << "seed " << seed;
    ASSERT_EQ(apply_changes(join(mine), r.changes), join(both)) << "seed " << seed;
  }
}

// A run of letters and digits is one token, "2½" included, and so is a run of spaces. Punctuation
// and emoji stand alone, so "..." gives three tokens. Nothing is dropped: the tokens joined
// together give the text back.
TEST(WordDiff, Tokens) {
  const auto tokens = penvik::word_diff_tokens("Hej, verden...  2½ æø😀\tx");
  const std::vector<std::string_view> want = {"Hej", ",",  " ", "verden", ".", ".",  ".",
                                              "  ",  "2½", " ", "æø",     "😀", "\t", "x"};
  EXPECT_EQ(tokens, want);
  EXPECT_TRUE(penvik::word_diff_tokens("").empty());
}

TEST(WordDiff, Examples) {
  struct Case {
    const char* name;
    std::string a, b, want;
  };
  // Changed words with one space between them become one change: "kat" at 3 to 6 and "sov" at 7 to
  // 10 join into 3 to 10, the space repeated in the insert. A gap of ", " or of three spaces keeps
  // them apart. Three spaces are a single token, so the length of the gap decides, not its token
  // count.
  const std::vector<Case> cases = {
      {"identical", "en kat sov", "en kat sov", "[]"},
      {"one letter replaces the word", "en kat sov", "en hat sov",
       R"([{"from":3,"to":6,"insert":"hat"}])"},
      {"words apart by one space join", "en kat sov her", "en hund løb her",
       R"([{"from":3,"to":10,"insert":"hund løb"}])"},
      {"words apart by comma and space stay two", "en kat, sov her", "en hund, løb her",
       R"([{"from":3,"to":6,"insert":"hund"},{"from":8,"to":11,"insert":"løb"}])"},
      {"punctuation per character", "ja...", "ja..", R"([{"from":4,"to":5,"insert":""}])"},
      {"emoji shifts by two", "😀 kat", "😀 hat", R"([{"from":3,"to":6,"insert":"hat"}])"},
      {"gap of three spaces stays apart", "a   b", "x   y",
       R"([{"from":0,"to":1,"insert":"x"},{"from":4,"to":5,"insert":"y"}])"},
  };
  for (const auto& c : cases) {
    const Changes changes = word_diff(c.a, c.b);
    EXPECT_EQ(json_of(changes), c.want) << c.name;
    EXPECT_EQ(apply_changes(c.a, changes), c.b) << c.name;
  }
}

TEST(LargeTexts, MoreThan130000LinesTakeTheCharacterPath) {
  const std::string a = numbered_lines(70000);
  std::string b = a;
  b.replace(b.find("linje 12345 "), 11, "LINJE 12345");
  b.insert(b.find("linje 65000 "), "ny linje\n");
  // Checks the premise: 70,000 and 70,001 pieces make 140,001. If the limit were raised above
  // that, the test would fail here instead of quietly testing the line path.
  ASSERT_GT(penvik::split_pieces(a).size() + penvik::split_pieces(b).size(), penvik::kMaxSymbols);
  const Changes changes = diff_changes(a, b);
  // The two edits lie far apart and must stay two changes, so the character path may not lump them
  // into one big replacement.
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(apply_changes(a, changes), b);
}

TEST(LargeTexts, WordDiffAboveTheTokenLimitEqualsTheLineDiff) {
  // The eight are the word, the number, the letters, the emoji, three spaces and the line break:
  // 120,000 tokens in each text.
  const std::string a = numbered_lines(15000);  // 8 tokens a line
  std::string b = a;
  b.replace(b.find("linje 777 "), 5, "linie");
  const Changes words = word_diff(a, b);
  EXPECT_EQ(words, diff_changes(a, b));
  // Letters, not the whole word: the word tokens were never compared.
  ASSERT_EQ(words.size(), 1u);
  // From "linje" to "linie" only the j changes. A word diff would have replaced all five letters.
  EXPECT_EQ(words[0].insert, "i");
  EXPECT_EQ(words[0].to - words[0].from, 1u);
}

TEST(LargeTexts, PairBeyondTheBudgetIsStillExact) {
  // Unrelated random texts of over a megabyte in more than 130,000 lines:
  // the character diff runs out of budget and answers coarsely.
  std::mt19937 rng(42);
  // An alphabet entry averages 29/16 bytes, so 1.2 million bytes hold about 660,000 entries. One
  // in eight is a line break, which gives roughly 83,000 lines in each text.
  std::string a;
  std::string b;
  while (a.size() < 1'200'000) a += kAlphabet[rng() % kAlphabet.size()];
  while (b.size() < 1'200'000) b += kAlphabet[rng() % kAlphabet.size()];
  a = "fælles begyndelse\n" + a + "\nfælles slutning\n";
  b = "fælles begyndelse\n" + b + "\nfælles slutning\n";
  penvik::DiffBudget budget;
  const auto chunks = penvik::char_diff(a, b, budget);
  // diff_changes takes no budget to look at, so the pair is first run through char_diff to prove
  // that it really uses one up.
  EXPECT_TRUE(budget.fell_back());
  const Changes changes = diff_changes(a, b);
  expect_well_formed(changes, a);
  EXPECT_EQ(apply_changes(a, changes), b);
  const MergeResult r = merge_three_way(a, a, b);
  ASSERT_FALSE(r.conflict);
  EXPECT_EQ(apply_changes(a, r.changes), b);
}

TEST(LargeTexts, EveryLineChangedBeyondTheLineBudgetIsStillExact) {
  // 2 x 40,000 distinct lines, none shared: the line diff gives up and the
  // changed stretch goes to the character diff, which gives up in turn.
  std::mt19937 rng(3);
  std::string a;
  std::string b;
  for (int i = 0; i < 40000; ++i) {
    a += "gammel " + std::to_string(i) + " " + random_text(rng, 6) + "\n";
    b += "ny " + std::to_string(i) + " æ😀 " + random_text(rng, 6) + "\n";
  }
  const Changes changes = diff_changes(a, b);
  expect_well_formed(changes, a);
  EXPECT_EQ(apply_changes(a, changes), b);
  // Each line has at least four tokens, so each text has at least 160,000, more than in the token
  // limit test above. This answer therefore comes from the line diff as well.
  const Changes words = word_diff(a, b);
  expect_well_formed(words, a);
  EXPECT_EQ(apply_changes(a, words), b);
}

TEST(Commands, MergeTextsAndWordDiffAnswerJson) {
  // Must run before the lookups, which find commands by name. The null checks come before the
  // pointers are called through.
  penvik::register_merge_commands();
  const auto* merge = penvik::find_bound_command("merge_texts");
  const auto* words = penvik::find_bound_command("word_diff");
  ASSERT_NE(merge, nullptr);
  ASSERT_NE(words, nullptr);
  const penvik::CallContext ctx;

  auto r =
      (*merge)(ctx, penvik::Json{{"base", "a\nb\n"}, {"mine", "a\nb\n"}, {"theirs", "a\nbø\n"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(penvik::to_compact(*r),
            R"({"conflict":false,"changes":[{"from":3,"to":3,"insert":"ø"}]})");
  // A conflict is a successful answer with an empty list, not an error.
  r = (*merge)(ctx, penvik::Json{{"base", ""}, {"mine", "x"}, {"theirs", "y"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(penvik::to_compact(*r), R"({"conflict":true,"changes":[]})");

  // The unknown key "extra" is ignored, while a missing key, as below, is refused.
  r = (*words)(ctx, penvik::Json{{"old", "en kat sov"}, {"new", "en hat sov"}, {"extra", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(penvik::to_compact(*r), R"([{"from":3,"to":6,"insert":"hat"}])");

  r = (*merge)(ctx, penvik::Json{{"base", ""}, {"mine", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid args `theirs` for command `merge_texts`: command merge_texts missing "
            "required key theirs");
  r = (*words)(ctx, penvik::Json{{"old", 1}, {"new", ""}});
  ASSERT_FALSE(r);
  // Only the start is compared; the wording after the colon is left open.
  EXPECT_TRUE(r.error().message.starts_with("invalid args `old` for command `word_diff`: "));
}
