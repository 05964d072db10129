/*
 * Turns inotify events into debounced batches of changed paths. One thread polls, and each round
 * it notes new events in pending_, tries again to watch folders that have no kernel watch, and
 * hands over the paths that have been quiet long enough. watch and unwatch run on the callers'
 * threads and share the maps with it under mutex_; the handler is called with that mutex released.
 */
#include "platform/folderwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/panic.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// IN_ONLYDIR makes a path that is not a folder fail in watch instead of being watched as a file.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int ifd, int wake_fd, BatchHandler on_batch, std::chrono::milliseconds debounce,
                 std::chrono::milliseconds tick)
      : ifd_(ifd),
        wake_fd_(wake_fd),
        on_batch_(std::move(on_batch)),
        debounce_(debounce),
        tick_(tick) {
    // Started in the body, when the members the loop reads are all set up.
    thread_ = spawn_guarded_thread("inotify", [this] { loop(); });
  }

  ~InotifyWatcher() override {
    // The flag is set before the write that wakes poll, so the thread finds it at once. The
    // descriptors are closed after the join because the loop uses them until then.
    stop_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(ifd_);
    ::close(wake_fd_);
  }

  Status watch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    // A spelling already listed is left alone; a second round would enter it twice in by_wd_.
    if (folders_.contains(folder)) return {};
    Folder entry;
    // For a folder already watched under another spelling, inotify returns the same descriptor,
    // which is why by_wd_ keeps a list of paths.
    int wd = ::inotify_add_watch(ifd_, folder.c_str(), kFolderMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC) return fail(std::string(kWatchLimitReached));
      if (err != ENOENT) return fail(std::strerror(err));
      // A folder that does not exist yet is picked up when it appears.
    } else {
      by_wd_[wd].push_back(folder);
    }
    entry.wd = wd;
    folders_[folder] = entry;
    return {};
  }

  // Changes already noted in pending_ for this folder are still delivered.
  void unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    if (it->second.wd >= 0) drop_alias(it->second.wd, folder);
    folders_.erase(it);
  }

  std::vector<fs::path> watched() const override {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> out;
    for (const auto& [path, entry] : folders_) out.push_back(path);
    return out;
  }

 private:
  struct Folder {
    // -1 means no kernel watch at present: the folder is missing or was replaced, and
    // revive_replaced_folders tries it again each round.
    int wd = -1;
  };

  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The timeout keeps the rounds coming without events, since a path falls due and a missing
      // folder appears without waking poll.
      int ready = ::poll(fds, 2, static_cast<int>(tick_.count()));
      if (stop_) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len = ::read(ifd_, buf, sizeof buf);
        if (len > 0) take_events(buf, static_cast<size_t>(len));
      }
      revive_replaced_folders();
      deliver_quiet_paths();
    }
  }

  // Two spellings of one folder (a link, "/a/./b") share one kernel watch;
  // the watch ends with the last of them.
  void drop_alias(int wd, const fs::path& folder) {
    // The caller holds mutex_.
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    std::erase(it->second, folder);
    if (!it->second.empty()) return;
    ::inotify_rm_watch(ifd_, wd);
    by_wd_.erase(it);
  }

  void take_events(const char* buf, size_t len) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (size_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      // Tested before the lookup, because an overflow event carries no valid watch descriptor.
      if (ev->mask & IN_Q_OVERFLOW) {
        overflowed_ = true;
        continue;
      }
      auto folder_it = by_wd_.find(ev->wd);
      // Events queued before a watch was removed still arrive; they belong to nobody now. The
      // IN_IGNORED that follows a removal ends here too.
      if (folder_it == by_wd_.end()) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The folder itself went away or was replaced: drop the watch, report
        // the folder (its entries went with it) and watch the path again when
        // a folder appears there.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(ifd_, ev->wd);
        const std::vector<fs::path> aliases = std::move(folder_it->second);
        by_wd_.erase(folder_it);
        for (const auto& folder : aliases) {
          if (auto f = folders_.find(folder); f != folders_.end()) f->second.wd = -1;
          pending_[folder] = now;
        }
        continue;
      }
      if (ev->len == 0) continue;
      // A new event overwrites the old time and so restarts the wait: with a debounce of 300 ms,
      // events at 0 and 200 ms make the path due at 500 ms, once.
      for (const auto& folder : folder_it->second) pending_[folder / ev->name] = now;
    }
    if (overflowed_) {
      // The kernel dropped events: anything in any folder may have changed.
      overflowed_ = false;
      for (const auto& [folder, entry] : folders_) {
        pending_[folder] = now;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(folder, ec)) pending_[item.path()] = now;
      }
    }
  }

  void revive_replaced_folders() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [folder, entry] : folders_) {
      if (entry.wd >= 0) continue;
      int wd = ::inotify_add_watch(ifd_, folder.c_str(), kFolderMask);
      if (wd < 0) continue;
      entry.wd = wd;
      by_wd_[wd].push_back(folder);
      // Whatever lies in the new folder may differ from what was there.
      std::error_code ec;
      for (const auto& item : fs::directory_iterator(folder, ec)) pending_[item.path()] = now;
    }
  }

  void deliver_quiet_paths() {
    std::vector<fs::path> batch;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // Paths leave pending_ under the lock and are handed over after it, so the handler may call
      // watch or unwatch. With a 300 ms debounce and a 75 ms tick, a path goes out roughly 300 to
      // 375 ms after its last event.
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second >= debounce_) {
          batch.push_back(it->first);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A handler that fails loses its batch, not the watcher (logged by the guard).
    if (!batch.empty() && on_batch_) run_guarded([&] { on_batch_(std::move(batch)); });
  }

  const int ifd_;
  const int wake_fd_;
  const BatchHandler on_batch_;
  const std::chrono::milliseconds debounce_;
  const std::chrono::milliseconds tick_;
  mutable std::mutex mutex_;
  std::map<fs::path, Folder> folders_;
  // The reverse of folders_: a path stands under a descriptor here exactly when its entry there
  // holds that descriptor, so both change together under mutex_.
  std::unordered_map<int, std::vector<fs::path>> by_wd_;
  bool overflowed_ = false;
  std::map<fs::path, Clock::time_point> pending_;
  // Atomic because the destructor sets it without taking mutex_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(BatchHandler on_batch,
                                                            std::chrono::milliseconds debounce,
                                                            std::chrono::milliseconds tick) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail(std::strerror(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, as close may change errno.
    int err = errno;
    ::close(ifd);
    return fail(std::strerror(err));
  }
  // From here the watcher owns both descriptors and closes them.
  return std::unique_ptr<FolderWatcher>(
      new InotifyWatcher(ifd, wake, std::move(on_batch), debounce, tick));
}

}  // namespace penvik
