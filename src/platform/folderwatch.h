// A debouncing folder watcher on inotify. Folders are watched non-recursively
// (only entries directly inside them). Events for one path that come in a burst
// are delivered once, after the path has been quiet for the debounce time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "result.h"

namespace penvik {

class FolderWatcher {
 public:
  // One debounced batch of changed paths, delivered on the watcher's thread.
  using BatchHandler = std::function<void(std::vector<std::filesystem::path>)>;

  static Result<std::unique_ptr<FolderWatcher>> start(
      BatchHandler on_batch, std::chrono::milliseconds debounce = std::chrono::milliseconds(300),
      std::chrono::milliseconds tick = std::chrono::milliseconds(75));

  virtual ~FolderWatcher() = default;

  // Starts watching a folder. Fails with the system's reason, e.g. when the
  // per-user watch limit (max_user_watches) is reached.
  virtual Status watch(const std::filesystem::path& folder) = 0;
  virtual void unwatch(const std::filesystem::path& folder) = 0;
  virtual std::vector<std::filesystem::path> watched() const = 0;
};

}  // namespace penvik
