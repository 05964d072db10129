/*
 * Holds the steps for answering a request for a local file: turning the URI into a path, checking
 * that path against a list of allowed files and folders, and reading and answering byte ranges.
 * The list keeps resolved paths behind a mutex, and a requested path is resolved in the same way
 * before it is compared. The range functions keep no state; the parser's inclusive ranges are what
 * the multipart writer takes.
 */
#include "platform/asset_scheme.h"

#include "uri.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "assets.h"

namespace penvik {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// `path` equals `root` or lies below it, comparing whole components.
bool is_within(std::string_view path, std::string_view root) {
  // Without this case "/etc" would fail under "/", as the character after the root is "e" and not
  // a slash.
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // A number past 64 bits fails here instead of wrapping.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

void AssetAllowList::allow(const std::filesystem::path& path, bool recursive) {
  // A path that does not exist yet cannot be resolved and is kept in its lexically normal form.
  std::string canonical = real_path(path.string()).value_or(path.lexically_normal().string());
  if (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.path == canonical) {
      // A later non-recursive grant does not narrow a recursive one.
      e.recursive = e.recursive || recursive;
      return;
    }
  }
  entries_.push_back({std::move(canonical), recursive});
}

// Removes only the entry for this very path; a recursive entry above it still admits it.
void AssetAllowList::withdraw(const std::filesystem::path& path) {
  std::string canonical = real_path(path.string()).value_or(path.lexically_normal().string());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == canonical; });
}

// Links and ".." are resolved before the comparison, so a link inside an allowed folder that leads
// elsewhere is judged by its target. The resolved path is returned, and a file that does not exist
// is refused.
std::optional<std::string> AssetAllowList::admit(std::string_view requested) const {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  auto canonical = real_path(std::string(requested));
  if (!canonical) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.recursive ? is_within(*canonical, e.path) : *canonical == e.path) return canonical;
  }
  return std::nullopt;
}

AssetAllowList& asset_allow_list() {
  static AssetAllowList list;
  return list;
}

std::string asset_request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the path.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return percent_decode(rest);
}

// One malformed part discards the whole header and gives a default request. With size 1000,
// "bytes=0-99, -200, 2000-" gives 0-99 and 800-999, as the last part starts past the end; a
// well-formed header left with no range is unsatisfiable.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return {};
  for (size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return {};
  }
  header.remove_prefix(unit.size());
  RangeRequest out;
  bool any = false;
  while (true) {
    auto comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim(spec.substr(0, dash));
    std::string_view b = trim(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    any = true;
    if (a.empty()) {
      // Suffix: the last n bytes.
      std::uint64_t n = 0;
      if (!parse_u64(b, n)) return {};
      if (n > 0 && size > 0) {
        out.ranges.push_back({size - std::min(n, size), size - 1});
      }
    } else {
      if (!parse_u64(a, first)) return {};
      if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
      } else {
        if (!parse_u64(b, last) || last < first) return {};
        if (size > 0) last = std::min(last, size - 1);
      }
      if (first < size) out.ranges.push_back({first, last});
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any) return {};
  out.kind = out.ranges.empty() ? RangeRequest::kUnsatisfiable : RangeRequest::kRanges;
  return out;
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
         std::to_string(size);
}

// Ranges keep their order and are not merged, and each part carries its own headers. A failed read
// drops the body built so far and returns the error. The boundary is not checked against the
// bytes, so the caller must pick one that does not occur in them.
Result<std::string> multipart_byteranges(
    const std::vector<ByteRange>& ranges, std::string_view content_type, std::uint64_t size,
    std::string_view boundary,
    const std::function<Result<std::string>(std::uint64_t, std::uint64_t)>& read) {
  std::string body;
  for (const auto& r : ranges) {
    auto bytes = read(r.first, r.length());
    if (!bytes) return std::unexpected(bytes.error());
    body += "--";
    body += boundary;
    body += "\r\n";
    if (!content_type.empty()) {
      body += "Content-Type: ";
      body += content_type;
      body += "\r\n";
    }
    body += "Content-Range: " + content_range(r, size) + "\r\n\r\n";
    body += *bytes;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace penvik
