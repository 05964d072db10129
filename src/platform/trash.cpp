/*
 * Moves files into the desktop trash, lists what lies there and puts items back, using folder
 * pairs "files" and "info" where a ".trashinfo" record names an item's origin. An item goes to the
 * home trash when that is on the same file system, otherwise to a trash at the top of its own
 * drive. Putting reserves a name by creating the record, syncs it and only then moves the item.
 * Restoring looks the id up in a new listing, moves the item first and removes the record last.
 */
#include "platform/trash.h"

#include "core/uri.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "core/language.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kInfoSuffix = ".trashinfo";

std::unexpected<std::string> failed(int err) { return std::unexpected(errno_text(err)); }

// Works byte by byte, so "ø" in UTF-8 becomes "%C3%B8". The slash stays as it is to keep the
// path's structure, and "%" itself is encoded as "%25", so decoding gives the same bytes back.
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // As a signed char, a byte above 0x7F would be negative and c >> 4 would index before the
    // start of kHex.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Local time without a zone, such as "2024-05-01T13:45:09"; parse_deletion_date reads it back as
// local time too.
std::string deletion_date_now() {
  time_t secs = static_cast<time_t>(wall_ms() / 1000);
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// Gives seconds since the epoch, or 0 when the six fields can't be read or mktime can't convert
// them. A bad date thus costs an item only its date, not its place in the listing.
std::int64_t parse_deletion_date(std::string_view text) {
  struct tm local {};
  int consumed = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &consumed) != 6) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0: "2024-05" becomes 124 and 4.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // Lets mktime find out whether summer time applied on that date; a fixed 0 would shift summer
  // dates by an hour.
  local.tm_isdst = -1;
  time_t secs = ::mktime(&local);
  return secs == static_cast<time_t>(-1) ? 0 : static_cast<std::int64_t>(secs);
}

struct TrashInfo {
  std::string path;  // decoded; relative for a drive's own trash
  std::string deletion_date;
};

// Only keys under "[Trash Info]" count. The first Path wins, while a later DeletionDate replaces
// an earlier one. A missing or empty path makes the record useless and gives nothing; a missing
// date is accepted and left empty.
std::optional<TrashInfo> parse_info(std::string_view text) {
  TrashInfo info;
  bool in_group = false, has_path = false;
  std::size_t i = 0;
  // With i equal to the size, one last empty line is read; i then becomes size + 1 and the loop
  // ends.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("[")) {
      in_group = line == "[Trash Info]";
    } else if (in_group && line.starts_with("Path=") && !has_path) {
      info.path = percent_decode(line.substr(5));
      has_path = true;
    } else if (in_group && line.starts_with("DeletionDate=")) {
      info.deletion_date = std::string(line.substr(13));
    }
    i = j + 1;
  }
  if (!has_path || info.path.empty()) return std::nullopt;
  return info;
}

// A relative XDG_DATA_HOME is ignored in favour of HOME. The result is an empty path when neither
// variable helps, which callers must check for.
stdfs::path home_trash() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    return stdfs::path(xdg) / "Trash";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return stdfs::path(home) / ".local" / "share" / "Trash";
  }
  return {};
}

// A folder we may keep trash in: a real folder (not a link) that we own.
bool own_real_dir(const stdfs::path& dir) {
  auto st = file_system().lstat(dir);
  return st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
}

// Stops at the first folder that can't be made and returns its error number.
std::expected<void, int> prepare_trash(const stdfs::path& trash) {
  for (const char* sub : {"files", "info"}) {
    if (auto made = make_dirs(trash / sub, 0700); !made) return std::unexpected(made.error());
  }
  return {};
}

// The mount point of the drive that holds `dir` (a canonical folder).
stdfs::path mount_top(const stdfs::path& dir, dev_t device) {
  FileSystem& fs = file_system();
  stdfs::path top = dir;
  // Climbs while the parent is on the same device: from /media/usb/a/b it stops at /media/usb when
  // /media is on another one. At "/" no relative part is left, which ends the loop.
  while (top.has_relative_path()) {
    stdfs::path parent = top.parent_path();
    auto st = fs.stat(parent);
    if (!st || st->st_dev != device) break;
    top = parent;
  }
  return top;
}

