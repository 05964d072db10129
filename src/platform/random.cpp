/*
 * Fills a caller's buffer from getrandom, asking again after interruptions and short reads until
 * it is full.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace penvik {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    // After 100 of 300 bytes, the next call asks for the remaining 200.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace penvik
