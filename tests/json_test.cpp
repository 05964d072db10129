/*
 * Feeds literal texts to the strict, the plain and the page JSON reader and compares the parsed
 * values or refusals with what is expected; two writers are checked against exact output. A reader
 * answers a result that is false on error and then carries a message, so the tests check the
 * result before they read a value from it. No state is shared between the tests.
 */
#include "core/json.h"

#include <gtest/gtest.h>

using penvik::Json;

TEST(Json, StrictReaderRefusesRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(penvik::parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(penvik::parse_json_strict(R"({"x":{"b":1,"b":1}})"));
  // The same key in sibling objects is fine.
  auto ok = penvik::parse_json_strict(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1]["a"], 2);
}

TEST(Json, ReaderReportsBrokenText) {
  auto r = penvik::parse_json_strict("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Json, WritersKeepDeclaredKeyOrder) {
  Json j;
  j["from"] = 3;
  j["to"] = 5;
  j["insert"] = "æø";
  EXPECT_EQ(penvik::to_compact(j), R"({"from":3,"to":5,"insert":"æø"})");
  EXPECT_EQ(penvik::to_pretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(PageJson, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {R"({"w":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"w":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"w":"x\ud83d"})", "x\xEF\xBF\xBD"},                      // high at the end
      {R"({"w":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone, then a pair
      {R"({"w":"\ude00\ud83d"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // pair in the wrong order
      {R"({"w":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},                 // a proper pair stays
      {R"({"w":"\\ud800"})", "\\ud800"},                                // an escaped backslash
      {R"({"w":"\u00e6\"\\"})", "\xC3\xA6\"\\"},
  };
  for (const auto& c : cases) {
    auto parsed = penvik::parse_page_json(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ((*parsed)["w"].get<std::string>(), c.word) << c.text;
  }
  // In a key too, and anywhere in a nested value.
  auto nested = penvik::parse_page_json(R"({"cmd":"x","args":{"k\udfff":["\ud801"]}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["args"]["k\xEF\xBF\xBD"][0], "\xEF\xBF\xBD");
  // Broken text stays broken.
  EXPECT_FALSE(penvik::parse_page_json(R"({"w":"\ud80)"));
  EXPECT_FALSE(penvik::parse_page_json("{\"w\":"));
}

// Deep nesting is refused before any value is built; brackets inside
// strings are text, not nesting.
TEST(Json, BothReadersRefuseNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // One array holding one string: 100000 brackets, an escaped quote that does not end the string,
  // and a brace. The real depth is 1, so a depth count that lost track of the escape would refuse
  // it wrongly.
  const std::string in_string = "[\"" + std::string(100000, '[') + "\\\"{\"]";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(penvik::kJsonMaxDepth, '[', ']'), true},
      {nested(penvik::kJsonMaxDepth + 1, '[', ']'), false},
      {std::string(100000, '['), false},
      {std::string(100000, '{'), false},
      {[] {
         std::string s;
         // Each round opens one more object as the value of "a", so the finished text is balanced
         // and wrong only in its depth.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100000, '}');
       }(),
       false},
      {in_string, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(penvik::parse_json_strict(c.text).has_value(), c.accepted) << c.text.size();
    EXPECT_EQ(penvik::parse_json(c.text).has_value(), c.accepted) << c.text.size();
  }
  EXPECT_EQ(penvik::parse_json(std::string(100000, '[')).error().message,
            "JSON nested too deeply");
}
