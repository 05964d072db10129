#include "windows/jumplist.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/datafolder.h"
#include "core/language.h"
#include "core/launcher.h"
#include "core/log.h"
#include "core/panic.h"
#include "files/files.h"
#include "platform/desktop_entry.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "windows/autostart.h"
#include "windows/session.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Builds overlap at most briefly; the newest one picked is the one kept.
std::mutex g_mutex;
std::condition_variable g_done;
std::uint64_t g_newest = 0;
std::uint64_t g_written = 0;
int g_running = 0;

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
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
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

// Hands the recent texts to the desktop's list of recent files (main thread).
void add_to_recent_manager(const stdfs::path& exe, std::vector<std::string> recent) {
  if (shell_gtk_application() == nullptr) return;
  if (!desktop_file_allowed(stdfs::path(g_get_user_data_dir()) / "recently-used.xbel")) return;
  auto quoted = quote_exec_argument(exe.native());
  if (!quoted) return;
  const std::string exec = *quoted + " %u";
  run_on_main([recent = std::move(recent), exec] {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    if (manager == nullptr) return;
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
  add_to_recent_manager(*exe, items.recent);
}

}  // namespace

JumpListItems pick_jump_list_items(const std::vector<std::string>& starred,
                                   const std::vector<std::string>& candidates) {
  JumpListItems out;
  for (const std::string& p : starred) {
    if (out.favourites.size() >= kJumpListPerCategory) break;
    if (existing_file(p)) out.favourites.push_back(p);
  }
  for (const std::string& p : candidates) {
    if (out.recent.size() >= kJumpListPerCategory) break;
    if (!existing_file(p)) continue;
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
  const std::string program = quote_exec_argument(exe.native()).value_or("penvik");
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
  actions.push_back(
      {"Desktop Action noteliste",
       {{"Name", trs("Noteliste", "Note list")}, {"Exec", program + " --noteliste"}}});
  actions.push_back({"Desktop Action ny-note",
                     {{"Name", trs("Ny note", "New note")}, {"Exec", program + " --ny-note"}}});

  std::string ids;
  for (const DesktopGroup& g : actions)
    ids += g.name.substr(std::string("Desktop Action ").size()) + ";";
  std::vector<DesktopGroup> groups;
  groups.push_back({"Desktop Entry",
                    {{"Type", "Application"},
                     {"Name", kProductName},
                     {"Exec", program + " %F"},
                     {"Icon", kAppIdentifier},
                     {"Terminal", "false"},
                     {"Categories", "Office;TextEditor;"},
                     {"Actions", ids}}});
  for (DesktopGroup& g : actions) groups.push_back(std::move(g));
  return desktop_entry_text(groups);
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
  if (shell_gtk_application() == nullptr) return;
  if (!desktop_file_allowed(stdfs::path(g_get_user_data_dir()) / "recently-used.xbel")) return;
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

void wait_for_jump_list_for_testing() {
  std::unique_lock lock(g_mutex);
  g_done.wait(lock, [] { return g_running == 0; });
}

}  // namespace penvik
