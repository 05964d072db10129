/*
 * Keeps one folder watcher in step with what the windows show and turns its batches of changed
 * paths into page events. Windows enter or leave open_texts_ and shown_folders_; each such change
 * raises maps_version_ and runs refresh_watcher, which rebuilds the list of folders to watch.
 * Batches come back through handle_folder_events, which compares the paths with copies of both
 * maps, and open_file_changed decides from the recorded stamp whether a text really differs. A
 * vanished text gets a delayed second look before it is reported. The two maps are locked just
 * long enough to edit or copy them.
 */
#include "library/watcher.h"

#include <mutex>
#include <thread>
#include <utility>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "document/document.h"
#include "library/library.h"
#include "library/search.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// The atomic writer's temporary siblings: never a text of their own.
constexpr std::string_view kTempSuffix = ".kx.tmp";

// The mutex guards the installation and the copying of the hook, not the call itself.
struct MetadataHook {
  std::mutex mutex;
  std::function<void(const fs::path&)> forget;
};

MetadataHook& metadata_hook() {
  static MetadataHook hook;
  return hook;
}

void forget_library_metadata(const fs::path& path) {
  // The hook is copied out under the lock and called after it, so a slow hook, or one that
  // installs another, cannot block or deadlock on this mutex. An empty hook means there is nothing
  // to forget.
  std::function<void(const fs::path&)> forget;
  {
    std::lock_guard lock(metadata_hook().mutex);
    forget = metadata_hook().forget;
  }
  if (forget) forget(path);
}

// Each map of the window registry by itself; a poisoned one stays as it is.
void forget_window_paths(std::string_view label) {
  auto erase = [&](auto& map) {
    if (auto m = map.lock()) {
      if (auto it = (*m)->find(label); it != (*m)->end()) (*m)->erase(it);
    }
  };
  erase(window_state().paths);
  erase(window_state().initial_paths);
}

std::string locked_text() { return trs("Overvågningen er låst.", "File watching is locked."); }

std::string path_text(const fs::path& path) { return path_to_page(path.native()); }

// A text's folder, or nothing for a path without one.
std::optional<fs::path> folder_of(const fs::path& path) {
  // The root "/" has itself as parent_path, so it is turned away first. "/a/b.md" gives "/a",
  // while a bare "b.md" has an empty parent and gives nothing.
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& path) {
  for (const auto& p : list)
    if (paths_equal(p, path)) return true;
  return false;
}

void add_unique(std::vector<fs::path>& list, const fs::path& path) {
  if (!contains_path(list, path)) list.push_back(path);
}

bool file_exists(const fs::path& path) { return file_system().stat(path).has_value(); }

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) { return same_path(a, b); }

WatchState::WatchState(WatchOptions options)
    : options_(std::move(options)),
      gone_checks_finished_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

WatchState::~WatchState() {
  // The watcher's thread calls back into this object: stop it first, outside
  // the lock, so a batch in progress can finish.
  std::unique_ptr<FolderWatcher> watcher;
  if (auto w = watcher_.lock()) watcher = std::move((*w)->watcher);
  watcher.reset();
}

void WatchState::watch_document(std::string_view label, const fs::path& path) {
  // Replaces the window's earlier text. The version is raised after the map has changed: a refresh
  // that reads the new number is then sure to find the new entry when it copies the map.
  if (auto texts = open_texts_.lock()) (**texts)[std::string(label)] = path;
  ++maps_version_;
  (void)refresh_watcher();
}

Status WatchState::watch_folder(std::string_view label, const fs::path& folder) {
  if (auto folders = shown_folders_.lock()) (**folders)[std::string(label)] = folder;
  ++maps_version_;
  return refresh_watcher();
}

// The map entries must be gone before the refresh, or their folders would be counted as wanted
// again. A label that is in none of the maps passes through without harm.
void WatchState::forget_window(std::string_view label) {
  forget_window_paths(label);
  release_window_documents(label);
  if (auto texts = open_texts_.lock()) {
    if (auto it = (*texts)->find(label); it != (*texts)->end()) (*texts)->erase(it);
  }
  if (auto folders = shown_folders_.lock()) {
    if (auto it = (*folders)->find(label); it != (*folders)->end()) (*folders)->erase(it);
  }
  ++maps_version_;
  (void)refresh_watcher();
}

