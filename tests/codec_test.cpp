// The text codec: detection, repair, newlines and byte-exact round trips.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "core/language.h"
#include "files/files.h"

namespace penvik {
namespace {

// Binary mode keeps each CR and LF as stored, which the newline tests depend on. A file that
// cannot be opened fails the check but still returns an empty string, so the comparisons after it
// fail as well; look for the file name in the first message.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PENVIK_TEST_DATA) + "/codec/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes ints so that letters and values above 0x7F can stand in one list without a narrowing
// error. The length comes from the list, so zero bytes, as in UTF-16 text, are kept where a C
// string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Reads like the file layer does: decode, then normalize.
struct Read {
  std::string text;
  TextEncoding encoding;
  LineEnding ending;
  bool mixed;
  std::uint64_t repaired;
};

// A refused file fails the check and gives an empty Read. Tests that expect a refusal therefore
// call decode_text themselves.
Read read(std::string_view file) {
  auto decoded = decode_text(file);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
  if (!decoded) return {};
  auto n = normalize_newlines(decoded->text);
  return {n.text, decoded->encoding, n.line_ending, n.mixed, decoded->repaired};
}

struct FixtureCase {
  const char* file;
  TextEncoding encoding;
  LineEnding ending;
  // Together with repaired this picks the rows that the byte comparison skips: one LineEnding
  // cannot restore two styles, and a repaired byte is written back as valid UTF-8.
  bool mixed;
  std::uint64_t repaired;
  const char* text;  // after decoding and normalizing
};

// Only a leading mark is taken off: the second one in utf16le-inner-bom.md stays in the text as EF
// BB BF. That literal is split because \xBF followed by A would be read as one longer hex escape.
// In cp1252-c1.txt the five bytes that Windows-1252 leaves undefined become the control characters
// of the same number, 81 as U+0081 (C2 81), so they can be written back. A file without newlines
// counts as LF.
const FixtureCase kFixtures[] = {
    {"utf8-lf.md", TextEncoding::Utf8, LineEnding::Lf, false, 0,
     "Smørrebrød og æblegrød\nLinje to 😀\n"},
    {"utf8-bom-crlf.md", TextEncoding::Utf8Bom, LineEnding::CrLf, false, 0, "Æbler\nPærer\n"},
    {"utf16le-crlf.md", TextEncoding::Utf16Le, LineEnding::CrLf, false, 0,
     "Kære læser\nHilsen 😀\n"},
    {"utf16be-lf.md", TextEncoding::Utf16Be, LineEnding::Lf, false, 0, "Blåbær\nsyltetøj\n"},
    {"utf16le-inner-bom.md", TextEncoding::Utf16Le, LineEnding::Lf, false, 0,
     "\xEF\xBB\xBF"
     "A\n"},
    {"cp1252-crlf.txt", TextEncoding::Windows1252, LineEnding::CrLf, false, 0,
     "Smørrebrød – 5 €\n“citat” ‰\n"},
    {"cp1252-c1.txt", TextEncoding::Windows1252, LineEnding::Lf, false, 0,
     "Sø \xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D €\n"},
    {"cr-only.md", TextEncoding::Utf8, LineEnding::Cr, false, 0, "a\nb\nc"},
    {"utf8-stray.md", TextEncoding::Utf8, LineEnding::Lf, false, 1, "æøå é\n"},
    {"mixed.md", TextEncoding::Utf8, LineEnding::CrLf, true, 0, "a\nb\nc\n"},
    {"empty.md", TextEncoding::Utf8, LineEnding::Lf, false, 0, ""},
    {"bom-only.md", TextEncoding::Utf8Bom, LineEnding::Lf, false, 0, ""},
};

TEST(Codec, FixturesDecodeToTheirTextAndForm) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.file);
    Read r = read(fixture(c.file));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(encoding_name(r.encoding), encoding_name(c.encoding));
    EXPECT_EQ(line_ending_name(r.ending), line_ending_name(c.ending));
    EXPECT_EQ(r.mixed, c.mixed);
    EXPECT_EQ(r.repaired, c.repaired);
  }
}

