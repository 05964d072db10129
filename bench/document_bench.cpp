// Opening and saving a 1 MB and a 10 MB text through the dispatcher, as a
// window does it: read, decode, compare with the stored version, register;
// and the checked, fsynced write with a version stored. Goals for 10 MB:
// open within 150 ms, save within 300 ms.
//
// Each step allocates a fresh buffer of the text's size; the bench sets the
// allocator up as the program does (tune_allocator). PENVIK_DEFAULT_MALLOC=1
// leaves the default thresholds, to see what the setting is worth.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "../tests/document_env.h"
#include "core/runtime.h"

namespace {

const bool kTuned = [] {
  const char* plain = std::getenv("PENVIK_DEFAULT_MALLOC");
  if (plain != nullptr && std::string(plain) == "1") return false;
  penvik::tune_allocator();
  return true;
}();

using penvik::Json;
using penvik::testing::DocumentBed;
using penvik::testing::invoke;

const char* const kWords[] = {"og",    "hun",     "så",    "på",   "havet",  "æblet", "søen",
                              "blå",   "ikke",    "kunne", "være", "der",    "the",   "river",
                              "quiet", "morning", "å",     "ø",    "gården", "lyset"};

std::string prose(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(bytes + 200);
  while (s.size() < bytes) {
    const int words = 6 + static_cast<int>(rng() % 30);
    for (int w = 0; w < words; ++w) {
      if (w > 0) s += ' ';
      s += kWords[rng() % std::size(kWords)];
    }
    s += ".\n\n";
  }
  return s;
}

void BM_OpenDocument(benchmark::State& state) {
  DocumentBed bed;
  const auto p = bed.text("stor.md", prose(static_cast<std::size_t>(state.range(0)), 1));
  const Json args = {{"path", p.string()}};
  if (!invoke("open_document", args)) state.SkipWithError("open failed");  // the first sight
  for (auto _ : state) {
    auto r = invoke("open_document", args);
    if (!r) state.SkipWithError(r.error().message.c_str());
    // The answer as the page receives it: ASCII JSON, as the shell writes it.
    const std::string sent = Json{{"ok", std::move(*r)}}.dump(-1, ' ', true,
                                                              Json::error_handler_t::replace);
    benchmark::DoNotOptimize(sent.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SaveDocument(benchmark::State& state) {
  DocumentBed bed;
  const std::string text = prose(static_cast<std::size_t>(state.range(0)), 2);
  const auto p = bed.text("stor.md", text);
  if (!invoke("open_document", {{"path", p.string()}})) state.SkipWithError("open failed");
  // The first save of a run also takes the backup copy; measure the steady state.
  Json req = {
      {"path", p.string()}, {"text", text + "x"}, {"authors", Json::array()}, {"cursor", 0}};
  if (!invoke("save_document", {{"req", req}})) state.SkipWithError("first save failed");
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A typed word at the end, as autosave sends it.
    req["text"] = text + "ord " + std::to_string(++n);
    const Json args = {{"req", req}};
    state.ResumeTiming();
    auto r = invoke("save_document", args);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Another program appended a line since the program last saved the text:
// the open compares it with the stored version and carries the authorship
// over. Goal for 10 MB: within 500 ms.
void BM_OpenAfterOutsideChange(benchmark::State& state) {
  DocumentBed bed;
  const std::string text = prose(static_cast<std::size_t>(state.range(0)), 3);
  const auto p = bed.text("stor.md", text);
  const Json open_args = {{"path", p.string()}};
  if (!invoke("open_document", open_args)) state.SkipWithError("open failed");
  Json req = {{"path", p.string()},
              {"text", text + "Skrevet her.\n"},
              {"authors", Json::array({Json{{"author", {{"kind", "ai"}, {"name", "Claude"}, {"identifier", nullptr}}},
                                          {"spans", Json::array({{{"start", 0}, {"end", 100}}})}}})},
              {"cursor", 0}};
  if (!invoke("save_document", {{"req", req}})) state.SkipWithError("save failed");
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(p, std::ios::app | std::ios::binary);
      out << "En linje fra et andet program " << ++n << ".\n";
    }
    state.ResumeTiming();
    auto r = invoke("open_document", open_args);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Header-like blocks over and over, none of them whole, and a closing line
// at the very end: each block looks like the start of a trailer. Goal for
// 2 MB: open well under a second.
std::string lookalikes(std::size_t bytes) {
  const std::string block = "---\nAnnotations: 0,5 SHA-256 0123456789abcdef01234567  \n@a: 1,2\nord\n";
  std::string s;
  s.reserve(bytes + block.size() + 8);
  while (s.size() < bytes) s += block;
  return s + "\n...\n";
}

void BM_OpenLookalikeBlocks(benchmark::State& state) {
  DocumentBed bed;
  const auto p = bed.text("ligner.md", lookalikes(static_cast<std::size_t>(state.range(0))));
  const Json args = {{"path", p.string()}};
  for (auto _ : state) {
    auto r = invoke("open_document", args);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_OpenLookalikeBlocks)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenDocument)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenAfterOutsideChange)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SaveDocument)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
