#include "platform/desktop_entry.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

stdfs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home == '/' ? stdfs::path(home) : stdfs::path(g_get_home_dir());
}

stdfs::path xdg_dir(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v == '/') return v;
  return home_dir() / fallback;
}

}  // namespace

std::optional<std::string> quote_exec_argument(std::string_view arg) {
  if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) return std::nullopt;
  std::string out = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  // C1 control characters (U+0080 to U+009F) are left out too.
  for (const char* p = arg.data(); p < arg.data() + arg.size(); p = g_utf8_next_char(p)) {
    const gunichar ch = g_utf8_get_char(p);
    if (ch >= 0x80 && ch <= 0x9F) return std::nullopt;
  }
  out += '"';
  return out;
}

std::string desktop_entry_text(const std::vector<DesktopGroup>& groups, std::string_view base) {
  GKeyFile* file = g_key_file_new();
  if (!base.empty()) {
    // Its translations kept; its blank lines (comments to GLib) not, so
    // that keys set over it stay together with the group's others.
    g_key_file_load_from_data(file, base.data(), base.size(), G_KEY_FILE_KEEP_TRANSLATIONS,
                              nullptr);
  }
  for (const DesktopGroup& group : groups) {
    for (const auto& [key, value] : group.keys) {
      g_key_file_set_string(file, group.name.c_str(), key.c_str(), value.c_str());
    }
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  std::string out = data != nullptr ? std::string(data, length) : std::string();
  g_free(data);
  g_key_file_free(file);
  return out;
}

namespace {
std::atomic<bool> g_kept_off{false};
}  // namespace

void keep_off_desktop_files() { g_kept_off.store(true); }

bool desktop_file_allowed(const stdfs::path& path) {
  if (g_kept_off.load()) return false;
  if (std::getenv("KX_TEST") == nullptr) return true;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return false;
  const stdfs::path root = stdfs::path(home).lexically_normal();
  const stdfs::path target = path.lexically_normal();
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of HOME
    if (t == target.end() || *r != *t) return false;
    ++t;
  }
  return t != target.end();
}

stdfs::path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
stdfs::path user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
stdfs::path user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace penvik
