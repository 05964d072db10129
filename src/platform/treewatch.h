// Watches the folders of the libraries so that a search knows what changed
// since it last looked, without looking at every file. No thread and no
// delay: the kernel queues the events as files change, and `take` reads the
// queue, so every change made before `take` was called is in its answer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace penvik {

class TreeWatch {
 public:
  struct Changes {
    // Something may have changed without an event (the queue overflowed, a
    // file system was mounted or unmounted): nothing can be vouched for, and
    // the folders must be watched anew.
    bool lost = false;
    // An entry came, went or was renamed in a watched folder, a watched name
    // came or went in a folder above, or a watched folder itself moved: the
    // walk must be redone.
    bool entries_changed = false;
    // Files whose contents or status changed in a fully watched folder.
    std::vector<std::string> changed_files;
  };

  struct Set {
    bool ok = false;     // every folder is watched and its changes raise events
    bool added = false;  // a folder not watched before is watched now
  };

  // Null when the system gives no watcher.
  static std::unique_ptr<TreeWatch> create();
  virtual ~TreeWatch() = default;

  // Watches exactly these folders: every entry of each folder of `full`, and
  // only the coming and going of the given names in each folder of `named`.
  // Folders no longer listed are let go. Not ok when a folder cannot be
  // watched or lies on a file system whose changes from elsewhere raise no
  // events (network and user-space file systems).
  virtual Set set_folders(const std::vector<std::string>& full,
                          const std::map<std::string, std::vector<std::string>>& named) = 0;
  // Everything seen since the last call.
  virtual Changes take() = 0;
};

}  // namespace penvik
