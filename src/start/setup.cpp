#include "start/setup.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/jobs.h"
#include "core/datafolder.h"
#include "core/endpoints.h"
#include "core/language.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "files/files.h"
#include "history/history.h"
#include "library/library.h"
#include "library/search.h"
#include "notes/notes.h"
#include "notes/notes_prepared.h"
#include "notes/tray.h"
#include "settings/settings.h"
#include "spelling/spelling.h"
#include "start/services.h"
#include "synk/commands.h"
#include "update/update.h"
#include "windows/autostart.h"
#include "windows/desktop.h"
#include "windows/jumplist.h"
#include "windows/quiet.h"
#include "windows/quit.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

std::mutex g_args_mutex;
std::vector<std::string> g_args;

// Once-set: a second attempt keeps the first value.
std::once_flag g_first_start_once;
std::atomic<bool> g_first_start{false};

std::optional<fs::path> g_dictionary_override;  // tests only

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// ---- The steps, in the order they run ---------------------------------------

void step_panic_hook() {
  install_panic_hook();
  // A task that failed on the pool is an internal error of that task.
  set_task_failure_hook([](std::string_view message) {
    PanicInfo info;
    info.message = std::string(message);
    info.file = "task";
    write_log(panic_log_line(info));
  });
}

void step_language() {
  set_ui_language_at_start([] { return std::optional<std::string>(load_settings().language); });
}

void step_search_index() {
  if (open_search_index()) start_search_refresh();
}

// Opening the index writes to the disk (on a first start it makes the whole
// database), and the window's page must not wait for that; a search before it
// is open reads the texts themselves. The thread is kept (never destroyed, so
// the end of the program need not wait for it) for tests to wait on.
std::mutex g_index_opener_mutex;
std::thread* g_index_opener = nullptr;

void wait_for_index_opener() {
  std::lock_guard lock(g_index_opener_mutex);
  if (g_index_opener && g_index_opener->joinable()) g_index_opener->join();
}

void step_search_index_in_background() {
  wait_for_index_opener();
  std::lock_guard lock(g_index_opener_mutex);
  if (!g_index_opener) g_index_opener = new std::thread;
  // The window's program also walks the libraries ahead of the first
  // quick-open, listing or search; a one-off command does not.
  *g_index_opener = spawn_guarded_thread("search-open", [] {
    if (open_search_index()) {
      start_search_refresh();
      warm_library_files();
    }
  });
}

void step_wifi() { quiet_wifi_at_start(); }

void step_first_start() {
  bool first = false;
  if (!env_present("KX_TEST")) {
    auto dir = data_folder();
    std::error_code ec;
    first = !dir || !fs::exists(*dir / "settings.json", ec);
  }
  std::call_once(g_first_start_once, [first] { g_first_start.store(first); });
}

void step_autostart() {
  if (load_settings().startWithWindows) check_autostart_at_start();
}

void step_old_executable() {
  auto exe = executable_path();
  if (!exe) return;
  fs::path old = *exe;
  old += ".old";
  std::error_code ec;
  fs::remove(old, ec);
}

void step_update_check() {
  // Under test only a run pointed at the fake service checks.
  if (!env_present("KX_TEST") || maker_service_overridden()) start_update_check();
}

void step_audio_jobs() {
  auto dir = data_folder();
  if (!dir) return;
  clean_audio_jobs(*dir / "audio-jobs");
}

void step_library_folders() {
  for (const fs::path& folder : load_settings().libraries) {
    if (is_plain_directory(folder)) allow_library_folder(folder);
  }
}

void step_spelling() {
  set_spell_app_handle();
  const fs::path folder = dictionary_folder();
  if (!folder.empty() && is_plain_file(folder / "da_DK.dic")) {
    // Started into the tray there is no text to check yet: the dictionary
    // (about 17 MB) is loaded once the main window shows, or at the first check.
    if (started_hidden(start_arguments())) {
      defer_speller(folder);
      return;
    }
    start_speller(folder);
    return;
  }
  write_log("stavekontrol: ordbogen findes ikke, systemets stavekontrol bruges");
}

void step_history() {
  if (auto opened = open_history_db(); !opened) write_log(opened.error().message);
}

// Last: the thinning thread waits for no other step.
void step_history_thinning() {
  if (history_db() != nullptr) start_history_thinning();
}

Status step_tray() { return create_tray(); }

void step_context_menu() {
  if (desktop_ops().window_exists("main")) hook_main_context_menu();
}

void step_note_windows() { spawn_restore_note_windows(); }

void step_notes_file() {
  if (load_notes_at_start() > 0) {
    prewarm_spare_note(20);
    prepare_note_list(kNoteListStartDelayMs);
  }
}

}  // namespace

void set_start_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

const std::vector<std::string>& start_arguments() {
  std::lock_guard lock(g_args_mutex);
  return g_args;
}

bool first_start() { return g_first_start.load(); }

void run_windowless_setup() {
  step_panic_hook();
  step_language();
  step_search_index();
  step_first_start();
  step_library_folders();
  step_history();
  step_history_thinning();
}

Status run_setup() {
  step_panic_hook();                                // 1
  step_language();                                  // 2
  step_search_index_in_background();                // 3
  step_wifi();                                      // 4
  step_first_start();                               // 5
  refresh_jump_list();                              // 6
  step_autostart();                                 // 7
  step_old_executable();                            // 8
  step_update_check();                              // 9
  start_panic_self_test_if_wanted();                // 10
  write_log("start");                               // 11
  // Temporaries of a run that was killed mid-write.
  if (auto dir = data_folder()) remove_stale_temps_in(*dir);
  step_audio_jobs();                                // 12
  step_library_folders();                           // 13
  synk::restore_synk_at_start();                    // 14
  step_spelling();                                  // 15
  step_history();                                   // 16
  if (auto tray = step_tray(); !tray) return tray;  // 17
  step_context_menu();                              // 18
  start_note_hotkey();                              // 19
  start_desktop_keeper();                           // 20
  step_note_windows();                              // 21
  step_notes_file();                                // 22
  hook_session_end();                               // 23
  watch_display_loss();
  take_sigusr1();
  apply_start_arguments(start_arguments());         // 24
  step_history_thinning();                          // 25
  return {};
}

bool started_hidden(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--skjult") return true;
  }
  return false;
}

StartAction start_action(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--ny-note") return StartAction::kNewNote;
    if (a == "--noteliste") return StartAction::kNoteList;
  }
  return started_hidden(args) ? StartAction::kHidden : StartAction::kMainWindow;
}

void apply_start_arguments(std::span<const std::string> args) {
  const StartAction action = start_action(args);
  bool keep_hidden = false;
  switch (action) {
    case StartAction::kNewNote:
    case StartAction::kNoteList:
      set_main_webview_visible(false);
      spawn_note_start_argument(action == StartAction::kNewNote);
      keep_hidden = true;
      break;
    case StartAction::kHidden:
      set_main_webview_visible(false);
      keep_hidden = true;
      break;
    case StartAction::kMainWindow:
      break;
  }
  main_window_fallback(keep_hidden);
}

fs::path dictionary_folder() {
  if (g_dictionary_override) return *g_dictionary_override;
  auto exe = executable_path();
  if (!exe) return {};
  return exe->parent_path() / "resources" / "ordbog";
}

void reset_setup_for_testing() {
  wait_for_index_opener();
  set_start_arguments({});
  g_dictionary_override.reset();
}

void set_dictionary_folder_for_testing(std::optional<fs::path> folder) {
  g_dictionary_override = std::move(folder);
}

}  // namespace penvik
