/*
 * Wraps the system's file calls in a replaceable object and builds whole-file reads, complete
 * writes, folder creation and checked opens on it. The helpers fetch the current object from
 * file_system(), so a test can put its own in place for a while. Failures travel as errno values,
 * plus a few codes of the program's own, and errno_text turns them into words. The path readers
 * open a file, then pass the descriptor to read_opened, which reads through read_from and closes
 * it whatever the outcome.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/datafolder.h"
#include "core/language.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Built at the first use, which the language makes thread-safe, and shared by all callers.
FileSystem& real_file_system() {
  static FileSystem real;
  return real;
}

// Null means that the real file system is in use.
std::atomic<FileSystem*> g_current{nullptr};

// Takes the return value straight from the system call: errno is read here, and another call in
// between could overwrite it.
SysStatus status_of(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

// An open interrupted by a signal is simply tried again. O_CLOEXEC is added for every caller, so
// descriptors do not leak into programs started later.
SysResult<int> FileSystem::open(const stdfs::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// One system call, so it may give fewer than n bytes, and 0 at the end of the file. EINTR goes up
// to the caller; read_from retries on it.
SysResult<std::size_t> FileSystem::read(int fd, void* buf, std::size_t n) {
  ssize_t got = ::read(fd, buf, n);
  if (got < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(got);
}

// May take only part of the bytes; write_all loops over the rest and handles EINTR.
SysResult<std::size_t> FileSystem::write(int fd, const void* buf, std::size_t n) {
  ssize_t put = ::write(fd, buf, n);
  if (put < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(put);
}

SysStatus FileSystem::fsync(int fd) { return status_of(::fsync(fd)); }

SysStatus FileSystem::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

SysResult<struct stat> FileSystem::stat(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

SysResult<struct stat> FileSystem::lstat(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

SysResult<struct stat> FileSystem::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

SysStatus FileSystem::access(const stdfs::path& path, int mode) {
  // AT_EACCESS asks with the effective user and group, as a real open would, where plain access()
  // uses the real ones.
  return status_of(::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS));
}

SysStatus FileSystem::fchmod(int fd, mode_t mode) { return status_of(::fchmod(fd, mode)); }

SysStatus FileSystem::fchown(int fd, uid_t uid, gid_t gid) {
  return status_of(::fchown(fd, uid, gid));
}

SysStatus FileSystem::rename(const stdfs::path& from, const stdfs::path& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

// Tries three ways in turn: the kernel's own flag, a hard link followed by removing the old name,
// and a look before a plain rename. EEXIST from whichever way is used means that `to` is taken and
// was left as it is.
SysStatus FileSystem::rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  // File systems without the flag: a hard link is an exclusive create too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(EEXIST);
  // No hard links here (or a folder): check, then move. Not race-free, but
  // the best such a file system allows.
  struct stat st {};
  // lstat, so that a link to nowhere counts as a taken name too; rename would replace it.
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
  return status_of(::rename(from.c_str(), to.c_str()));
}

SysStatus FileSystem::unlink(const stdfs::path& path) { return status_of(::unlink(path.c_str())); }

SysStatus FileSystem::mkdir(const stdfs::path& path, mode_t mode) {
  return status_of(::mkdir(path.c_str(), mode));
}

SysResult<stdfs::path> FileSystem::realpath(const stdfs::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed after the copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// Reads and closes `dir`.
SysResult<std::vector<std::string>> read_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the work on the previous name may have set it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Kept before closedir can change it. An error midway discards the names read so far, so a
  // caller does not take part of a folder for the whole.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace

SysResult<std::vector<std::string>> FileSystem::list_dir(const stdfs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  return read_names(dir);
}

SysResult<int> FileSystem::openat(int dirfd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<struct stat> FileSystem::fstatat(int dirfd, const std::string& name, int flags) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, flags) != 0) return std::unexpected(errno);
  return st;
}

// The caller's descriptor stays open, but its read position moves along with the duplicate's.
SysResult<std::vector<std::string>> FileSystem::list_dir_fd(int fd) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return std::unexpected(err);
  }
  // A duplicate shares the read position: start from the first name.
  ::rewinddir(dir);
  return read_names(dir);
}

SysStatus FileSystem::renameat(int from_dirfd, const std::string& from, int to_dirfd,
                               const std::string& to) {
  return status_of(::renameat(from_dirfd, from.c_str(), to_dirfd, to.c_str()));
}

SysStatus FileSystem::unlinkat(int dirfd, const std::string& name) {
  // Without AT_REMOVEDIR this removes files and links and fails on folders.
  return status_of(::unlinkat(dirfd, name.c_str(), 0));
}

SysResult<stdfs::path> FileSystem::fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long target without saying so, so a full buffer counts as cut and is
    // doubled. A path of 300 bytes fills the 256 first, then fits in 512 and is trimmed to 300.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return stdfs::path(target);
    }
    target.resize(target.size() * 2);
  }
}

void FileSystem::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The acquire load pairs with the exchange and store in ScopedFileSystemForTesting, so other
// threads see a fully built object. That object must outlive every use of the reference returned
// here.
FileSystem& file_system() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : real_file_system();
}

// Remembers what was installed before, so nested scopes work as long as they end in reverse order.
ScopedFileSystemForTesting::ScopedFileSystemForTesting(FileSystem& fs)
    : previous_(g_current.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystemForTesting::~ScopedFileSystemForTesting() {
  g_current.store(previous_, std::memory_order_release);
}

// The descriptor held so far is closed before the other's is taken over. Assigning an object to
// itself is skipped, as reset would close the very descriptor to be kept.
SeamFd& SeamFd::operator=(SeamFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void SeamFd::reset() {
  // Closes through the file system installed at this moment, which need not be the one that opened
  // the descriptor. The result of the close is dropped.
  if (fd_ >= 0) (void)file_system().close(release());
}

// Opens one name at a time, because O_NOFOLLOW covers only the last component of a path. For {"a",
// "b"}, a is opened relative to dirfd and b relative to a, and a link at either step fails. Each
// name must therefore be a single component.
SysResult<SeamFd> open_folder_nofollow(int dirfd, const std::vector<std::string>& names) {
  FileSystem& fs = file_system();
  SeamFd at;
  for (const std::string& name : names) {
    auto next = fs.openat(at ? at.get() : dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return std::unexpected(next.error());
    // The next folder is already open when this assignment closes the one before it.
    at = SeamFd(*next);
  }
  // With no names the folder itself is opened anew, so the result has a descriptor of its own and
  // dirfd stays the caller's.
  if (!at) {
    auto same = fs.openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
    if (!same) return std::unexpected(same.error());
    at = SeamFd(*same);
  }
  return at;
}

SysResult<stdfs::path> real_path_of(int fd, const stdfs::path& named) {
  FileSystem& fs = file_system();
  auto meta = fs.fstat(fd);
  if (!meta) return std::unexpected(meta.error());
  // Deleted since it was opened: no path leads to it any more.
  if (meta->st_nlink == 0 && !S_ISDIR(meta->st_mode)) return std::unexpected(ENOENT);
  auto real = fs.fd_path(fd);
  // For a pipe or socket the link holds a label instead of a path, so only a target that starts
  // with a slash is accepted.
  if (real && !real->empty() && real->native().front() == '/') return real;
  // Without /proc: the name resolved now counts only while it is the same file.
  auto resolved = fs.realpath(named);
  if (!resolved) return std::unexpected(resolved.error());
  auto there = fs.stat(*resolved);
  if (!there) return std::unexpected(there.error());
  // Device and inode number together identify a file; if either differs, the name now leads to
  // something else.
  if (there->st_dev != meta->st_dev || there->st_ino != meta->st_ino) {
    return std::unexpected(ENOENT);
  }
  return resolved;
}

// Opens first and then asks for the path of the open descriptor, so the check judges the file that
// will be read, even if the name is pointed elsewhere meanwhile. An empty check accepts every
// path. On an early return `opened` closes the descriptor.
SysResult<OpenedFile> open_checked(const stdfs::path& path, int flags, const RealPathCheck& check) {
  FileSystem& fs = file_system();
  auto fd = fs.open(path, flags);
  if (!fd) return std::unexpected(fd.error());
  OpenedFile opened;
  opened.fd = SeamFd(*fd);
  auto real = real_path_of(opened.fd.get(), path);
  if (!real) return std::unexpected(real.error());
  if (check && !check(*real)) return std::unexpected(kOutsideReach);
  auto meta = fs.fstat(opened.fd.get());
  if (!meta) return std::unexpected(meta.error());
  opened.real = std::move(*real);
  opened.status = *meta;
  return opened;
}

// Lets calls that take only a path reach an entry of an open folder, even after the folder was
// renamed: descriptor 7 and "a.txt" give /proc/self/fd/7/a.txt. It works only in this process and
// while dirfd is open.
stdfs::path path_in_open_folder(int dirfd, const std::string& name) {
  return stdfs::path("/proc/self/fd") / std::to_string(dirfd) / name;
}

namespace {

// The rest of read_whole_file once the file is open; closes `fd`.
SysResult<std::string> read_opened(int fd, struct stat* st, std::size_t limit);
SysResult<std::string> read_from(int fd, struct stat* st, std::size_t limit);

}  // namespace

SysResult<std::string> read_whole_file_checked(const stdfs::path& path, const RealPathCheck& check,
                                               stdfs::path* real, struct stat* st,
                                               std::size_t limit) {
  FileSystem& fs = file_system();
  // A failed stat is passed over here; the open below then reports the error.
  if (auto meta = fs.stat(path); meta && !S_ISREG(meta->st_mode)) {
    return std::unexpected(S_ISDIR(meta->st_mode) ? EISDIR : kNotRegularFile);
  }
  // If the file became a pipe after the stat, O_NONBLOCK keeps the open from waiting for a writer.
  // O_NOCTTY keeps a terminal from becoming the process's controlling one.
  auto opened = open_checked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, check);
  if (!opened) return std::unexpected(opened.error());
  if (real != nullptr) *real = opened->real;
  // release gives the descriptor away because read_opened closes it; keeping it here as well would
  // close it twice.
  return read_opened(opened->fd.release(), st, limit);
}

// Reads from the start wherever the position stood, and leaves the descriptor open with its
// position moved. What cannot seek, such as a pipe, fails at the lseek.
SysResult<std::string> read_whole_fd(int fd, struct stat* st, std::size_t limit) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno);
  return read_from(fd, st, limit);
}

SysResult<std::string> read_whole_file_at(int dirfd, const std::string& name, std::size_t limit) {
  // There is no look at the type beforehand: O_NONBLOCK keeps a pipe from blocking the open, and
  // the fstat in read_from then refuses it. A link as the name itself fails through O_NOFOLLOW.
  auto fd = file_system().openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return read_opened(*fd, nullptr, limit);
}

SysResult<std::string> read_whole_file(const stdfs::path& path, struct stat* st,
                                       std::size_t limit) {
  FileSystem& fs = file_system();
  // A pipe, socket or device is never opened for real: opening a FIFO
  // would wait for a writer, and /dev/zero never ends.
  if (auto meta = fs.stat(path); meta && !S_ISREG(meta->st_mode)) {
    return std::unexpected(S_ISDIR(meta->st_mode) ? EISDIR : kNotRegularFile);
  }
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  return read_opened(*fd, st, limit);
}

namespace {

// Reads the open file from where it stands to its end; `fd` stays open.
SysResult<std::string> read_from(int fd, struct stat* st, std::size_t limit) {
  FileSystem& fs = file_system();
  std::string bytes;
  // Swapped for something else between the two looks.
  auto meta = fs.fstat(fd);
  if (meta && !S_ISREG(meta->st_mode)) {
    return std::unexpected(S_ISDIR(meta->st_mode) ? EISDIR : kNotRegularFile);
  }
  // The size serves to refuse early and to reserve memory. It does not end the read, since the
  // file may grow and files under /proc report 0.
  if (meta && meta->st_size > 0) {
    if (static_cast<std::uint64_t>(meta->st_size) > limit) return std::unexpected(EFBIG);
    bytes.reserve(static_cast<std::size_t>(meta->st_size));
  }
  char buf[65536];
  for (;;) {
    // Catches a file that is larger than its reported size. With a limit of 100000, two full reads
    // make 131072 bytes and end in EFBIG; exactly 100000 bytes pass.
    if (bytes.size() > limit) return std::unexpected(EFBIG);
    auto got = fs.read(fd, buf, sizeof buf);
    if (!got) {
      if (got.error() == EINTR) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    bytes.append(buf, *got);
  }
  // Taken after the last read, so `st` describes the file as it stood then. If this look fails,
  // the whole read fails.
  if (st != nullptr) {
    auto after = fs.fstat(fd);
    if (!after) return std::unexpected(after.error());
    *st = *after;
  }
  return bytes;
}

SysResult<std::string> read_opened(int fd, struct stat* st, std::size_t limit) {
  auto bytes = read_from(fd, st, limit);
  (void)file_system().close(fd);
  return bytes;
}

}  // namespace

// A short write moves on by what was taken: of 10 bytes with 4 written, the next round offers the
// last 6. On an error the earlier part is already in the file.
SysStatus write_all(int fd, const char* bytes, std::size_t n) {
  FileSystem& fs = file_system();
  while (n > 0) {
    auto put = fs.write(fd, bytes, n);
    if (!put) {
      if (put.error() == EINTR) continue;
      return std::unexpected(put.error());
    }
    // No progress and no error would otherwise loop forever.
    if (*put == 0) return std::unexpected(EIO);
    bytes += *put;
    n -= *put;
  }
  return {};
}

// Works from the deepest path upwards until it meets a folder that exists, then creates on the way
// back. For /x/a/b with only /x present, a is made first and then b. The mode that private_mode
// gives is handed on to the parents, where it is applied again.
SysStatus make_dirs(const stdfs::path& path, mode_t mode) {
  FileSystem& fs = file_system();
  mode = static_cast<mode_t>(private_mode(path, mode));
  // stat follows links, so a link to a folder counts as the folder.
  if (auto st = fs.stat(path)) {
    if (S_ISDIR(st->st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  const stdfs::path parent = path.parent_path();
  // Ends the recursion at both kinds of path: a relative one runs out to an empty parent, and the
  // root is its own parent.
  if (!parent.empty() && parent != path) {
    if (auto made = make_dirs(parent, mode); !made) return made;
  }
  // EEXIST means that someone else made it since the stat, which is just as good.
  if (auto made = fs.mkdir(path, mode); !made && made.error() != EEXIST) return made;
  return {};
}

// Makes new or renamed names in the folder last through a power cut, where the file system
// supports it. A folder that cannot be opened and the errors listed below count as success, so a
// caller sees only failures such as EIO.
SysStatus fsync_dir(const stdfs::path& dir) {
  FileSystem& fs = file_system();
  auto fd = fs.open(dir.empty() ? stdfs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  auto synced = fs.fsync(*fd);
  (void)fs.close(*fd);
  if (!synced && synced.error() != EINVAL && synced.error() != ENOTSUP && synced.error() != EBADF &&
      synced.error() != EROFS) {
    return synced;
  }
  return {};
}

std::string errno_text(int err) {
  // The writer reads these in the interface language; the C library's own
  // texts follow the process's locale, which need not be that language.
  struct Text {
    int err;
    const char* da;
    const char* en;
  };
  static constexpr Text kTexts[] = {
      {ENOENT, "Filen eller mappen findes ikke", "No such file or folder"},
      {ENOTDIR, "Ikke en mappe", "Not a folder"},
      {EISDIR, "Det er en mappe", "It is a folder"},
      {EACCES, "Adgang nægtet", "Permission denied"},
      {EPERM, "Handlingen er ikke tilladt", "Operation not permitted"},
      {EROFS, "Drevet kan kun læses", "The drive is read-only"},
      {ENOSPC, "Der er ikke mere plads på drevet", "No space left on the drive"},
      {EDQUOT, "Din kvote på drevet er brugt op", "Your quota on the drive is used up"},
      {ENAMETOOLONG, "Navnet er for langt", "The name is too long"},
      {EILSEQ, "Navnet har tegn, som ikke kan bruges", "The name has characters that cannot be used"},
      {EBUSY, "Filen er i brug", "The file is in use"},
      {ETXTBSY, "Filen er i brug", "The file is in use"},
      {EEXIST, "Der findes allerede noget med det navn", "Something with that name already exists"},
      {ENOTEMPTY, "Mappen er ikke tom", "The folder is not empty"},
      {EXDEV, "Kan ikke flyttes til et andet drev", "Cannot be moved to another drive"},
      {ELOOP, "For mange symbolske links", "Too many symbolic links"},
      {EIO, "Fejl ved læsning eller skrivning", "Input/output error"},
      {EMFILE, "For mange åbne filer", "Too many open files"},
      {ENFILE, "For mange åbne filer", "Too many open files"},
      {EINVAL, "Ugyldig værdi", "Invalid argument"},
      {ENOMEM, "Ikke nok hukommelse", "Not enough memory"},
      {EFBIG, "Filen er for stor", "The file is too large"},
      {ENODEV, "Enheden findes ikke", "No such device"},
      {ENXIO, "Enheden findes ikke", "No such device"},
      {ETIMEDOUT, "Tiden løb ud", "Timed out"},
      {EAGAIN, "Prøv igen", "Try again"},
  };
  for (const Text& t : kTexts) {
    if (t.err == err) return trs(t.da, t.en);
  }
  // The program's own code, which the C library has no text for.
  if (err == kOutsideReach) {
    return trs("Filen ligger uden for dine biblioteker", "The file is outside your libraries");
  }
  // glibc's fixed English description, independent of the locale; it is null for a number it does
  // not know, which then ends up as "error 9999" or the like.
  if (const char* text = ::strerrordesc_np(err)) return text;
  return trs("fejl ", "error ") + std::to_string(err);
}

}  // namespace penvik
