// A file system for tests: the real calls, with failures injected by rule,
// every call logged and the retry waits recorded instead of slept.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace penvik::testing_fs {

namespace stdfs = std::filesystem;

// Each file operation goes through check, which logs it and asks the fail rule, and then on to the
// real FileSystem. Descriptors are mapped back to the paths they were opened with, so rules and
// log lines for read, write or fsync can name a file. Set the public knobs before the code under
// test runs on other threads; mu_ guards the log, the sleeps and the map, not the knobs.
class FaultFs : public FileSystem {
 public:
  // Called before each operation with its name and path (for calls on an
  // open file, the path it was opened with); an errno fails the call.
  std::function<std::optional<int>(const std::string& op, const stdfs::path& path)> fail;
  // The waits asked for through sleep_ms, in milliseconds and in order, so a test can check a
  // retry schedule without spending the time.
  std::vector<int> sleeps;
  std::vector<std::string> log;  // "op path"
  // Writes accept at most this many bytes per call (0: no limit).
  std::size_t write_chunk = 0;

  SysResult<int> open(const stdfs::path& p, int flags, mode_t mode) override {
    // The flags choose the name a rule sees. O_DIRECTORY is tested first, so a folder opened with
    // other flags is still "opendir"; O_WRONLY | O_CREAT gives "create".
    const std::string op = (flags & O_DIRECTORY) ? "opendir"
                           : (flags & O_CREAT)   ? "create"
                                                 : "open";
    // Asked before the real call, so an injected failure creates no file and opens no descriptor.
    if (auto e = check(op, p)) return std::unexpected(*e);
    auto fd = FileSystem::open(p, flags, mode);
    if (fd) {
      std::lock_guard lock(mu_);
      fds_[*fd] = p;
    }
    return fd;
  }
  SysResult<std::size_t> read(int fd, void* buf, std::size_t n) override {
    if (auto e = check("read", path_of(fd))) return std::unexpected(*e);
    return FileSystem::read(fd, buf, n);
  }
  SysResult<std::size_t> write(int fd, const void* buf, std::size_t n) override {
    if (auto e = check("write", path_of(fd))) return std::unexpected(*e);
    // Forces short writes: with a chunk of 4, a 10-byte buffer is taken as 4, 4 and 2, and a
    // caller that does not loop loses the rest.
    if (write_chunk != 0 && n > write_chunk) n = write_chunk;
    return FileSystem::write(fd, buf, n);
  }
  SysStatus fsync(int fd) override {
    if (auto e = check("fsync", path_of(fd))) return std::unexpected(*e);
    return FileSystem::fsync(fd);
  }
  SysStatus close(int fd) override {
    // Looked up before the entry is erased; afterwards path_of would give an empty path.
    auto p = path_of(fd);
    {
      std::lock_guard lock(mu_);
      // Erased before the real close. The system can hand the same number to another thread as
      // soon as it is free, and a later erase would then remove that thread's entry.
      fds_.erase(fd);
    }
    // The real descriptor is closed even when the failure is injected, so a test of close errors
    // leaks nothing.
    if (auto e = check("close", p)) {
      (void)FileSystem::close(fd);
      return std::unexpected(*e);
    }
    return FileSystem::close(fd);
  }
  SysResult<struct stat> stat(const stdfs::path& p) override {
    if (auto e = check("stat", p)) return std::unexpected(*e);
    return FileSystem::stat(p);
  }
  SysResult<struct stat> lstat(const stdfs::path& p) override {
    if (auto e = check("lstat", p)) return std::unexpected(*e);
    return FileSystem::lstat(p);
  }
  SysStatus access(const stdfs::path& p, int mode) override {
    if (auto e = check("access", p)) return std::unexpected(*e);
    return FileSystem::access(p, mode);
  }
  SysStatus fchmod(int fd, mode_t mode) override {
    if (auto e = check("fchmod", path_of(fd))) return std::unexpected(*e);
    return FileSystem::fchmod(fd, mode);
  }
  SysStatus rename(const stdfs::path& from, const stdfs::path& to) override {
    // A rename is logged and matched by its destination, not its source.
    if (auto e = check("rename", to)) return std::unexpected(*e);
    return FileSystem::rename(from, to);
  }
  SysStatus rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
    if (auto e = check("rename_noreplace", to)) return std::unexpected(*e);
    return FileSystem::rename_noreplace(from, to);
  }
  SysStatus unlink(const stdfs::path& p) override {
    if (auto e = check("unlink", p)) return std::unexpected(*e);
    return FileSystem::unlink(p);
  }
  SysStatus mkdir(const stdfs::path& p, mode_t mode) override {
    if (auto e = check("mkdir", p)) return std::unexpected(*e);
    return FileSystem::mkdir(p, mode);
  }
  SysResult<stdfs::path> realpath(const stdfs::path& p) override {
    if (auto e = check("realpath", p)) return std::unexpected(*e);
    return FileSystem::realpath(p);
  }
  SysResult<std::vector<std::string>> list_dir(const stdfs::path& p) override {
    if (auto e = check("list_dir", p)) return std::unexpected(*e);
    return FileSystem::list_dir(p);
  }
  SysResult<int> openat(int dirfd, const std::string& name, int flags, mode_t mode) override {
    const stdfs::path p = path_of(dirfd) / name;
    const std::string op = (flags & O_DIRECTORY) ? "opendirat"
                           : (flags & O_CREAT)   ? "create"
                                                 : "openat";
    if (auto e = check(op, p)) return std::unexpected(*e);
    auto fd = FileSystem::openat(dirfd, name, flags, mode);
    if (fd) {
      std::lock_guard lock(mu_);
      // Stored in normal form, so that later calls on this descriptor show "a/b" even if it was
      // opened through "a/./b".
      fds_[*fd] = p.lexically_normal();
    }
    return fd;
  }
  SysResult<struct stat> fstatat(int dirfd, const std::string& name, int flags) override {
    // Joined but not normalised, so a rule has to expect the text just as folder and name give it.
    if (auto e = check("fstatat", path_of(dirfd) / name)) return std::unexpected(*e);
    return FileSystem::fstatat(dirfd, name, flags);
  }
  SysResult<std::vector<std::string>> list_dir_fd(int fd) override {
    // Shares its name with the path-based listing, so one rule or count covers both.
    if (auto e = check("list_dir", path_of(fd))) return std::unexpected(*e);
    return FileSystem::list_dir_fd(fd);
  }
  // Named as the path-based calls are: a rule for "rename" or "unlink" of a
  // path also holds when the writer names it inside an open folder.
  SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                     const std::string& to) override {
    if (auto e = check("rename", (path_of(to_dirfd) / to).lexically_normal()))
      return std::unexpected(*e);
    return FileSystem::renameat(from_dirfd, from, to_dirfd, to);
  }
  SysStatus unlinkat(int dirfd, const std::string& name) override {
    if (auto e = check("unlink", (path_of(dirfd) / name).lexically_normal()))
      return std::unexpected(*e);
    return FileSystem::unlinkat(dirfd, name);
  }
  void sleep_ms(int ms) override {
    std::lock_guard lock(mu_);
    sleeps.push_back(ms);
  }

  // Operations logged so far whose name is `op`.
  int count(const std::string& op) {
    std::lock_guard lock(mu_);
    int n = 0;
    // The match must start at position 0, and the added space keeps "open" from counting "opendir"
    // and "rename" from counting "rename_noreplace".
    for (const auto& line : log) n += line.rfind(op + " ", 0) == 0;
    return n;
  }

 private:
  std::optional<int> check(const std::string& op, const stdfs::path& p) {
    {
      // Logged before the rule decides, so failed attempts are counted too. The lock ends with
      // this block, which lets a rule call count without locking mu_ twice.
      std::lock_guard lock(mu_);
      log.push_back(op + " " + p.string());
    }
    // With no rule set nothing is injected.
    return fail ? fail(op, p) : std::nullopt;
  }
  // The AT_FDCWD value stands for the current folder. A descriptor not opened through this object
  // gives an empty path, and the call goes on.
  stdfs::path path_of(int fd) {
    if (fd == AT_FDCWD) return stdfs::current_path();
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? stdfs::path() : it->second;
  }

  std::mutex mu_;
  std::map<int, stdfs::path> fds_;
};

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "penvik-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away write access, which would stop the removal; the owner's rights
    // are put back on the top folder first. The error_code forms keep the destructor from
    // throwing.
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

}  // namespace penvik::testing_fs
