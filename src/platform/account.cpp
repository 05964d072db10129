/*
 * Looks up the running user's entry, growing the buffer as needed, and takes a display name from
 * it.
 */
#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/text.h"

namespace penvik {

std::string account_display_name(std::string_view gecos, std::string_view login) {
  const std::string_view full = trim_white_space(gecos.substr(0, gecos.find(',')));
  return std::string(full.empty() ? trim_white_space(login) : full);
}

std::string account_name() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed size to give.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // An entry with long fields asks for more room.
  while ((err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A missing entry gives err 0 with a null `found`; a buffer still too small at 1 MiB leaves
  // ERANGE. Both give an empty name.
  if (err != 0 || found == nullptr) return {};
  return account_display_name(entry.pw_gecos ? entry.pw_gecos : "",
                              entry.pw_name ? entry.pw_name : "");
}

}  // namespace penvik
