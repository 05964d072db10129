/*
 * Stores user commands as .md files in one folder and gives the page operations to list, save and
 * delete them. The folder is the one in the settings if it exists, otherwise a default under
 * Documents; saving and asking for the folder create and record that default, while listing and
 * deleting only look it up. Paths that come from the page pass check_in_commands_folder before a
 * file is replaced or removed. Reading problems travel inside each CommandFile, so one bad file
 * does not stop the listing.
 */
#include "commands/commandfiles.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/command.h"
#include "core/json.h"
#include "core/language.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "settings/settings.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Uses the root locale, so the result does not follow the user's language: under Turkish rules "I"
// would become a dotless "ı" and sort elsewhere.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ends_with_md(std::string_view name) { return lower_case(name).ends_with(".md"); }

// A link to a folder counts: on Linux that is how folders live on other disks.
bool is_existing_folder(const std::optional<stdfs::path>& dir) {
  if (!dir || dir->empty()) return false;
  auto st = file_system().stat(*dir);
  return st && S_ISDIR(st->st_mode);
}

Error not_in_folder() {
  return Error(
      trs("Filen ligger ikke i mappen med kommandoer.", "The file is not in the commands folder."));
}

Error too_large_file() {
  return Error(trs("Filen er for stor (højst 20 KB).", "The file is too large (20 KB at most)."));
}

// U+0000-U+001F and U+007F-U+009F, or a character that cannot stand in a
// file name on every system the commands folder may be shared with.
bool has_forbidden_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are written in UTF-8 as 0xC2 and a byte from 0x80 to 0x9F. "©" is 0xC2 0xA9
    // and passes. Bytes of other characters outside ASCII are 0x80 or more, so they cannot match
    // the cases below.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  return false;
}

// What Linux and the store take as one file's name: UTF-8 (the listing skips
// other names), one path component, no NUL.
bool usable_here(std::string_view name) {
  if (!is_utf8(name) || name.find('\0') != std::string_view::npos) return false;
  const stdfs::path as_path(name);
  return std::distance(as_path.begin(), as_path.end()) == 1 && name != "." && name != "..";
}

// Returns the first rule that is broken. The ending is checked first because the stem is cut on
// the assumption that it is there.
Status check_file_name(std::string_view name, std::string_view text) {
  if (!ends_with_md(name)) {
    return fail(trs("Filnavnet skal ende på .md.", "The file name must end in .md."));
  }
  // The last three characters lower-case to ".md", so they are three bytes.
  const std::string_view stem = name.substr(0, name.size() - 3);
  // The stem must hold more than white space, so " .md" is refused, but the upper limit counts the
  // whole name including ".md".
  if (trim_white_space(stem).empty() || count_scalars(name) > kMaxCommandNameChars) {
    return fail(trs("Filnavnet skal være på 1 til 100 tegn.",
                    "The file name must be 1 to 100 characters."));
  }
  if (has_forbidden_character(name)) {
    return fail(trs("Filnavnet må ikke indeholde < > : \" / \\ | ? eller *.",
                    "The file name cannot contain < > : \" / \\ | ? or *."));
  }
  if (!usable_here(name)) {
    return fail(trs("Filnavnet skal være gyldig UTF-8-tekst uden / og NUL-tegn.",
                    "The file name must be valid UTF-8 text without / or NUL characters."));
  }
  if (text.size() > kMaxCommandBytes) {
    return fail(
        trs("Kommandoen er for stor (højst 20 KB).", "The command is too large (20 KB at most)."));
  }
  return {};
}

// Does not fail as a whole: a file that is too large or unreadable comes back with its path and
// name, an empty text and the message in `error`.
CommandFile read_command_file(const stdfs::path& folder, const std::string& name) {
  const stdfs::path path = folder / name;
  CommandFile out{path_to_page(path.native()), name, {}, std::nullopt};
  // Looks at the size first so that a huge file is not read at all. If stat fails, the read below
  // reports the reason. A file of exactly kMaxCommandBytes is accepted.
  if (auto st = file_system().stat(path);
      st && static_cast<std::uint64_t>(st->st_size) > kMaxCommandBytes) {
    out.error = too_large_file().message;
    return out;
  }
  auto bytes = read_whole_file(path, nullptr, kMaxCommandBytes);
  if (!bytes) {
    // EFBIG: it grew after the size was looked at.
    out.error = bytes.error() == EFBIG
                    ? too_large_file().message
                    : trs("Filen kunne ikke læses: ", "The file could not be read: ") +
                          errno_text(bytes.error());
    return out;
  }
  std::string_view view = *bytes;
  // Drops a UTF-8 byte order mark, which would otherwise stand as an invisible character before
  // the command's first line.
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  out.text = utf8_lossy(view);
  return out;
}

