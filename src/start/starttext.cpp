/*
 * Decides which text a window shows when its page asks, and puts the built-in texts on disk at a
 * first start. The main window tries a chain of sources and falls back to a new untitled text,
 * while other windows show only a path already set for them. Both ways end in open_into_window.
 * The welcome step writes at most once per run, guarded by an atomic flag, and both it and the
 * first-start answer can be reset or forced by tests.
 */
#include "start/starttext.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/datafolder.h"
#include "core/embedded.h"
#include "core/language.h"
#include "core/log.h"
#include "document/document.h"
#include "document/untouched.h"
#include "files/files.h"
#include "library/library.h"
#include "platform/paths.h"
#include "start/setup.h"
#include "windows/session.h"
#include "windows/windows.h"

PENVIK_EMBED_FILE(embedded_welcome_da, "start/Velkommen.md")
PENVIK_EMBED_FILE(embedded_welcome_en, "start/Welcome.md")
PENVIK_EMBED_FILE(embedded_guide_da, "start/Sådan virker Penvik.md")
PENVIK_EMBED_FILE(embedded_guide_en, "start/How Penvik works.md")

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// -1: start-up's own note; 0 or 1: a test's.
std::atomic<int> g_first_start_for_testing{-1};
// Set when the attempt begins, not when it succeeds, so a failed attempt is not repeated in the
// same run.
std::atomic<bool> g_welcome_tried{false};

// A test's value wins; only -1 lets start-up's own answer through.
bool is_first_start() {
  const int forced = g_first_start_for_testing.load();
  return forced == -1 ? first_start() : forced == 1;
}

// Expects LF input: "a\nb" becomes "a\r\nb", but text that already has CRLF would get a second CR.
// The extra sixteenth in the reserve is only a guess at the number of line ends.
std::string to_crlf(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Looks at the link itself and not at its target, so a dangling link also counts as present and
// put_text leaves it alone.
bool exists_at_all(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// The file's metadata can be read: it (still) exists.
bool readable_metadata(const stdfs::path& path) {
  // Unlike exists_at_all this follows links, so a dangling link gives false here.
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(path, ec);
  return !ec && stdfs::exists(st);
}

stdfs::path current_folder() {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  return ec ? stdfs::path("/") : cwd;
}

// Writes one built-in text unless a file of its name is there already.
bool put_text(const stdfs::path& folder, const StartText& text) {
  const stdfs::path target = folder / std::string(text.file_name);
  // A file already there counts as success, so the caller goes on and may open the user's own
  // copy.
  if (exists_at_all(target)) return true;
  if (auto written = write_atomic(target, to_crlf(text.text)); !written) {
    write_log("FEJL første start: " + written.error().message());
    return false;
  }
  return true;
}

// An empty untitled text beside the near text when that lies in a library,
// else in a library folder (see create_untitled_text).
std::optional<stdfs::path> create_untitled(const std::optional<std::string>& near) {
  auto made = create_untitled_text(near ? std::optional<stdfs::path>(*near) : std::nullopt);
  if (!made) {
    write_log("FEJL ny tekst: " + made.error().message);
    return std::nullopt;
  }
  note_new_empty_text(made->native());
  return *made;
}

std::optional<std::string> first_path_argument() {
  const std::vector<std::string>& args = start_arguments();  // the program path first
  // Skips the program path and whatever starts with "--"; the first argument left is used, even if
  // no such file exists. A relative one is taken from the current folder.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) continue;
    return resolve_path(a, current_folder()).native();
  }
  return std::nullopt;
}

// Hands a window's first path out once: the entry is erased, so a later load of the same page
// falls back to window_path.
std::optional<std::string> take_initial_path(std::string_view label) {
  auto map = window_state().initial_paths.lock();
  if (!map) return std::nullopt;
  auto it = (*map)->find(label);
  if (it == (*map)->end()) return std::nullopt;
  std::string path = std::move(it->second);
  (*map)->erase(it);
  return path;
}

Reply initial_document(const CallContext& ctx, const Json&) {
  const std::string& label = ctx.window;
  if (label != "main") {
    std::optional<std::string> path = take_initial_path(label);
    if (!path) path = window_path(label);
    // A window other than main gets null when its file is gone; no untitled text is made for it.
    if (!path || !readable_metadata(*path)) return Json(nullptr);
    return open_into_window(label, *path);
  }

  // Order of choice: the window's present path, the command line, the last session's text, the
  // welcome text. A later source is asked only when the earlier ones gave nothing.
  std::optional<std::string> candidate = window_path("main");
  if (!candidate) {
    candidate = first_path_argument();
    if (candidate) note_named_text(*candidate);
  }
  // Read even when a candidate is known, because it also tells create_untitled which text to place
  // a new one beside.
  const std::optional<std::string> last = session_last_text();
  if (!candidate) candidate = last;
  if (!candidate) {
    if (auto welcome = write_welcome_texts()) candidate = welcome->native();
  }
  // A chosen path whose file has vanished ends here too, and is replaced by a new text instead of
  // the next source in the chain.
  if (!candidate || !readable_metadata(*candidate)) {
    auto made = create_untitled(last);
    if (!made) return Json(nullptr);
    candidate = made->native();
  }
  allow_path(*candidate);
  return open_into_window("main", *candidate);
}

}  // namespace

