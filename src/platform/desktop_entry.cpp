/*
 * Builds and reads desktop entry text, decides which desktop files may be touched, and finds the
 * user's base directories. Text is written in two layers: quote_exec_argument escapes one argument
 * for the Exec line, then desktop_entry_text lets GLib escape the whole value for the key file.
 * Reading undoes the layers in the opposite order. The functions here handle text and paths and
 * write no files, so callers must ask desktop_file_allowed themselves. The switch behind it is
 * shared by the whole process and is never turned back.
 */
#include "platform/desktop_entry.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

stdfs::path home_dir() {
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME falls back to GLib's answer.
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
    // Bytes of 0x80 and above pass this test, as they belong to longer characters; the second loop
    // checks those.
    if (u < 0x20 || u == 0x7F) return std::nullopt;
    // The argument a$5% comes out as "a\$5%%", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  // C1 control characters (U+0080 to U+009F) are left out too.
  for (const char* p = arg.data(); p < arg.data() + arg.size(); p = g_utf8_next_char(p)) {
    // Stepping by whole characters relies on the validation at the top; on broken UTF-8 it could
    // run past the end.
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
      // A key already in the base gets the new value, and a new one joins its group. Translations
      // are keys of their own, so setting Name leaves Name[da] as it was.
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

// The file an entry's program names: a bare name through the PATH, as the
// launcher finds it.
bool names_file(const char* named, const stdfs::path& program) {
  if (named == nullptr || *named == '\0') return false;
  stdfs::path path(named);
  if (path.native().find('/') == std::string::npos) {
    gchar* found = g_find_program_in_path(named);
    if (found == nullptr) return false;
    // From here a bare name is a full path; a name with a slash but no leading one is taken from
    // the current directory.
    path = found;
    g_free(found);
  }
  std::error_code ec;
  // Compares the files themselves, so a link to the program matches. A path that does not exist
  // sets `ec` and counts as no match.
  return stdfs::equivalent(path, program, ec) && !ec;
}

}  // namespace

std::optional<std::string> desktop_entry_program(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> program;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // Splits the line as a shell would, removing quotes and backslashes; the first word is the
    // program.
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) {
      // A path's % is doubled in an Exec line (the field codes' escape).
      std::string named = argv[0];
      // The search resumes after the percent sign that was kept, so it is not paired again: %%%%
      // becomes %%, not %.
      for (std::size_t at = named.find("%%"); at != std::string::npos; at = named.find("%%", at + 1))
        named.erase(at, 1);
      program = std::move(named);
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return program;
}

bool desktop_entry_starts(std::string_view text, const stdfs::path& program) {
  const auto started = desktop_entry_program(text);
  // Only the first word of Exec counts, so a line that starts the program through env does not
  // match.
  if (!started || !names_file(started->c_str(), program)) return false;
  GKeyFile* file = g_key_file_new();
  bool starts = false;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    // Without a TryExec the Exec match is enough.
    starts = try_exec == nullptr || names_file(try_exec, program);
    g_free(try_exec);
  }
  g_key_file_free(file);
  return starts;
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
  // Normalised first, so with HOME=/home/u the path /home/u/../x becomes /home/x and is refused.
  const stdfs::path target = path.lexically_normal();
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of HOME
    // Compares whole components, so /home/user2 is not taken to lie in /home/user.
    if (t == target.end() || *r != *t) return false;
    ++t;
  }
  // Something must remain after HOME: the directory itself is refused.
  return t != target.end();
}

stdfs::path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
stdfs::path user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
stdfs::path user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace penvik
