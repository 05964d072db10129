/*
 * Decides from a path, a size and the ignore entries alone whether a file takes part; nothing here
 * touches the disk or keeps state. ignore_entries turns the ignore text into lower-cased keys, and
 * is_ignored lower-cases the path the same way before comparing, so the two must keep using the
 * same folding. is_synced_file asks is_ignored first, then judges folders, name and extension.
 * is_mergeable shares its list of text extensions.
 */
#include "synk/kerne/filter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "platform/hash.h"
#include "synk/kerne/sti.h"

namespace penvik::synk {
namespace {

// Written without the dot, since callers cut the extension after it. An extension added here is
// both synchronised and merged line by line.
constexpr std::array<std::string_view, 3> kTextExtensions = {"md", "txt", "markdown"};
// These count only below a media folder; see the end of is_synced_file.
constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg",  "jpeg",
                                                              "gif", "webp", "svg"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z must match exactly, so letters such as Æ and æ stay different here.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The extensions and suffixes compared here are ASCII; no other character
// lower-cases to an ASCII letter that occurs in them.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

template <std::size_t N>
bool one_of(std::string_view ext, const std::array<std::string_view, N>& list) {
  for (std::string_view e : list)
    if (iequals_ascii(ext, e)) return true;
  return false;
}

// The ICU macros give a negative value for malformed UTF-8; it counts as not white, so trimming
// stops at such bytes and keeps them.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The text without White_Space characters at either end.
std::string_view trim(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  // `begin` moves only past a whole white character, never into the middle of one. In an all-white
  // text it reaches `len`, the second loop does not run and the result is empty.
  while (begin < len) {
    int32_t at = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, at, len, c);
    if (!is_white(c)) break;
    begin = at;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t at = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, at, c);
    if (!is_white(c)) break;
    end = at;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_media_folder(std::string_view name) { return iequals_ascii(name, "medier"); }

}  // namespace

std::string hash_hex(std::string_view bytes) { return blake3_hex(bytes); }

std::vector<std::string> ignore_entries(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // With <=, a text ending in a line break gives one last empty line, which is dropped below;
  // `start` then passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl + 1;
    line = trim(line);
    // Tested after trimming but before the slashes go: an indented "#" still starts a comment,
    // while "/#a" names the entry "#a".
    if (line.empty() || line.front() == '#') continue;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    if (auto path = check_rel_path(line)) entries.push_back(lower_path(*path));
  }
  return entries;
}

bool is_ignored(std::span<const std::string> entries, std::string_view path) {
  if (entries.empty()) return false;
  const std::string key = lower_path(path);
  for (const std::string& entry : entries) {
    if (key == entry) return true;
    // The slash after the prefix keeps the match on whole names: "noter" covers "noter/a.md" but
    // not "noter2/a.md".
    if (key.size() > entry.size() && key.starts_with(entry) && key[entry.size()] == '/')
      return true;
  }
  return false;
}

// A caller that wants a verdict on the name alone passes size 0, as the scan does to tell a file
// that is too large from one of another kind.
bool is_synced_file(std::string_view path, std::uint64_t size,
                    std::span<const std::string> entries) {
  if (size > kMaxSyncedSize) return false;
  if (is_ignored(entries, path)) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view folders =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  bool media = false;
  if (!folders.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t next = folders.find('/', start);
      const std::string_view seg =
          folders.substr(start, next == std::string_view::npos ? next : next - start);
      if (seg.starts_with('.')) return false;
      // Once set it stays set, so "medier/2024/a.png" qualifies at any depth below the media
      // folder. An image directly in the root has no folders and is refused.
      media = media || is_media_folder(seg);
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  if (name.starts_with('.')) return false;
  if (name.starts_with("~$") || name.ends_with('~')) return false;
  if (ends_with_ascii_ci(name, ".tmp") || ends_with_ascii_ci(name, ".swp")) return false;
  // The last dot decides: "a.md.zip" has the extension "zip" and is refused, as is a name without
  // a dot.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (one_of(ext, kTextExtensions)) return true;
  if (one_of(ext, kImageExtensions)) return media;
  return false;
}

// Takes folder names already split from the path and uses the same test as is_synced_file.
bool in_media_folder(std::span<const std::string_view> folders) {
  for (std::string_view name : folders)
    if (is_media_folder(name)) return true;
  return false;
}

// Looks at the extension only, not at size, ignore entries or hidden names: ".md" gives true here
// although is_synced_file refuses it.
bool is_mergeable(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && one_of(name.substr(dot + 1), kTextExtensions);
}

}  // namespace penvik::synk
