/*
 * Keeps at most one hidden text window waiting and gives it a path when a text is to open.
 * prepare_text_spare posts prepare_now, which reserves a label and creates the window;
 * text_spare_ready marks it ready once its page calls in, and claim_text_spare moves the label to
 * the claimed set and posts check_claimed as a fallback. Everything shared sits in g_spare under
 * g_mutex, which is not recursive, so it is released before desktop operations and before calls to
 * functions here that lock it again.
 */
#include "windows/textspare.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/events.h"
#include "core/log.h"
#include "platform/clock.h"
#include "windows/desktop.h"
#include "windows/quit.h"
#include "windows/windows.h"

namespace penvik {
namespace {

struct Spare {
  std::optional<std::string> label;  // waiting for a text
  bool ready = false;                // its page listens for the claim
  bool planned = false;              // a preparation is on its way
  std::set<std::string> claimed;     // given a text, not shown yet
  std::int64_t prepared_at = 0;
};

std::mutex g_mutex;
Spare g_spare;

bool wanted() {
  // Tests count and number their windows: a hidden extra one only when asked.
  const char* test = std::getenv("KX_TEST");
  if (test == nullptr || *test == '\0') return true;
  const char* asked = std::getenv("KX_TEKSTARK");
  return asked != nullptr && std::strcmp(asked, "1") == 0;
}

void prepare_now() {
  if (pending_quit_labels()) {
    std::lock_guard lock(g_mutex);
    // Cleared on each way out, or prepare_text_spare would refuse every later request.
    g_spare.planned = false;
    return;
  }
  const DesktopOps& ops = desktop_ops();
  std::string label;
  {
    std::lock_guard lock(g_mutex);
    g_spare.planned = false;
    if (g_spare.label || !ops.create_spare_text_window) return;
    label = "tekst-" + std::to_string(next_window_number());
    // Stored before the window is created, so a page that reports in early already finds its label
    // here.
    g_spare.label = label;
    g_spare.ready = false;
    g_spare.prepared_at = monotonic_ms();
  }
  if (auto made = ops.create_spare_text_window(label); !made) {
    write_log("tekstark: " + made.error().message);
    std::lock_guard lock(g_mutex);
    // The lock was open during creation, so a drop or a forget may have changed the label; only
    // this attempt's own is cleared.
    if (g_spare.label == label) g_spare.label.reset();
  }
}

// The claimed window did not show its text in time: it goes, and the text
// opens in a new window the ordinary way.
void check_claimed(const std::string& label, const std::string& path) {
  {
    std::lock_guard lock(g_mutex);
    // Nothing to erase means the page showed its text or the window was destroyed within the time,
    // and the timer ends here.
    if (!g_spare.claimed.erase(label)) return;
  }
  write_log("tekstark svarede ikke, nyt vindue i stedet");
  if (auto initial = window_state().initial_paths.lock()) {
    if (auto it = (*initial)->find(label); it != (*initial)->end()) (*initial)->erase(it);
  }
  const DesktopOps& ops = desktop_ops();
  if (ops.window_exists(label)) ops.destroy_window(label);
  if (auto opened = open_editor_window(path); !opened) write_log(opened.error().message);
}

}  // namespace

void prepare_text_spare(int delay_ms) {
  if (!wanted() || !desktop_ops().post_after) return;
  {
    std::lock_guard lock(g_mutex);
    if (g_spare.label || g_spare.planned) return;
    g_spare.planned = true;
  }
  desktop_ops().post_after(delay_ms, prepare_now);
}

bool text_spare_ready(std::string_view label) {
  bool shown_after_claim = false;
  {
    std::lock_guard lock(g_mutex);
    if (g_spare.label == label) {
      if (!g_spare.ready) {
        g_spare.ready = true;
        write_log("tekstark klar efter " +
                  std::to_string(std::max<std::int64_t>(0, monotonic_ms() - g_spare.prepared_at)) +
                  " ms");
      }
      return true;
    }
    shown_after_claim = g_spare.claimed.erase(std::string(label)) > 0;
  }
  if (shown_after_claim) prepare_text_spare(3000);
  return false;
}

bool claim_text_spare(std::string_view path) {
  const DesktopOps& ops = desktop_ops();
  std::string label;
  {
    std::lock_guard lock(g_mutex);
    if (!g_spare.label || !g_spare.ready) return false;
    label = *g_spare.label;
    // Taken out under the same lock as the check, so two claims cannot get one window.
    g_spare.label.reset();
    g_spare.ready = false;
  }
  if (!ops.window_exists(label)) return false;
  // The path and the claimed entry are in place before the event goes out: the page may answer at
  // once, and its answer must find both.
  if (auto initial = window_state().initial_paths.lock()) (**initial)[label] = std::string(path);
  {
    std::lock_guard lock(g_mutex);
    g_spare.claimed.insert(label);
  }
  if (ops.end_waiting_for_text) ops.end_waiting_for_text(label);
  emit_event("text-claim", Json(nullptr), label);
  ops.post_after(kTextSpareAnswerMs,
                 [label, path = std::string(path)] { check_claimed(label, path); });
  return true;
}

std::optional<std::string> text_spare_label() {
  std::lock_guard lock(g_mutex);
  return g_spare.label;
}

void drop_text_spare() {
  std::optional<std::string> label;
  {
    std::lock_guard lock(g_mutex);
    label = std::exchange(g_spare.label, std::nullopt);
    g_spare.ready = false;
  }
  const DesktopOps& ops = desktop_ops();
  if (label && ops.window_exists(*label)) ops.destroy_window(*label);
}

// Clearing the claimed entry too keeps check_claimed from reopening a text whose window was closed
// before its 5000 ms ran out.
void forget_text_spare(std::string_view label) {
  std::lock_guard lock(g_mutex);
  if (g_spare.label == label) {
    g_spare.label.reset();
    g_spare.ready = false;
  }
  g_spare.claimed.erase(std::string(label));
}

void reset_text_spare_for_testing() {
  std::lock_guard lock(g_mutex);
  g_spare = Spare{};
}

}  // namespace penvik
