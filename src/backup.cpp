/*
 * Keeps copies of texts in one folder under two naming schemes. backup_file puts the time first,
 * so copies of one file pile up until prune_backups removes them by age, while the emergency names
 * depend on the path alone and are reused. Both schemes end in safe_file_name and go through
 * write_atomic. backup_file and backup_text make the folder and prune it before they write, and
 * write_emergency_copy skips the pruning.
 */
#include "backup.h"

#include <sys/stat.h>

#include <algorithm>

#include "datafolder.h"
#include "history.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hash.h"
#include "text.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Byte offsets of the first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: "æ" starts with 0xC3, which is below 0xE0, so it takes 2
    // bytes. The std::min below keeps i inside the text if the last sequence is cut short.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "æ.md" is 5 bytes but 4
// characters.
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
  if (raw.empty() || raw == "." || raw == "..") return "tekst.md";
  const std::string name = utf8_lossy(raw);
  if (char_count(name) <= kSafeNameChars) return name;
  std::string suffix;
  // A dot in first place starts a hidden file's name and not an extension.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    suffix = name.substr(dot);
    // 11 is the dot plus ten characters. A longer ending is treated as part of the name and may be
    // cut.
    if (char_count(suffix) > 11) suffix.clear();
  }
  // A name of 100 characters ending in ".md" keeps its first 77 and gets the 3 of the suffix back,
  // 80 in all.
  return first_chars(name, kSafeNameChars - char_count(suffix)) + suffix;
}

std::string emergency_copy_name(const stdfs::path& path) {
  // The path exactly as given: two files that differ only in letter case are
  // two texts here and must not share (and overwrite) one copy.
  return "ikke-gemt-" + blake3_hex(path.native()).substr(0, 8) + "-" + safe_file_name(path);
}

void prune_backups(const stdfs::path& folder) {
  FileSystem& fs = file_system();
  const std::int64_t now_s = wall_ms() / 1000;
  auto names = fs.list_dir(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    const stdfs::path entry = folder / name;
    auto st = fs.lstat(entry);
    // lstat looks at the entry itself, so a link is skipped whatever it points to.
    if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) continue;
    if (static_cast<std::int64_t>(st->st_mtim.tv_sec) < now_s - kBackupKeepSeconds) {
      (void)fs.unlink(entry);
    }
  }
}

SaveStatus backup_file(const stdfs::path& path, const stdfs::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  prune_backups(folder);
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(SaveError::from_errno(bytes.error()));
  // Held at 0 or above so that a clock set before 1970 cannot put a minus sign first in the name.
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());
  return write_atomic(folder / (std::to_string(now) + "-" + safe_file_name(path)), *bytes);
}

SaveStatus write_emergency_copy(const stdfs::path& folder, const stdfs::path& path,
                                std::string_view text) {
  (void)make_dirs(folder, 0700);  // the write reports a folder that is still missing
  return write_atomic(folder / emergency_copy_name(path), text);
}

Status backup_text(std::string_view path, std::string_view text) {
  auto folder = backup_folder();
  if (!folder) return std::unexpected(Error("io", folder.error().message));
  if (auto made = make_dirs(*folder, 0700); !made) {
    return std::unexpected(to_error(SaveError::io(made.error())));
  }
  prune_backups(*folder);
  // Same name as write_emergency_copy gives, so either one replaces the other's copy for a path in
  // this folder.
  if (auto written = write_atomic(*folder / emergency_copy_name(stdfs::path(path)), text);
      !written) {
    return std::unexpected(to_error(written.error()));
  }
  return {};
}

}  // namespace penvik
