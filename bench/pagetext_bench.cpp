// Turning a cited page into text: one pass over a 5 MiB page (the cap) of
// paragraphs, links, references and a script now and then. Target: 40 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/pagetext.h"

namespace {

std::string five_mib_page() {
  const std::string piece =
      "<div class=\"post\"><h2>Afsnit &amp; overskrift</h2><p>Det er en &laquo;tekst&raquo; med "
      "<a href=\"https://example.com/side?a=1&amp;b=2\">et link</a>, tal som &#229; og &#xE5; "
      "og et &nbsp;mellemrum &mdash; og lidt mere tekst, der fylder ud, s&aring; siden ligner "
      "en rigtig side.</p>\n<script>var x = '<p>' + 1 < 2;</script><p>Mere tekst efter "
      "scriptet, Tom & Jerry; og en &ukendt; reference.</p></div>\n";
  std::string page = "<!DOCTYPE html><html><head><style>p { color: red; }</style></head><body>";
  while (page.size() + piece.size() < penvik::kPageBodyCap) page += piece;
  return page;
}

void BM_HtmlToText5MiB(benchmark::State& state) {
  const std::string page = five_mib_page();
  for (auto _ : state) benchmark::DoNotOptimize(penvik::html_to_text(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToText5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
