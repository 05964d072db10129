/*
 * Writes and finds two kinds of copies: the old bytes of a file about to be replaced, and texts
 * that could not be saved. Emergency copies pass through write_window_copy_file, which rewrites a
 * window's own earlier copy or makes a new one under a free name; keep_emergency_copy_file tries
 * this in one place after another. The map of window copies is shared by all windows and used only
 * under copies_mutex. newer_emergency_copy finds copies again by their names, so its pattern and
 * emergency_copy_name must change together.
 */
#include "document/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/datafolder.h"
#include "core/language.h"
#include "core/text.h"
#include "document/document_trailer.h"
#include "history/history.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hash.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Byte offsets of the first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the character's length, so a cut never splits one: "æ" starts with 0xC3
    // and moves i by 2.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps i inside the text should the last character be cut short.
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Counts the bytes that do not continue a UTF-8 character: "blå" is four bytes and counts as
// three.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

SaveStatus make_folder(const stdfs::path& folder) {
  if (auto made = make_dirs(folder, 0700); !made) {
    return std::unexpected(SaveError::from_errno(made.error()));
  }
  return {};
}

}  // namespace

Result<stdfs::path> backup_folder() {
  auto data = data_folder();
  if (!data) return std::unexpected(data.error());
  return *data / "backup";
}

std::string safe_file_name(const stdfs::path& path) {
  const std::string raw = path.filename().native();
  // A path ending in "/" has an empty filename.
  if (raw.empty() || raw == "." || raw == "..") return "tekst.md";
  const std::string name = utf8_lossy(raw);
  if (char_count(name) <= kSafeNameChars) return name;
  std::string suffix;
  // A dot in first place marks a hidden file, not an extension.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    suffix = name.substr(dot);
    // The count includes the dot, so 11 means ten characters after it. A longer tail is cut like
    // the rest of the name.
    if (char_count(suffix) > 11) suffix.clear();
  }
  // Leaves room for the suffix: with ".md", 77 characters are kept and 77 + 3 is 80.
  return first_chars(name, kSafeNameChars - char_count(suffix)) + suffix;
}

std::string emergency_copy_name(const stdfs::path& path, std::int64_t stamp, int n) {
  // The path exactly as given: two files that differ only in letter case are
  // two texts here.
  std::string name = "ikke-gemt-" + blake3_hex(path.native()).substr(0, 8) + "-" +
                     std::to_string(std::max<std::int64_t>(0, stamp)) + "-";
  // The first copy carries no number; a second one with stamp 1000 has "-1000-2-" before the file
  // name.
  if (n > 1) name += std::to_string(n) + "-";
  return name + safe_file_name(path);
}

void prune_backups(const stdfs::path& folder) {
  FileSystem& fs = file_system();
  const std::int64_t now_s = wall_ms() / 1000;
  auto names = fs.list_dir(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    const stdfs::path entry = folder / name;
    auto st = fs.lstat(entry);
    if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) continue;
    // A file exactly 2,592,000 seconds old stays. Age goes by the file's own change time, not by
    // the stamp in its name, and the name itself plays no part.
    if (static_cast<std::int64_t>(st->st_mtim.tv_sec) < now_s - kBackupKeepSeconds) {
      (void)fs.unlink(entry);
    }
  }
}

SaveStatus backup_file(const stdfs::path& path, const stdfs::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(SaveError::from_errno(bytes.error()));
  return backup_bytes(path, *bytes, folder);
}

SaveStatus backup_bytes(const stdfs::path& path, std::string_view bytes,
                        const stdfs::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  prune_backups(folder);
  // A clock set before 1970 gives 0, which keeps a minus sign out of the name.
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());
  return write_atomic(folder / (std::to_string(now) + "-" + safe_file_name(path)), bytes);
}

namespace {

// Per window, the copy it wrote last and of which text.
struct WindowCopy {
  // The path the copy was made for, as the caller spelled it.
  stdfs::path text;
  stdfs::path copy;
};

// Never freed, so a thread still writing a copy while the program ends does not meet a destroyed
// mutex.
std::mutex& copies_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Lives as long as its mutex. std::less<> lets a string_view be looked up without building a
// string.
std::map<std::string, WindowCopy, std::less<>>& window_copies() {
  static auto* copies = new std::map<std::string, WindowCopy, std::less<>>();
  return *copies;
}

// Under copies_mutex: a new copy under the first name that is free.
SaveResult<stdfs::path> write_new_copy(const stdfs::path& folder, const stdfs::path& path,
                                       std::string_view text) {
  (void)make_dirs(folder, 0700);  // the write reports a folder that is still missing
  const std::int64_t stamp = wall_ms();
  for (int n = 1;; ++n) {
    const stdfs::path target = folder / emergency_copy_name(path, stamp, n);
    auto written = write_new_atomic(target, text);
    if (written) return target;
    // Only a taken name is worth another number, for at most 1000 tries. Any other failure, such
    // as a full drive, would meet the next name too and ends the loop at once.
    if (written.error().os_error != EEXIST || n >= 1000) {
      return std::unexpected(written.error());
    }
  }
}

}  // namespace