// The trash folder of a drive (its top folder given), made when missing.
std::optional<stdfs::path> drive_trash(const stdfs::path& top) {
  FileSystem& fs = file_system();
  const std::string uid = std::to_string(::geteuid());
  // A shared ".Trash" counts only as a real folder with the sticky bit.
  if (auto shared = fs.lstat(top / ".Trash");
      shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX)) {
    // The folder usually exists already, so the result of mkdir is ignored and own_real_dir judges
    // what is there. If this one can't be used, the ".Trash-uid" folder below is tried.
    stdfs::path mine = top / ".Trash" / uid;
    (void)fs.mkdir(mine, 0700);
    if (own_real_dir(mine) && prepare_trash(mine)) return mine;
  }
  stdfs::path mine = top / (".Trash-" + uid);
  (void)fs.mkdir(mine, 0700);
  if (own_real_dir(mine) && prepare_trash(mine)) return mine;
  return std::nullopt;
}

// A name for the item, free in both "files" and "info", reserved by creating
// its info file. Answers the name and the open info file.
std::expected<std::pair<std::string, int>, int> reserve_name(const stdfs::path& trash,
                                                             const std::string& name) {
  FileSystem& fs = file_system();
  std::string stem = name, ext;
  // A leading dot is no extension: ".bashrc" stays whole, while "a.tar.gz" splits into "a.tar" and
  // ".gz".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n < 100000; ++n) {
    // The first try keeps the name; the second makes "report.pdf" into "report.2.pdf".
    std::string tail = (n == 1 ? "" : "." + std::to_string(n)) + ext;
    std::string base = stem;
    // The info file's name must fit in 255 bytes; cut the stem by whole characters.
    while (!base.empty() && base.size() + tail.size() + kInfoSuffix.size() > 255) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx), at most three, to the byte that
      // starts the character. For a stem ending in "ø" (C3 B8), both bytes go.
      std::size_t last = base.size() - 1;
      while (last > 0 && base.size() - last < 4 &&
             (static_cast<unsigned char>(base[last]) & 0xC0) == 0x80) {
        --last;
      }
      base.resize(last);
    }
    std::string candidate = base + tail;
    // An item may lie in "files" without a record, so a free info name alone isn't enough.
    if (fs.lstat(trash / "files" / candidate)) continue;
    // O_EXCL makes the creation itself the reservation: of two processes trying the same name, one
    // gets EEXIST and goes on to the next number.
    auto fd = fs.open(trash / "info" / (candidate + std::string(kInfoSuffix)),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return std::pair{candidate, *fd};
    // Other errors, such as missing write permission, would come back for the next number as well,
    // so the search ends here.
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(EEXIST);
}

struct TrashDir {
  stdfs::path dir;
  stdfs::path top;  // where relative paths start; empty for the home trash
};

// Mount points of the drives, from the kernel's table.
std::vector<stdfs::path> mount_points() {
  auto table = read_whole_file("/proc/self/mounts");
  if (!table) return {};
  static const std::set<std::string> kSkipped = {
      "proc",        "sysfs",  "devpts",   "cgroup",   "cgroup2",    "debugfs",  "tracefs",
      "securityfs",  "pstore", "bpf",      "mqueue",   "hugetlbfs",  "configfs", "fusectl",
      "binfmt_misc", "autofs", "devtmpfs", "efivarfs", "rpc_pipefs", "nsfs"};
  // Blanks and the like in mount points are written as octal escapes ("\040").
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto unescape = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Needs three octal digits after the backslash: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
      // blank. Anything else is copied unchanged.
      if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
          octal(s[i + 3])) {
        out.push_back(
            static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::vector<stdfs::path> points;
  std::string_view text = *table;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    // The fields are split at single blanks: "/dev/sdb1 /media/usb vfat rw 0 0" gives the mount
    // point "/media/usb" and the type "vfat". Unescaping must wait until after the split, or a
    // blank in a mount point would cut it short.
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::size_t c = line.find(' ', b + 1);
    std::string type(line.substr(b + 1, c == std::string_view::npos ? line.npos : c - b - 1));
    if (kSkipped.contains(type)) continue;
    points.emplace_back(unescape(line.substr(a + 1, b - a - 1)));
  }
  return points;
}

