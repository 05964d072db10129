#include "core/datafolder.h"

#include <cstdlib>
#include <string_view>

#include "core/language.h"
#include "platform/fs.h"

namespace penvik {
namespace {
std::unexpected<Error> not_found(std::string_view why) {
  return fail(
      trs("Programmets datamappe blev ikke fundet: ", "The app's data folder was not found: ") +
      std::string(why));
}
}  // namespace

Result<std::filesystem::path> data_folder() {
  namespace fs = std::filesystem;
  fs::path base;
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return not_found("HOME is not set to an absolute path");
  }
  return base / kAppIdentifier;
}

Result<std::filesystem::path> ensure_data_folder() {
  auto dir = data_folder();
  if (!dir) return dir;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return not_found(errno_text(ec.value()));
  return dir;
}

std::optional<std::string> error_text(const std::error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

}  // namespace penvik
