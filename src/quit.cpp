#include "quit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop.h"
#include "document.h"
#include "draft.h"
#include "events.h"
#include "language.h"
#include "lock.h"
#include "log.h"
#include "platform/process.h"
#include "notes.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "textspare.h"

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
    if (spare && ops.window_exists(*spare)) ops.destroy_window(*spare);
  }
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
  flush_answers().clear();
  const DesktopOps& ops = desktop_ops();
  for (const std::string& label : ops.window_labels()) {
    const std::uint64_t keys = ops.keys_pressed ? ops.keys_pressed(label) : 0;
    emit_event("flush-requested", Json{{"keys", keys}}, label);
  }
  write_log("nedlukning: beder vinduerne gemme");
  const std::int64_t started = monotonic_ms();
  while (answered_of(windows) < windows.size()) {
    if (monotonic_ms() - started >= 3000) break;
    if (pump) pump();
    if (answered_of(windows) >= windows.size()) break;
    if (wait) {
      wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FlushOutcome out{answered_of(windows), windows.size(), {}};
  for (const std::string& label : windows) {
    if (!flush_answers().contains(label)) out.missing.push_back(label);
  }
  write_log("nedlukning: " + std::to_string(out.answers) + " af " + std::to_string(out.expected) +
            " vinduer gemt");
  for (const std::string& label : out.missing) {
    write_log("nedlukning: vinduet " + label + " svarede ikke i tide");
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
  GtkWindow* main = gtk_application_get_active_window(app);
  const guint cookie = gtk_application_inhibit(app, main, GTK_APPLICATION_INHIBIT_LOGOUT,
                                               session_end_reason().c_str());
  flush_for_session_end(open_document_windows(), pump_main_loop, wait_for_main_loop);
  if (cookie != 0) gtk_application_uninhibit(app, cookie);
}

}  // namespace

namespace {

bool g_ending_by_signal = false;

gboolean on_end_signal(gpointer data) {
  // A second signal while the texts are being saved changes nothing.
  if (g_ending_by_signal) return G_SOURCE_CONTINUE;
  g_ending_by_signal = true;
  write_log(std::string("nedlukning: signal ") + static_cast<const char*>(data) +
            " modtaget");
  flush_for_session_end(open_document_windows(), pump_main_loop, wait_for_main_loop);
  if (!desktop_ops().exit(0)) end_program(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void handle_process_signals() {
  // A closed pipe or a file-size limit fails the write that hit it instead of
  // ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A logout or power-off sends SIGTERM (a closed terminal SIGHUP): the end
  // of the session, so the windows save first. Delivered on the main loop.
  g_unix_signal_add(SIGTERM, on_end_signal, const_cast<char*>("SIGTERM"));
  g_unix_signal_add(SIGHUP, on_end_signal, const_cast<char*>("SIGHUP"));
}

void hook_session_end() {
  auto* app = static_cast<GtkApplication*>(shell_gtk_application());
  if (app == nullptr) return;
  g_signal_connect(app, "query-end", G_CALLBACK(on_query_end), nullptr);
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
  bind_command("flush_done", [](const CallContext& ctx, const Json&) -> Reply {
    flush_answers().insert(ctx.window);
    return Json(nullptr);
  });
}

void reset_quit_for_testing() {
  if (auto held = pending_quit().lock()) **held = std::nullopt;
  if (auto flag = restart_flag().lock()) **flag = false;
  flush_answers().clear();
}

}  // namespace penvik