Json command_file_json(const CommandFile& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["fileName"] = file.file_name;
  out["text"] = file.text;
  out["error"] = file.error ? Json(*file.error) : Json(nullptr);
  return out;
}

Result<stdfs::path> default_commands_folder() {
  auto documents = documents_dir();
  if (!documents) {
    // Only the reason: the message below names the folder itself.
    std::string reason = documents.error().message;
    // Keeps what follows the first ": ", so "A: B" becomes "B". A message without one is used
    // whole.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    return fail(
        trs("Mappen Dokumenter blev ikke fundet: ", "The Documents folder was not found: ") +
        reason);
  }
  return *documents / "Penvik" / (ui_english() ? "Commands" : "Kommandoer");
}

}  // namespace

// Only looks and creates nothing, so the default it returns may not exist yet. A stored folder
// that has gone missing is passed over in favour of the default.
Result<stdfs::path> commands_folder() {
  const Settings settings = load_settings();
  if (is_existing_folder(settings.commandsDir)) return *settings.commandsDir;
  return default_commands_folder();
}

// Records the default folder in the settings the first time it is needed. Its name depends on the
// interface language, so without the record a change of language would point to another folder and
// the saved commands would seem to vanish.
Result<stdfs::path> ensure_commands_folder() {
  // Held until the function returns, so that the load, the change and the write form one step for
  // others that take the same lock.
  auto lock = lock_settings();
  if (Settings stored = load_settings(); is_existing_folder(stored.commandsDir)) {
    return *stored.commandsDir;
  }
  auto folder = default_commands_folder();
  if (!folder) return folder;
  if (auto made = make_dirs(*folder, 0777); !made) {
    return fail(trs("Mappen til kommandoer kunne ikke laves: ",
                    "The commands folder could not be created: ") +
                errno_text(made.error()));
  }
  Settings settings = load_settings();
  settings.commandsDir = *folder;
  if (auto written = write_settings(settings); !written) return std::unexpected(written.error());
  return folder;
}

// Accepts a regular file lying directly in the folder and returns its resolved path. Both sides
// are resolved before they are compared, so a folder reached through a link still matches, while
// "sub/a.md" is refused because its parent is "sub".
Result<stdfs::path> check_in_commands_folder(const stdfs::path& folder, const stdfs::path& file) {
  auto resolved_folder = canonical_path(folder);
  if (!resolved_folder) return std::unexpected(not_in_folder());
  // The path as given: once resolved, a path is never a link.
  auto given = file_system().lstat(file);
  if (!given) {
    return fail(trs("Filen blev ikke fundet.", "The file was not found."));
  }
  if (!S_ISREG(given->st_mode)) return std::unexpected(not_in_folder());
  auto resolved = canonical_path(file);
  if (!resolved) return fail(trs("Filen blev ikke fundet.", "The file was not found."));
  if (!same_path(resolved->parent_path(), *resolved_folder))
    return std::unexpected(not_in_folder());
  return *resolved;
}

