#include "windows/quit.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/events.h"
#include "core/language.h"
#include "core/lock.h"
#include "core/log.h"
#include "document/backup.h"
#include "document/document.h"
#include "document/draft.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/process.h"
#include "shell/dialogs.h"
#include "shell/shell.h"
#include "windows/desktop.h"
#include "windows/textspare.h"

namespace penvik {
namespace {

// No quit in progress, or the labels that have not answered yet.
Poisonable<std::optional<std::set<std::string>>>& pending_quit() {
  static auto* pending = new Poisonable<std::optional<std::set<std::string>>>();
  return *pending;
}

Poisonable<bool>& restart_flag() {
  static auto* flag = new Poisonable<bool>(false);
  return *flag;
}

// The windows that answered "flush_done" since the last session end began;
// main thread only, as the command runs there.
std::set<std::string>& flush_answers() {
  static auto* answered = new std::set<std::string>();
  return *answered;
}

// Windows whose answer said that not all of their typing was taken in or kept.
std::set<std::string>& flush_incomplete() {
  static auto* short_of = new std::set<std::string>();
  return *short_of;
}

// Windows whose answer said that their typing went to an emergency copy, not
// to their file.
std::set<std::string>& flush_copied() {
  static auto* copied = new std::set<std::string>();
  return *copied;
}

// When a window last showed that it is getting on with its answer.
std::int64_t g_last_progress = 0;

// The web processes' name as /proc shows it.
constexpr std::string_view kWebProcessName = "WebKitWebProcess";

// How long the end waits for the windows: without a sign of them, with
// only the pages' processes at work, and in all.
constexpr std::int64_t kQuietLimitMs = 3000;
constexpr std::int64_t kBusyPageLimitMs = 10'000;
constexpr std::int64_t kEndLimitMs = 25'000;

std::uint64_t answered_of(const std::set<std::string>& windows) {
  std::uint64_t n = 0;
  for (const std::string& label : flush_answers()) n += windows.contains(label) ? 1 : 0;
  return n;
}

// Windows that never answer "quit-requested": the note list, and the note
// overview, which hides on losing the focus and holds no text.
bool takes_part_in_quit(std::string_view label) {
  return label != "noteliste" && label != "noteoversigt";
}

// The program is ending from outside (a signal, the session manager's end).
bool g_ending = false;
// A wait for the windows' answers is under way (it runs the main loop).
bool g_flushing = false;
// A second SIGINT while the windows save: the wait ends at once, and what
// has not reached its file goes to the backup folder.
bool g_cut_short = false;

void exit_when_done(bool now_empty) {
  if (!now_empty) return;
  if (!desktop_ops().exit(0)) end_program(0);
}

// Removes `label` from the pending set; true when that emptied it.
bool remove_pending(std::string_view label) {
  auto held = pending_quit().lock();
  if (!held || !**held) return false;
  auto& set = ***held;
  auto it = set.find(std::string(label));
  if (it == set.end()) return false;
  set.erase(it);
  return set.empty();
}

}  // namespace

void begin_quit(std::optional<bool> anyway) {
  const DesktopOps& ops = desktop_ops();
  std::optional<std::string> spare;
  if (auto slot = spare_note_slot().lock()) {
    spare = std::exchange((*slot)->label, std::nullopt);
    (*slot)->ready = false;
  }
  // Only once the slot is released: the destroy runs the window's own
  // handlers at once, and they empty that slot too.
  if (spare && ops.window_exists(*spare)) ops.destroy_window(*spare);
  drop_text_spare();

  std::set<std::string> labels;
  for (const std::string& label : ops.window_labels()) {
    if (spare && label == *spare) continue;
    if (!takes_part_in_quit(label)) continue;
    labels.insert(label);
  }
  const bool empty = labels.empty();
  bool recorded = false;
  if (auto held = pending_quit().lock()) {
    **held = std::move(labels);
    recorded = true;
  }
  emit_event("quit-requested", Json(anyway.value_or(false)));
  // No window to wait for: nothing would ever answer.
  if (recorded) exit_when_done(empty);
}

void quit_answered(std::string_view label) { exit_when_done(remove_pending(label)); }

void quit_window_gone(std::string_view label) { exit_when_done(remove_pending(label)); }

bool quit_page_lost(std::string_view label) {
  bool in_progress = false;
  if (auto held = pending_quit().lock()) in_progress = (**held).has_value();
  if (!in_progress) return false;
  // The program ends without this page's save: what it last handed over is kept.
  draft_keep_unsaved(label);
  exit_when_done(remove_pending(label));
  return true;
}

void quit_cancelled(std::string_view label) {
  if (auto held = pending_quit().lock()) **held = std::nullopt;
  if (auto flag = restart_flag().lock()) **flag = false;
  if (label == "main") show_main_window();
  emit_event("quit-cancelled", Json(nullptr));
}

std::optional<std::set<std::string>> pending_quit_labels() {
  auto held = pending_quit().lock();
  if (!held) return std::nullopt;
  return **held;
}

bool restart_after_update() {
  auto flag = restart_flag().lock();
  return flag && **flag;
}

FlushOutcome flush_for_session_end(const std::set<std::string>& windows,
                                   const std::function<void()>& pump,
                                   const std::function<void()>& wait) {
  // Keys pressed just before the end may still wait in the main loop's queue.
  if (pump) pump();
  g_flushing = true;
  flush_answers().clear();
  flush_incomplete().clear();
  flush_copied().clear();
  const DesktopOps& ops = desktop_ops();
  for (const std::string& label : ops.window_labels()) {
    const std::uint64_t keys = ops.keys_pressed ? ops.keys_pressed(label) : 0;
    emit_event("flush-requested", Json{{"keys", keys}}, label);
  }
  write_log("nedlukning: beder vinduerne gemme");
  // A page that is still getting on (slowly, on a loaded machine) is waited
  // for: it says so, it still calls the backend, a save of it is being
  // written, or the pages' processes are at work (for at most 10 s after the
  // last word from a page). The limit is 3 s without such a sign, and 25 s
  // in all, inside the half minute a session manager gives a program to
  // answer.
  const std::int64_t started = monotonic_ms();
  g_last_progress = started;
  // Pages busy with their work use processor time, though they call nothing;
  // that counts for a while after the last word from a page, not for ever
  // (any page's process counts, also one of a window that has answered).
  std::int64_t pages_looked_at = started;
  std::int64_t pages_busy = started;
  std::uint64_t pages_ticks = descendants_cpu_ticks(kWebProcessName);
  while (answered_of(windows) < windows.size()) {
    const std::int64_t now = monotonic_ms();
    if (saves_under_way() > 0) g_last_progress = now;
    g_last_progress = std::max(g_last_progress, last_page_call_ms());
    if (now - pages_looked_at >= 500) {
      pages_looked_at = now;
      const std::uint64_t ticks = descendants_cpu_ticks(kWebProcessName);
      if (ticks > pages_ticks && now - g_last_progress < kBusyPageLimitMs) pages_busy = now;
      pages_ticks = ticks;
    }
    const std::int64_t last_sign = std::max(g_last_progress, pages_busy);
    if (now - last_sign >= kQuietLimitMs || now - started >= kEndLimitMs || g_cut_short) {
      break;
    }
    if (pump) pump();
    if (answered_of(windows) >= windows.size()) break;
    if (wait) {
      wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  g_flushing = false;
  FlushOutcome out{0, windows.size(), {}, {}, {}, {}};
  for (const std::string& label : windows) {
    if (!flush_answers().contains(label)) {
      // A page still at its save (a long text on a busy machine) is not
      // waited for past the limit: what it handed over goes to the file.
      // Not counted as saved: keys the page had not taken in are not in it.
      if (save_window_copy(label)) {
        out.from_copy.push_back(label);
      } else {
        out.missing.push_back(label);
      }
    } else if (flush_incomplete().contains(label)) {
      save_window_copy(label);
      out.incomplete.push_back(label);
    } else if (flush_copied().contains(label)) {
      out.copied.push_back(label);
    } else {
      ++out.answers;
    }
  }
  // Only a window that said all of its typing reached its own file counts as saved.
  write_log("nedlukning: " + std::to_string(out.answers) + " af " + std::to_string(out.expected) +
            " vinduer gemt");
  for (const std::string& label : out.from_copy) {
    write_log("nedlukning: vinduet " + label +
              (g_cut_short ? " svarede ikke, før nedlukningen blev afbrudt"
                           : " svarede ikke i tide") +
              "; programmets kopi af teksten er gemt i filen");
  }
  for (const std::string& label : out.copied) {
    const auto copy = window_copy_of(label);
    write_log("nedlukning: vinduet " + label + " kunne ikke gemme i filen; det skrevne er i " +
              (copy ? "nødkopien " + copy->native() : std::string("en nødkopi")));
  }
  for (const std::string& label : out.incomplete) {
    write_log("nedlukning: vinduet " + label + " nåede ikke at tage alt det skrevne med");
    draft_keep_unsaved(label);
  }
  for (const std::string& label : out.missing) {
    write_log(
        "nedlukning: vinduet " + label +
        (g_cut_short ? " svarede ikke, før nedlukningen blev afbrudt" : " svarede ikke i tide"));
    draft_keep_unsaved(label);
  }
  return out;
}

std::string session_end_reason() { return trs("Gemmer dine tekster …", "Saving your texts …"); }

namespace {

// Everything waiting in the main loop: the pages' answers, keys on their way.
void pump_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

gboolean end_of_wait(gpointer) { return G_SOURCE_REMOVE; }

// Blocks until the main loop has work (an answer from a page, a finished
// save) and runs it, or 10 ms pass: no answer waits for a fixed sleep.
void wait_for_main_loop() {
  GSource* limit = g_timeout_source_new(10);
  g_source_set_callback(limit, end_of_wait, nullptr, nullptr);
  g_source_attach(limit, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
}

void on_query_end(GtkApplication* app, gpointer) {
  // Already saving for the end: that wait answers for this one too.
  if (g_ending || g_flushing) return;
  GtkWindow* main = gtk_application_get_active_window(app);
  const guint cookie = gtk_application_inhibit(app, main, GTK_APPLICATION_INHIBIT_LOGOUT,
                                               session_end_reason().c_str());
  flush_for_session_end(open_document_windows(), pump_main_loop, wait_for_main_loop);
  if (cookie != 0) gtk_application_uninhibit(app, cookie);
}

}  // namespace

namespace {

// The end of the program from outside (a signal, the session manager's
// EndSession or Stop): the windows save, then the process ends. Once only;
// the main loop runs meanwhile, so a second request can come in the middle.
void end_after_flush(const std::string& why, const std::function<void()>& before_exit = {}) {
  if (g_ending) return;
  g_ending = true;
  write_log("nedlukning: " + why);
  // A file chooser or question left open would keep the program running
  // after its windows saved: each is closed, answering as cancelled.
  if (const std::size_t open = open_dialog_count(); open > 0) {
    close_open_dialogs();
    write_log(open == 1 ? std::string("nedlukning: en åben dialog lukket")
                        : "nedlukning: " + std::to_string(open) + " åbne dialoger lukket");
  }
  flush_for_session_end(open_document_windows(), pump_main_loop, wait_for_main_loop);
  if (before_exit) before_exit();
  if (!desktop_ops().exit(0)) end_program(0);
}

gboolean on_end_signal(gpointer data) {
  const std::string_view name = static_cast<const char*>(data);
  if (g_ending) {
    // Ctrl+C pressed again while the texts are being saved: stop waiting.
    if (name == "SIGINT" && !g_cut_short) {
      g_cut_short = true;
      write_log("nedlukning: afbrudt af et nyt SIGINT");
    }
    return G_SOURCE_CONTINUE;
  }
  end_after_flush("signal " + std::string(name) + " modtaget");
  return G_SOURCE_CONTINUE;
}

// Delivered on the main loop, and again while the first is being handled
// (the wait for the windows runs the loop), so a second Ctrl+C is seen.
void add_end_signal(int signum, const char* name) {
  GSource* source = g_unix_signal_source_new(signum);
  g_source_set_callback(source, on_end_signal, const_cast<char*>(name), nullptr);
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// SIGQUIT has no source of GLib's own, and SIGUSR1 is WebKit's: their
// handler only writes a byte into a pipe that the main loop watches.
int g_signal_pipe[2] = {-1, -1};
// WebKit's script engine stops its own threads with SIGUSR1; its handler,
// as set-up met it, still gets those.
struct sigaction g_engine_usr1 {};

void on_raw_end_signal(int sig, siginfo_t* info, void* context) {
  if (sig == SIGUSR1 && info != nullptr && info->si_code == SI_TKILL &&
      info->si_pid == ::getpid()) {
    if ((g_engine_usr1.sa_flags & SA_SIGINFO) != 0) {
      if (g_engine_usr1.sa_sigaction != nullptr) g_engine_usr1.sa_sigaction(sig, info, context);
    } else if (g_engine_usr1.sa_handler != SIG_DFL && g_engine_usr1.sa_handler != SIG_IGN) {
      g_engine_usr1.sa_handler(sig);
    }
    return;
  }
  const int saved = errno;
  const char byte = sig == SIGQUIT ? 'Q' : 'U';
  if (::write(g_signal_pipe[1], &byte, 1) < 0) {
    // full already: the main loop has one to read
  }
  errno = saved;
}

gboolean on_signal_pipe(gint fd, GIOCondition, gpointer) {
  char bytes[16];
  ssize_t n = 0;
  while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      on_end_signal(const_cast<char*>(bytes[i] == 'Q' ? "SIGQUIT" : "SIGUSR1"));
    }
  }
  return G_SOURCE_CONTINUE;
}

void take_raw_signal(int signum, struct sigaction* previous) {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    GSource* source = g_unix_fd_source_new(g_signal_pipe[0], G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_signal_pipe), nullptr, nullptr);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  struct sigaction action {};
  action.sa_sigaction = on_raw_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(signum, &action, previous);
}

// The display is gone: no page can save any more, and Xlib ends the process
// once this returns. What the pages handed over goes to the backup folder.
void keep_drafts_on_display_loss() {
  write_log("nedlukning: forbindelsen til skærmen er tabt");
  for (const std::string& label : open_document_windows()) draft_keep_unsaved(label);
  write_log("nedlukning: slut efter tabt skærm");
}

// ---- the session manager's end without (or after) its query ---------------

constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";

struct SessionEnd {
  std::string member;  // "EndSession" or "Stop"
  std::string sender;
  std::string path;
};

// Whether `sender` is the session manager itself: another program on the
// session bus cannot end this one by sending the same signal.
bool from_session_manager(GDBusConnection* bus, const std::string& sender) {
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owner == nullptr) return false;
  const char* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  const bool same = name != nullptr && sender == name;
  g_variant_unref(owner);
  return same;
}

gboolean on_session_end(gpointer data) {
  if (g_flushing && !g_ending) {
    // The query's wait is still under way: the end comes after it.
    g_timeout_add(20, on_session_end, data);
    return G_SOURCE_REMOVE;
  }
  std::unique_ptr<SessionEnd> end(static_cast<SessionEnd*>(data));
  if (g_ending) return G_SOURCE_REMOVE;
  auto* app = static_cast<GtkApplication*>(shell_gtk_application());
  GDBusConnection* bus = app ? g_application_get_dbus_connection(G_APPLICATION(app)) : nullptr;
  if (bus == nullptr || !from_session_manager(bus, end->sender)) return G_SOURCE_REMOVE;
  const bool answer = end->member == "EndSession";
  end_after_flush("sessionen slutter (" + end->member + ")", [&] {
    if (!answer) return;
    // Only now may the session go on: every window has saved or is kept.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, end->sender.c_str(), end->path.c_str(), kClientInterface, "EndSessionResponse",
        g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  });
  return G_SOURCE_REMOVE;
}

// On the bus's own thread, before GTK sees the message: GTK answers
// EndSession and quits at once, and Stop quits without a word, so both are
// taken here and handled on the main loop after the windows have saved.
GDBusMessage* session_end_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (interface == nullptr || member == nullptr ||
      std::string_view(interface) != kClientInterface) {
    return message;
  }
  const std::string_view m(member);
  if (m != "EndSession" && m != "Stop") return message;
  const char* sender = g_dbus_message_get_sender(message);
  const char* path = g_dbus_message_get_path(message);
  auto* end = new SessionEnd{std::string(m), sender ? sender : "", path ? path : ""};
  g_main_context_invoke(nullptr, on_session_end, end);
  g_object_unref(message);
  return nullptr;
}

}  // namespace