SaveStatus write_emergency_copy(const stdfs::path& folder, const stdfs::path& path,
                                std::string_view text) {
  // The empty label also keeps this copy out of the map, so no window later takes it for its own.
  return write_window_copy(folder, {}, path, text);
}

namespace {

// write_window_copy, answering the copy it wrote.
SaveResult<stdfs::path> write_window_copy_file(const stdfs::path& folder, std::string_view label,
                                               const stdfs::path& path, std::string_view text) {
  // Held through the disk write as well, so copies are written one at a time and the map never
  // names one that is still being made.
  std::lock_guard lock(copies_mutex());
  auto& copies = window_copies();
  if (!label.empty()) {
    // Reuse needs the same text, the same folder and a copy that still exists. A window that moves
    // on to another place, or whose copy was deleted, gets a new one.
    if (auto it = copies.find(label); it != copies.end() && it->second.text == path &&
                                      it->second.copy.parent_path() == folder &&
                                      file_system().lstat(it->second.copy)) {
      if (auto written = write_atomic(it->second.copy, text); !written) {
        return std::unexpected(written.error());
      }
      return it->second.copy;
    }
  }
  auto made = write_new_copy(folder, path, text);
  if (!made) return std::unexpected(made.error());
  // Recorded only after success. When the window has turned to another text, the earlier copy
  // stays on disk but is no longer rewritten.
  if (!label.empty()) copies[std::string(label)] = WindowCopy{path, *made};
  return *made;
}

}  // namespace

SaveStatus write_window_copy(const stdfs::path& folder, std::string_view label,
                             const stdfs::path& path, std::string_view text) {
  auto written = write_window_copy_file(folder, label, path, text);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Answers from the map alone, without looking whether the file is still there.
std::optional<stdfs::path> window_copy_of(std::string_view label) {
  std::lock_guard lock(copies_mutex());
  auto& copies = window_copies();
  auto it = copies.find(label);
  if (it == copies.end()) return std::nullopt;
  return it->second.copy;
}

// A place that cannot be determined is left out without an error, so the list may be empty.
std::vector<stdfs::path> emergency_places() {
  std::vector<stdfs::path> out;
  if (auto folder = backup_folder()) out.push_back(*folder);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    out.push_back(stdfs::path(run) / "penvik-backup");
  }
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (!ec && temp.is_absolute()) {
    // The temporary folder is usually shared between users, hence the user id in the name: user
    // 1000 gets "penvik-backup-1000".
    out.push_back(temp / ("penvik-backup-" + std::to_string(::getuid())));
  }
  return out;
}

namespace {

// The folder exists, is a folder (not a link) of this user's, and no one
// else may reach into it: a folder of that name in a shared place that
// someone else made is passed over.
bool folder_is_ours(const stdfs::path& folder) {
  // lstat judges a link as a link instead of following it. The mask 077 covers group and others:
  // 0700 passes, while 0750 leaves 050 and fails.
  auto st = file_system().lstat(folder);
  return st && S_ISDIR(st->st_mode) && st->st_uid == ::getuid() && (st->st_mode & 077) == 0;
}

}  // namespace

Result<stdfs::path> keep_emergency_copy_file(std::string_view label, const stdfs::path& path,
                                             std::string_view text) {
  const std::vector<stdfs::path> places = emergency_places();
  // Stays true only while each place fails for lack of room, and so picks between the two messages
  // below. With no places at all nothing was full, so it starts false.
  bool all_full = !places.empty();
  for (std::size_t i = 0; i < places.size(); ++i) {
    const stdfs::path& folder = places[i];
    if (auto made = make_dirs(folder, 0700); !made) {
      all_full = all_full && SaveError::io(made.error()).is_storage_full();
      continue;
    }
    // The backup folder in the data folder is the program's own already.
    if (i > 0 && !folder_is_ours(folder)) {
      all_full = false;
      continue;
    }
    auto written = write_window_copy_file(folder, label, path, text);
    if (written) return *written;
    all_full = all_full && written.error().is_storage_full();
  }
  if (all_full) {
    return fail("io", trs("Teksten er ikke gemt, og der er ikke plads til en nødkopi nogen "
                          "steder. Den findes kun i vinduet: lad det stå åbent, og gør plads på "
                          "drevet.",
                          "The text is not saved, and there is no room for an emergency copy "
                          "anywhere. It exists only in this window: leave it open and free up "
                          "space on the drive."));
  }
  return fail("io", trs("Teksten er ikke gemt, og der kunne ikke lægges en nødkopi nogen steder. "
                        "Den findes kun i vinduet: lad det stå åbent.",
                        "The text is not saved, and no emergency copy could be made anywhere. "
                        "It exists only in this window: leave it open."));
}