TEST(Codec, FixturesNeitherRepairedNorMixedEncodeBackToTheSameBytes) {
  int checked = 0;
  for (const auto& c : kFixtures) {
    if (c.mixed || c.repaired > 0) continue;
    SCOPED_TRACE(c.file);
    const std::string file = fixture(c.file);
    Read r = read(file);
    auto back = encode_text(r.text, r.ending, r.encoding);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, file);
    ++checked;
  }
  // Ten of the twelve rows qualify today. The floor makes the test fail if the skip above ever
  // leaves too little to compare.
  EXPECT_GT(checked, 8);
}

TEST(Codec, DamagedMarkedFilesAreRefusedInTheInterfaceLanguage) {
  for (const char* file :
       {"damaged-bom.md", "damaged-utf16-odd.md", "damaged-utf16-surrogate.md"}) {
    SCOPED_TRACE(file);
    // The language has to be set before the decode, because the error carries its finished
    // message.
    set_ui_english(false);
    auto da = decode_text(fixture(file));
    ASSERT_FALSE(da);
    EXPECT_EQ(da.error().message,
              "Filen har en beskadiget tekstkodning. Originalen er ikke ændret.");
    set_ui_english(true);
    auto en = decode_text(fixture(file));
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error().message,
              "The file has damaged text encoding. The original has not been changed.");
  }
  // The language is not tied to an object and outlives the test, so Danish is put back for the
  // tests that follow.
  set_ui_english(false);
  // A marked file is never repaired, even where one stray byte would be.
  EXPECT_FALSE(decode_text(bytes({0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA6, 0xE9})));
  // A lone low surrogate, and a high one followed by no low one, in big-endian.
  EXPECT_FALSE(decode_text(bytes({0xFE, 0xFF, 0xDC, 0x00})));
  EXPECT_FALSE(decode_text(bytes({0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x41})));
  // FF FE alone is an empty UTF-16 text.
  auto empty16 = decode_text(bytes({0xFF, 0xFE}));
  ASSERT_TRUE(empty16);
  EXPECT_EQ(empty16->encoding, TextEncoding::Utf16Le);
  EXPECT_EQ(empty16->text, "");
}

