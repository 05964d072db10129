#include "shell/webext/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using penvik::webext::CollectPolicy;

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
