// The start's steps as the log gets them: in the order taken, each once, the
// page's wall-clock times placed on the same scale, and one line per run.
#include "core/starttrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <string>

namespace {

double wall_ms_now() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// "opstart (...): a 3, b 17" as name -> ms, in the order written.
std::vector<std::pair<std::string, long>> steps_of(const std::string& line) {
  std::vector<std::pair<std::string, long>> out;
  const auto colon = line.find("): ");
  if (colon == std::string::npos) return out;
  const std::regex part(R"(([^,]+) (-?\d+)(, |$))");
  const std::string rest = line.substr(colon + 3);
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), part); it != std::sregex_iterator();
       ++it) {
    out.emplace_back((*it)[1].str(), std::stol((*it)[2].str()));
  }
  return out;
}

TEST(StartTrace, OneLineWithEachStepOnceAndThePagesTimesOnTheSameScale) {
  const std::int64_t now = penvik::ms_since_process_start();
  EXPECT_GE(now, 0);

  penvik::mark_start_step("program");
  penvik::mark_start_step("gtk");
  penvik::mark_start_step("program");  // the first note counts
  // The page reports wall-clock times: ten seconds ago is ten seconds before now.
  penvik::mark_start_step_at_wall("navigation", wall_ms_now() - 10'000);
  // Nothing usable: left out.
  penvik::mark_start_step_at_wall("tom", 0);
  penvik::mark_start_step_at_wall("nan", std::nan(""));
  penvik::mark_start_step("vindue vist");

  const std::string line = penvik::take_start_trace_line();
  ASSERT_TRUE(line.starts_with("opstart (ms fra processens start): ")) << line;
  const auto steps = steps_of(line);
  ASSERT_EQ(steps.size(), 4u) << line;
  EXPECT_EQ(steps[0].first, "program");
  EXPECT_EQ(steps[1].first, "gtk");
  EXPECT_EQ(steps[2].first, "navigation");
  EXPECT_EQ(steps[3].first, "vindue vist");
  EXPECT_LE(steps[0].second, steps[1].second);
  EXPECT_NEAR(static_cast<double>(steps[3].second - steps[2].second), 10'000.0, 1'000.0) << line;

  // Once written, later steps (a window shown again) write nothing more.
  penvik::mark_start_step("senere");
  EXPECT_EQ(penvik::take_start_trace_line(), "");
}

// A text window opened while the program runs gets a line of its own, from
// the moment it was asked for; windows whose trace was never begun get none.
TEST(StartTrace, EachTextWindowGetsItsOwnLineFromWhenItWasAskedFor) {
  penvik::begin_window_trace("tekst-2");
  penvik::begin_window_trace("tekst-3");
  penvik::mark_window_step("tekst-2", "side bedt om");
  penvik::mark_window_step("tekst-3", "side bedt om");
  penvik::mark_window_step_at_wall("tekst-2", "navigation", wall_ms_now() + 5'000);
  penvik::mark_window_step_at_wall("tekst-2", "tom", 0);
  penvik::mark_window_step("tekst-2", "side bedt om");  // the first note counts
  penvik::mark_window_step("tekstark", "klar");         // never begun
  penvik::mark_window_step("tekst-2", "vist");

  const std::string line = penvik::take_window_trace_line("tekst-2");
  ASSERT_TRUE(line.starts_with("tekstvindue tekst-2 (ms fra bestillingen): ")) << line;
  const auto steps = steps_of(line);
  ASSERT_EQ(steps.size(), 4u) << line;
  EXPECT_EQ(steps[0], (std::pair<std::string, long>{"bestilt", 0}));
  EXPECT_EQ(steps[1].first, "side bedt om");
  EXPECT_EQ(steps[2].first, "navigation");
  EXPECT_EQ(steps[3].first, "vist");
  EXPECT_GE(steps[1].second, 0);
  EXPECT_NEAR(static_cast<double>(steps[2].second - steps[3].second), 5'000.0, 1'000.0) << line;

  // Taken once; the other window's trace is its own.
  EXPECT_EQ(penvik::take_window_trace_line("tekst-2"), "");
  EXPECT_EQ(penvik::take_window_trace_line("tekstark"), "");
  const auto other = steps_of(penvik::take_window_trace_line("tekst-3"));
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].first, "side bedt om");
}

}  // namespace
