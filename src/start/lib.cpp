#include "start/lib.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "core/runtime.h"
#include "core/starttrace.h"
#include "core/states.h"
#include "document/draft.h"
#include "document/export.h"
#include "document/untouched.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "start/shell_testing.h"
#include "windows/quiet.h"

// Start-up and end (set-up hook, second start, quit).
#include "audio/jobs.h"
#include "core/launcher.h"
#include "core/panic.h"
#include "library/library.h"
#include "library/search.h"
#include "library/watcher.h"
#include "notes/notes.h"
#include "notes/tray.h"
#include "settings/settings.h"
#include "shell/asset_scheme.h"
#include "shell/dialogs.h"
#include "start/app.h"
#include "start/instance.h"
#include "start/setup.h"
#include "update/update.h"
#include "windows/quit.h"
#include "windows/session.h"
#include "windows/textspare.h"
#include "windows/windows.h"

namespace penvik {
namespace {

ManagedStates* g_states = nullptr;

// ---- Start-up and end ---------------------------------------------------------

// The set-up hook: runs once when the event loop is ready. Only the tray can
// fail it; that is an internal error of start-up (logged, exit code 101).
void setup() {
  if (auto done = run_setup(); !done) panic_here(done.error().message);
  start_instance_listener();
}

// The first process's arguments, kept for set-up, and the hand-over of a
// second start. Nullopt: go on as the running program.
std::optional<int> hand_over_if_running(std::span<char* const> args) {
  std::vector<std::string> list;
  for (char* a : args) list.emplace_back(a ? a : "");
  set_start_arguments(list);
  SecondStart start{std::move(list), {}};
  std::error_code ec;
  start.cwd = std::filesystem::current_path(ec).string();
  start.startup_id = startup_id_from_environment();
  auto role = claim_instance(start, take_launch_state());
  if (!role) {
    std::string line = "Penvik kunne ikke starte: " + role.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (*role == InstanceRole::kHandedOver) return 0;
  return std::nullopt;
}

// ---- End of start-up and end --------------------------------------------------

struct ContextJob {
  const AssetTable* assets = nullptr;
  std::optional<AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = build_app_context(*job->assets);
  return nullptr;
}

// The configuration holds the whole interface as data; it is built on a thread
// with a stack of its own size rather than on the main thread.
AppContext build_context_on_big_stack(const AssetTable& assets) {
  constexpr size_t kStack = 8u << 20;
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("Den indbyggede konfiguration kunne ikke bygges\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

ManagedStates& create_managed_states(std::int64_t start_ms) {
  static ManagedStates states;
  states.app = &app_state();
  states.app->start_ms = start_ms;
  states.watch = &watch_state();
  states.exports = std::make_unique<ExportState>();
  states.claude = std::make_unique<ClaudeState>();
  states.audio = std::make_unique<AudioState>();
  states.notes = &notes_state();
  states.window = &window_state();
  states.synk = std::make_unique<SynkState>();
  g_states = &states;
  return states;
}

ManagedStates* managed_states() { return g_states; }

void handle_window_event(WindowEvent& event) {
  // A destroyed window is not waited for by a quit.
  if (event.kind == WindowEventKind::kDestroyed) {
    quit_window_gone(event.label);
    forget_text_spare(event.label);
    release_window_jobs(event.label);
  }
  // Close requests go to the page first; a destroyed window holds no text
  // and watches no folder any more.
  registry_window_event(event);
  notes_window_event(event);
  tray_window_event(event);
}

// Connects modules that meet only through the shell: window titles, the asset
// scheme's allow-list and the search index's change marks.
void connect_modules() {
  set_window_title_hook([](std::string_view label, std::string_view title) {
    shell_set_window_title(label, title);
  });
  set_asset_allow_hook(
      [](const std::filesystem::path& folder) { asset_allow_list().allow(folder, true); });
  // "add_library" asks the system's folder chooser, above the window that
  // asked; a dialog that cannot be shown counts as cancelled.
  set_folder_dialog_hook(
      [](std::string_view owner, std::string_view title) -> std::optional<std::filesystem::path> {
        OpenFileRequest request;
        request.owner = std::string(owner);
        request.title = std::string(title);
        auto picked = dialogs().pick_folder(request);
        return picked ? *picked : std::nullopt;
      });
  set_mark_search_dirty_hook(
      [](std::string_view path) { mark_search_dirty(std::filesystem::path(path)); });
  AppShellHooks app_hooks;
  app_hooks.is_fullscreen = [](std::string_view label) { return window_fullscreen(label); };
  app_hooks.set_fullscreen = [](std::string_view label, bool on) {
    set_window_fullscreen(label, on);
  };
  set_app_shell_hooks(std::move(app_hooks));
  QuietHooks quiet_hooks;
  quiet_hooks.set_fullscreen = [](std::string_view label, bool on) {
    set_window_fullscreen(label, on);
  };
  set_quiet_hooks(std::move(quiet_hooks));
  set_run_clock([] { return monotonic_ms() - app_state().start_ms.load(); });
  // A saved language change reaches the tray menu before the file is written.
  SettingsShellHooks settings_hooks;
  settings_hooks.language_applied = [] {
    rebuild_tray_menu();
    forget_tray_icon_state();
    refresh_tray();
  };
  set_settings_shell_hooks(std::move(settings_hooks));
}
void handle_run_event(const RunEvent& event) { (void)event; }

bool started_by_updater(std::span<char* const> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] && std::strcmp(args[i], "--efter-opdatering") == 0) return true;
  }
  return false;
}

Result<int> run(int argc, char** argv) {
  const std::int64_t start_ms = monotonic_ms();
  mark_start_step("program");
  std::span<char* const> args(argv, static_cast<size_t>(argc));
  if (started_by_updater(args)) std::this_thread::sleep_for(std::chrono::seconds(2));

  // Start-up and end: a second start hands over and ends here.
  if (auto handed = hand_over_if_running(args)) return *handed;
  mark_start_step("eneste");
  handle_process_signals();
  // Before anything is written there: the history holds every version of
  // every text, the backups every emergency copy.
  make_data_folders_private();

  ShellOptions options;
  for (char* a : args.subspan(1)) {
    if (a && std::strcmp(a, "--automation") == 0) options.automation = true;
  }

  // Created in this order and kept until the process ends.
  create_managed_states(start_ms);
  connect_modules();

  register_all_commands();
  if (std::getenv("KX_TEST")) register_shell_test_commands();

  static AppContext context = build_context_on_big_stack(embedded_assets());
  mark_start_step("kommandoer");
  if (auto built = shell_build(context, options); !built) return std::unexpected(built.error());

  ShellHooks hooks;
  hooks.setup = setup;
  hooks.window_event = handle_window_event;
  hooks.run_event = handle_run_event;
  hooks.page_cannot_answer = [](std::string_view label) { quit_page_lost(label); };
  hooks.page_lost = [](std::string_view label) {
    if (quit_page_lost(label)) return true;
    // The page loads again; once it is ready it is told what happened.
    remember_page_lost(label);
    draft_page_lost(label);
    show_page_down(label,
                   trs("Siden stoppede uventet og starter igen. Vent med at skrive, til teksten "
                       "er tilbage.",
                       "The page stopped unexpectedly and is starting again. Wait to type until "
                       "the text is back."));
    return false;
  };
  const int code = shell_run(context, options, std::move(hooks));
  // The end of the run, in this order: a PDF's copy still printing goes with
  // its folder, new texts and notes never typed into go, Wi-Fi back on if quiet mode took it, the
  // session once more, then a verified update in place of this program.
  drop_print_copies();
  drop_untouched_new_texts();
  drop_untouched_notes();
  quiet_wifi_at_exit();
  save_session();
  install_pending_update();
  return code;
}

void app_main(int argc, char** argv) {
  tune_allocator();
  auto result = run(argc, argv);
  if (!result) {
    std::string line = "Penvik kunne ikke starte: " + result.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_program(1);
  }
  end_program(*result);
}

}  // namespace penvik
