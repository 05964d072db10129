/*
 * Checks that authorship survives the round trip between a text and the trailer at its end.
 * Authors with spans go into write_annotations, the text it returns goes through
 * parse_annotations, and the body, authors and trailer that come out are compared with what went
 * in. Spans are half-open pairs of UTF-16 offsets, while the ranges in a trailer are a start and a
 * length in grapheme clusters, so many expected values are conversions between the two. A parsed
 * trailer can be handed back to the writer, which then reuses its form.
 */
#include "history/annotations.h"

#include <gtest/gtest.h>

#include "platform/hash.h"

namespace penvik {
namespace {

const Author kAne{AuthorKind::Human, "Ane", std::nullopt};

Authorship by(Author author, std::vector<Span> spans) {
  return Authorship{std::move(author), std::move(spans)};
}

// A trailer as the writer makes it for `body`, with the given entry lines.
std::string trailer_for(std::string_view body, std::uint64_t clusters,
                        std::vector<std::string> entries, std::string_view name = "Annotations") {
  // The range starts at 0 and its length comes from the caller, not from `body`, so `clusters` has
  // to be the body's count of grapheme clusters to match what the writer makes. Nothing follows
  // the closing dots; tests that need a final line feed add it themselves.
  std::string out = "---\n" + std::string(name) + ": 0," + std::to_string(clusters) +
                    " SHA-256 " + sha256_hex(body).substr(0, 20) + "  \n";
  for (const auto& e : entries) out += e + "  \n";
  return out + "...";
}

TEST(Annotations, NewTrailerHasTheDocumentedLayout) {
  // With a null trailer the writer uses its defaults: the name Annotations, a blank line before
  // the dashes, 20 digest digits and one line feed after the dots.
  std::string written = write_annotations("abcdefghij", {by(kAne, {{0, 10}})}, nullptr, LineEnding::Lf);
  EXPECT_EQ(written,
            "abcdefghij\n\n---\nAnnotations: 0,10 SHA-256 72399361da6a7754fec9  \n@Ane: 0,10  \n...\n");

  auto parsed = parse_annotations(written, LineEnding::Lf);
  EXPECT_EQ(parsed.body, "abcdefghij");
  ASSERT_TRUE(parsed.trailer);
  EXPECT_TRUE(parsed.trailer->verified);
  EXPECT_EQ(parsed.trailer->name, "Annotations");
  EXPECT_EQ(parsed.trailer->separator, "\n\n");
  EXPECT_EQ(parsed.trailer->tail, "\n");
  EXPECT_EQ(parsed.trailer->hash_length, 20u);
  EXPECT_EQ(parsed.authors, (std::vector<Authorship>{by(kAne, {{0, 10}})}));
  EXPECT_TRUE(parsed.blocks.empty());
}

TEST(Annotations, TextsWithoutAValidEndingHaveNoTrailer) {
  const std::string good_header = "Annotations: 0,1 SHA-256 " + std::string(20, 'a') + "\n";
  // These texts lack the dashes or a closing line of exactly three dots, or have one bad part in
  // between, such as a digest one digit short of 20 or one over 64, a lower-case algorithm name or
  // an entry without ranges. A single bad part rejects the whole trailer, and the text then comes
  // back uncut as the body.
  const std::string cases[] = {
      "...",
      "x\n....",
      "x\n...x",
      "---\n" + good_header + "@Ane: 0\n...\n",  // no LF before its "---"
      "x\n\n---\n" + good_header + "@Ane: 0,3 x\n...\n",  // x is no range
      "x\n\n---\nAnnotations: 0,1 SHA-256 " + std::string(19, 'a') + "\n...\n",
      "x\n\n---\nAnnotations: 0,1 SHA-256 " + std::string(65, 'a') + "\n...\n",
      "x\n\n---\nAnnotations: 0,1 sha-256 " + std::string(20, 'a') + "\n...\n",
      "x\n\n---\n" + good_header + "---\n@Ane: 0\n...\n",
      "x\n\n---\n" + good_header + "@Ane:\n...\n",
  };
  for (const auto& text : cases) {
    auto parsed = parse_annotations(text, LineEnding::Lf);
    EXPECT_FALSE(parsed.trailer) << text;
    EXPECT_EQ(parsed.body, text);
    EXPECT_TRUE(parsed.authors.empty());
  }
}

TEST(Annotations, EntryKeysGiveNamesIdentifiersAndKinds) {
  std::string body = "0123456789";
  std::string text = body + "\n\n" +
                     trailer_for(body, 10,
                                 {"@Ane <ane-1>: 4", "&<m1>: 0,2", "*Bog: 1,2", "#Ane: 0,3",
                                  "@Bo: 0,2", "  7,3", "@Cy\\:x: 9"});
  auto parsed = parse_annotations(text, LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer);
  // Ranges turn into half-open spans: "4" has the default length 1 and gives {4, 5}, and "7,3"
  // gives {7, 10}, added to Bo's spans. The "#Ane" entry is accepted but yields no author, so
  // seven lines give five.
  const std::vector<Authorship> expected{
      by({AuthorKind::Human, "Ane", "ane-1"}, {{4, 5}}),
      by({AuthorKind::Ai, "", "m1"}, {{0, 2}}),
      by({AuthorKind::Reference, "Bog", std::nullopt}, {{1, 3}}),
      by({AuthorKind::Human, "Bo", std::nullopt}, {{0, 2}, {7, 10}}),
      by({AuthorKind::Human, "Cy:x", std::nullopt}, {{9, 10}}),
  };
  EXPECT_EQ(parsed.authors, expected);
}

TEST(Annotations, UpperCaseAndLongDigestsAreAcceptedAndKeptInLength) {
  std::string body = "Hej";
  std::string full = sha256_hex(body);
  // Shortest, middle and longest accepted length. A shorter digest is the front part of the full
  // one, so verification can compare only as many digits as the header holds.
  for (std::size_t digits : {20u, 40u, 64u}) {
    std::string upper = full.substr(0, digits);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::string text = body + "\n---\nAnnotations: 0,3 SHA-256 " + upper + "\n@Ane: 0,3\n...";
    auto parsed = parse_annotations(text, LineEnding::Lf);
    ASSERT_TRUE(parsed.trailer) << digits;
    EXPECT_TRUE(parsed.trailer->verified);
    EXPECT_EQ(parsed.trailer->hash_length, digits);
    // Rewritten after an edit, the digest keeps its length.
    std::string again = write_annotations("Hej!", parsed.authors, &*parsed.trailer, LineEnding::Lf);
    EXPECT_NE(again.find(" SHA-256 " + sha256_hex("Hej!").substr(0, digits) + "  \n"),
              std::string::npos);
  }
}

TEST(Annotations, UnchangedTrailerIsWrittenBackByteForByte) {
  // Not verified (wrong digest), a foreign header name, odd separator and tail.
  std::string text = "Tekst her\n\n\n---\nAuthors: 0,9 SHA-256 " + std::string(24, '0') +
                     "\n@Ane: 0,5\n  6,3\n&Bot <b>: 5\n...\n\n  ";
  auto parsed = parse_annotations(text, LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer);
  EXPECT_FALSE(parsed.trailer->verified);
  EXPECT_EQ(parsed.trailer->name, "Authors");
  EXPECT_EQ(parsed.trailer->separator, "\n\n\n");
  EXPECT_EQ(parsed.trailer->tail, "\n\n  ");
  // Body and authors are exactly what was read, so the old trailer is copied, wrong digest and
  // two-line entry included. A recomputed digest would make an unverified trailer look verified
  // after a mere save.
  EXPECT_EQ(write_annotations(parsed.body, parsed.authors, &*parsed.trailer, LineEnding::Lf), text);

  // Changed entries: a fresh trailer that keeps name, separator and tail.
  auto authors = parsed.authors;
  // Without Bot the authors differ from those in the trailer, which forces a new one. The digest
  // is recomputed at the old length of 24 digits, and Ane's ranges, read from two lines, are
  // joined on one.
  authors.pop_back();
  std::string rewritten = write_annotations(parsed.body, authors, &*parsed.trailer, LineEnding::Lf);
  EXPECT_EQ(rewritten, "Tekst her\n\n\n---\nAuthors: 0,9 SHA-256 " +
                           sha256_hex("Tekst her").substr(0, 24) + "  \n@Ane: 0,5 6,3  \n...\n\n  ");
  auto reread = parse_annotations(rewritten, LineEnding::Lf);
  ASSERT_TRUE(reread.trailer);
  EXPECT_TRUE(reread.trailer->verified);
  EXPECT_EQ(reread.authors, authors);
}

TEST(Annotations, GraphemeClustersAgainstUtf16Units) {
  // a | 😀 (2 units) | e + combining acute (2 units) | 🇩🇰 (4 units) | b
  const std::string body = "a\xF0\x9F\x98\x80" "e\xCC\x81" "\xF0\x9F\x87\xA9\xF0\x9F\x87\xB0" "b";
  // Entry i is the offset where cluster i starts, and one more entry marks the end of the text.
  // Five clusters thus give six offsets, and the empty text gives a lone 0. The flag is cluster 3
  // and runs from 5 to 9.
  EXPECT_EQ(grapheme_offsets(body), (std::vector<std::uint64_t>{0, 1, 3, 5, 9, 10}));
  EXPECT_EQ(grapheme_offsets(""), (std::vector<std::uint64_t>{0}));

  struct Case {
    Span span;
    const char* token;
    Span read_back;
  };
  // A span that touches part of a cluster takes all of it, so a round trip can widen a span. Units
  // 2 to 3 lie in cluster 1, which covers 1 to 3: the token is "1" and it reads back as {1, 3}.
  const Case cases[] = {
      {{2, 3}, "1", {1, 3}},    // second half of the emoji
      {{3, 4}, "2", {3, 5}},    // the base letter without its mark
      {{6, 7}, "3", {5, 9}},    // inside the flag
      {{0, 10}, "0,5", {0, 10}},
      {{9, 99}, "4", {9, 10}},  // end cut at the body
  };
  for (const auto& c : cases) {
    std::string written = write_annotations(body, {by(kAne, {c.span})}, nullptr, LineEnding::Lf);
    EXPECT_NE(written.find("Annotations: 0,5 SHA-256 "), std::string::npos);
    EXPECT_NE(written.find(std::string("@Ane: ") + c.token + "  \n"), std::string::npos)
        << c.token << " in " << written;
    auto parsed = parse_annotations(written, LineEnding::Lf);
    ASSERT_TRUE(parsed.trailer);
    EXPECT_TRUE(parsed.trailer->verified);
    ASSERT_EQ(parsed.authors.size(), 1u);
    EXPECT_EQ(parsed.authors[0].spans, std::vector<Span>{c.read_back}) << c.token;
  }
}

TEST(Annotations, WriterSortsMergesAndDropsSpans) {
  struct Case {
    std::vector<Span> spans;
    const char* line;  // null: no entry line
  };
  // Touching and overlapping spans become one: sorted, the third case is {0, 1}, {1, 3}, {6, 8},
  // {7, 9}, which merges to {0, 3} and {6, 9}, written "0,3 6,3". The last case loses its spans
  // because they are empty, past the ten units of the body, or reversed.
  const Case cases[] = {
      {{{0, 2}, {2, 5}}, "@Ane: 0,5  \n"},
      {{{4, 5}}, "@Ane: 4  \n"},
      {{{6, 8}, {0, 1}, {1, 3}, {7, 9}}, "@Ane: 0,3 6,3  \n"},
      {{{5, 5}, {20, 30}, {7, 3}}, nullptr},
  };
  for (const auto& c : cases) {
    std::string written = write_annotations("abcdefghij", {by(kAne, c.spans)}, nullptr, LineEnding::Lf);
    if (c.line) {
      EXPECT_NE(written.find(c.line), std::string::npos) << written;
    } else {
      EXPECT_EQ(written.find("@Ane"), std::string::npos) << written;
      EXPECT_NE(written.find("SHA-256"), std::string::npos);  // it had spans, so a trailer
    }
  }
}

TEST(Annotations, TrailingLineFeedsAreNotPartOfTheBody) {
  // The two line feeds already there serve as the separator, so none are added. Digest and header
  // range cover "ab" alone, and the span {0, 4} is cut to the same two clusters.
  std::string written = write_annotations("ab\n\n", {by(kAne, {{0, 4}})}, nullptr, LineEnding::Lf);
  EXPECT_EQ(written, "ab\n\n" + trailer_for("ab", 2, {"@Ane: 0,2"}) + "\n");
}

TEST(Annotations, WithoutAuthorsATextStaysWithoutTrailer) {
  // An author with an empty span list counts as no author at all, and the text is returned with
  // its own line feeds untouched.
  EXPECT_EQ(write_annotations("Tekst\n\n", {}, nullptr, LineEnding::Lf), "Tekst\n\n");
  EXPECT_EQ(write_annotations("Tekst\n", {by(kAne, {})}, nullptr, LineEnding::Lf), "Tekst\n");

  // A trailer that was read and no spans left: the header line alone.
  auto parsed = parse_annotations("Tekst\n\n" + trailer_for("Tekst", 5, {"@Ane: 0,5"}) + "\n",
                                  LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer);
  // Passing the old trailer is what keeps a header here; the same call with null would return the
  // text alone. The entry is gone, but range and digest still describe the body.
  EXPECT_EQ(write_annotations("Tekst", {}, &*parsed.trailer, LineEnding::Lf),
            "Tekst\n\n" + trailer_for("Tekst", 5, {}) + "\n");
  // An empty body: range 0,0 and the digest of the empty text.
  EXPECT_EQ(write_annotations("", parsed.authors, &*parsed.trailer, LineEnding::Lf),
            "\n\n---\nAnnotations: 0,0 SHA-256 e3b0c44298fc1c149afb  \n...\n");
}

TEST(Annotations, DigestFollowsTheFilesLineEnding) {
  const std::string body = "Hej\nverden";
  // The body is held with plain line feeds in memory; the ending passed in decides which bytes are
  // hashed. The two digests in this test therefore differ for the same text.
  std::string crlf = write_annotations(body, {by(kAne, {{0, 3}})}, nullptr, LineEnding::CrLf);
  EXPECT_NE(crlf.find("SHA-256 9b2beeb779f64fd65be6  "), std::string::npos) << crlf;
  auto parsed = parse_annotations(crlf, LineEnding::CrLf);
  ASSERT_TRUE(parsed.trailer);
  EXPECT_TRUE(parsed.trailer->verified);
  // The same file read as LF does not match the CRLF digest.
  EXPECT_FALSE(parse_annotations(crlf, LineEnding::Lf).trailer->verified);

  // A header written over the LF form still verifies in a CRLF file.
  std::string lf = write_annotations(body, {by(kAne, {{0, 3}})}, nullptr, LineEnding::Lf);
  EXPECT_NE(lf.find("SHA-256 c2399a52f37f20a46b17  "), std::string::npos);
  // Verification also accepts the digest of the line feed form, whatever ending the file has. The
  // reverse does not hold, as the check above shows: a CRLF digest needs the CRLF ending.
  EXPECT_TRUE(parse_annotations(lf, LineEnding::CrLf).trailer->verified);
  EXPECT_TRUE(parse_annotations(lf, LineEnding::Cr).trailer->verified);
}

TEST(Annotations, DamagedTrailersKeepWhatStillReads) {
  // Body edited by another program: digest fails, entries are still read and
  // cut at the new body's end; ranges at or past its end or of length 0 go.
  std::string old_body = "Hej med dig";
  // "Hej" has three clusters, so Ane's 0,11 is cut to {0, 3}. Of Bot's ranges only 2,1 survives: 3
  // starts at the body's end, and 5,0 and 1,0 have no length.
  std::string text = "Hej" + std::string("\n\n") +
                     trailer_for(old_body, 11, {"@Ane: 0,11", "&Bot: 2,1 3 5,0 1,0"});
  auto parsed = parse_annotations(text, LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer);
  EXPECT_FALSE(parsed.trailer->verified);
  EXPECT_EQ(parsed.body, "Hej");
  EXPECT_EQ(parsed.authors,
            (std::vector<Authorship>{by(kAne, {{0, 3}}),
                                     by({AuthorKind::Ai, "Bot", std::nullopt}, {{2, 3}})}));

  // The digest covers the header's range of the clusters before "---",
  // separator included, cut at their end.
  struct Range {
    const char* range;
    std::string covered;
  };
  // The hashed text is "abcdef" and its line feed, seven clusters. "4,99" starts at e and is cut
  // after the line feed, and "6" has length 1 and covers the line feed alone.
  for (const auto& r : {Range{"2,3", "cde"}, Range{"0,0", ""}, Range{"4,99", "ef\n"}, Range{"6", "\n"}}) {
    std::string t = std::string("abcdef\n---\nAnnotations: ") + r.range + " SHA-256 " +
                    sha256_hex(r.covered).substr(0, 20) + "\n@A: 0\n...";
    auto p = parse_annotations(t, LineEnding::Lf);
    ASSERT_TRUE(p.trailer) << r.range;
    EXPECT_TRUE(p.trailer->verified) << r.range;
  }

  // A header whose start lies past the text: not verified, still read.
  std::string far = "ab\n---\nAnnotations: 9,1 SHA-256 " + std::string(20, 'f') + "\n@A: 0\n...";
  auto far_parsed = parse_annotations(far, LineEnding::Lf);
  ASSERT_TRUE(far_parsed.trailer);
  EXPECT_FALSE(far_parsed.trailer->verified);
  EXPECT_EQ(far_parsed.authors.size(), 1u);
}

TEST(Annotations, StaleBlocksInsideTheBodyAreListed) {
  std::string block = trailer_for("x", 1, {"@Ane: 0"}) + "\n";
  // "æ" is one UTF-16 unit in two bytes, "😀" two units in four bytes.
  std::string head = "æ😀\n";
  // The second dashed passage has a closing line but no valid header, so it is not listed. The
  // trailer that the writer adds after this body is not listed either.
  std::string body = head + block + "Mere tekst\n\n---\nikke en blok\n...\n";
  std::string text = write_annotations(body, {by(kAne, {{0, 1}})}, nullptr, LineEnding::Lf);
  auto parsed = parse_annotations(text, LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer);
  ASSERT_EQ(parsed.blocks.size(), 1u);
  // Block positions are UTF-16 offsets: 1 for the letter, 2 for the emoji and 1 for the line feed
  // make 4. The block is plain ASCII, so its byte size equals its length in units.
  EXPECT_EQ(parsed.blocks[0].start, 4u);
  EXPECT_EQ(parsed.blocks[0].end, 4u + block.size());

  // At the very start of a text, and ending without a line feed.
  auto at_start = find_annotation_blocks(block.substr(0, block.size() - 1));
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start[0].start, 0u);
  EXPECT_EQ(at_start[0].end, block.size() - 1);
}

TEST(Annotations, NamesThatNeedEscapingStillReadBack) {
  const std::vector<Authorship> authors{
      by({AuthorKind::Ai, "Llama", "llama3:8b"}, {{0, 2}}),
      by({AuthorKind::Human, "C:\\", std::nullopt}, {{2, 4}}),
  };
  std::string written = write_annotations("abcd", authors, nullptr, LineEnding::Lf);
  auto parsed = parse_annotations(written, LineEnding::Lf);
  ASSERT_TRUE(parsed.trailer) << written;
  EXPECT_EQ(parsed.authors, authors);
  // And the reread trailer is then copied unchanged.
  EXPECT_EQ(write_annotations("abcd", authors, &*parsed.trailer, LineEnding::Lf), written);
}

TEST(Annotations, SmallParsers) {
  // The pair is start and length, not start and end, and a missing length means 1.
  EXPECT_EQ(parse_range("12"), (std::pair<std::uint64_t, std::uint64_t>{12, 1}));
  EXPECT_EQ(parse_range("+12,+40"), (std::pair<std::uint64_t, std::uint64_t>{12, 40}));
  EXPECT_EQ(parse_range("3,0"), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  // The largest start is accepted although start plus length would overflow 64 bits, so callers
  // must not add the two unchecked.
  EXPECT_EQ(parse_range("18446744073709551615"),
            (std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, 1}));
  // Partial matches are refused, a trailing space included, and a number one above the 64-bit
  // maximum fails instead of wrapping to 0.
  for (const char* bad : {"", "+", "-1", "1,", ",2", "1,2,3", "1a", "18446744073709551616", "1 "}) {
    EXPECT_FALSE(parse_range(bad)) << bad;
  }
  // Key and value are trimmed, and the key is unescaped, only after the split at the first
  // unescaped colon. A line whose colons are all escaped has no key.
  auto kv = parse_annotation_line(" a\\:b : 1 ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "a:b");
  EXPECT_EQ(kv->second, "1");
  EXPECT_FALSE(parse_annotation_line("no colon\\:"));
  // A wide Unicode space separates the fields like a plain one, the digest is lowered so that
  // later comparison ignores case, and text after it is ignored.
  auto header = parse_annotation_header("0,5\u3000SHA-256 " + std::string(20, 'A') + " extra");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->length, 5u);
  EXPECT_EQ(header->digest, std::string(20, 'a'));
  // The first line is taken as the header without being checked. Blank lines are allowed, and an
  // indented range line may follow one as long as an entry came before.
  EXPECT_TRUE(is_annotation_block("Header\n@A: 1 2,3\n\n  4\n#x: 5\n"));
  EXPECT_FALSE(is_annotation_block("Header\n  x\n"));
  EXPECT_FALSE(is_annotation_block("Header\nplain line\n"));
}

}  // namespace
}  // namespace penvik
