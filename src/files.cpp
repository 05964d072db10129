/*
 * Saves bytes so that the target path shows either the old contents or the complete new ones.
 * Write, flush and rename must keep this order, and the first error ends the save.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "language.h"

namespace penvik {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto io_fail = [](int err) {
    return fail("io", trs("Filen kunne ikke gemmes: ", "The file could not be saved: ") +
                          std::strerror(err) +
                          trs(". Din tekst er ikke væk.", ". Your text is not lost."));
  };
  // A bare "a.txt" has an empty parent, hence ".". The temporary file shares the target's folder
  // because rename can't cross file systems.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const auto tmp = dir / ("." + target.filename().string() + ".kx.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return io_fail(err);
    }
    // A write may be partial: 4 of 10 bytes leaves 6 for the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_fail(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_fail(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace penvik
