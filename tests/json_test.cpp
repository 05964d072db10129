#include "json.h"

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

// Deep nesting is refused before any value is built; brackets inside
// strings are text, not nesting.
TEST(Json, BothReadersRefuseNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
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
