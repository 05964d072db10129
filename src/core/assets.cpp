/*
 * Turns a request address into the bytes and content type of a file built into the program.
 * app_request_path reduces the address to a plain path, find_asset tries that path and its
 * fallbacks against the sorted AssetTable and unpacks the first entry that decompresses, and
 * content_type_for then names the type, trusting the bytes before the extension. Nothing is
 * cached: each successful find_asset decompresses the entry again and hands the caller its own
 * copy.
 */
#include "core/assets.h"

#include "core/uri.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace penvik {
namespace {

// Only `text` is lowered, so `prefix` must be given in lower case; a capital letter in it would
// match nothing.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Signatures of the formats the two schemes serve.
std::string_view sniff(std::string_view b) {
  // The size test comes first so that substr is not called with a position past the end, which
  // would throw on short input.
  auto has = [&](size_t at, std::string_view sig) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (has(0, "wOF2") || has(0, "wOFF")) return "application/font-woff";
  if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has(0, "\xff\xd8\xff")) return "image/jpeg";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  // RIFF is a shared container: bytes 4 to 7 hold a length, and only the form name at byte 8 tells
  // WebP from WAVE.
  if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
  if (has(0, "RIFF") && has(8, "WAVE")) return "audio/wav";
  if (has(0, "OggS")) return "audio/ogg";
  if (has(0, "fLaC")) return "audio/flac";
  if (has(0, "ID3")) return "audio/mpeg";
  // An MP4 file opens with a four-byte box size, so its "ftyp" mark is looked for from byte 4.
  if (has(4, "ftypM4A")) return "audio/mp4";
  if (has(0, "%PDF-")) return "application/pdf";
  // HTML has no fixed first byte: up to 64 white-space bytes are skipped before the tag is
  // compared. Text that fits nothing gives an empty view, which sends content_type_for on to the
  // extension.
  size_t i = 0;
  while (i < b.size() && i < 64 && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
  std::string_view rest = b.substr(i);
  if (starts_with_ci(rest, "<!doctype html") || starts_with_ci(rest, "<html")) return "text/html";
  return {};
}

// Keys carry the dot and are in lower case, because content_type_for lowers the extension before
// comparing. The scan is linear, so the order of rows is free; the array's size must follow the
// number of rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kByExtension{{
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".html", "text/html"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain"},
    {".bin", "application/octet-stream"},
    {".woff2", "application/font-woff"},
    {".woff", "application/font-woff"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},
    {".md", "text/markdown"},
    {".pdf", "application/pdf"},
}};

}  // namespace

// Needs `entries` sorted by key in byte order; in an unsorted table existing keys could be missed.
// The pointer refers into the table's own storage and lives as long as that does.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("brotli: out of memory");
  // Start with the compressed size as capacity and grow as needed.
  std::string out(std::max<size_t>(compressed.size(), 64), '\0');
  // The decoder moves avail_in and next_in forward itself, so they are set once and carried from
  // round to round.
  size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - written;
    // Computed anew each round, since the resize below may move the buffer. With 100 compressed
    // bytes the buffer goes 100, 200, 400 and so on, and writing resumes at `written`.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  // The whole input was given at once, so a decoder still asking for more means a stream cut
  // short. The error code must be read before the state is destroyed.
  std::string why = r == BROTLI_DECODER_RESULT_ERROR
                        ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                        : "truncated stream";
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: " + why);
  out.resize(written);
  return out;
}

// The query is cut before decoding, so an encoded "?" stays part of the path: "/a%3Fb.js?x=1"
// becomes "a?b.js". "/" becomes empty and then "index.html".
std::string app_request_path(std::string_view uri_path) {
  std::string_view p = uri_path;
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return decoded;
}

// For "help" the keys tried are "/help", "/help.html", "/help/index.html" and "/index.html". An
// unknown path therefore gets the start page, and the call fails only when that page cannot be had
// either; the returned key tells which entry answered.
Result<FoundAsset> find_asset(const AssetTable& table, std::string_view request_path) {
  const std::string path(request_path);
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              "index.html"};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    auto bytes = brotli_decompress(entry->brotli);
    if (!bytes) continue;
    return FoundAsset{key, std::move(*bytes)};
  }
  return fail("asset not found: " + path + " (and no index.html)");
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  if (auto sniffed = sniff(bytes); !sniffed.empty()) return std::string(sniffed);
  // The extension is sought in the last path component only: "v1.2/readme" has none, although its
  // folder name holds a dot.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return std::string(type);
  }
  return {};
}

}  // namespace penvik