// The rule behind the rows: well-formed sequences above ASCII are counted against stray bytes, and
// the file is repaired as UTF-8 when the first count is at least the second. Otherwise all of it
// is read as Windows-1252. "ø" with E2 82 is one against two, so even the good C3 B8 becomes "Ã¸";
// "øø" with the same end is two against two and is repaired. A repaired byte takes its
// Windows-1252 meaning, so ED A0 80 gives í, a no-break space and €.
TEST(Codec, StrayBytesRepairOnlyWhileUtf8Dominates) {
  struct Case {
    const char* why;
    std::string file;
    TextEncoding encoding;
    // Zero whenever the whole file is read as Windows-1252: there the bytes simply have their own
    // meaning, and nothing was replaced.
    std::uint64_t repaired;
    std::string text;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"no UTF-8 above ASCII: the whole file is Windows-1252",
       bytes({'S', 'm', 0xF8, 'r', 'r', 'e', 'b', 'r', 0xF8, 'd'}), TextEncoding::Windows1252, 0,
       "Smørrebrød"},
      {"three good letters, one stray byte", "æøå" + bytes({0xE9}), TextEncoding::Utf8, 1, "æøåé"},
      {"one é against two stray bytes", e_acute + bytes({0xE9, 0xE9}), TextEncoding::Windows1252, 0,
       "Ã©éé"},
      {"a tie repairs", e_acute + bytes({0xE9}), TextEncoding::Utf8, 1, "éé"},
      {"an incomplete sequence at the end counts as two stray bytes", "ø" + bytes({0xE2, 0x82}),
       TextEncoding::Windows1252, 0, "Ã¸â‚"},
      {"the same after two good letters repairs", "øø" + bytes({0xE2, 0x82}), TextEncoding::Utf8, 2,
       "øøâ‚"},
      {"a surrogate encoded in UTF-8 is ill-formed byte by byte", "æøå" + bytes({0xED, 0xA0, 0x80}),
       TextEncoding::Utf8, 3, "æøå\xC3\xAD\xC2\xA0€"},
      {"an overlong slash is two stray bytes", "æøå" + bytes({0xC0, 0xAF}), TextEncoding::Utf8, 2,
       "æøåÀ¯"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = decode_text(c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(encoding_name(d->encoding), encoding_name(c.encoding));
    EXPECT_EQ(d->repaired, c.repaired);
    EXPECT_EQ(d->text, c.text);
  }
}

// Each newline is counted as CRLF, LF or CR, with a CR directly before an LF belonging to the
// pair. The largest count gives the style, ties go to CRLF, then LF, then CR, and more than one
// kind makes the text mixed. Whatever the style, every newline comes out as "\n".
TEST(Codec, NewlineCountsDecideTheStyle) {
  struct Case {
    std::string in;
    LineEnding ending;
    bool mixed;
    std::string out;
  };
  const Case cases[] = {
      {"", LineEnding::Lf, false, ""},
      {"no newline", LineEnding::Lf, false, "no newline"},
      {"a\r\nb\nc", LineEnding::CrLf, true, "a\nb\nc"},    // CRLF wins its ties
      {"a\rb\nc", LineEnding::Lf, true, "a\nb\nc"},        // LF wins over CR on a tie
      {"a\rb\rc\nd", LineEnding::Cr, true, "a\nb\nc\nd"},  // two CR beat one LF
      {"a\r\r\nb", LineEnding::CrLf, true, "a\n\nb"},      // CR CR LF: one CR, one CRLF
      {"end\r", LineEnding::Cr, false, "end\n"},           // a lone CR at the end
      {"x\r\ny\r\n", LineEnding::CrLf, false, "x\ny\n"},
      {"\n\r\n\r", LineEnding::CrLf, true, "\n\n\n"},  // one of each: CRLF
  };
  for (const auto& c : cases) {
    // PrintToString escapes CR and LF, which would otherwise be invisible in the trace.
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto n = normalize_newlines(c.in);
    EXPECT_EQ(n.text, c.out);
    EXPECT_EQ(line_ending_name(n.line_ending), line_ending_name(c.ending));
    EXPECT_EQ(n.mixed, c.mixed);
  }
  EXPECT_EQ(to_line_ending("a\nb\n", LineEnding::CrLf), "a\r\nb\r\n");
  EXPECT_EQ(to_line_ending("a\nb\n", LineEnding::Cr), "a\rb\r");
  EXPECT_EQ(to_line_ending("a\nb\n", LineEnding::Lf), "a\nb\n");
}

TEST(Codec, EncodingWritesMarksAndRefusesWhatWindows1252CannotHold) {
  auto euro = encode_text("€", LineEnding::Lf, TextEncoding::Windows1252);
  ASSERT_TRUE(euro);
  EXPECT_EQ(*euro, bytes({0x80}));
  auto arrow = encode_text("a → b", LineEnding::Lf, TextEncoding::Windows1252);
  // A character without a Windows-1252 byte is refused with a kind of its own, not replaced by a
  // question mark, so the caller can tell this failure from others.
  ASSERT_FALSE(arrow);
  EXPECT_EQ(arrow.error().kind, SaveError::Kind::Unencodable);
  // U+0080 is a C1 control that byte 80 does not stand for.
  EXPECT_FALSE(encode_text("\xC2\x80", LineEnding::Lf, TextEncoding::Windows1252));

  auto bom = encode_text("a\nb", LineEnding::CrLf, TextEncoding::Utf8Bom);
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, bytes({0xEF, 0xBB, 0xBF, 'a', '\r', '\n', 'b'}));
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 3D, give D83D and its lower ten, 200, give
  // DE00, each written low byte first. The newline becomes a CR of two bytes after them.
  auto le = encode_text("😀\n", LineEnding::Cr, TextEncoding::Utf16Le);
  ASSERT_TRUE(le);
  EXPECT_EQ(*le, bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE, 0x0D, 0x00}));
  auto be = encode_text("ø", LineEnding::Lf, TextEncoding::Utf16Be);
  ASSERT_TRUE(be);
  EXPECT_EQ(*be, bytes({0xFE, 0xFF, 0x00, 0xF8}));
  // Text that is not UTF-8 has no UTF-16 form.
  EXPECT_FALSE(encode_text(bytes({'a', 0xFF}), LineEnding::Lf, TextEncoding::Utf16Le));
}