std::optional<std::vector<std::string>> list_command_files(const stdfs::path& folder) {
  auto entries = file_system().list_dir(folder);
  if (!entries) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keyed;
  for (std::string& name : *entries) {
    if (!is_utf8(name)) continue;
    std::string key = lower_case(name);
    if (!key.ends_with(".md")) continue;
    // lstat does not follow links, so a link named "a.md" is left out here just as
    // check_in_commands_folder refuses it.
    auto st = file_system().lstat(folder / name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    keyed.emplace_back(std::move(key), std::move(name));
  }
  // Names that differ only in case come in the kernel's order; their bytes
  // decide instead, so the listing is the same every time.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> names;
  names.reserve(keyed.size());
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
  return names;
}

Result<std::vector<CommandFile>> list_commands() {
  auto folder = commands_folder();
  if (!folder) return std::unexpected(folder.error());
  std::vector<CommandFile> out;
  auto names = list_command_files(*folder);
  // A folder that cannot be listed, for example because it has not been created yet, counts as
  // having no commands.
  if (!names) return out;
  // Cut after the sorting, so the same files stay on the list from one call to the next.
  if (names->size() > kMaxCommandFiles) names->resize(kMaxCommandFiles);
  out.reserve(names->size());
  for (const std::string& name : *names) out.push_back(read_command_file(*folder, name));
  return out;
}

// Saves a new command, a changed one or a renamed one. `previous_path` is the file the command had
// before and decides what may be overwritten. The new file is written before the old one is
// removed, so a failure on the way leaves at least the old file in place.
Result<stdfs::path> save_command(std::string_view file_name, std::string_view text,
                                 std::optional<stdfs::path> previous_path) {
  auto folder = ensure_commands_folder();
  if (!folder) return std::unexpected(folder.error());
  if (auto checked = check_file_name(file_name, text); !checked) {
    return std::unexpected(checked.error());
  }
  auto resolved_folder = canonical_path(*folder);
  if (!resolved_folder) {
    return fail(
        trs("Mappen med kommandoer blev ikke fundet.", "The commands folder was not found."));
  }
  std::optional<stdfs::path> previous;
  if (previous_path && !previous_path->empty()) {
    // A previous path that has disappeared or lies outside the folder is forgotten, and the text
    // is saved as a new command. Such a path therefore never permits an overwrite or a removal.
    if (auto found = check_in_commands_folder(*folder, *previous_path)) previous = *found;
  }

  const stdfs::path target = *resolved_folder / stdfs::path(std::string(file_name));
  if (auto existing = file_system().lstat(target)) {
    // Only the command's own file may be overwritten (saved under its own name).
    auto resolved = canonical_path(target);
    // With previous "a.md", saving as "a.md" replaces it, but saving as an existing "b.md" is
    // refused. A link or folder holding the name is refused as well.
    if (!S_ISREG(existing->st_mode) || !resolved || !previous || !same_path(*resolved, *previous)) {
      return fail(trs("Der findes allerede en kommando med det filnavn.",
                      "There is already a command with that file name."));
    }
  }

  if (auto written = write_atomic(target, text); !written) {
    const SaveError& e = written.error();
    return fail(trs("Kommandoen kunne ikke gemmes: ", "The command could not be saved: ") +
                (e.detail.empty() ? e.message() : e.detail));
  }
  // Gives the resolved path of the new file, in the same form as `previous`, for the comparison
  // below and for the reply.
  auto saved = check_in_commands_folder(*folder, target);
  if (!saved) return saved;
  // When both paths are the same, the old file is the one just written and must not be removed.
  if (previous && !same_path(*previous, *saved)) {
    // A rename: the old name goes for good, not to the Trash.
    if (auto removed = file_system().unlink(*previous); !removed) {
      return fail(trs("Kommandoen er gemt, men den gamle fil kunne ikke fjernes: ",
                      "The command was saved, but the old file could not be removed: ") +
                  errno_text(removed.error()));
    }
  }
  return saved;
}

// Resolves the path before moving anything, so only a regular file directly in the commands folder
// can end up in the Trash. Uses commands_folder, since a deletion has no reason to create the
// folder.
Status delete_command(const stdfs::path& path) {
  auto folder = commands_folder();
  if (!folder) return std::unexpected(folder.error());
  auto file = check_in_commands_folder(*folder, path);
  if (!file) return std::unexpected(file.error());
  if (auto moved = move_to_trash(*file); !moved) {
    return fail(trs("Kunne ikke lægge i papirkurven: ", "Could not move to the Trash: ") +
                moved.error());
  }
  return {};
}

void register_command_file_commands() {
  bind_command("commands_dir", [](const CallContext&, const Json&) -> Reply {
    auto folder = ensure_commands_folder();
    if (!folder) return std::unexpected(folder.error());
    return Json(path_to_page(folder->native()));
  });
  bind_command("commands_list", [](const CallContext&, const Json&) -> Reply {
    auto files = list_commands();
    if (!files) return std::unexpected(files.error());
    Json out = Json::array();
    for (const CommandFile& file : *files) out.push_back(command_file_json(file));
    return out;
  });
  bind_command("command_save", [](const CallContext&, const Json& args) -> Reply {
    std::optional<stdfs::path> previous;
    // A previousPath that is absent or not a string, such as null, means a new command. fileName
    // and text are read with at() and have to be present.
    if (auto it = args.find("previousPath"); it != args.end() && it->is_string()) {
      previous = stdfs::path(path_from_page(it->get_ref<const std::string&>()));
    }
    auto saved = save_command(args.at("fileName").get_ref<const std::string&>(),
                              args.at("text").get_ref<const std::string&>(), std::move(previous));
    if (!saved) return std::unexpected(saved.error());
    return Json(path_to_page(saved->native()));
  });
  bind_command("command_delete", [](const CallContext&, const Json& args) -> Reply {
    auto deleted = delete_command(path_from_page(args.at("path").get_ref<const std::string&>()));
    if (!deleted) return std::unexpected(deleted.error());
    return Json(nullptr);
  });
}

}  // namespace penvik
