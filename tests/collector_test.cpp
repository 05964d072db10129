#include "shell/webext/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using penvik::webext::CollectPolicy;
using penvik::webext::HiddenRelease;
using penvik::webext::TrimPolicy;

namespace {

// One poll: the time, the memory, the seconds since the last key, and
// whether a collection should run. A collection that runs is reported back
// as taking `took_ms` with the same memory reading.
struct Poll {
  double now;
  double mb;
  double idle;
  bool collect;
  double took_ms = 20;
};

void run(const std::string& name, const std::vector<Poll>& polls) {
  CollectPolicy policy;
  for (size_t i = 0; i < polls.size(); ++i) {
    const Poll& p = polls[i];
    EXPECT_EQ(policy.should_collect(p.now, p.mb, p.idle), p.collect)
        << name << ", poll " << i << " at " << p.now << " s, " << p.mb << " MB";
    if (p.collect) policy.collected(p.now, p.mb, p.took_ms);
  }
}

}  // namespace

TEST(CollectPolicy, CollectsAfterAStepOfGrowthWhenTheWriterPauses) {
  run("typing, then a pause", {
                                  {0, 90, 5, false},      // the first reading is the baseline
                                  {5, 100, 5, false},     // grown, but not a step
                                  {10, 106, 0.2, false},  // a step, but mid-typing
                                  {15, 107, 0.5, false},
                                  {20, 107, 1.5, true},  // the pause
                              });
  run("growth so large that the typing is not waited for",
      {{0, 90, 5, false}, {5, 140, 0, false}, {10, 154, 0, true}});
  run("idle and not growing: never",
      {{0, 90, 100, false}, {60, 95, 160, false}, {600, 99, 700, false}});
}

TEST(CollectPolicy, MeasuresGrowthFromTheLowestReadingSinceTheLastCollection) {
  run("the memory goes back after a collection",
      {
          {0, 90, 5, false},
          {5, 110, 5, true},    // collected; memory not yet given back
          {10, 112, 5, false},  // 2 MB above the reading at the collection
          {20, 88, 5, false},   // given back: the new baseline
          {40, 100, 5, false},
          {45, 104, 5, true},  // 16 MB above 88
      });
  run("growth a collection does not free is not collected again and again",
      {
          {0, 90, 5, false},
          {5, 150, 5, true},  // a large text was opened
          {20, 150, 5, false},
          {60, 160, 5, false},
          {90, 166, 5, true},
      });
}

TEST(CollectPolicy, CountsFreePagesHandedBackAsStillThere) {
  // A release of the C heap's free pages lowers the reading without any
  // garbage collected: growth after it is counted from before it.
  CollectPolicy policy;
  EXPECT_FALSE(policy.should_collect(0, 100, 5));
  policy.heap_released(8);
  EXPECT_FALSE(policy.should_collect(5, 92, 5));
  EXPECT_FALSE(policy.should_collect(10, 107, 5))
      << "15 MB above the released reading, 7 above the page";
  EXPECT_TRUE(policy.should_collect(15, 108.5, 5)) << "16 MB above the page before the release";
  policy.collected(15, 100, 20);
  EXPECT_FALSE(policy.should_collect(30, 100, 5));
  EXPECT_TRUE(policy.should_collect(45, 116, 5)) << "a collection starts the count anew";
}

TEST(CollectPolicy, KeepsCollectionsApartByTheirCost) {
  run("at least ten seconds apart", {{0, 90, 5, false},
                                     {5, 110, 5, true},
                                     {10, 90, 5, false},
                                     {14, 130, 5, false},
                                     {15, 130, 5, true}});
  run("a slow collection waits a hundred times its length",
      {
          {0, 90, 5, false},
          {5, 200, 5, true, 500},  // half a second: the next one after 50 s
          {10, 100, 5, false},
          {50, 200, 5, false},
          {55, 200, 5, true},
      });
}

namespace {

// One poll for the C heap's release: the memory read, the seconds since the
// last key, and whether to release (a release leaves `after` MB, or the
// reading less 5). `woke`: a key or a loaded page just before the poll.
struct TrimPoll {
  double mb;
  double idle;
  bool trim;
  bool woke = false;
};

void run_trims(const std::string& name, const std::vector<TrimPoll>& polls) {
  TrimPolicy policy;
  for (size_t i = 0; i < polls.size(); ++i) {
    const TrimPoll& p = polls[i];
    if (p.woke) policy.woke();
    EXPECT_EQ(policy.should_trim(p.mb, p.idle), p.trim)
        << name << ", poll " << i << ": " << p.mb << " MB, idle " << p.idle << " s";
    if (p.trim) policy.trimmed(p.mb - 5);
  }
}

}  // namespace

TEST(TrimPolicy, ReleasesOnceAQuietPageHasStoppedGrowing) {
  run_trims("a page that loads, then settles",
            {
                {40, 5, false},  // the first reading: nothing to compare with
                {60, 5, false},  // growing (its start, a long layout)
                {90, 5, false},
                {90.5, 5, true},  // settled
                {85, 30, false},  // released: rests
                {85, 300, false},
            });
  run_trims("never mid-typing, even when steady", {
                                                      {80, 0.2, false},
                                                      {80, 1, false},
                                                      {80, 2.9, false},
                                                      {80, 3, true},
                                                  });
  run_trims("a key wakes a resting release; it waits for the next pause",
            {
                {80, 10, false},
                {80, 10, true},
                {75, 10, false},
                {75, 0.1, false, true},
                {75.5, 1.5, false},
                {75.5, 4, true},
            });
  run_trims("growth after a release wakes it, once that growth stops",
            {
                {80, 10, false},
                {80, 10, true},
                {75, 10, false},
                {77, 10, false},  // under a step
                {82, 10, false},  // a step, still growing
                {82.2, 10, true},
                {77.2, 10, false},
            });
}

TEST(HiddenRelease, OncePerSpellOutOfSight) {
  // Each step: the quiet poll's answer to "every page hidden?", whether the
  // full release runs, and a visibility change before the poll.
  struct Step {
    bool all_hidden;
    bool release;
    bool changed = false;
  };
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"started hidden: once, then it rests", {{true, true}, {true, false}, {true, false}}},
      {"on screen: never", {{false, false}, {false, false}}},
      {"shown, then hidden again: once more",
       {{true, true}, {false, false, true}, {false, false}, {true, true, true}, {true, false}}},
      {"a second page still on screen holds it back", {{false, false}, {true, true}}},
  };
  for (const auto& [name, steps] : cases) {
    HiddenRelease hidden;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].changed) hidden.visibility_changed();
      EXPECT_EQ(hidden.should_release(steps[i].all_hidden), steps[i].release)
          << name << ", poll " << i;
      if (steps[i].release) hidden.released();
    }
  }
}
