#include "windows/jumplist.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/datafolder.h"
#include "core/embedded.h"
#include "core/language.h"
#include "core/launcher.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "windows/autostart.h"
#include "windows/session.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// The entry an install puts in place: the one written here keeps all of it.
PENVIK_EMBED_FILE(installed_entry, "desktop/dk.morvela.penvik.desktop")

// Builds overlap at most briefly; the newest one picked is the one kept.
std::mutex g_mutex;
std::condition_variable g_done;
std::uint64_t g_newest = 0;
std::uint64_t g_written = 0;
int g_running = 0;

std::atomic<bool> g_recent_files_for_testing{false};

// Whether the desktop's recent files are the program's to change: only
// with its GTK application running (or a test's display), and under test
// only inside the test's HOME.
bool hands_recent_files_over() {
  if (shell_gtk_application() == nullptr && !g_recent_files_for_testing) return false;
  return desktop_file_allowed(stdfs::path(g_get_user_data_dir()) / "recently-used.xbel");
}

bool existing_file(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::status(path, ec));
}

bool same_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string title_of(const std::string& path) {
  const std::string name = stdfs::path(path).filename().native();
  const std::size_t dot = name.rfind('.');
  return shown_text(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

std::optional<stdfs::path> executable() {
  // The launcher: a start from the entry while the program runs is then
  // handed over without loading the whole program.
  return program_to_start();
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// Whether the desktop may show the name as it is: no control characters,
// no marks that turn its direction (its open dialog would show
// "rtl" U+202E "gnp.md" as "rtldm.png").
bool shows_as_it_is(const std::string& path) {
  const std::string text = utf8_lossy(path);
  return shown_text(text) == text;
}

// Whether an item the program gave the desktop's list earlier may stay
// there: an emergency copy, a link turned elsewhere or a name that does not
// show as it is goes (from older runs, or a link turned since).
bool may_stay_recent(const std::string& path) {
  return shows_as_it_is(path) && may_offer_recent(path);
}

// Takes out of the desktop's list of recent files the program's own items
// that may not be offered any more (main thread).
void prune_recent_manager(GtkRecentManager* manager) {
  GList* items = gtk_recent_manager_get_items(manager);
  std::vector<std::string> gone;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* info = static_cast<GtkRecentInfo*>(l->data);
    if (!gtk_recent_info_has_application(info, kProductName) || !gtk_recent_info_is_local(info)) {
      continue;
    }
    gchar* file = g_filename_from_uri(gtk_recent_info_get_uri(info), nullptr, nullptr);
    if (file != nullptr && !may_stay_recent(file)) gone.emplace_back(gtk_recent_info_get_uri(info));
    g_free(file);
  }
  g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
  for (const std::string& uri : gone) gtk_recent_manager_remove_item(manager, uri.c_str(), nullptr);
}

// Hands the recent texts to the desktop's list of recent files (main thread).
void add_to_recent_manager(const stdfs::path& exe, std::vector<std::string> recent) {
  if (!hands_recent_files_over()) return;
  auto quoted = quote_exec_argument(exe.native());
  if (!quoted) return;
  const std::string exec = *quoted + " %u";
  std::erase_if(recent, [](const std::string& path) { return !shows_as_it_is(path); });
  run_on_main([recent = std::move(recent), exec] {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    if (manager == nullptr) return;
    prune_recent_manager(manager);
    // Oldest first, so that the newest ends up the most recent.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      const std::string uri = file_uri(*it);
      if (uri.empty()) continue;
      const bool plain = it->size() >= 4 && same_ascii_fold(it->substr(it->size() - 4), ".txt");
      GtkRecentData data{};
      data.mime_type = const_cast<gchar*>(plain ? "text/plain" : "text/markdown");
      data.app_name = const_cast<gchar*>(kProductName);
      data.app_exec = const_cast<gchar*>(exec.c_str());
      gtk_recent_manager_add_full(manager, uri.c_str(), &data);
    }
  });
}

// The installed entry's own actions, in order, with the arguments each
// gives the program.
struct EntryAction {
  std::string id;
  std::vector<std::string> args;
};

std::vector<EntryAction> installed_actions() {
  std::vector<EntryAction> out;
  GKeyFile* file = g_key_file_new();
  const std::string_view text = installed_entry();
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gsize count = 0;
    gchar** ids = g_key_file_get_string_list(file, "Desktop Entry", "Actions", &count, nullptr);
    for (gsize i = 0; i < count; ++i) {
      const std::string group = std::string("Desktop Action ") + ids[i];
      gchar* exec = g_key_file_get_string(file, group.c_str(), "Exec", nullptr);
      gint argc = 0;
      gchar** argv = nullptr;
      if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        EntryAction action{ids[i], {}};
        for (gint k = 1; k < argc; ++k) action.args.emplace_back(argv[k]);
        out.push_back(std::move(action));
        g_strfreev(argv);
      }
      g_free(exec);
    }
    g_strfreev(ids);
  }
  g_key_file_free(file);
  return out;
}