Result<stdfs::path> keep_emergency_copy(std::string_view label, const stdfs::path& path,
                                        std::string_view text) {
  auto kept = keep_emergency_copy_file(label, path, text);
  if (!kept) return std::unexpected(kept.error());
  return kept->parent_path();
}

std::optional<NewerCopy> newer_emergency_copy(const stdfs::path& path, const stdfs::path& also,
                                              std::uint64_t file_mtime_ns, std::string_view body) {
  FileSystem& fs = file_system();
  const std::string name_end = "-" + safe_file_name(path);
  std::vector<std::string> starts;
  for (const stdfs::path* p : {&path, &also}) {
    if (p->empty()) continue;
    std::string start = "ikke-gemt-" + blake3_hex(p->native()).substr(0, 8) + "-";
    // The digest is taken of the path as spelled, so two spellings give two starts; equal ones are
    // kept once.
    if (std::find(starts.begin(), starts.end(), start) == starts.end()) starts.push_back(start);
  }
  struct Found {
    stdfs::path path;
    std::uint64_t mtime_ns;
  };
  std::vector<Found> found;
  const std::vector<stdfs::path> places = emergency_places();
  for (std::size_t i = 0; i < places.size(); ++i) {
    const stdfs::path& folder = places[i];
    if (i > 0 && !folder_is_ours(folder)) continue;
    auto names = fs.list_dir(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      // The stamp and number between start and end are not read; how new a copy is goes by its
      // change time.
      if (!name.ends_with(name_end) ||
          std::none_of(starts.begin(), starts.end(),
                       [&](const std::string& start) { return name.starts_with(start); })) {
        continue;
      }
      const stdfs::path copy = folder / name;
      auto st = fs.lstat(copy);
      if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::getuid()) continue;
      // Seconds and nanoseconds become one number to compare with file_mtime_ns: 2 s and 5 ns give
      // 2,000,000,005.
      const std::uint64_t mtime_ns =
          static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1'000'000'000ull +
          static_cast<std::uint64_t>(st->st_mtim.tv_nsec);
      // A copy from the same instant as the file does not count as newer.
      if (mtime_ns > file_mtime_ns) found.push_back({copy, mtime_ns});
    }
  }
  // The newest copy speaks for the text's last moments; one that holds the
  // file's own text has nothing more to tell.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.mtime_ns > b.mtime_ns; });
  for (const Found& f : found) {
    auto loaded = read_text_file(f.path);
    // A copy that cannot be read gives way to the next older one.
    if (!loaded) continue;
    // A copy made by a failed save holds the trailer as well, so it is split off before the
    // comparison with the bare body. The first readable copy decides: if it matches, older ones
    // are not offered.
    if (split_trailer(std::move(loaded->text), loaded->line_ending).body == body)
      return std::nullopt;
    // From nanoseconds to milliseconds: 1,500,000,000 becomes 1500.
    return NewerCopy{f.path, static_cast<std::int64_t>(f.mtime_ns / 1'000'000)};
  }
  return std::nullopt;
}

Result<stdfs::path> backup_text(std::string_view path, std::string_view text,
                                std::string_view label) {
  auto kept = keep_emergency_copy(label, stdfs::path(path), text);
  // Pruning comes after the copy and only in the folder that took it, so a failed attempt deletes
  // nothing.
  if (kept) prune_backups(*kept);
  return kept;
}

std::string without_not_lost(std::string message) {
  for (std::string_view claim : {std::string_view(" Din tekst er ikke væk."),
                                 std::string_view(" Your text is not lost.")}) {
    // Only a claim at the very end is cut, with its leading space: "Disk full. Your text is not
    // lost." becomes "Disk full."
    if (message.ends_with(claim)) message.resize(message.size() - claim.size());
  }
  return message;
}

}  // namespace penvik
