// The quote check's matching: 20 sources citing one page of 5 MiB (the page
// cap), half of their quotes on it and half only found after the white space
// is stripped or not at all. The page comes from memory, so only the
// normalisation and the searches count. Target: 300 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ai/pagetext.h"
#include "ai/quotecheck.h"

namespace {

std::string five_mib_text() {
  const std::string piece =
      "Folketinget vedtog i går loven med 95 stemmer for og 12 imod. “Det er en god dag for "
      "Danmark,” sagde ministeren – og tilføjede, at økonomien er sund.\n\tÆndringen træder i "
      "kraft den 1. januar; Danmarks Statistik opgør udgiften til 1,2 mia. kr.  ";
  std::string page;
  while (page.size() + piece.size() < penvik::kPageBodyCap) page += piece;
  return page + "Den sidste sætning står helt nede i bunden af siden.";
}

std::vector<penvik::SourceIn> twenty_sources() {
  const char* quotes[] = {
      "\"Det er en god dag for Danmark,\" sagde ministeren",
      "Den sidste sætning står helt nede i bunden af siden.",
      "Danmarks Statistik opgør udgiften til 1,2 mia. kr.",
      "vedtog i går loven med 95 stemmer",
      "Ændringen træder i kraft den 1. januar",
      "Dette citat findes ikke nogen steder på siden.",
      "Folketinget forkastede loven med 12 stemmer",
      "sagde ministeren-og tilføjede",
      "DenSidste sætning står heltnede",
      "Et citat, der heller ikke står der.",
  };
  std::vector<penvik::SourceIn> out;
  for (int i = 0; i < 20; ++i)
    out.push_back({"Side", "https://a.example/side", quotes[i % 10], "", ""});
  return out;
}

void BM_QuoteCheck20Sources5MiB(benchmark::State& state) {
  const std::string page = five_mib_text();
  const auto sources = twenty_sources();
  const penvik::PageFetch fetch = [&page](std::string_view) { return std::optional(page); };
  penvik::ProgressChannel quiet;
  for (auto _ : state) benchmark::DoNotOptimize(penvik::check_sources(sources, quiet, fetch));
}
BENCHMARK(BM_QuoteCheck20Sources5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
