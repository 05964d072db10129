#include "library.h"

#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "command.h"
#include "json.h"
#include "language.h"
#include "settings.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

struct LibraryHooks {
  std::mutex mutex;
  std::function<void(const fs::path&)> allow_asset;
  std::function<std::optional<fs::path>(std::string_view)> folder_dialog;
  std::function<std::vector<fs::path>()> open_documents;
};
LibraryHooks& library_hooks() {
  static LibraryHooks h;
  return h;
}

std::unexpected<Error> outside_libraries() {
  return fail(trs("Stien ligger uden for dine biblioteker.", "The path is outside your libraries."));
}

// The existing file or folder with every link followed; nothing when the
// path does not exist or cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A path's components, with repeated and trailing separators counted once.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// Whole components: /x/Arkiv holds /x/Arkiv and /x/Arkiv/a but not /x/Arkiv2.
bool holds(const fs::path& folder, const fs::path& path) {
  auto f = components(folder);
  auto p = components(path);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// The path without trailing separators, so that its last component is its name.
fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool is_root_or_empty(const fs::path& p) { return !p.has_relative_path(); }

std::string display_name(const fs::path& stored) {
  auto name = without_trailing_separators(stored).filename().native();
  if (name.empty() || name == "." || name == "..") return stored.native();
  return name;
}

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = n;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    if (begin == n) begin = start;
    end = i;
  }
  if (begin >= end) return {};
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The part after the last dot; a name whose only dot leads has none.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Json path_list(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

Reply list_libraries_command(const CallContext&, const Json&) {
  Json out = Json::array();
  for (const auto& lib : load_settings().libraries) {
    std::error_code ec;
    const bool exists = fs::is_directory(lib, ec) && !ec;
    out.push_back(Json{{"path", lib.native()}, {"name", display_name(lib)}, {"exists", exists}});
  }
  return out;
}

Reply add_library_command(const CallContext&, const Json&) {
  std::function<std::optional<fs::path>(std::string_view)> dialog;
  {
    std::lock_guard lock(library_hooks().mutex);
    dialog = library_hooks().folder_dialog;
  }
  // The dialog waits for the user; the settings are not locked meanwhile.
  std::optional<fs::path> chosen;
  if (dialog) chosen = dialog(tr("Vælg en mappe til biblioteket", "Choose a folder for the library"));
  auto lock = lock_settings();
  if (chosen) add_library_folder(*chosen);
  return path_list(load_settings().libraries);
}

Reply remove_library_command(const CallContext&, const Json& args) {
  if (!args.is_object() || !args.contains("path")) {
    return fail(
        "invalid args `path` for command `remove_library`: command remove_library missing "
        "required key path");
  }
  if (!args["path"].is_string()) {
    return fail("invalid args `path` for command `remove_library`: expected a string");
  }
  const fs::path path(args["path"].get<std::string>());
  auto lock = lock_settings();
  Settings s = load_settings();
  std::erase_if(s.libraries, [&](const fs::path& e) { return same_library_entry(e, path); });
  if (auto written = write_settings(s); !written) return std::unexpected(written.error());
  return path_list(s.libraries);
}

}  // namespace

bool same_library_entry(const fs::path& a, const fs::path& b) {
  return ascii_lower(a.native()) == ascii_lower(b.native());
}

Result<fs::path> ensure_inside_libraries(const fs::path& path) {
  const Settings s = load_settings();
  auto canon = canonical_path(path);
  if (!canon) return outside_libraries();
  for (const auto& lib : s.libraries) {
    auto root = canonical_path(lib);
    if (!root) continue;  // missing or offline for now
    if (holds(*root, *canon)) return *root;
  }
  return outside_libraries();
}

void allow_library_folder(const fs::path& folder) {
  if (is_root_or_empty(folder)) return;
  // The home folder as a whole is never opened to the page, though it may be a library.
  if (const char* home = std::getenv("HOME"); home && same_components(folder, home)) return;
  std::function<void(const fs::path&)> allow;
  {
    std::lock_guard lock(library_hooks().mutex);
    allow = library_hooks().allow_asset;
  }
  if (allow) allow(folder);
}

void add_library_folder(const fs::path& folder) {
  auto lock = lock_settings();
  Settings s = load_settings();
  for (const auto& entry : s.libraries) {
    if (same_library_entry(entry, folder)) return;
  }
  allow_library_folder(folder);
  s.libraries.push_back(folder);
  (void)write_settings(s);
}

Result<fs::path> check_new_name(const fs::path& path, std::string_view new_name) {
  if (auto inside = ensure_inside_libraries(path); !inside) return std::unexpected(inside.error());

  const std::string name(trim_white_space(new_name));
  // A NUL cannot be part of a file name here; it would cut the name short.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:*?\"<>|") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return fail(trs("Navnet må ikke indeholde / \\ : * ? \" < > |",
                    "The name cannot contain / \\ : * ? \" < > |"));
  }

  const fs::path entry = without_trailing_separators(path);
  if (is_root_or_empty(entry)) return fail(trs("Ingen mappe over.", "There is no folder above."));
  const fs::path parent = entry.parent_path();

  std::error_code ec;
  const auto status = fs::status(entry, ec);
  const bool is_file = !ec && fs::exists(status) && !fs::is_directory(status);
  std::string final_name = name;
  if (is_file) {
    if (auto ext = extension_of(name)) {
      const auto lower = ascii_lower(*ext);
      if (lower != "md" && lower != "markdown" && lower != "txt" && lower != "docx") {
        return fail(trs("En tekst kan kun hedde .md, .markdown, .txt eller .docx.",
                        "A text can only end in .md, .markdown, .txt or .docx."));
      }
    } else if (auto old_ext = extension_of(entry.filename().native())) {
      final_name += "." + *old_ext;
    }
  }
  const fs::path target = parent / final_name;

  const bool same = same_components(target, entry);
  if (!same && fs::exists(target, ec)) {
    return fail(trs("Der findes allerede noget med det navn.",
                    "Something with that name already exists."));
  }
  if (!same) {
    // Never replace an entry that appeared since the check above.
    int rc = ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace flag: the check above must do.
      rc = ::rename(entry.c_str(), target.c_str());
    }
    if (rc != 0) {
      return fail(trs("Kunne ikke omdøbe: ", "Could not rename: ") +
                  std::system_category().message(errno));
    }
  }
  return target;
}

std::optional<fs::path> path_allowed(const fs::path& path) {
  auto canon = canonical_path(path);
  if (!canon) return std::nullopt;
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = canonical_path(h);

  std::function<std::vector<fs::path>()> open_documents;
  {
    std::lock_guard lock(library_hooks().mutex);
    open_documents = library_hooks().open_documents;
  }
  if (!open_documents) return std::nullopt;
  for (const auto& doc : open_documents()) {
    const fs::path text = without_trailing_separators(doc);
    if (is_root_or_empty(text)) continue;
    auto folder = canonical_path(text.parent_path());
    if (!folder || is_root_or_empty(*folder)) continue;
    if (home && same_components(*folder, *home)) continue;
    if (holds(*folder, *canon)) return folder;
  }
  return std::nullopt;
}

void set_asset_allow_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().allow_asset = std::move(hook);
}

void set_folder_dialog_hook(std::function<std::optional<fs::path>(std::string_view)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().folder_dialog = std::move(hook);
}

void set_open_documents_hook(std::function<std::vector<fs::path>()> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().open_documents = std::move(hook);
}

void register_library_folder_commands() {
  bind_command("list_libraries", list_libraries_command);
  bind_command("add_library", add_library_command);
  bind_command("remove_library", remove_library_command);
}

}  // namespace penvik
