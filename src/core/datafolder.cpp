#include "core/datafolder.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <thread>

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
  if (auto made = make_dirs(*dir, 0700); !made) return not_found(errno_text(made.error()));
  return dir;
}

std::filesystem::path cache_folder() {
  namespace fs = std::filesystem;
  // As for the data folder: a relative value is passed over.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] == '/' ? home : "/") / ".cache" / kAppIdentifier;
}

namespace {

// Whole components: /a/b holds /a/b and /a/b/c, not /a/bc.
bool holds(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// Takes the group's and others' bits off an entry of ours; a link is left
// alone, and so is what belongs to someone else.
void tighten(const char* path, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  (void)::chmod(path, st.st_mode & 07700);
}

int tighten_entry(const char* path, const struct stat* st, int kind, struct FTW*) {
  if (kind == FTW_F || kind == FTW_D || kind == FTW_DP || kind == FTW_DNR) tighten(path, *st);
  return 0;
}

std::vector<std::filesystem::path> private_folders() {
  std::vector<std::filesystem::path> out;
  if (auto dir = ensure_data_folder()) out.push_back(*dir);
  out.push_back(cache_folder());
  return out;
}

// The folders themselves first: with them closed, nothing in them can be
// reached by others while the walk goes on.
std::vector<std::filesystem::path> close_private_folders() {
  std::vector<std::filesystem::path> out;
  for (const auto& dir : private_folders()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    tighten(dir.c_str(), st);
    out.push_back(dir);
  }
  return out;
}

void tighten_inside(const std::vector<std::filesystem::path>& folders) {
  for (const auto& dir : folders) {
    (void)::nftw(dir.c_str(), tighten_entry, 16, FTW_PHYS | FTW_MOUNT);
  }
}

}  // namespace

bool in_private_folder(const std::filesystem::path& path) {
  if (auto dir = data_folder(); dir && holds(*dir, path)) return true;
  return holds(cache_folder(), path);
}

unsigned private_mode(const std::filesystem::path& path, unsigned mode) {
  return in_private_folder(path) ? (mode & ~077u) : mode;
}

void prepare_private_file(const std::filesystem::path& file) {
  if (!in_private_folder(file)) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) tighten(file.c_str(), st);
}

void make_data_folders_private() {
  auto folders = close_private_folders();
  if (folders.empty()) return;
  // Nothing in the walk throws: a plain thread. Without one the folders
  // themselves are closed already.
  try {
    std::thread([folders] { tighten_inside(folders); }).detach();
  } catch (const std::system_error&) {
  }
}

void make_data_folders_private_now() { tighten_inside(close_private_folders()); }

std::optional<std::string> error_text(const std::error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

}  // namespace penvik
