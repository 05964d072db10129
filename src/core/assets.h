// The web interface built into the program: a table from path ("/index.html",
// "/assets/main-AB12CD34.js") to the file compressed as one brotli stream,
// and the lookup rules by which the application scheme answers a request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

struct AssetEntry {
  std::string_view key;     // begins with "/"
  std::string_view brotli;  // one complete brotli stream
};

// Entries are sorted by key (byte order) so lookup is a binary search.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-<base64>'" for every script file, computed when the table was built.
  std::span<const std::string_view> script_hashes;

  const AssetEntry* find(std::string_view key) const;
};

// The table generated from ui/ at build time.
const AssetTable& embedded_assets();

// Decompresses one brotli stream; fails on a damaged or truncated stream.
Result<std::string> brotli_decompress(std::string_view compressed);

// The key path of an application-scheme address: query and fragment dropped,
// one trailing "/" dropped, percent-decoded, one leading "/" dropped, "" -> "index.html".
std::string app_request_path(std::string_view uri_path);

struct FoundAsset {
  std::string key;    // the entry answered, e.g. "/index.html"
  std::string bytes;  // decompressed
};

// Tries the path, path + ".html", path + "/index.html", then "index.html";
// an entry that fails to decompress counts as missing.
Result<FoundAsset> find_asset(const AssetTable& table, std::string_view request_path);

// Content type from the bytes where the format has a signature, else from the
// extension of `path`; "" when neither tells.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace penvik
