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