Status WatchState::refresh_watcher() {
  // Read before the maps, so the list built below holds at least this version.
  const std::uint64_t version = maps_version_.load();
  {
    auto w = watcher_.lock();
    if (!w) return fail(locked_text());
    // The watcher is made on the first refresh, under the lock, so two refreshes at the same
    // moment cannot each start one. When it cannot start, the slot stays empty and the next
    // refresh tries again.
    if (!(*w)->watcher) {
      auto on_batch = [this](std::vector<fs::path> batch) { handle_folder_events(batch); };
      auto created = options_.make_watcher
                         ? options_.make_watcher(on_batch)
                         : FolderWatcher::start(on_batch, options_.debounce, options_.tick);
      if (!created) {
        return fail(trs("Filovervågningen kunne ikke starte: ", "File watching could not start: ") +
                    created.error().message);
      }
      (*w)->watcher = std::move(*created);
    }
  }

  // Built from one map at a time with the watcher's lock released. Several texts in one folder
  // give a single entry, because the folder is what is watched.
  std::vector<fs::path> wanted;
  if (auto texts = open_texts_.lock()) {
    for (const auto& [label, path] : **texts)
      if (auto folder = folder_of(path)) add_unique(wanted, *folder);
  }
  if (auto folders = shown_folders_.lock()) {
    for (const auto& [label, folder] : **folders) add_unique(wanted, folder);
  }

  auto w = watcher_.lock();
  if (!w) return fail(locked_text());
  Watcher& state = **w;
  // Another refresh already put a list built from newer maps in place.
  if (version < state.version) return {};
  // Works on the difference between the old list and the new one. Folders in both keep their
  // running watch, so no events are lost for them while the lists change.
  for (const auto& folder : state.watched)
    if (!contains_path(wanted, folder)) state.watcher->unwatch(folder);
  for (const auto& folder : wanted) {
    if (contains_path(state.watched, folder)) continue;
    auto started = state.watcher->watch(folder);
    if (!started && started.error().message == kWatchLimitReached) {
      // The rest keeps working; only this folder goes unwatched.
      write_log("filovervågning: grænsen for overvågede mapper (max_user_watches) er nået, " +
                path_text(folder) + " overvåges ikke");
    }
  }
  state.watched = std::move(wanted);
  state.version = version;
  return {};
}

bool WatchState::check_open_file(std::string_view label) {
  // The path is copied so that the lock is released before open_file_changed reads the disk. A
  // window without an open text answers false.
  std::optional<fs::path> path;
  if (auto texts = open_texts_.lock()) {
    if (auto it = (*texts)->find(label); it != (*texts)->end()) path = it->second;
  }
  return path && open_file_changed(*path);
}

void WatchState::handle_folder_events(const std::vector<fs::path>& batch) {
  // Both maps are copied up front. The loops below look at the disk and send events, and must not
  // keep windows from opening or closing texts meanwhile.
  std::vector<fs::path> texts;
  if (auto open = open_texts_.lock()) {
    for (const auto& [label, path] : **open) texts.push_back(path);
  }
  std::vector<fs::path> shown;
  if (auto folders = shown_folders_.lock()) {
    for (const auto& [label, folder] : **folders) shown.push_back(folder);
  }
  std::vector<fs::path> affected;
  bool shown_changed = false;
  for (const auto& path : batch) {
    if (path.native().ends_with(kTempSuffix)) continue;
    mark_search_dirty(path);
    forget_library_metadata(path);

    bool is_text = false;
    // The path as the window gave it goes into the list, not the one from the batch, so the
    // event's payload matches what the page knows. A text open in two windows is added once.
    for (const auto& text : texts) {
      if (!paths_equal(path, text)) continue;
      add_unique(affected, text);
      is_text = true;
      break;
    }
    if (is_text) continue;

    // A watched folder's own path: it was moved, deleted or replaced, and the
    // texts in it went with it.
    for (const auto& text : texts) {
      if (auto folder = folder_of(text); folder && paths_equal(*folder, path))
        add_unique(affected, text);
    }
    // The folder itself and its direct entries count. With "/a" shown, a change to "/a/b.md" is
    // reported, but "/a/b/c.md" has the parent "/a/b" and is not.
    if (contains_path(shown, path)) shown_changed = true;
    if (auto parent = folder_of(path); parent && contains_path(shown, *parent))
      shown_changed = true;
  }

  for (const auto& text : affected) {
    if (!file_exists(text)) {
      // A program that saves by delete and rename brings it back in time.
      start_gone_check(text);
    } else if (open_file_changed(text)) {
      emit_event("file-changed", Json(path_text(text)));
    }
  }
  // The cached file list is dropped before the event, so a window that asks again on hearing it
  // does not get the old list. One batch sends at most one such event.
  if (shown_changed) {
    forget_library_file_list();
    emit_event("folder-changed", Json(nullptr));
  }
}

