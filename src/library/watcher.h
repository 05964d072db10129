// The folder watcher: watches the folder of every open text and every folder
// a library view shows, and tells the windows when another program changed
// or removed an open text ("file-changed", "file-gone", the text's path as
// payload) or changed the entries of a shown folder ("folder-changed", null).
// The program's own writes match the stamp recorded for the text and are
// never reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock.h"
#include "core/result.h"
#include "files/files.h"
#include "platform/folderwatch.h"

namespace penvik {

// Paths as the watcher compares them: exactly, component by component (two
// files that differ only in letter case are two files on this platform).
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

struct WatchOptions {
  std::chrono::milliseconds debounce{300};
  std::chrono::milliseconds tick{75};
  // How long a vanished text must stay away before "file-gone".
  std::chrono::milliseconds gone_delay{1000};
  // Builds the file-system watcher; the inotify one when empty.
  std::function<Result<std::unique_ptr<FolderWatcher>>(FolderWatcher::BatchHandler)> make_watcher;
};

// The watcher's managed state: the watcher with the folders it watches, the
// text open in each window and the folder each window's library view shows,
// each behind a lock of its own. No two of them are ever held at once.
class WatchState {
 public:
  explicit WatchState(WatchOptions options = {});
  ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  // The window shows this text now (replacing its previous one). A failed
  // refresh is not reported.
  void watch_document(std::string_view label, const std::filesystem::path& path);
  // The window's library view shows this folder now; answers the refresh's
  // failure. The caller has checked that the folder may be shown.
  Status watch_folder(std::string_view label, const std::filesystem::path& folder);
  // Drops the window from the window registry, the document registry and
  // both maps of this state, then refreshes.
  void forget_window(std::string_view label);
  // Brings the watched folders in line with the open texts and shown folders.
  Status refresh_watcher();
  // True when the text open in the window was changed by another program.
  bool check_open_file(std::string_view label);
  // One debounced batch of changed paths, on the watcher's thread.
  void handle_folder_events(const std::vector<std::filesystem::path>& batch);

  std::vector<std::filesystem::path> watched_folders();

  // Tests only: "file-gone" checks started and finished so far.
  std::uint64_t gone_checks_started_for_testing() const;
  std::uint64_t gone_checks_finished_for_testing() const;

 private:
  struct Watcher {
    std::unique_ptr<FolderWatcher> watcher;
    std::vector<std::filesystem::path> watched;
    // The map version the watched list was built from; an older list that
    // arrives late is not put back.
    std::uint64_t version = 0;
  };
  using LabelMap = std::map<std::string, std::filesystem::path, std::less<>>;

  void start_gone_check(const std::filesystem::path& path);

  const WatchOptions options_;
  Poisonable<Watcher> watcher_;
  Poisonable<LabelMap> open_texts_;
  Poisonable<LabelMap> shown_folders_;
  std::atomic<std::uint64_t> maps_version_{0};
  std::atomic<std::uint64_t> gone_checks_started_{0};
  // Shared with the checking threads, which may outlive this object.
  std::shared_ptr<std::atomic<std::uint64_t>> gone_checks_finished_;
};

// The process-wide state; created on first use and never torn down.
WatchState& watch_state();

// The same operations on the process-wide state.
void watch_document(std::string_view label, const std::filesystem::path& path);
void forget_window(std::string_view label);
Status refresh_watcher();

// True when the file at `path` no longer holds what the program last read or
// wrote there: size and last-write time first, the content hash only when
// they differ. False when the text is not open or the file cannot be read.
bool open_file_changed(const std::filesystem::path& path);

// The library metadata cache (bibliotek-indeks.json): removes the path's
// entry when the cache has been loaded in this run, marking the cache changed
// when one was removed. Installed by the library module; nothing until then.
void set_forget_library_metadata_hook(std::function<void(const std::filesystem::path&)> hook);

// Binds "watch_folder" and "check_open_file", and lets the document layer
// report the texts it opens into windows.
void register_watcher_commands();

}  // namespace penvik
