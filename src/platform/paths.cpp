/*
 * Compares paths by their components, resolves them through the file-system seam, and converts
 * names between raw bytes and the UTF-8 text a page gets. The root test canonicalises both sides
 * before comparing, so links are settled first. The two conversions share one strict UTF-8 decoder
 * and one reserved character range, and must change together or names no longer survive the round
 * trip.
 */
#include "platform/paths.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/language.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// The path's parts that matter for comparison: a leading "/" and the names.
std::vector<std::string_view> parts(const std::string& text) {
  // "/a//b/./c/" gives "/", "a", "b", "c"; the "/" keeps "/a" apart from "a". The names are views
  // into `text`, which must outlive the result.
  std::vector<std::string_view> out;
  std::string_view s = text;
  if (!s.empty() && s.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Whole components are compared, so "/a/bc" does not lie in "/a/b" as it would by a plain string
// prefix.
bool starts_with_components(const stdfs::path& path, const stdfs::path& root) {
  const std::string p = path.native(), r = root.native();
  auto pp = parts(p), rp = parts(r);
  if (rp.size() > pp.size()) return false;
  for (std::size_t i = 0; i < rp.size(); ++i) {
    if (pp[i] != rp[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Only 0x80 to 0xFF are ever added to this, because a byte below 0x80 is well-formed UTF-8 by
// itself.
constexpr char32_t kByteBase = 0xEF00;

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  // `i` must lie inside `s`. `cp` may hold a partial value when the answer is 0, so callers test
  // the length first. E2 82 AC goes 0x02, 0x82, 0x20AC and answers 3.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  // Bounds for the second byte alone. The narrower ones below shut out overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is malformed, and this test keeps the loop from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char t = b(k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  return n;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_byte_char(char32_t cp) { return cp >= kByteBase + 0x80 && cp <= kByteBase + 0xFF; }

}  // namespace

// The stray byte E9 becomes U+EFE9, written EE BF A9. A name's own U+EF80 (EE BE 80) becomes the
// three characters U+EFEE, U+EFBE, U+EF80; copied unchanged, it would come back as the single byte
// 80.
std::string path_to_page(std::string_view native) {
  std::string out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_at(native, i, cp);
    if (n > 0 && !is_byte_char(cp)) {
      out.append(native.substr(i, n));
      i += n;
      continue;
    }
    // One byte at a time: a stray byte, or a character of the byte range.
    const std::size_t bytes = n > 0 ? n : 1;
    for (std::size_t k = 0; k < bytes; ++k) {
      put_utf8(out, kByteBase + static_cast<unsigned char>(native[i + k]));
    }
    i += bytes;
  }
  return out;
}

// Undoes path_to_page: each character in the byte range shrinks to one byte, and other characters
// are copied. Malformed input does not fail; its bytes pass through as they are.
std::string path_from_page(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_at(text, i, cp);
    if (n == 0) {
      out += text[i++];
    } else if (is_byte_char(cp)) {
      out += static_cast<char>(cp - kByteBase);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return parts(a.native()) == parts(b.native());
}

std::optional<stdfs::path> canonical_path(const stdfs::path& path) {
  // An empty path has no canonical form, so an empty root is skipped by containing_root instead of
  // matching every path.
  if (path.empty()) return std::nullopt;
  auto resolved = file_system().realpath(path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

std::optional<stdfs::path> containing_root(const std::vector<stdfs::path>& roots,
                                           const stdfs::path& path) {
  // Resolving first means a link inside a root that leads out of it does not count as held. The
  // path must exist for the same reason.
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  for (const auto& root : roots) {
    auto canonical_root = canonical_path(root);
    if (canonical_root && starts_with_components(*canonical, *canonical_root)) {
      // The first match wins, not the deepest: with roots "/a" and "/a/b", "/a/b/c" answers "/a".
      return canonical_root;
    }
  }
  return std::nullopt;
}

Result<stdfs::path> documents_dir() {
  // GLib answers null when no such directory is configured, and it owns the string, so the path
  // takes a copy.
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && *docs) {
    return stdfs::path(docs);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    // The fallback is only put together, not checked for existence.
    return stdfs::path(home) / "Documents";
  }
  return fail(trs("Dokumenter blev ikke fundet: ", "The Documents folder was not found: ") +
              "unknown path");
}

}  // namespace penvik