void WatchState::start_gone_check(const fs::path& path) {
  // The thread is detached and takes the path, the delay and the shared counter by value. It must
  // not capture this object, which may be gone when the delay ends.
  ++gone_checks_started_;
  spawn_guarded_thread("gone-check", [path, delay = options_.gone_delay,
                                      finished = gone_checks_finished_] {
    // Counted also when the check fails: tests and shutdown wait for it.
    struct Done {
      decltype(finished)& f;
      ~Done() { ++*f; }
    } done{finished};
    std::this_thread::sleep_for(delay);
    if (!file_exists(path)) emit_event("file-gone", Json(path_text(path)));
  }).detach();
}

std::vector<fs::path> WatchState::watched_folders() {
  if (auto w = watcher_.lock()) return (*w)->watched;
  return {};
}

std::uint64_t WatchState::gone_checks_started_for_testing() const {
  return gone_checks_started_.load();
}

std::uint64_t WatchState::gone_checks_finished_for_testing() const {
  return gone_checks_finished_->load();
}

WatchState& watch_state() {
  // Never destroyed: the watcher's thread may still deliver at exit.
  static WatchState* state = new WatchState();
  return *state;
}

void watch_document(std::string_view label, const fs::path& path) {
  watch_state().watch_document(label, path);
}

void forget_window(std::string_view label) { watch_state().forget_window(label); }

Status refresh_watcher() { return watch_state().refresh_watcher(); }

bool open_file_changed(const fs::path& path) {
  // The stamp is copied out so that the registry is not locked while the file is read and hashed.
  std::optional<Stamp> recorded;
  if (auto docs = app_state().documents.lock()) {
    if (auto it = (*docs)->find(document_key(path.native())); it != (*docs)->end())
      recorded = it->second.entry.stamp;
  }
  if (!recorded) return false;
  // Equal size and time settle it without reading the file. If a program saves the same bytes
  // again, the time differs but the hash matches, and the answer is still false. A failed stat
  // falls through to read_stamp, whose failure also gives false.
  if (auto st = file_system().stat(path)) {
    if (static_cast<std::uint64_t>(st->st_size) == recorded->size &&
        mtime_ns_of(st->st_mtim) == recorded->mtime_ns)
      return false;
  }
  auto present = read_stamp(path);
  return present && present->hash != recorded->hash;
}

void set_forget_library_metadata_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(metadata_hook().mutex);
  metadata_hook().forget = std::move(hook);
}

void register_watcher_commands() {
  set_watch_document_hook(
      [](std::string_view label, std::string_view path) { watch_document(label, fs::path(path)); });
  bind_command("watch_folder", [](const CallContext& ctx, const Json& args) -> Reply {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      return std::unexpected(invalid_args_error("watch_folder", "path", "expected a string"));
    }
    const fs::path folder(path_from_page(args["path"].get<std::string>()));
    // Checked before the folder enters the map; watch_folder itself relies on its caller for this.
    if (auto reached = reachable_path(folder); !reached) return std::unexpected(reached.error());
    if (auto refreshed = watch_state().watch_folder(ctx.window, folder); !refreshed) {
      return std::unexpected(refreshed.error());
    }
    return Json(nullptr);
  });
  bind_command("check_open_file", [](const CallContext& ctx, const Json&) -> Reply {
    return Json(watch_state().check_open_file(ctx.window));
  });
}

}  // namespace penvik
