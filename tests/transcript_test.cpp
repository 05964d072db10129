// The transcript text and the recovery line, byte for byte.
#include "audio/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/language.h"

using penvik::PreparedAudio;
using penvik::WordSegment;

namespace {

// The duration is in seconds and ends up in the recovery line. The id is the same for every call,
// and the expected lines below contain no id.
PreparedAudio audio(std::string name, double duration) {
  PreparedAudio a;
  a.id = "1-2-3";
  a.name = std::move(name);
  a.duration = duration;
  return a;
}

// Start and end are milliseconds counted from the start of the request, not of the recording.
// Leaving out the speaker gives "A"; std::nullopt has to be passed to get a word without a
// speaker.
WordSegment w(std::string text, std::uint64_t start, std::uint64_t end,
              std::optional<std::string> speaker = "A") {
  return WordSegment{std::move(text), std::move(speaker), start, end};
}

// The interface language is global state and decides "Taler" or "Speaker", so it is set to Danish
// before and after each test. A test that switches to English and stops early then leaves nothing
// behind for the next one.
class TranscriptText : public ::testing::Test {
 protected:
  void SetUp() override { penvik::set_ui_english(false); }
  void TearDown() override { penvik::set_ui_english(false); }
};

TEST_F(TranscriptText, TheWholeRecoveryTextOfOneBlock) {
  const PreparedAudio a = audio("Møde 1.m4a", 83.5);
  std::string transcript = penvik::transcript_heading();
  // The heading is already in the string, because write_block appends. Two rules call for a new
  // paragraph before "Tak": the speaker changes, and the pause is 31,240 - 1,400 = 29,840 ms.
  penvik::write_block(0, a.name, 0,
                      {w("Godmorgen,", 0, 600), w("alle", 700, 900), w("sammen.", 950, 1400),
                       w("Tak", 31'240, 31'500, "B"), w("for", 31'600, 31'700, "B"),
                       w("ordet.", 31'800, 32'100, "B")},
                      transcript);
  // The name stays readable in the JSON but is percent-encoded in the links, where ø becomes its
  // two UTF-8 bytes C3 B8 and the space becomes %20. A complete transcript gets no notice between
  // the recovery line and the heading.
  EXPECT_EQ(
      penvik::recovery_text(a, true, transcript),
      "<!-- kx:lyd "
      R"({"audio":"Møde 1.m4a","complete":true,"duration":83.5,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"
      " -->\n"
      "# Transskription\n"
      "\n"
      "[00:00:00](M%C3%B8de%201.m4a#t=0.000) **Taler 1.A**\n"
      "\n"
      "Godmorgen, alle sammen.\n"
      "\n"
      "[00:00:31](M%C3%B8de%201.m4a#t=31.240) **Taler 1.B**\n"
      "\n"
      "Tak for ordet.\n"
      "\n");
  penvik::set_ui_english(true);
  EXPECT_EQ(penvik::recovery_text(a, false, "x"),
            penvik::recovery_line(a, false) + "**Incomplete transcript**\n\nx");
  penvik::set_ui_english(false);
  // An empty transcript still gets the recovery line and the notice, so a run that stopped before
  // its first word can be recognised.
  EXPECT_EQ(penvik::recovery_text(a, false, ""),
            penvik::recovery_line(a, false) + "**Ufuldstændig transskription**\n\n");
}

TEST_F(TranscriptText, TimeLinksNamesAndEscapes) {
  struct Row {
    std::string name;
    // Counted in units of 32 per millisecond: 3'723'000 * 32 stands for 3,723,000 ms, and the
    // word's own 456 ms makes 3723.456 s, shown as 01:02:03. The ull suffix matters in the
    // 100-hour row, whose product does not fit in 32 bits.
    std::uint64_t request_start;
    // Counted from 0 but printed from 1, so block 4 gives "Taler 5".
    std::size_t block;
    std::vector<WordSegment> words;
    std::string expected;
  };
  const Row rows[] = {
      // T = 3,723,456 ms, from the block's start and the word's own.
      {"a.wav",
       3'723'000 * 32ull,
       4,
       {w("x", 456, 500)},
       "[01:02:03](a.wav#t=3723.456) **Taler 5.A**\n\nx\n\n"},
      {"a.wav", 0, 0, {w("x", 999, 1000)}, "[00:00:00](a.wav#t=0.999) **Taler 1.A**\n\nx\n\n"},
      {"a.wav", 0, 0, {w("x", 0, 1, std::nullopt)}, "[00:00:00](a.wav#t=0.000)\n\nx\n\n"},
      {"Az09-._~", 0, 0, {w("x", 0, 1, std::nullopt)}, "[00:00:00](Az09-._~#t=0.000)\n\nx\n\n"},
      {"nr #2 (æ)&+.mp3",
       0,
       0,
       {w("x", 0, 1, std::nullopt)},
       "[00:00:00](nr%20%232%20%28%C3%A6%29%26%2B.mp3#t=0.000)\n\nx\n\n"},
      {"a",
       0,
       0,
       {w("2*3", 0, 1, std::nullopt), w("[x]", 1, 2, std::nullopt), w("50%", 2, 3, std::nullopt),
        w("R&D", 3, 4, std::nullopt), w(R"(\`_{}<>#!|)", 4, 5, std::nullopt),
        w("(ø)~$", 5, 6, std::nullopt)},
       "[00:00:00](a#t=0.000)\n\n"
       R"(2\*3 \[x\] 50% R&D \\\`\_\{\}\<\>\#\!\| (ø)~$)"
       "\n\n"},
      // Over 99 hours the hours keep all their digits.
      {"a",
       360'000'000 * 32ull,
       0,
       {w("x", 0, 1, std::nullopt)},
       "[100:00:00](a#t=360000.000)\n\nx\n\n"},
  };
  for (const Row& r : rows) {
    // write_paragraph empties the vector it is given, and the rows are const, so it works on a
    // copy.
    std::vector<WordSegment> words = r.words;
    // Text already in the string must survive in front of the new paragraph.
    std::string transcript = "before\n";
    penvik::write_paragraph(r.request_start, r.name, r.block, words, transcript);
    EXPECT_EQ(transcript, "before\n" + r.expected) << r.name;
    EXPECT_TRUE(words.empty());
  }
  // Without words there is no start time to link to, so nothing is appended, not even a blank
  // line.
  std::vector<WordSegment> none;
  std::string transcript = "kept";
  penvik::write_paragraph(0, "a", 0, none, transcript);
  EXPECT_EQ(transcript, "kept");
}

TEST_F(TranscriptText, SpeakerLabelFollowsTheInterfaceLanguage) {
  penvik::set_ui_english(true);
  std::vector<WordSegment> words{w("Hi", 0, 100, "spk_2")};
  std::string transcript = penvik::transcript_heading();
  penvik::write_paragraph(0, "a", 1, words, transcript);
  EXPECT_EQ(transcript, "# Transcript\n\n[00:00:00](a#t=0.000) **Speaker 2.spk_2**\n\nHi\n\n");
}

// The pause runs from the end of one word to the start of the next: 1,600 - 100 = 1,500 ms stays,
// 1,601 - 100 splits. The length runs from the first word's start to the new word's start, and
// splits at exactly 20,000 ms. In the overlap row the next start lies before the previous end, so
// a plain unsigned subtraction would wrap to a huge pause and split wrongly.
TEST_F(TranscriptText, ParagraphRule) {
  struct Row {
    std::string name;
    std::vector<WordSegment> words;
    std::vector<std::string> paragraphs;  // the words of each, joined
  };
  const Row rows[] = {
      {"a pause of 1,500 ms stays", {w("a", 0, 100), w("b", 1'600, 1'700)}, {"a b"}},
      {"a pause of 1,501 ms splits", {w("a", 0, 100), w("b", 1'601, 1'700)}, {"a", "b"}},
      {"19,999 ms after the first word stays",
       {w("a", 0, 100), w("b", 1'000, 19'000), w("c", 19'999, 20'100)},
       {"a b c"}},
      {"20,000 ms after the first word splits",
       {w("a", 0, 100), w("b", 1'000, 19'000), w("c", 20'000, 20'100)},
       {"a b", "c"}},
      {"overlapping words stay", {w("a", 0, 900), w("b", 500, 1'000)}, {"a b"}},
      {"another speaker splits", {w("a", 0, 100), w("b", 200, 300, "B")}, {"a", "b"}},
      {"no speaker after a speaker splits",
       {w("a", 0, 100), w("b", 200, 300, std::nullopt), w("c", 400, 500, std::nullopt)},
       {"a", "b c"}},
  };
  for (const Row& r : rows) {
    std::string transcript;
    penvik::write_block(0, "a", 0, r.words, transcript);
    std::vector<std::string> paragraphs;
    // Takes the paragraphs out of the finished text: the ")" closes the time link, the first blank
    // line after it ends the label, and the next blank line ends the words. This works because no
    // name or word in the rows contains a ")".
    for (std::size_t at = 0; (at = transcript.find(")", at)) != std::string::npos;) {
      const std::size_t text = transcript.find("\n\n", at) + 2;
      const std::size_t end = transcript.find("\n\n", text);
      paragraphs.push_back(transcript.substr(text, end - text));
      at = end;
    }
    EXPECT_EQ(paragraphs, r.paragraphs) << r.name << "\n" << transcript;
  }
  std::string transcript = "kept";
  penvik::write_block(0, "a", 0, {}, transcript);
  EXPECT_EQ(transcript, "kept");
}

// 64,000 / 32 = 2,000 ms for the block, plus 200 ms for the second word, gives t=2.200. The
// visible clock drops the fraction, so both paragraphs show 00:00:02.
TEST_F(TranscriptText, AChangeToNoSpeakerHasNoLabel) {
  std::string transcript;
  penvik::write_block(64'000, "a", 2, {w("a", 0, 100), w("b", 200, 300, std::nullopt)}, transcript);
  EXPECT_EQ(transcript,
            "[00:00:02](a#t=2.000) **Taler 3.A**\n\na\n\n[00:00:02](a#t=2.200)\n\nb\n\n");
}

TEST(RecoveryLine, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole durations keep their ".0", and infinity and NaN become null because JSON has no such
  // numbers. In the last row < and > are escaped, so a file name containing "-->" cannot end the
  // HTML comment early.
  const std::pair<PreparedAudio, std::string> rows[] = {
      {audio("a.wav", 120.0),
       R"({"audio":"a.wav","complete":false,"duration":120.0,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"},
      {audio("a.wav", 0.1),
       R"({"audio":"a.wav","complete":false,"duration":0.1,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"},
      {audio("a.wav", inf),
       R"({"audio":"a.wav","complete":false,"duration":null,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"},
      {audio("a.wav", std::nan("")),
       R"({"audio":"a.wav","complete":false,"duration":null,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"},
      {audio("--> <b>\"x\".wav", 1.0),
       R"({"audio":"--\u003e \u003cb\u003e\"x\".wav","complete":false,"duration":1.0,"model":"gemini-3.5-transcribe","provider":"gemini","timing":"segments","version":1})"},
  };
  for (const auto& [a, json] : rows) {
    const std::string line = penvik::recovery_line(a, false);
    EXPECT_EQ(line, "<!-- kx:lyd " + json + " -->\n") << a.name;
    // Still the same values when read back.
    const auto back = penvik::parse_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["audio"], a.name);
  }
}

}  // namespace
