// What one call costs the main thread, and how long a task takes from the
// call to its answer on the main loop.
#include <benchmark/benchmark.h>
#include <glib.h>

#include "core/dispatch.h"

namespace {

using penvik::Json;

void bind_bodies() {
  static const bool bound = [] {
    penvik::bind_command(
        "ui_language",
        [](const penvik::CallContext&, const Json&) -> penvik::Reply { return Json("da"); });
    penvik::bind_command(
        "seal_check",
        [](const penvik::CallContext&, const Json&) -> penvik::Reply { return Json(true); });
    penvik::bind_command("word_diff", [](const penvik::CallContext&, const Json&) -> penvik::Reply {
      return Json::array();
    });
    return true;
  }();
  (void)bound;
}

// An at-once command with no arguments: name lookup, argument check, body, answer.
void BM_AtOnceNoArguments(benchmark::State& state) {
  bind_bodies();
  const Json args = Json::object();
  int answers = 0;
  for (auto _ : state) {
    penvik::dispatch_command("ui_language", args, penvik::CallContext{},
                             [&](penvik::Reply r) { answers += r.has_value(); });
  }
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_AtOnceNoArguments);

// An at-once command with two declared string arguments.
void BM_AtOnceTwoArguments(benchmark::State& state) {
  bind_bodies();
  const Json args = {{"text", "Et afsnit tekst."}, {"seal", std::string(64, 'a')}};
  int answers = 0;
  for (auto _ : state) {
    penvik::dispatch_command("seal_check", args, penvik::CallContext{},
                             [&](penvik::Reply r) { answers += r.has_value(); });
  }
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_AtOnceTwoArguments);

// A name that is no command: refused by its length or by the comparisons.
void BM_UnknownName(benchmark::State& state) {
  const Json args = Json::object();
  for (auto _ : state) {
    benchmark::DoNotOptimize(penvik::dispatch_command("save_documenu", args, penvik::CallContext{},
                                                      [](penvik::Reply) {}));
  }
}
BENCHMARK(BM_UnknownName);

// A task from the call until its answer has run on the main loop.
void BM_TaskStartToAnswer(benchmark::State& state) {
  bind_bodies();
  const Json args = {{"old", "a"}, {"new", "b"}};
  for (auto _ : state) {
    bool answered = false;
    penvik::dispatch_command("word_diff", args, penvik::CallContext{},
                             [&](penvik::Reply) { answered = true; });
    while (!answered) g_main_context_iteration(nullptr, TRUE);
  }
}
BENCHMARK(BM_TaskStartToAnswer)->UseRealTime();

}  // namespace
