/*
 * Shows, hides and opens the program's windows through a replaceable table of operations, and runs
 * a timer that keeps notes in sight while the desktop is in front. The window functions fetch the
 * table with desktop_ops() when they run, so a test can put its own in place. The timer half works
 * on the shell and the window manager directly: a tick reads the state of the windows,
 * plan_keeper_tick decides without touching any of them, and keeper_tick carries the plan out. The
 * list of raised notes has its own mutex; the other keeper state belongs to the main thread.
 */
#include "windows/desktop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/config.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "core/starttrace.h"
#include "notes/notes.h"
#include "platform/paths.h"
#include "platform/zorder.h"
#include "shell/shell.h"
#include "spelling/spelling.h"
#include "windows/textspare.h"
#include "windows/windows.h"

namespace penvik {
namespace {

std::mutex g_ops_mutex;
std::optional<DesktopOps> g_test_ops;

// Hidden start: the main window's view is kept hidden until something shows it.
std::atomic<bool> g_main_hidden{false};
// Used up by the first take_keep_main_hidden, whereas g_main_hidden stays set until something
// shows the window.
std::atomic<bool> g_keep_hidden_once{false};

}  // namespace

DesktopOps shell_desktop_ops() {
  DesktopOps ops;
  ops.window_labels = [] { return window_labels(); };
  ops.window_exists = [](std::string_view label) { return window_exists(label); };
  ops.window_visible = [](std::string_view label) -> std::optional<bool> {
    // Keeps "no such window" apart from "hidden": main_window_fallback shows the window only on a
    // definite false.
    if (!window_exists(label)) return std::nullopt;
    return window_visible(label);
  };
  ops.show_window = [](std::string_view label, bool focus) { show_window(label, focus); };
  ops.hide_window = [](std::string_view label) { hide_window(label); };
  ops.destroy_window = [](std::string_view label) { destroy_window(label); };
  ops.create_text_window = [](std::string_view label, std::string_view) -> Status {
    // Starts from the main window's settings and changes only the label and the visibility. The
    // path argument is unused, since open_editor_window has already stored it under this label in
    // initial_paths.
    WindowSettings settings = main_window_settings();
    settings.label = std::string(label);
    settings.visible = false;  // shown by its page's "app_ready"
    return create_window_from_any_thread(settings);
  };
  ops.create_spare_text_window = [](std::string_view label) -> Status {
    WindowSettings settings = main_window_settings();
    settings.label = std::string(label);
    settings.visible = false;
    settings.waits_for_text = true;
    return create_window_from_any_thread(settings);
  };
  ops.end_waiting_for_text = [](std::string_view label) { end_waiting_for_text(label); };
  ops.exit = [](int code) {
    if (shell_gtk_application() == nullptr) return false;
    shell_quit(code);
    return true;
  };
  ops.post_after = [](int delay_ms, std::function<void()> fn) {
    if (delay_ms <= 0) {
      run_on_main(std::move(fn));
    } else {
      run_on_main_after(delay_ms, std::move(fn));
    }
  };
  ops.ping_page = [](std::string_view label, std::function<void(bool)> answered) {
    return ping_window_page(label, std::move(answered));
  };
  ops.set_dark_titlebar = [](std::string_view label, bool dark) {
    set_window_dark_theme(label, dark);
  };
  ops.keys_pressed = [](std::string_view label) { return window_keys_pressed(label); };
  return ops;
}

const DesktopOps& desktop_ops() {
  static const DesktopOps shell_ops = shell_desktop_ops();
  // The lock covers the choice only. Callers use the reference after it is released, so a test's
  // table must stay in place while code still works with it.
  std::lock_guard lock(g_ops_mutex);
  return g_test_ops ? *g_test_ops : shell_ops;
}

void set_desktop_ops_for_testing(std::optional<DesktopOps> ops) {
  std::lock_guard lock(g_ops_mutex);
  g_test_ops = std::move(ops);
}

bool kx_test_is_one() {
  const char* v = std::getenv("KX_TEST");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Passing true only clears the two flags; showing the window is left to show_main.
void set_main_webview_visible(bool visible) {
  g_main_hidden.store(!visible);
  g_keep_hidden_once.store(!visible);
  if (!visible) desktop_ops().hide_window("main");
}

// The exchange reads and clears in one step, so two callers cannot both be told to keep the window
// hidden.
bool take_keep_main_hidden() { return g_keep_hidden_once.exchange(false); }
bool main_webview_hidden() { return g_main_hidden.load(); }

namespace {

// Both flags are cleared before the window is shown, so a page that reports ready later is not
// held back by a hidden start that is over.
void show_main(bool focus) {
  g_main_hidden.store(false);
  g_keep_hidden_once.store(false);
  desktop_ops().show_window("main", focus);
  // Started into the tray, the dictionary waited for this.
  start_deferred_speller();
}

void show_labelled(std::string_view label, bool focus) {
  if (label == "main") {
    show_main(focus);
    return;
  }
  const DesktopOps& ops = desktop_ops();
  if (!ops.window_exists(label)) return;
  ops.show_window(label, focus);
}

}  // namespace

void show_main_window() { show_main(!kx_test_is_one()); }

// Stricter than the window merely existing: a path must be recorded, and a visibility that cannot
// be read counts as not visible.
bool main_window_exists() {
  if (!window_path("main")) return false;
  auto visible = desktop_ops().window_visible("main");
  return visible.value_or(false) && !main_webview_hidden();
}

void show_window_by_label(std::string_view label) { show_labelled(label, !kx_test_is_one()); }

void bring_window_forward(std::string_view label) { show_labelled(label, true); }

std::optional<std::string> window_for_path(std::string_view path) {
  // The windows showing a text first, then those still to take their start text.
  for (auto* field : {&window_state().paths, &window_state().initial_paths}) {
    auto map = field->lock();
    // A map whose lock cannot be had is passed over as if it were empty.
    if (!map) continue;
    for (const auto& [label, shown] : **map) {
      if (same_window_path(shown, path)) return label;
    }
  }
  return std::nullopt;
}

void send_open_path(std::string_view path) {
  emit_event("open-path", Json(path_to_page(path)), "main");
}

Status open_editor_window(std::string_view path) {
  const DesktopOps& ops = desktop_ops();
  // A prepared window shows the text without waiting for a page to load.
  if (!path.empty() && claim_text_spare(path)) return {};
  const std::string label = "tekst-" + std::to_string(next_window_number());
  begin_window_trace(label);
  if (!path.empty()) {
    // Recorded before the window is made, because this entry, not the argument to
    // create_text_window, carries the path in the shell's version. An empty path leaves no entry.
    if (auto initial = window_state().initial_paths.lock()) (**initial)[label] = std::string(path);
  }
  auto made = ops.create_text_window(label, path);
  if (made) return {};
  // Without this, window_for_path would go on answering with the label of a window that was never
  // made.
  if (auto initial = window_state().initial_paths.lock()) {
    if (auto it = (*initial)->find(label); it != (*initial)->end()) (*initial)->erase(it);
  }
  return fail(trs("Vinduet kunne ikke åbnes: ", "The window could not be opened: ") +
              made.error().message);
}

void main_window_fallback(bool keep_hidden, int delay_ms) {
  if (keep_hidden) return;
  // The window is examined when the timer fires, not when it is set, so one that was shown or
  // closed in the meantime is left alone.
  desktop_ops().post_after(delay_ms, [] {
    const DesktopOps& ops = desktop_ops();
    if (!ops.window_exists("main")) return;
    auto visible = ops.window_visible("main");
    if (!visible || *visible) return;
    write_log("noedtimer viste vinduet");
    show_main_window();
  });
}

// ---- Desktop keeper ------------------------------------------------------------

bool desktop_in_front(bool was_active, const KeeperScene& scene) {
  if (scene.showing_desktop) return true;
  if (scene.active == KeeperActive::kDesktopOrDock) return true;
  // A note alone never starts this state. Going from the desktop to a note keeps it true; going
  // from another program to a note, with was_active false, gives false.
  return was_active && scene.active == KeeperActive::kOwnNote;
}

// Has three outcomes: the desktop is in front and notes are restored or raised; it has just left
// the front and the raised notes are released once; or it was not in front before either and the
// plan stays empty.
KeeperPlan plan_keeper_tick(bool was_active, const KeeperScene& scene,
                            const std::vector<KeeperNote>& notes,
                            const std::vector<std::string>& raised) {
  KeeperPlan plan;
  plan.active = desktop_in_front(was_active, scene);
  if (plan.active) {
    for (const KeeperNote& note : notes) {
      if (!note.visible) continue;
      // Only the first such note is chosen. The test for iconified is needed because keeper_tick
      // fills off_screen from "not viewable" alone.
      if (scene.showing_desktop && note.off_screen && !note.iconified && plan.bring_forward.empty()) {
        plan.bring_forward = note.label;
      }
      // A minimised note that is not above goes into both lists, restore and raise.
      if (note.iconified) plan.restore.push_back(note.label);
      // Notes above already (set so by the user) are never recorded or touched.
      if (!note.above) plan.raise.push_back(note.label);
    }
    return plan;
  }
  if (!was_active) return plan;
  // Set even when nothing is left to release. With note-1 and note-2 raised and note-1 closed
  // since, only note-2 is released, but both leave the record.
  plan.forget_raised = true;
  for (const std::string& label : raised) {
    const bool open =
        std::ranges::any_of(notes, [&](const KeeperNote& n) { return n.label == label; });
    if (open) plan.release.push_back(label);
  }
  // A note active here would keep the desktop in front, so the active window
  // is never one of those released.
  plan.behind_active = scene.active != KeeperActive::kNone && !scene.active_above;
  return plan;
}

namespace {

constexpr int kKeeperTickMs = 250;

// Needed because keeper_forget_note and keeper_raised_notes may be called from any thread while a
// tick runs.
std::mutex g_raised_mutex;
std::vector<std::string> g_raised;  // labels; no duplicates
bool g_keeper_active = false;       // main thread
// Our other windows that were on the screen when a note was brought forward
// over the shown desktop: a window manager that ends the shown desktop for
// that note minimises them. The next "show desktop" gives them back, as the
// writer expects of a second press. Main thread.
std::vector<std::string> g_on_screen;  // as last seen without the desktop shown
std::vector<std::string> g_minimised_for_note;
bool g_desktop_ended = false;  // the shown desktop ended since they were recorded
std::set<std::string> g_seen_minimised;  // of those, seen minimised since

bool is_note_label(std::string_view label) { return label.starts_with("note-"); }

std::vector<std::string> windows_on_screen() {
  std::vector<std::string> out;
  for (const std::string& label : window_labels()) {
    // Notes are left out because the keeper's own plan restores them.
    if (is_note_label(label)) continue;
    void* widget = shell_window_widget(label);
    auto state = widget ? zorder_window(widget) : std::nullopt;
    // A minimised window still counts as visible, so visible alone would not do.
    if (state && state->visible && !state->iconified && state->viewable) out.push_back(label);
  }
  return out;
}

// True when this tick gave the writer's windows back instead.
bool give_back_minimised(bool showing_desktop) {
  if (!showing_desktop) {
    // The window manager tells of the ended desktop and of each window it
    // minimised separately: a window counts as minimised for the note once
    // it has been seen minimised, and as back by other means (the task bar,
    // a click) only after that.
    std::erase_if(g_minimised_for_note, [](const std::string& label) {
      void* widget = shell_window_widget(label);
      auto state = widget ? zorder_window(widget) : std::nullopt;
      if (!state || !state->visible) return true;
      if (state->iconified) {
        g_seen_minimised.insert(label);
        return false;
      }
      return g_seen_minimised.contains(label);
    });
    const bool minimised = std::ranges::any_of(
        g_minimised_for_note, [](const std::string& label) { return g_seen_minimised.contains(label); });
    // The flag makes the log line appear once, at the first window seen minimised, not at each
    // tick.
    if (minimised && !g_desktop_ended) {
      g_desktop_ended = true;
      write_log("skrivebord: vinduer minimeret for en note; næste Super+D giver dem tilbage");
    }
    // Refreshed at each tick without the shown desktop. By the time a note has to be brought
    // forward the windows are already hidden, and this last list is the one to keep.
    g_on_screen = windows_on_screen();
    return false;
  }
  // While the desktop that was shown when the note came forward is still shown, g_desktop_ended is
  // false and nothing is given back. Only a later showing gets past this line.
  if (!g_desktop_ended || g_minimised_for_note.empty()) return false;
  zorder_request_showing_desktop(false);
  for (const std::string& label : g_minimised_for_note) {
    if (void* widget = shell_window_widget(label)) zorder_restore_quietly(widget);
  }
  g_minimised_for_note.clear();
  g_seen_minimised.clear();
  g_desktop_ended = false;
  return true;
}

void keeper_tick() {
  std::vector<std::string> labels;
  // The labels are copied so that the lock on the note windows is not held during the window calls
  // below.
  if (auto open = open_note_windows().lock()) {
    for (const auto& [label, note] : **open) labels.push_back(label);
  }
  std::vector<KeeperNote> notes;
  std::map<std::string, void*, std::less<>> widgets;
  std::map<unsigned long, std::string> by_xid;
  for (const std::string& label : labels) {
    void* widget = shell_window_widget(label);
    auto state = widget ? zorder_window(widget) : std::nullopt;
    // A note without a readable window is dropped here. The plan names only labels found in notes,
    // release included, so the widgets lookups further down find an entry.
    if (!state) continue;
    widgets[label] = widget;
    by_xid[state->xid] = label;
    notes.push_back({label, state->visible, state->iconified, state->above, !state->viewable});
  }
  const ZorderDesktop desk = zorder_desktop();
  // Ends the tick before planning; g_keeper_active keeps its value for the next one.
  if (give_back_minimised(desk.showing_desktop)) return;
  KeeperScene scene;
  scene.showing_desktop = desk.showing_desktop;
  scene.active_above = desk.active_above;
  if (desk.active_kind == ActiveKind::kDesktopOrDock) {
    scene.active = KeeperActive::kDesktopOrDock;
  } else if (desk.active_kind == ActiveKind::kOther) {
    // The window manager's answer does not tell our notes from other programs' windows, so the
    // active window's id is looked up among the notes.
    auto own = by_xid.find(desk.active);
    scene.active = own != by_xid.end() ? KeeperActive::kOwnNote : KeeperActive::kOther;
    if (own != by_xid.end()) scene.active_note = own->second;
  }
  std::vector<std::string> raised;
  {
    std::lock_guard lock(g_raised_mutex);
    raised = g_raised;
  }
  const KeeperPlan plan = plan_keeper_tick(g_keeper_active, scene, notes, raised);
  g_keeper_active = plan.active;
  if (!plan.bring_forward.empty()) {
    // The note may still be off the screen at the next tick and be chosen again; a list already
    // waiting is then kept together with what was seen of it.
    if (g_minimised_for_note.empty()) {
      g_minimised_for_note = g_on_screen;
      g_seen_minimised.clear();
      g_desktop_ended = false;
    }
    zorder_request_activate(widgets[plan.bring_forward]);
  }
  for (const std::string& label : plan.restore) zorder_restore_quietly(widgets[label]);
  for (const std::string& label : plan.raise) zorder_set_above(widgets[label], true);
  if (!plan.raise.empty()) {
    std::lock_guard lock(g_raised_mutex);
    for (const std::string& label : plan.raise) {
      // A note that does not read as above by the next tick is raised again, and must still be
      // recorded only once.
      if (std::ranges::find(g_raised, label) == g_raised.end()) g_raised.push_back(label);
    }
  }
  if (plan.forget_raised) {
    // Only those still recorded: a note whose setting the user changed
    // meanwhile was taken out and is left alone.
    std::vector<std::string> still;
    {
      std::lock_guard lock(g_raised_mutex);
      // Taken and emptied under one lock, so a note forgotten before this point is missing from
      // the copy and keeps the user's setting.
      still = std::exchange(g_raised, {});
    }
    for (const std::string& label : plan.release) {
      if (std::ranges::find(still, label) == still.end()) continue;
      zorder_set_above(widgets[label], false);
      // Uses the active window read at the start of this tick, the same one the plan was made for.
      if (plan.behind_active) zorder_place_behind(widgets[label], desk.active);
    }
  }
}

// The next tick is ordered only after this one has finished, so ticks cannot overlap; the loop has
// no stop of its own.
void keeper_loop() {
  keeper_tick();
  run_on_main_after(kKeeperTickMs, keeper_loop);
}

}  // namespace

void start_desktop_keeper() {
  if (shell_gtk_application() == nullptr) return;
  if (!zorder_available()) {
    write_log("skrivebordsvogter: slået fra uden X11");
    return;
  }
  run_on_main_after(kKeeperTickMs, keeper_loop);
}

void keeper_forget_note(std::string_view label) {
  std::lock_guard lock(g_raised_mutex);
  std::erase(g_raised, std::string(label));
}

std::vector<std::string> keeper_raised_notes() {
  std::lock_guard lock(g_raised_mutex);
  return g_raised;
}

// Resets the hidden-start flags only. The replaced operations and the keeper's record stay as they
// are.
void reset_desktop_for_testing() {
  g_main_hidden.store(false);
  g_keep_hidden_once.store(false);
}

}  // namespace penvik