// Random texts written in every form read back as the same text and form.
TEST(Codec, PropertyEveryFormRoundTripsRandomTexts) {
  // The seed is constant and the numbers are cut with % instead of a library distribution, so the
  // same texts come up on every platform and a failure can be repeated.
  std::mt19937 rng(20261213);
  // The newline stands twice to make it more frequent. The last entry is a byte order mark, which
  // has to survive inside a text.
  const std::vector<std::string> wide = {"a", "B", " ", "æ",  "ø",  "å",  "Ø",  "€",
                                         "–", "“", "😀", "中", "\t", "\n", "\n", "\xEF\xBB\xBF"};
  // Letters whose Windows-1252 bytes can never line up as valid UTF-8.
  const std::vector<std::string> narrow = {"a", "Z", " ", "æ", "ø",  "å",
                                           "Æ", "Ø", "Å", "é", "\n", "\n"};
  const TextEncoding unicode[] = {TextEncoding::Utf8Bom, TextEncoding::Utf16Le,
                                  TextEncoding::Utf16Be};
  const LineEnding endings[] = {LineEnding::Lf, LineEnding::CrLf, LineEnding::Cr};
  for (int round = 0; round < 400; ++round) {
    // Every fourth round, 100 of the 400, goes to Windows-1252; the others try the four Unicode
    // forms.
    const bool cp1252 = round % 4 == 0;
    const auto& alphabet = cp1252 ? narrow : wide;
    std::string text;
    std::size_t len = rng() % 60;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    // Plain ASCII is read as UTF-8, so without this letter the encoding check below would fail.
    if (cp1252) text += "ø";                                      // at least one letter above ASCII
    // Plain UTF-8 with a leading mark would be read back as Utf8Bom, with the mark gone from the
    // text.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.insert(0, "x");  // no mark at the start of Utf8
    for (LineEnding ending : endings) {
      std::vector<TextEncoding> targets;
      if (cp1252) {
        targets = {TextEncoding::Windows1252};
      } else {
        targets.assign(std::begin(unicode), std::end(unicode));
        targets.push_back(TextEncoding::Utf8);
      }
      for (TextEncoding enc : targets) {
        SCOPED_TRACE(testing::PrintToString(text) + " " + std::string(encoding_name(enc)) + " " +
                     std::string(line_ending_name(ending)));
        auto file = encode_text(text, ending, enc);
        ASSERT_TRUE(file);
        Read r = read(*file);
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.encoding, enc);
        EXPECT_FALSE(r.mixed);
        // A text without a newline holds no trace of the ending it was written with and reads back
        // as LF.
        if (text.find('\n') != std::string::npos) {
          EXPECT_EQ(r.ending, ending);
        }
      }
    }
  }
}

// Any bytes decode (unless behind a mark), and every file that was neither
// repaired nor mixed is written back byte for byte.
TEST(Codec, PropertyArbitraryBytesRoundTripUnlessRepairedOrMixed) {
  std::mt19937 rng(7);
  // Whole characters, their cut-off beginnings and single high bytes. Neighbours can join into
  // something new: C3 followed by 80 is a valid À.
  const std::vector<std::string> pieces = {"a",        "\r",           "\n",       "\r\n",
                                           "\xC3\xB8", "\xE2\x82\xAC", "\xF8",     "\x80",
                                           "\x9D",     "\xC3",         "\xE2\x82", "\xFF"};
  int kept = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string file;
    std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) {
      // About one step in three adds any byte at all; the others take a piece, as purely random
      // bytes would seldom form valid sequences.
      if (rng() % 3 == 0) {
        file.push_back(static_cast<char>(rng() % 256));
      } else {
        file += pieces[rng() % pieces.size()];
      }
    }
    auto d = decode_text(file);
    const bool marked = file.rfind("\xEF\xBB\xBF", 0) == 0 || file.rfind("\xFF\xFE", 0) == 0 ||
                        file.rfind("\xFE\xFF", 0) == 0;
    // The check goes one way: a refusal requires a mark, but a file with a mark may well decode.
    if (!d) {
      EXPECT_TRUE(marked) << testing::PrintToString(file);
      continue;
    }
    auto n = normalize_newlines(d->text);
    if (d->repaired > 0 || n.mixed) continue;
    auto back = encode_text(n.text, n.line_ending, d->encoding);
    ASSERT_TRUE(back) << testing::PrintToString(file);
    EXPECT_EQ(*back, file) << testing::PrintToString(file);
    ++kept;
  }
  // Guards the loop against passing emptily, should nearly every file be skipped as repaired or
  // mixed.
  EXPECT_GT(kept, 500);
}

}  // namespace
}  // namespace penvik
