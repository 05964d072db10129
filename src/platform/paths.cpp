#include "platform/paths.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "language.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// The path's parts that matter for comparison: a leading "/" and the names.
std::vector<std::string_view> parts(const std::string& text) {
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

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return parts(a.native()) == parts(b.native());
}

std::optional<stdfs::path> canonical_path(const stdfs::path& path) {
  if (path.empty()) return std::nullopt;
  auto resolved = file_system().realpath(path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

std::optional<stdfs::path> containing_root(const std::vector<stdfs::path>& roots,
                                           const stdfs::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  for (const auto& root : roots) {
    auto canonical_root = canonical_path(root);
    if (canonical_root && starts_with_components(*canonical, *canonical_root)) {
      return canonical_root;
    }
  }
  return std::nullopt;
}

Result<stdfs::path> documents_dir() {
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && *docs) {
    return stdfs::path(docs);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return stdfs::path(home) / "Documents";
  }
  return fail(trs("Dokumenter blev ikke fundet: ", "The Documents folder was not found: ") +
              "unknown path");
}

}  // namespace penvik