// With base "/home/a", "../b.md" gives "/home/b.md". A relative base is completed with the current
// folder.
stdfs::path resolve_path(std::string_view argument, const stdfs::path& base) {
  const stdfs::path joined = base / stdfs::path(argument);
  if (joined.empty()) return joined;
  stdfs::path full = joined.is_absolute() ? joined : current_folder() / joined;
  stdfs::path normal = full.lexically_normal();
  // "a/b/" keeps no trailing separator, as a file path.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    // "/a/b/" has an empty file name, and its parent path is "/a/b"; the root "/" is kept as it
    // is.
    normal = normal.parent_path();
  }
  return normal.empty() ? joined : normal;
}

std::optional<stdfs::path> product_folder() {
  auto docs = documents_dir();
  if (!docs) return std::nullopt;
  return *docs / "Penvik";
}

StartText welcome_text(bool english) {
  return english ? StartText{"Welcome.md", embedded_welcome_en()}
                 : StartText{"Velkommen.md", embedded_welcome_da()};
}

StartText guide_text(bool english) {
  return english ? StartText{"How Penvik works.md", embedded_guide_en()}
                 : StartText{"Sådan virker Penvik.md", embedded_guide_da()};
}

std::optional<stdfs::path> write_welcome_texts() {
  if (!is_first_start()) return std::nullopt;
  // Asked after the first-start check, so a call on an ordinary start does not use up the one
  // attempt.
  if (g_welcome_tried.exchange(true)) return std::nullopt;
  auto folder = product_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  stdfs::create_directories(*folder, ec);
  if (ec) {
    write_log("FEJL første start: " + error_text(ec).value_or(ec.message()));
    return std::nullopt;
  }
  const bool english = ui_english();
  const StartText welcome = welcome_text(english);
  // Either text failing stops here, before the folder is made a library.
  if (!put_text(*folder, welcome)) return std::nullopt;
  if (!put_text(*folder, guide_text(english))) return std::nullopt;
  add_library_folder(*folder);
  write_log("første start: velkomst lagt i Dokumenter/Penvik");
  return *folder / std::string(welcome.file_name);
}

void register_starttext_commands() { bind_command("initial_document", initial_document); }

void set_first_start_for_testing(std::optional<bool> first) {
  // None becomes -1, false 0 and true 1, the values is_first_start reads.
  g_first_start_for_testing.store(first ? (*first ? 1 : 0) : -1);
}

void reset_start_text_for_testing() {
  g_first_start_for_testing.store(-1);
  g_welcome_tried.store(false);
}

}  // namespace penvik
