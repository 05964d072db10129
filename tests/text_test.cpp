// The Unicode helpers shared by several modules.
#include "core/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

TEST(Text, Utf8CheckAndScalarCounting) {
  struct Row {
    std::string bytes;
    bool valid;
    std::size_t scalars;
    std::size_t first_two;  // bytes of the first two scalar values
  };
  const Row rows[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 2},
      {"æøå", true, 3, 4},
      {"\xF0\x9F\x98\x80x", true, 2, 5},  // one scalar outside the BMP
      {"a\xFF"
       "b",
       false, 3, 2},                  // a stray byte counts as one
      {"\xED\xA0\x80", false, 3, 2},  // an encoded surrogate
      {"\xC0\xAF", false, 2, 2},      // an overlong form
      {"\xE2\x82", false, 2, 2},      // cut short
  };
  for (const Row& r : rows) {
    EXPECT_EQ(penvik::is_utf8(r.bytes), r.valid) << ::testing::PrintToString(r.bytes);
    EXPECT_EQ(penvik::count_scalars(r.bytes), r.scalars) << ::testing::PrintToString(r.bytes);
    EXPECT_EQ(penvik::first_scalars(r.bytes, 2).size(), r.first_two)
        << ::testing::PrintToString(r.bytes);
  }
}

// Names from outside as titles, dialogs and menus show them; the page's
// shownText reads the same table (ui/test/shared/shownText.test.mjs).
TEST(Text, ShownTextMakesControlsAndDirectionMarksVisible) {
  std::ifstream in(std::string(PENVIK_TEST_DATA) + "/shown-names.json");
  const auto rows = nlohmann::json::parse(in);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_EQ(penvik::shown_text(row["name"].get<std::string>()), row["shown"].get<std::string>())
        << row["why"];
  }
  // Bytes that are no UTF-8 show as U+FFFD.
  EXPECT_EQ(penvik::shown_text("a\xFF\x1B"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
