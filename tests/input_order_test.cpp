#include "shell/input_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace penvik {
namespace {

// A window's events in a row, each named; what reached the page, in order.
struct Row {
  InputOrder order;
  std::vector<std::string> page;

  // True when the event, made at the display's `time`, went to the page at once.
  bool arrive(InputKind kind, const std::string& name, std::uint32_t time = 0) {
    if (order.may_pass(kind, time)) {
      order.handed(kind);
      page.push_back(name);
      return true;
    }
    order.hold(kind, [this, name] { page.push_back(name); }, time);
    return false;
  }
  // Answers checks with a count that stands still until none is asked.
  void settle() {
    while (order.check_due()) {
      auto check = order.begin_check();
      while (check != 0) check = answer(check, 1);
    }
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

// A window manager that grabs the button passes the click on late, after
// keys typed behind it: those keys wait for it and follow it.
TEST(InputOrderTest, KeysMadeAfterAClickTheDisplayHandsOverLateFollowIt) {
  Row row;
  EXPECT_TRUE(row.arrive(InputKind::kKey, "typed", 100));
  row.order.expect_click(200);
  // Keys made before the click go on; those made after it wait.
  EXPECT_TRUE(row.arrive(InputKind::kKey, "before", 150));
  EXPECT_FALSE(row.arrive(InputKind::kKey, "N", 300));
  EXPECT_FALSE(row.arrive(InputKind::kKey, "U", 310));
  EXPECT_FALSE(row.order.check_due()) << "nothing to ask the page while the click is away";
  // The click comes, made before the held keys: it goes first.
  EXPECT_FALSE(row.arrive(InputKind::kButton, "press", 200));
  EXPECT_FALSE(row.arrive(InputKind::kButton, "release", 201));
  EXPECT_FALSE(row.order.expecting());
  row.settle();
  EXPECT_EQ(row.page, (std::vector<std::string>{"typed", "before", "press", "release", "N", "U"}));
}

TEST(InputOrderTest, AClickThatWentElsewhereLetsTheKeysGoAtItsRelease) {
  for (const bool release_first : {true, false}) {
    Row row;
    row.order.expect_click(200);
    EXPECT_FALSE(row.arrive(InputKind::kKey, "k", 250));
    // A release made before the press is another click's.
    row.order.released(150);
    EXPECT_TRUE(row.order.expecting());
    EXPECT_FALSE(row.order.check_due());
    if (release_first) {
      row.order.released(205);
    } else {
      // A click made later than the expected one shows that one came (or went) too.
      EXPECT_FALSE(row.arrive(InputKind::kButton, "other", 400));
    }
    EXPECT_FALSE(row.order.expecting());
    row.settle();
    EXPECT_EQ(row.page.front(), "k") << release_first;
  }
}

TEST(InputOrderTest, EventsWithoutATimeNeverWaitForAClick) {
  Row row;
  row.order.expect_click(200);
  EXPECT_TRUE(row.arrive(InputKind::kKey, "automation"));
  EXPECT_TRUE(row.arrive(InputKind::kKey, "k2"));
  // The display's clock wraps: a key made just after the wrap is after a click just before it.
  Row wrapped;
  wrapped.order.expect_click(0xFFFFFFF0u);
  EXPECT_FALSE(wrapped.arrive(InputKind::kKey, "k", 5));
  EXPECT_TRUE(Row{}.arrive(InputKind::kKey, "k", 5));
}

}  // namespace
}  // namespace penvik