void handle_process_signals() {
  // A closed pipe or a file-size limit fails the write that hit it instead of
  // ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A logout or power-off sends SIGTERM, a closed terminal SIGHUP, Ctrl+C in
  // the terminal SIGINT, Ctrl+\ SIGQUIT; SIGUSR1 and SIGUSR2 would end the
  // program at once: each ends it as the end of the session does, so the
  // windows save first.
  add_end_signal(SIGTERM, "SIGTERM");
  add_end_signal(SIGHUP, "SIGHUP");
  add_end_signal(SIGINT, "SIGINT");
  add_end_signal(SIGUSR2, "SIGUSR2");
  take_raw_signal(SIGQUIT, nullptr);
}

void watch_display_loss() { on_display_lost(keep_drafts_on_display_loss); }

void take_sigusr1() {
  // WebKit's handler is kept before ours is in place: a thread stop that
  // arrives in between must still reach it.
  struct sigaction engine {};
  if (sigaction(SIGUSR1, nullptr, &engine) != 0) return;
  // Called once; a second call would keep its own handler as WebKit's.
  if (engine.sa_sigaction != on_raw_end_signal) g_engine_usr1 = engine;
  take_raw_signal(SIGUSR1, nullptr);
}

void hook_session_end() {
  auto* app = static_cast<GtkApplication*>(shell_gtk_application());
  if (app == nullptr) return;
  g_signal_connect(app, "query-end", G_CALLBACK(on_query_end), nullptr);
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    g_dbus_connection_add_filter(bus, session_end_filter, nullptr, nullptr);
  }
}