// Only looks and creates nothing: a trash without an "info" folder is left out. Unlike
// drive_trash, it takes both kinds of drive trash when a drive has them.
std::vector<TrashDir> known_trashes() {
  FileSystem& fs = file_system();
  std::vector<TrashDir> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const stdfs::path& dir, const stdfs::path& top) {
    auto st = fs.stat(dir / "info");
    if (!st || !S_ISDIR(st->st_mode)) return;
    // A drive mounted in two places shows the same folder twice; device and inode reveal that. The
    // home trash is added first, so it keeps its empty `top` even if a mount point leads to it
    // again.
    if (!seen.insert({st->st_dev, st->st_ino}).second) return;
    found.push_back({dir, top});
  };
  if (auto home = home_trash(); !home.empty()) add(home, {});
  const std::string uid = std::to_string(::geteuid());
  for (const auto& top : mount_points()) {
    if (auto shared = fs.lstat(top / ".Trash");
        shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX)) {
      if (own_real_dir(top / ".Trash" / uid)) add(top / ".Trash" / uid, top);
    }
    if (own_real_dir(top / (".Trash-" + uid))) add(top / (".Trash-" + uid), top);
  }
  return found;
}

}  // namespace

std::expected<void, std::string> trash_put(const stdfs::path& path) {
  FileSystem& fs = file_system();
  auto st = fs.lstat(path);
  if (!st) return failed(st.error());
  stdfs::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) return failed(ec.value());
    absolute = cwd / path;
  }
  // "/a/b/" has an empty filename and becomes "/a/b". The root still has none afterwards and is
  // refused below.
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // a trailing "/"
  const stdfs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return failed(EINVAL);
  // The folder is resolved; the entry itself is not (a link goes, not its target).
  auto folder = fs.realpath(absolute.parent_path());
  if (!folder) return failed(folder.error());
  const stdfs::path original = *folder / name;

  TrashDir trash;
  int home_error = 0;
  if (stdfs::path home = home_trash(); home.empty()) {
    home_error = ENOENT;
  } else if (auto made = prepare_trash(home); !made) {
    // Kept rather than returned, since the drive's own trash may still do; it is reported only if
    // that fails as well.
    home_error = made.error();
  } else if (auto home_st = fs.stat(home); home_st && home_st->st_dev == st->st_dev) {
    // A rename can't cross file systems, so the home trash serves only items on its own device.
    trash = {home, {}};
  }
  if (trash.dir.empty()) {
    stdfs::path top = mount_top(*folder, st->st_dev);
    if (auto dir = drive_trash(top)) {
      trash = {*dir, top};
    } else if (home_error != 0) {
      return failed(home_error);
    } else {
      return std::unexpected(trs("drevet har ingen papirkurv, Penvik må skrive i",
                                 "the drive has no trash folder Penvik may write to"));
    }
  }

  std::string recorded = original.native();
  // Relative to the drive's top, the record still holds when the drive is mounted elsewhere:
  // /media/usb/docs/a.txt is recorded as docs/a.txt.
  if (!trash.top.empty()) recorded = original.lexically_relative(trash.top).native();
  auto reserved = reserve_name(trash.dir, name.native());
  if (!reserved) return failed(reserved.error());
  const auto [item, fd] = *reserved;
  const stdfs::path info = trash.dir / "info" / (item + std::string(kInfoSuffix));
  const std::string content = "[Trash Info]\nPath=" + percent_encode(recorded) +
                              "\nDeletionDate=" + deletion_date_now() + "\n";
  // The record reaches the disk before the move, so a crash never leaves an
  // item in the trash without its origin.
  auto written = write_all(fd, content.data(), content.size());
  if (written) written = fs.fsync(fd);
  // Closed whatever happened before; an earlier error takes precedence over one from closing.
  auto closed = fs.close(fd);
  if (written && !closed) written = closed;
  if (written) written = fsync_dir(trash.dir / "info");
  // Removing the info file gives the reserved name back; the original hasn't been touched yet.
  if (!written) {
    (void)fs.unlink(info);
    return failed(written.error());
  }
  if (auto moved = fs.rename_noreplace(original, trash.dir / "files" / item); !moved) {
    (void)fs.unlink(info);
    return failed(moved.error());
  }
  (void)fsync_dir(trash.dir / "files");
  (void)fsync_dir(*folder);
  return {};
}

