/*
 * Makes the note list window ahead of time and remembers, under one mutex, whether the present
 * window is such a hidden one. A request sets a flag and posts a delayed job; the job clears the
 * flag, stores the title and creates the window. Taking the title out ends the prepared state, and
 * the window's destruction clears it and asks for the next one.
 */
#include "notes/notes_prepared.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/language.h"
#include "core/log.h"
#include "shell/shell.h"
#include "windows/desktop.h"
#include "windows/quit.h"

namespace penvik {
namespace {

struct PreparedList {
  bool planned = false;               // a preparation is on its way
  std::optional<std::string> title;   // hidden and prepared, made with this title
};

std::mutex g_mutex;
PreparedList g_list;

bool wanted() {
  // Tests count their windows: a hidden extra one only when asked.
  const char* test = std::getenv("KX_TEST");
  if (test == nullptr || *test == '\0') return true;
  const char* asked = std::getenv("KX_NOTELISTE_KLAR");
  return asked != nullptr && std::strcmp(asked, "1") == 0;
}

void prepare_now() {
  {
    // Cleared before the checks below, so that a job that gives up still lets a later request post
    // a new one.
    std::lock_guard lock(g_mutex);
    g_list.planned = false;
  }
  const DesktopOps& ops = desktop_ops();
  if (pending_quit_labels() || ops.window_exists("noteliste")) return;
  WindowSettings settings = note_list_settings();
  settings.visible = false;
  {
    // The title goes in before creation, so note_list_prepared already answers true while the
    // window is being made; a failure below takes it back.
    std::lock_guard lock(g_mutex);
    g_list.title = settings.title;
  }
  if (auto made = create_window_from_any_thread(settings); !made) {
    write_log("noteliste forberedt: " + made.error().message);
    std::lock_guard lock(g_mutex);
    g_list.title.reset();
  }
}

}  // namespace

WindowSettings note_list_settings() {
  WindowSettings settings;
  settings.label = "noteliste";
  settings.page = "noteliste.html";
  settings.title = trs("Noter", "Notes");
  settings.width = 400;
  settings.height = 600;
  settings.min_width = 300;
  settings.min_height = 320;
  return settings;
}

void prepare_note_list(int delay_ms) {
  const DesktopOps& ops = desktop_ops();
  if (!wanted() || !ops.post_after) return;
  {
    std::lock_guard lock(g_mutex);
    if (g_list.planned) return;
    g_list.planned = true;
  }
  ops.post_after(delay_ms, prepare_now);
}

std::optional<std::string> take_prepared_note_list() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_list.title, std::nullopt);
}

bool note_list_prepared() {
  std::lock_guard lock(g_mutex);
  return g_list.title.has_value();
}

void note_list_gone() {
  {
    std::lock_guard lock(g_mutex);
    g_list.title.reset();
  }
  // Called with the lock released, as prepare_note_list takes the same non-recursive mutex.
  prepare_note_list(kNoteListAgainDelayMs);
}

void reset_prepared_note_list_for_testing() {
  std::lock_guard lock(g_mutex);
  g_list = PreparedList{};
}

}  // namespace penvik
