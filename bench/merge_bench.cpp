// Diff and merge of novel-sized texts: scattered edits (the common case when
// another program touched the file) and unrelated pairs (the worst case,
// which the step budget must keep bounded).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "files/merge.h"

namespace {

const char* const kWords[] = {"og",     "hun",   "så",    "på",      "havet", "æblet", "søen",
                              "gården", "blå",   "ikke",  "kunne",   "være",  "der",   "😀",
                              "the",    "river", "quiet", "morning", "å",     "ø"};

// About `bytes` of prose: sentences, paragraphs as lines, Danish letters.
std::string novel(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(bytes + 200);
  while (s.size() < bytes) {
    const int sentences = 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < sentences; ++i) {
      const int words = 4 + static_cast<int>(rng() % 14);
      for (int w = 0; w < words; ++w) {
        if (w > 0) s += ' ';
        s += kWords[rng() % std::size(kWords)];
      }
      s += ". ";
    }
    s += "\n\n";
  }
  return s;
}

// The same text with `edits` small changes spread over it.
std::string scatter_edits(const std::string& text, int edits, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = text;
  for (int i = 0; i < edits; ++i) {
    std::size_t at = rng() % s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    switch (rng() % 3) {
      case 0:
        s.insert(at, "ny sætning her. ");
        break;
      case 1:
        s.erase(at, std::min<std::size_t>(1, s.size() - at));
        s.insert(at, "x");
        break;
      default:
        s.insert(at, "\n");
        break;
    }
  }
  return s;
}

void BM_DiffScattered(benchmark::State& state) {
  const std::string a = novel(500'000, 1);
  const std::string b = scatter_edits(a, static_cast<int>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::diff_changes(a, b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_DiffScattered)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_MergeScattered(benchmark::State& state) {
  const std::string base = novel(500'000, 1);
  const std::string mine = scatter_edits(base, 20, 3);
  const std::string theirs = scatter_edits(base, 20, 4);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::merge_three_way(base, mine, theirs));
}
BENCHMARK(BM_MergeScattered)->Unit(benchmark::kMillisecond);

void BM_WordDiffScattered(benchmark::State& state) {
  const std::string a = novel(100'000, 1);
  const std::string b = scatter_edits(a, 50, 5);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::word_diff(a, b));
}
BENCHMARK(BM_WordDiffScattered)->Unit(benchmark::kMillisecond);

// Two unrelated novels: every line differs.
void BM_DiffUnrelated(benchmark::State& state) {
  const std::string a = novel(static_cast<std::size_t>(state.range(0)), 1);
  const std::string b = novel(static_cast<std::size_t>(state.range(0)), 9);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::diff_changes(a, b));
}
BENCHMARK(BM_DiffUnrelated)->Arg(500'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

// One long line each (no newlines to align on): the whole character diff
// runs until the budget stops it.
void BM_CharDiffUnrelatedOneLine(benchmark::State& state) {
  std::string a = novel(500'000, 1);
  std::string b = novel(500'000, 9);
  std::erase(a, '\n');
  std::erase(b, '\n');
  for (auto _ : state) benchmark::DoNotOptimize(penvik::diff_changes(a, b));
}
BENCHMARK(BM_CharDiffUnrelatedOneLine)->Unit(benchmark::kMillisecond);

void BM_MergeUnrelated(benchmark::State& state) {
  const std::string base = novel(500'000, 1);
  const std::string mine = novel(500'000, 7);
  const std::string theirs = novel(500'000, 9);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::merge_three_way(base, mine, theirs));
}
BENCHMARK(BM_MergeUnrelated)->Unit(benchmark::kMillisecond);

}  // namespace
