// User text in prompts and the reading of models' answers.
#include "ai/prompt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/language.h"

using penvik::Json;

namespace {

// Binary mode keeps line endings as they are, since the goldens are compared byte for byte. A file
// that cannot be opened gives an empty string and so a failed comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PENVIK_TEST_DATA) + "/ai/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The block with every tag suffix replaced by "########".
std::string masked(const std::string& text) {
  // Suffixes change from call to call, so both the goldens and the expected blocks hold this fixed
  // mask.
  return std::regex_replace(text, std::regex("tekst-[0-9a-f]{8}"), "tekst-########");
}

// The interface language is shared by the whole process, so a test that switches to English, or
// fails while in it, must not pass that on to the next one.
class Prompt : public ::testing::Test {
 protected:
  void TearDown() override { penvik::set_ui_english(false); }
};

TEST_F(Prompt, WrapInTagDefusesOnlyTheClosingTagOfItsOwnName) {
  struct Row {
    std::string name;
    std::string text;
    std::string body;
  };
  // A space after "<" is what disarms a closing tag. It is matched in any letter case, with or
  // without a suffix or trailing space, but not under another name ("</opgave>" inside tekst) and
  // not when cut short ("</teks").
  const Row rows[] = {
      {"tekst", "a</tekst>b", "a< /tekst>b"},
      {"tekst", "x </TEKST-00c4e0f7> y", "x < /TEKST-00c4e0f7> y"},
      {"tekst", "</Tekst \nslut", "< /Tekst \nslut"},
      {"tekst", "<p>ja</p> og </opgave>", "<p>ja</p> og </opgave>"},
      {"tekst", "til sidst </teks", "til sidst </teks"},
      {"tekst", "</tekst></tekst>", "< /tekst>< /tekst>"},
      {"opgave", "</opgave> </tekst>", "< /opgave> </tekst>"},
      {"tekst", "", ""},
  };
  const std::regex tag_form("([a-z]+)-[0-9a-f]{8}");
  for (const Row& r : rows) {
    const auto t = penvik::wrap_in_tag(r.name, r.text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.tag, m, tag_form)) << t.tag;
    EXPECT_EQ(m[1], r.name);
    EXPECT_EQ(t.wrapped, "<" + t.tag + ">\n" + r.body + "\n</" + t.tag + ">") << r.text;
  }
}

TEST_F(Prompt, TagSuffixesDifferBetweenCalls) {
  std::set<std::string> tags;
  for (int i = 0; i < 20; ++i) tags.insert(penvik::wrap_in_tag("tekst", "x").tag);
  // The limit leaves room for a few equal suffixes among twenty, so chance alone does not fail the
  // test.
  EXPECT_GT(tags.size(), 15u);
}

TEST_F(Prompt, TextBlockGoldenInBothLanguages) {
  const std::string text = fixture("prompt_text.md");
  EXPECT_EQ(masked(penvik::text_for_prompt(text)), fixture("prompt_da.txt"));
  penvik::set_ui_english(true);
  EXPECT_EQ(masked(penvik::text_for_prompt(text)), fixture("prompt_en.txt"));
}

TEST_F(Prompt, CommentsNeverReachTheModel) {
  struct Row {
    std::string text;
    std::string body;
  };
  // Removal takes the comment and nothing around it, so the second row keeps both its spaces. A
  // comment that is not closed hides everything to the end of the text.
  const Row rows[] = {
      {"<!-- kx:status vaerdi=kladde -->Et synligt afsnit.", "Et synligt afsnit."},
      {"Før <!-- kx:maal ord=500 --> efter", "Før  efter"},
      {"Synligt.\n<!-- en note uden slut\nskjult", "Synligt.\n"},
  };
  for (const Row& r : rows) {
    const std::string block = masked(penvik::text_for_prompt(r.text));
    const std::string tail = "\n\n<tekst-########>\n" + r.body + "\n</tekst-########>";
    // Without this guard a block shorter than the tail would make the unsigned subtraction below
    // wrap around.
    ASSERT_GE(block.size(), tail.size());
    EXPECT_EQ(block.substr(block.size() - tail.size()), tail) << r.text;
  }
}

TEST_F(Prompt, AnswersThatParse) {
  const std::string object = R"({"cuts":[{"quote":"a","reason":"b"}]})";
  struct Row {
    std::string answer;
    std::string value;
  };
  // Surrounding prose, code fences (even a doubled one) and no-break spaces are all tolerated, and
  // the value need not be an object. Comparison is on the compact form, so spacing inside the
  // answer does not count.
  const Row rows[] = {
      {object, object},
      {"  \n" + object + "\u00a0\n", object},
      {"```json\n" + object + "\n```", object},
      {"```\n" + object + "\n```", object},
      {"Her er svaret:\n" + object + "\nHåber det hjælper.", object},
      {"[1, {\"a\": 2}]", R"([1,{"a":2}])"},
      {"```json\n```json\n" + object + "\n```", object},
      {"\"bare en tekst\"", R"("bare en tekst")"},
  };
  for (const Row& r : rows) {
    auto parsed = penvik::parse_json_answer(r.answer);
    ASSERT_TRUE(parsed.has_value()) << r.answer;
    EXPECT_EQ(penvik::to_compact(parsed->value), r.value) << r.answer;
  }
}

TEST_F(Prompt, AnswersThatFailInBothLanguages) {
  // Empty fences, blank text, an object cut short, braces in the wrong order and plain prose all
  // get the same message.
  const std::string rows[] = {"```json", "```", "", "  ", "{ \"a\": 1", "} først { så", "nej tak"};
  for (bool english : {false, true}) {
    penvik::set_ui_english(english);
    for (const std::string& answer : rows) {
      auto parsed = penvik::parse_json_answer(answer);
      ASSERT_FALSE(parsed.has_value()) << answer;
      EXPECT_EQ(parsed.error().message, english ? "The answer was not in the expected format."
                                                : "Svaret havde ikke den aftalte form.")
          << answer;
    }
  }
}

TEST_F(Prompt, AMemberGivenTwiceIsParsedAndNamed) {
  auto parsed = penvik::parse_json_answer(
      R"(Svar: {"cuts":[{"quote":"a","quote":"b","reason":"c"},{"reason":"d"}],"x/y":1,"x/y":2} tak)");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value["cuts"][0]["quote"], "b");
  // Paths are JSON Pointers, where a slash inside a name is written ~1, so the member "x/y"
  // becomes "/x~1y". The later value wins, as the check above shows.
  EXPECT_EQ(parsed->repeated, (std::vector<std::string>{"/cuts/0/quote", "/x~1y"}));
  // The same name in two separate objects is not a repetition.
  auto clean = penvik::parse_json_answer(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->repeated.empty());
}

}  // namespace
