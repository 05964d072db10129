#include "shell/input_order.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace penvik {
namespace {

// A window's events in a row, each named; what reached the page, in order.
struct Row {
  InputOrder order;
  std::vector<std::string> page;

  // True when the event went to the page at once.
  bool arrive(InputKind kind, const std::string& name) {
    if (order.may_pass(kind)) {
      order.handed(kind);
      page.push_back(name);
      return true;
    }
    order.hold(kind, [this, name] { page.push_back(name); });
    return false;
  }
  // Runs what the answer hands on; the check to ask next (0: none).
  std::uint64_t answer(std::uint64_t check, std::optional<double> seen) {
    auto next = order.answered(check, seen);
    for (auto& deliver : next.deliver) deliver();
    return next.ask;
  }
};

TEST(InputOrderTest, AnEventWaitsOnlyForTheOtherKindStillOnItsWay) {
  constexpr auto K = InputKind::kKey;
  constexpr auto B = InputKind::kButton;
  constexpr auto O = InputKind::kOther;
  struct Case {
    InputKind first, second;
    bool second_waits;
  };
  const Case cases[] = {
      {K, K, false}, {K, B, true},  {B, K, true},  {B, B, false},
      {K, O, false}, {B, O, false}, {O, K, false}, {O, B, false},
  };
  for (const auto& c : cases) {
    Row row;
    const std::string what = std::to_string(static_cast<int>(c.first)) + " then " +
                             std::to_string(static_cast<int>(c.second));
    EXPECT_TRUE(row.arrive(c.first, "1")) << what;
    EXPECT_EQ(row.arrive(c.second, "2"), !c.second_waits) << what;
    EXPECT_EQ(row.order.check_due(), c.second_waits) << what;
  }
}

TEST(InputOrderTest, AClickAfterKeysGoesOnOnceThePageCountStandsStill) {
  Row row;
  EXPECT_TRUE(row.arrive(InputKind::kKey, "k1"));
  EXPECT_TRUE(row.arrive(InputKind::kKey, "k2"));
  EXPECT_FALSE(row.arrive(InputKind::kButton, "press"));
  // Everything after a held event waits behind it, whatever its kind.
  EXPECT_FALSE(row.arrive(InputKind::kOther, "move"));
  EXPECT_FALSE(row.arrive(InputKind::kButton, "release"));
  EXPECT_FALSE(row.arrive(InputKind::kKey, "k3"));
  ASSERT_TRUE(row.order.check_due());
  const auto check = row.order.begin_check();
  EXPECT_FALSE(row.order.check_due());

  // The first answer only starts the count; a count that moves means a key
  // was still on its way.
  EXPECT_EQ(row.answer(check, 5), check);
  EXPECT_EQ(row.answer(check, 6), check);
  EXPECT_EQ(row.page, (std::vector<std::string>{"k1", "k2"}));
  // It stood still: the click goes on with what follows it up to the key,
  // which waits for the click in a check of its own.
  const auto second = row.answer(check, 6);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, check);
  EXPECT_EQ(row.page, (std::vector<std::string>{"k1", "k2", "press", "move", "release"}));
  EXPECT_EQ(row.answer(second, 9), second);
  EXPECT_EQ(row.answer(second, 9), 0u);
  EXPECT_EQ(row.page, (std::vector<std::string>{"k1", "k2", "press", "move", "release", "k3"}));
  EXPECT_EQ(row.order.held(), 0u);
  // Keys go on at once after a key.
  EXPECT_TRUE(row.arrive(InputKind::kKey, "k4"));
}

TEST(InputOrderTest, APageThatCannotAnswerLetsTheEventsGoInOrder) {
  Row row;
  row.arrive(InputKind::kButton, "press");
  row.arrive(InputKind::kKey, "k1");
  row.arrive(InputKind::kButton, "press2");
  const auto check = row.order.begin_check();
  EXPECT_EQ(row.answer(check, 1), check);
  // Gone or loading again: its events go on, the next one after a check.
  const auto second = row.answer(check, std::nullopt);
  EXPECT_EQ(row.page, (std::vector<std::string>{"press", "k1"}));
  ASSERT_NE(second, 0u);
  EXPECT_EQ(row.answer(second, std::nullopt), 0u);
  EXPECT_EQ(row.page, (std::vector<std::string>{"press", "k1", "press2"}));
}

TEST(InputOrderTest, AnAnswerToAnotherCheckChangesNothing) {
  Row row;
  row.arrive(InputKind::kKey, "k1");
  row.arrive(InputKind::kButton, "press");
  const auto check = row.order.begin_check();
  EXPECT_EQ(row.answer(check + 100, 3), 0u);
  EXPECT_EQ(row.answer(check + 100, 3), 0u);
  EXPECT_EQ(row.order.held(), 1u);
  EXPECT_EQ(row.answer(check, 3), check);
  EXPECT_EQ(row.answer(check, 3), 0u);
  EXPECT_EQ(row.page, (std::vector<std::string>{"k1", "press"}));
}

}  // namespace
}  // namespace penvik
