// The file-system seam: every call the file layer makes to the kernel goes
// through one object, so tests can fail any of them on purpose (a locked
// file, a full disk, a name too long, a folder that vanished).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace penvik {

// A system call's value, or the errno it failed with.
template <typename T>
using SysResult = std::expected<T, int>;
using SysStatus = std::expected<void, int>;

// The real calls. Tests derive from it and override what they want to fail;
// every method they leave alone still reaches the kernel.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual SysResult<int> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
  // One read or write call; EINTR is returned to the caller like any errno.
  virtual SysResult<std::size_t> read(int fd, void* buf, std::size_t n);
  virtual SysResult<std::size_t> write(int fd, const void* buf, std::size_t n);
  virtual SysStatus fsync(int fd);
  virtual SysStatus close(int fd);
  virtual SysResult<struct stat> stat(const std::filesystem::path& path);
  virtual SysResult<struct stat> lstat(const std::filesystem::path& path);
  virtual SysResult<struct stat> fstat(int fd);
  // Whether this process may `mode` (R_OK, W_OK ...) the path, judged with
  // the effective ids.
  virtual SysStatus access(const std::filesystem::path& path, int mode);
  virtual SysStatus fchmod(int fd, mode_t mode);
  virtual SysStatus fchown(int fd, uid_t uid, gid_t gid);
  // Replaces `to` when it exists.
  virtual SysStatus rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Fails with EEXIST when anything is at `to`; never replaces.
  virtual SysStatus rename_noreplace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);
  virtual SysStatus unlink(const std::filesystem::path& path);
  virtual SysStatus mkdir(const std::filesystem::path& path, mode_t mode);
  virtual SysResult<std::filesystem::path> realpath(const std::filesystem::path& path);
  // Names in a folder, without "." and "..", in the order the kernel gives them.
  virtual SysResult<std::vector<std::string>> list_dir(const std::filesystem::path& path);
  // Folder-relative calls: `name` is looked up in the open folder `dirfd`, so
  // a walk with O_NOFOLLOW never leaves the folder it started from.
  virtual SysResult<int> openat(int dirfd, const std::string& name, int flags, mode_t mode = 0);
  virtual SysResult<struct stat> fstatat(int dirfd, const std::string& name, int flags);
  // The names in an open folder, like list_dir; the descriptor stays open.
  virtual SysResult<std::vector<std::string>> list_dir_fd(int fd);
  // rename(2) and unlink(2) of names in open folders: the names are never
  // looked up from the root again.
  virtual SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                             const std::string& to);
  virtual SysStatus unlinkat(int dirfd, const std::string& name);
  // Where the file behind an open descriptor lies now, as the kernel knows
  // it (the link in /proc/self/fd): the file that was opened, wherever the
  // name that led to it points meanwhile.
  virtual SysResult<std::filesystem::path> fd_path(int fd);
  // The waits between retries; tests record them instead of waiting.
  virtual void sleep_ms(int ms);
};

// The file system in use: the real one unless a test installed its own.
FileSystem& file_system();

// Tests only: routes every call to `fs` while the object lives.
class ScopedFileSystemForTesting {
 public:
  explicit ScopedFileSystemForTesting(FileSystem& fs);
  ~ScopedFileSystemForTesting();
  ScopedFileSystemForTesting(const ScopedFileSystemForTesting&) = delete;
  ScopedFileSystemForTesting& operator=(const ScopedFileSystemForTesting&) = delete;

 private:
  FileSystem* previous_;
};

// A descriptor from the seam, closed through it when dropped.
class SeamFd {
 public:
  SeamFd() = default;
  explicit SeamFd(int fd) : fd_(fd) {}
  SeamFd(SeamFd&& other) noexcept : fd_(other.release()) {}
  SeamFd& operator=(SeamFd&& other) noexcept;
  SeamFd(const SeamFd&) = delete;
  SeamFd& operator=(const SeamFd&) = delete;
  ~SeamFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Opens the folder reached from `dirfd` through `names`, one folder at a
// time with O_NOFOLLOW: a symbolic link anywhere on the way fails (ELOOP or
// ENOTDIR) instead of being followed.
SysResult<SeamFd> open_folder_nofollow(int dirfd, const std::vector<std::string>& names);

// A path that names `name` inside the open folder `dirfd` through /proc, so
// path-based calls reach exactly that folder even if its path changes.
std::filesystem::path path_in_open_folder(int dirfd, const std::string& name);

// What reading answers for anything but a regular file or a folder.
inline constexpr int kNotRegularFile = ENODEV;
// What a checked open answers when the file it reached lies where the caller
// may not read it. Not an errno: no call fails with it.
inline constexpr int kOutsideReach = -2;

// A caller's rule for the file a name led to, given the file's real path
// (links resolved, taken from the open descriptor): true when it may be used.
using RealPathCheck = std::function<bool(const std::filesystem::path& real)>;

// An open file with the real path of what was opened.
struct OpenedFile {
  SeamFd fd;
  std::filesystem::path real;
  struct stat status {};
};

// Opens `path` once (links followed) and answers the descriptor with the
// real path of the file it reached, read from the descriptor itself, so the
// check and the use are about the same file. Fails with kOutsideReach when
// `check` refuses that path, with ENOENT for a file deleted meanwhile.
SysResult<OpenedFile> open_checked(const std::filesystem::path& path, int flags,
                                   const RealPathCheck& check);

// The real path of the file behind `fd`: fd_path, or where /proc is not
// mounted the canonical form of `named` when that is still the same file
// (device and inode). ENOENT for a file with no name left.
SysResult<std::filesystem::path> real_path_of(int fd, const std::filesystem::path& named);
// The largest file read whole unless a caller asks for another bound.
inline constexpr std::size_t kReadLimit = std::size_t{1} << 30;

// Reads a whole regular file through the seam: it is opened without waiting
// (a FIFO, socket or device fails with kNotRegularFile, a folder with
// EISDIR) and read up to `limit` bytes (more fails with EFBIG). `st`, when
// given, receives the metadata of the opened file, taken after the read.
SysResult<std::string> read_whole_file(const std::filesystem::path& path,
                                       struct stat* st = nullptr,
                                       std::size_t limit = kReadLimit);

// read_whole_file of the file `path` leads to, only when `check` allows its
// real path (else kOutsideReach); `real`, when given, receives that path.
SysResult<std::string> read_whole_file_checked(const std::filesystem::path& path,
                                               const RealPathCheck& check,
                                               std::filesystem::path* real = nullptr,
                                               struct stat* st = nullptr,
                                               std::size_t limit = kReadLimit);

// read_whole_file of an open descriptor from its start; `fd` stays open.
SysResult<std::string> read_whole_fd(int fd, struct stat* st = nullptr,
                                     std::size_t limit = kReadLimit);

// read_whole_file for `name` in the open folder `dirfd`; a symbolic link is
// not followed (ELOOP).
SysResult<std::string> read_whole_file_at(int dirfd, const std::string& name,
                                          std::size_t limit = kReadLimit);

// Writes all of `bytes`, repeating interrupted and short writes. A write that
// accepts nothing fails with EIO.
SysStatus write_all(int fd, const char* bytes, std::size_t n);

// Creates a folder and its missing parents with `mode`; an existing folder is fine.
SysStatus make_dirs(const std::filesystem::path& path, mode_t mode);

// Flushes a folder's entries to the disk. Folders that cannot be opened or
// flushed (file systems without the operation) count as flushed; a real I/O
// failure does not.
SysStatus fsync_dir(const std::filesystem::path& dir);

// An errno in words, in the interface language; safe on any thread.
std::string errno_text(int err);

}  // namespace penvik
