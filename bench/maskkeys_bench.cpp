// Masking keys in a service's error text as long as a body may be (10 MiB):
// ordinary prose with JSON escapes, entities and separators, and the known
// key written spread out at its end. The work grows with the text alone.
// Target: 500 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/ai.h"

namespace {

std::string ten_mib_message(const std::string& key) {
  const std::string piece =
      "Request failed: field \\u0022contents\\u0022 &amp; \"tools\" are invalid for model "
      "gemini-flash-latest (see https://ai.example/docs?x=1&y=2), retry in 30s.\n\t";
  std::string text;
  while (text.size() + piece.size() < penvik::kServiceBodyCap - 4 * key.size()) text += piece;
  for (char c : key) text += std::string(1, c) + ",\u200B";
  return text;
}

void BM_MaskKeys10MiB(benchmark::State& state) {
  const std::string key = "qkBjIushzdZNejJFGFpPnrjtXjEBcXuX";
  const std::string text = ten_mib_message(key);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::mask_keys(text, {key}));
}
BENCHMARK(BM_MaskKeys10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