// GIO finds the programs for a MIME type through each applications folder's
// cache (mimeinfo.cache), and the entry written here hides the installed one
// together with its line in the installed folder's cache: this folder's
// cache must list it as well. It is brought up to date as the desktop's own
// tools do it, when it does not list the entry for each of its types yet.
bool mime_cache_lists_entry(const stdfs::path& folder) {
  GKeyFile* entry = g_key_file_new();
  GKeyFile* cache = g_key_file_new();
  const std::string_view text = installed_entry();
  const std::string id = std::string(kAppIdentifier) + ".desktop";
  bool listed = g_key_file_load_from_data(entry, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
                g_key_file_load_from_file(cache, (folder / "mimeinfo.cache").c_str(),
                                          G_KEY_FILE_NONE, nullptr);
  gsize count = 0;
  gchar** types =
      listed ? g_key_file_get_string_list(entry, "Desktop Entry", "MimeType", &count, nullptr) : nullptr;
  for (gsize i = 0; listed && i < count; ++i) {
    gsize n = 0;
    gchar** apps = g_key_file_get_string_list(cache, "MIME Cache", types[i], &n, nullptr);
    bool found = false;
    for (gsize k = 0; k < n && !found; ++k) found = id == apps[k];
    g_strfreev(apps);
    listed = found;
  }
  g_strfreev(types);
  g_key_file_free(cache);
  g_key_file_free(entry);
  return listed;
}

void update_mime_cache(const stdfs::path& folder) {
  if (mime_cache_lists_entry(folder) || !desktop_file_allowed(folder / "mimeinfo.cache")) return;
  gchar* tool = g_find_program_in_path("update-desktop-database");
  if (tool == nullptr) {
    write_log("springliste: update-desktop-database findes ikke; mappens MIME-cache er ikke opdateret");
    return;
  }
  ChildSpec spec;
  spec.argv = {tool, "-q", folder.native()};
  g_free(tool);
  auto child = Child::start(spec);
  if (!child) {
    write_log("springliste: update-desktop-database: " + child.error().message);
    return;
  }
  // It takes milliseconds; one that hangs is not waited for long.
  for (int waited = 0; waited < 10'000; waited += 20) {
    auto done = child->poll();
    if (!done || *done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_log("springliste: update-desktop-database svarede ikke");
  child->kill_group();
  child->wait();
}

bool plain_argument(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

void jump_list_thread(std::uint64_t generation, JumpListItems items) {
  auto exe = executable();
  if (!exe) return;
  // A build folder's entry would shadow an installed one of the same id and
  // outlive the build: only the installed and portable editions write it.
  const auto running = running_program_file();
  if (!running || is_dev_build(*running)) {
    add_to_recent_manager(*exe, items.recent);
    return;
  }
  // Uninstalled while it runs: an entry now would start nothing, and would
  // stay behind.
  std::error_code gone;
  if (!stdfs::is_regular_file(*running, gone) || !stdfs::is_regular_file(*exe, gone)) {
    write_log("springliste: programmets fil er væk; genvejen skrives ikke");
    return;
  }
  const stdfs::path file = jump_list_file();
  Status written;
  {
    std::lock_guard lock(g_mutex);
    if (generation < g_written) return;  // a newer build was written already
    if (!desktop_file_allowed(file)) {
      written = fail(file.string() + ": outside the test HOME");
    } else {
      std::error_code ec;
      stdfs::create_directories(file.parent_path(), ec);
      written = ec ? fail(error_text(ec).value_or(ec.message()))
                   : write_file_atomic(file, jump_list_desktop_text(*exe, items));
    }
    if (written) g_written = generation;
  }
  if (!written) {
    write_log("springliste: " + written.error().message);
    return;
  }
  update_mime_cache(file.parent_path());
  add_to_recent_manager(*exe, items.recent);
}

}  // namespace

JumpListItems pick_jump_list_items(const std::vector<std::string>& starred,
                                   const std::vector<std::string>& candidates) {
  JumpListItems out;
  for (const std::string& p : starred) {
    if (out.favourites.size() >= kJumpListPerCategory) break;
    if (existing_file(p) && may_offer_recent(p)) out.favourites.push_back(p);
  }
  for (const std::string& p : candidates) {
    if (out.recent.size() >= kJumpListPerCategory) break;
    if (!existing_file(p) || !may_offer_recent(p)) continue;
    bool favourite = false;
    for (const std::string& f : out.favourites) favourite = favourite || same_ascii_fold(f, p);
    if (!favourite) out.recent.push_back(p);
  }
  return out;
}

stdfs::path jump_list_file() {
  return user_data_dir() / "applications" / (std::string(kAppIdentifier) + ".desktop");
}

std::string jump_list_desktop_text(const stdfs::path& exe, const JumpListItems& items) {
  const auto quoted = quote_exec_argument(exe.native());
  const std::string program = quoted.value_or("penvik");
  std::vector<DesktopGroup> actions;
  auto add_texts = [&](const std::vector<std::string>& paths, std::string_view id,
                       std::string_view category) {
    int n = 0;
    for (const std::string& path : paths) {
      auto arg = quote_exec_argument(path);
      if (!arg) continue;
      actions.push_back({"Desktop Action " + std::string(id) + "-" + std::to_string(++n),
                         {{"Name", title_of(path)},
                          {"Exec", program + " " + *arg},
                          {"X-Penvik-Category", std::string(category)}}});
    }
  };
  add_texts(items.favourites, "favorit", tr("Favoritter", "Favourites"));
  add_texts(items.recent, "seneste", tr("Seneste", "Recent"));
  // The installed entry's own actions (the note list, a new note) follow,
  // with their names in every language, starting this program.
  for (const EntryAction& action : installed_actions()) {
    std::string exec = program;
    for (const std::string& arg : action.args) {
      exec += " " + (plain_argument(arg) ? arg : quote_exec_argument(arg).value_or("\"\""));
    }
    actions.push_back({"Desktop Action " + action.id, {{"Exec", exec}}});
  }

  std::string ids;
  for (const DesktopGroup& g : actions)
    ids += g.name.substr(std::string("Desktop Action ").size()) + ";";
  // Everything else is the installed entry's: its MIME types, names,
  // keywords and startup keys, so that it hides nothing of that entry.
  std::vector<std::pair<std::string, std::string>> keys = {{"Exec", program + " %F"}};
  // Ignored by the desktop once the program is gone.
  if (quoted) keys.emplace_back("TryExec", exe.native());
  keys.emplace_back("Actions", ids);
  std::vector<DesktopGroup> groups;
  groups.push_back({"Desktop Entry", std::move(keys)});
  for (DesktopGroup& g : actions) groups.push_back(std::move(g));
  return desktop_entry_text(groups, installed_entry());
}

void refresh_jump_list() {
  const bool test = std::getenv("KX_TEST") != nullptr;
  const char* only = std::getenv("KX_SPRINGLISTE");
  if (test && only == nullptr) return;
  std::vector<std::string> starred;
  if (!test) starred = load_settings().starred;
  std::vector<std::string> candidates;
  if (only != nullptr) {
    candidates.emplace_back(only);
  } else {
    candidates = recent_snapshot();
  }
  JumpListItems items = pick_jump_list_items(starred, candidates);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_mutex);
    generation = ++g_newest;
    ++g_running;
  }
  spawn_guarded_thread("", [generation, items = std::move(items)]() mutable {
    struct Done {
      ~Done() {
        std::lock_guard lock(g_mutex);
        --g_running;
        g_done.notify_all();
      }
    } done;
    jump_list_thread(generation, std::move(items));
  }).detach();
}

void move_recent_file(const std::string& from, const std::string& to) {
  if (!hands_recent_files_over()) return;
  std::string old_uri = file_uri(from);
  std::string new_uri = file_uri(to);
  if (old_uri.empty() || new_uri.empty()) return;
  run_on_main([old_uri = std::move(old_uri), new_uri = std::move(new_uri)] {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    if (manager == nullptr || !gtk_recent_manager_has_item(manager, old_uri.c_str())) return;
    GError* error = nullptr;
    if (!gtk_recent_manager_move_item(manager, old_uri.c_str(), new_uri.c_str(), &error)) {
      write_log(std::string("springliste: ") + (error != nullptr ? error->message : "flytning"));
    }
    if (error != nullptr) g_error_free(error);
  });
}

void remove_recent_file(const std::string& path) {
  if (!hands_recent_files_over()) return;
  std::string uri = file_uri(path);
  if (uri.empty()) return;
  run_on_main([uri = std::move(uri)] {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    if (manager == nullptr || !gtk_recent_manager_has_item(manager, uri.c_str())) return;
    if (gtk_recent_manager_remove_item(manager, uri.c_str(), nullptr)) {
      // Written now, not after GTK's pause: the program may be ending.
      g_signal_emit_by_name(manager, "changed");
    }
  });
}

void hand_over_recent_files_for_testing(bool on) { g_recent_files_for_testing = on; }

void wait_for_jump_list_for_testing() {
  std::unique_lock lock(g_mutex);
  g_done.wait(lock, [] { return g_running == 0; });
}

}  // namespace penvik
