// Texts of several megabytes are read and written on every save: the codec
// must stay linear, and a save costs one create, one flush and one rename.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "files/files.h"

namespace {

// Whole lines are appended until the size reaches `bytes`, so the text may run over by less than
// one line and no multi-byte letter is cut in half.
std::string danish_text(std::size_t bytes) {
  const std::string line = "Smørrebrød med æg og rejer – det er en gammel dansk ret.\n";
  std::string text;
  while (text.size() < bytes) text += line;
  return text;
}

void BM_DecodeAndNormalizeUtf8(benchmark::State& state) {
  // Encoded once before the timed loop. The CRLF endings give normalize_newlines something to
  // change in each round.
  auto file = *penvik::encode_text(danish_text(state.range(0)), penvik::LineEnding::CrLf,
                                   penvik::TextEncoding::Utf8);
  for (auto _ : state) {
    auto decoded = penvik::decode_text(file);
    benchmark::DoNotOptimize(penvik::normalize_newlines(decoded->text));
  }
  // Counts the encoded file, which the added carriage returns make longer than the text it came
  // from.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_DecodeAndNormalizeUtf8)->Arg(1 << 20)->Arg(8 << 20);

void BM_DecodeWindows1252(benchmark::State& state) {
  auto file = *penvik::encode_text(danish_text(state.range(0)), penvik::LineEnding::Lf,
                                   penvik::TextEncoding::Windows1252);
  for (auto _ : state) benchmark::DoNotOptimize(penvik::decode_text(file));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_DecodeWindows1252)->Arg(1 << 20)->Arg(8 << 20);

void BM_EncodeUtf16(benchmark::State& state) {
  const std::string text = danish_text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        penvik::encode_text(text, penvik::LineEnding::CrLf, penvik::TextEncoding::Utf16Le));
  }
  // The rate is in UTF-8 bytes going in, not UTF-16 bytes coming out.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EncodeUtf16)->Arg(1 << 20)->Arg(8 << 20);

void BM_WriteAtomic(benchmark::State& state) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "penvik-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string text = danish_text(state.range(0));
  // Every round writes the same path: the first creates the file, later ones replace it.
  for (auto _ : state) benchmark::DoNotOptimize(penvik::write_atomic(dir / "tekst.md", text));
  std::filesystem::remove_all(dir);
}
// The sizes are 64 KiB and 4 MiB of text.
BENCHMARK(BM_WriteAtomic)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