void register_quit_commands() {
  bind_command("request_quit", [](const CallContext&, const Json& args) -> Reply {
    std::optional<bool> anyway;
    if (auto it = args.find("anyway"); it != args.end() && it->is_boolean())
      anyway = it->get<bool>();
    begin_quit(anyway);
    return Json(nullptr);
  });
  bind_command("quit_app", [](const CallContext& ctx, const Json&) -> Reply {
    quit_answered(ctx.window);
    return Json(nullptr);
  });
  bind_command("cancel_quit", [](const CallContext& ctx, const Json&) -> Reply {
    quit_cancelled(ctx.window);
    return Json(nullptr);
  });
  bind_command("install_update_now", [](const CallContext&, const Json&) -> Reply {
    if (auto flag = restart_flag().lock()) **flag = true;
    begin_quit(std::nullopt);
    return Json(nullptr);
  });
  bind_command("flush_done", [](const CallContext& ctx, const Json& args) -> Reply {
    flush_answers().insert(ctx.window);
    if (auto it = args.find("complete"); it != args.end() && it->is_boolean() && !it->get<bool>()) {
      flush_incomplete().insert(ctx.window);
    }
    if (auto it = args.find("copy"); it != args.end() && it->is_boolean() && it->get<bool>()) {
      flush_copied().insert(ctx.window);
    }
    return Json(nullptr);
  });
  bind_command("flush_progress", [](const CallContext&, const Json&) -> Reply {
    g_last_progress = monotonic_ms();
    return Json(nullptr);
  });
}

void reset_quit_for_testing() {
  if (auto held = pending_quit().lock()) **held = std::nullopt;
  if (auto flag = restart_flag().lock()) **flag = false;
  flush_answers().clear();
  flush_incomplete().clear();
  flush_copied().clear();
  g_cut_short = false;
}

}  // namespace penvik
