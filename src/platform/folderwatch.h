// A debouncing folder watcher on inotify. Folders are watched non-recursively
// (only entries directly inside them). Events for one path that come in a burst
// are delivered once, after the path has been quiet for the debounce time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

// The message of `watch` when the per-user limit of inotify watches is used up.
inline constexpr std::string_view kWatchLimitReached = "max_user_watches reached";

class FolderWatcher {
 public:
  // One debounced batch of changed paths, delivered on the watcher's thread.
  // A watched folder's own path is in a batch when the folder itself was
  // moved, deleted or replaced, or when the kernel dropped events; its entries
  // may then have changed without an event of their own.
  using BatchHandler = std::function<void(std::vector<std::filesystem::path>)>;

  static Result<std::unique_ptr<FolderWatcher>> start(
      BatchHandler on_batch, std::chrono::milliseconds debounce = std::chrono::milliseconds(300),
      std::chrono::milliseconds tick = std::chrono::milliseconds(75));

  virtual ~FolderWatcher() = default;

  // Starts watching a folder. A folder that does not exist yet is watched
  // from when it appears. Fails with the system's reason, or with
  // kWatchLimitReached when max_user_watches is reached.
  virtual Status watch(const std::filesystem::path& folder) = 0;
  virtual void unwatch(const std::filesystem::path& folder) = 0;
  virtual std::vector<std::filesystem::path> watched() const = 0;
};

}  // namespace penvik
