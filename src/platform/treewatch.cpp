#include "platform/treewatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

namespace penvik {
namespace {

constexpr uint32_t kFullMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR | IN_MASK_ADD;
// Folders above a library: busy ones (a home folder) would fill the queue
// with writes that never matter.
constexpr uint32_t kNamesMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// File systems whose files can change on another machine or behind the
// kernel's back, so that no event tells of it.
bool raises_all_events(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x6A656A63:  // virtiofs (a host's folder in a virtual machine)
    case 0x786F4256:  // VirtualBox shared folder
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x20030528:  // OrangeFS
    case 0x6B414653:  // kAFS
      return false;
    default:
      return true;
  }
}

class InotifyTreeWatch final : public TreeWatch {
 public:
  InotifyTreeWatch(int fd, int mounts) : fd_(fd), mounts_(mounts) {}
  ~InotifyTreeWatch() override {
    ::close(fd_);
    if (mounts_ >= 0) ::close(mounts_);
  }

  Set set_folders(const std::vector<std::string>& full,
                  const std::map<std::string, std::vector<std::string>>& named) override {
    Set result{true, false};
    std::map<std::string, Folder> wanted;
    for (const std::string& f : full) wanted[f].all = true;
    for (const auto& [f, names] : named) {
      Folder& entry = wanted[f];
      entry.names.insert(names.begin(), names.end());
    }
    // Let go of what is no longer listed, and of folders that changed kind.
    for (auto it = folders_.begin(); it != folders_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second.all != it->second.all) {
        drop(it->first, it->second.wd);
        it = folders_.erase(it);
      } else {
        it->second.names = w->second.names;
        ++it;
      }
    }
    for (auto& [folder, entry] : wanted) {
      if (folders_.contains(folder)) continue;
      if (entry.all && !raises_all_events(folder)) {
        result.ok = false;
        continue;
      }
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), entry.all ? kFullMask : kNamesMask);
      if (wd < 0) {
        // A folder above a library may be one the user cannot read; only
        // the names in it matter, and a missing one is not watched.
        if (!entry.all && (errno == EACCES || errno == ENOENT)) continue;
        result.ok = false;
        continue;
      }
      entry.wd = wd;
      by_wd_[wd].push_back(folder);
      folders_.emplace(folder, std::move(entry));
      result.added = true;
    }
    return result;
  }

  Changes take() override {
    Changes out;
    // A file system mounted over a watched folder, or taken away, raises no
    // event in it: what lies there now must be looked at.
    if (mounts_changed()) out.lost = true;
    std::set<std::string> files;
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len < 0 && errno == EINTR) continue;
      if (len <= 0) {
        if (len < 0 && errno != EAGAIN) out.lost = true;
        break;
      }
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        read_event(*ev, out, files);
      }
    }
    out.changed_files.assign(files.begin(), files.end());
    return out;
  }

 private:
  struct Folder {
    int wd = -1;
    bool all = false;
    std::set<std::string> names;
  };

  // The kernel marks the mount table as changed until it is read again.
  bool mounts_changed() {
    if (mounts_ < 0) return true;  // cannot tell: nothing is vouched for
    pollfd p{mounts_, POLLPRI, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLPRI | POLLERR)) == 0) return false;
    char buf[16 * 1024];
    ::lseek(mounts_, 0, SEEK_SET);
    while (::read(mounts_, buf, sizeof buf) > 0) {
    }
    return true;
  }

  void drop(const std::string& folder, int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    std::erase(it->second, folder);
    if (!it->second.empty()) return;
    ::inotify_rm_watch(fd_, wd);
    by_wd_.erase(it);
  }

  void read_event(const inotify_event& ev, Changes& out, std::set<std::string>& files) {
    if (ev.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
      out.lost = true;
      return;
    }
    auto aliases = by_wd_.find(ev.wd);
    if (aliases == by_wd_.end()) return;  // a watch let go of already
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      out.entries_changed = true;
      return;
    }
    if (ev.len == 0) return;
    const std::string name(ev.name);
    const bool entry_event = ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    for (const std::string& folder : aliases->second) {
      const Folder& f = folders_.at(folder);
      if (!f.all) {
        if (entry_event && f.names.contains(name)) out.entries_changed = true;
        continue;
      }
      // A subfolder whose permissions changed may now be listed, or not.
      if (entry_event || (ev.mask & IN_ISDIR)) {
        out.entries_changed = true;
      } else {
        files.insert(folder == "/" ? "/" + name : folder + "/" + name);
      }
    }
  }

  int fd_;
  int mounts_;  // this process's mount table, polled for changes
  std::map<std::string, Folder> folders_;
  std::unordered_map<int, std::vector<std::string>> by_wd_;
};

}  // namespace

std::unique_ptr<TreeWatch> TreeWatch::create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyTreeWatch>(fd, ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
}

}  // namespace penvik