// An unreadable home trash fails the whole listing, while a drive's is skipped, as drives come and
// go. The id is the item's full path under "files", which trash_restore relies on.
std::expected<std::vector<TrashItem>, std::string> trash_list() {
  FileSystem& fs = file_system();
  std::vector<TrashItem> items;
  for (const auto& trash : known_trashes()) {
    auto names = fs.list_dir(trash.dir / "info");
    if (!names) {
      if (trash.top.empty()) return failed(names.error());
      continue;
    }
    std::vector<TrashItem> here;
    for (const auto& info_name : *names) {
      if (!info_name.ends_with(kInfoSuffix) || info_name.size() == kInfoSuffix.size()) continue;
      const std::string item = info_name.substr(0, info_name.size() - kInfoSuffix.size());
      const stdfs::path file = trash.dir / "files" / item;
      if (!fs.lstat(file)) continue;  // a record whose item is gone
      auto text = read_whole_file(trash.dir / "info" / info_name);
      if (!text) continue;
      auto info = parse_info(*text);
      if (!info) continue;
      stdfs::path origin(info->path);
      if (origin.is_relative()) {
        if (trash.top.empty()) continue;  // the home trash records absolute paths only
        origin = trash.top / origin;
      }
      origin = origin.lexically_normal();
      // A recorded path such as "/" or one ending in a slash leaves no name to restore to.
      if (origin.filename().empty()) continue;
      here.push_back({file.native(), origin.filename().native(), origin.parent_path(),
                      parse_deletion_date(info->deletion_date)});
    }
    // Sorted by id within one trash; the trashes themselves stay in the order found, home first.
    std::sort(here.begin(), here.end(),
              [](const TrashItem& a, const TrashItem& b) { return a.id < b.id; });
    items.insert(items.end(), here.begin(), here.end());
  }
  return items;
}

std::expected<stdfs::path, std::string> trash_restore(std::string_view id) {
  FileSystem& fs = file_system();
  // Only an item of the present listing: the id comes from the interface.
  auto items = trash_list();
  if (!items) return std::unexpected(items.error());
  auto it = std::find_if(items->begin(), items->end(),
                         [&](const TrashItem& item) { return item.id == id; });
  if (it == items->end()) return failed(ENOENT);
  const stdfs::path file(it->id);
  // From ".../files/a.txt" to ".../info/a.txt.trashinfo".
  const stdfs::path info = file.parent_path().parent_path() / "info" /
                           (file.filename().native() + std::string(kInfoSuffix));
  const stdfs::path target = it->origin_folder / it->name;
  // The original folder may be gone by now, so it is made again before the move.
  if (auto made = make_dirs(it->origin_folder, 0777); !made) return failed(made.error());
  // The move comes before the record is removed: if it fails, the item stays listed and can be
  // tried again. A record left behind afterwards does no harm, as trash_list passes over records
  // without an item.
  if (auto moved = fs.rename_noreplace(file, target); !moved) return failed(moved.error());
  (void)fsync_dir(it->origin_folder);
  (void)fs.unlink(info);
  (void)fsync_dir(info.parent_path());
  return target;
}

// Runs trash_put on a thread of its own, yet the caller waits for it to finish. That wait also
// keeps `result`, captured by reference, alive for the worker. An exception must not leave the
// thread function, which would end the program, so it is caught there and shows up as an empty
// result.
std::expected<void, std::string> move_to_trash(const stdfs::path& path) {
  std::optional<std::expected<void, std::string>> result;
  std::thread worker([&result, copy = path] {
    try {
      result = trash_put(copy);
    } catch (...) {
      // Reported below as a worker that ended without an answer.
    }
  });
  worker.join();
  if (!result) return std::unexpected(std::string("papirkurven stoppede uventet"));
  return *result;
}

}  // namespace penvik
