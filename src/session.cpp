/*
 * Keeps the last text, the recent texts and a cursor per path in one record for the whole process,
 * guarded by one mutex. note_recent_document updates the record and then calls the change hook.
 * The getters return copies, so a caller holds no reference into data that another thread may be
 * changing.
 */
#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "platform/paths.h"

namespace penvik {
namespace {

struct Session {
  std::mutex mutex;
  std::optional<std::string> last;
  std::vector<std::string> recent;
  std::vector<std::pair<std::string, std::uint64_t>> cursors;
  std::function<void(bool)> changed;
};

Session& session() {
  static Session s;
  return s;
}

bool kx_test() {
  const char* v = std::getenv("KX_TEST");
  return v != nullptr && std::string_view(v) == "1";
}

// Overwrites the cursor of a path that same_path matches, so a text saved repeatedly keeps one
// entry.
void store_cursor(Session& s, std::string_view path, std::uint64_t cursor) {
  for (auto& [p, c] : s.cursors) {
    if (same_path(p, std::string(path))) {
      c = cursor;
      return;
    }
  }
  s.cursors.emplace_back(std::string(path), cursor);
}

}  // namespace

void note_recent_document(std::string_view path, std::optional<std::uint64_t> cursor) {
  if (kx_test()) return;
  Session& s = session();
  std::function<void(bool)> changed;
  bool front_changed = false;
  {
    std::lock_guard lock(s.mutex);
    s.last = std::string(path);
    // Must be read before the move below, which puts `path` first in any case. With recent texts
    // a, b, noting a gives false, while noting b gives true and the order b, a.
    front_changed = s.recent.empty() || s.recent.front() != path;
    std::erase_if(s.recent, [&](const std::string& p) { return p == path; });
    s.recent.insert(s.recent.begin(), std::string(path));
    if (s.recent.size() > kRecentTextsKept) s.recent.resize(kRecentTextsKept);
    if (cursor) store_cursor(s, path, *cursor);
    // Copied here and called after the lock ends: the mutex is not recursive, so a hook calling
    // recent_texts() under it would deadlock.
    changed = s.changed;
  }
  if (changed) changed(front_changed);
}

std::optional<std::uint64_t> session_cursor(std::string_view path) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  for (const auto& [p, c] : s.cursors) {
    if (same_path(p, std::string(path))) return c;
  }
  return std::nullopt;
}

std::optional<std::string> session_last_text() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.last;
}

std::vector<std::string> recent_texts() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.recent;
}

void set_session_changed_hook(std::function<void(bool)> hook) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.changed = std::move(hook);
}

void reset_session_for_testing() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.last.reset();
  s.recent.clear();
  s.cursors.clear();
}

void set_session_cursor_for_testing(std::string_view path, std::uint64_t cursor) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  store_cursor(s, path, cursor);
}

}  // namespace penvik
