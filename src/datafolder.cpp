/*
 * Picks a base folder from the environment, appends the identifier and creates the result, giving
 * every failure the same opening words.
 */
#include "datafolder.h"

#include <cstdlib>
#include <system_error>

#include "language.h"

namespace penvik {

Result<std::filesystem::path> data_folder() {
  namespace fs = std::filesystem;
  auto not_found = [](std::string_view why) {
    return fail(trs("Programmets datamappe blev ikke fundet: ",
                    "The app's data folder was not found: ") +
                std::string(why));
  };
  fs::path base;
  // An empty or relative XDG_DATA_HOME is passed over in favour of HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    return not_found("HOME is not set");
  }
  fs::path dir = base / kAppIdentifier;
  std::error_code ec;
  // A folder that already exists sets no error here.
  fs::create_directories(dir, ec);
  if (ec) return not_found(ec.message());
  return dir;
}

}  // namespace penvik
