/*
 * Keeps one process-wide table of texts the program made empty, and deletes their files if they
 * are still empty when let go. An entry only nominates a file: remove_if_untouched looks at the
 * disk again before deleting. The mutex guards the table alone and is released before any file is
 * examined.
 */
#include "document/untouched.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "document/backup.h"
#include "document/document.h"
#include "platform/fs.h"
#include "windows/session.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

struct NewTexts {
  std::mutex mutex;
  std::map<std::string, std::string> paths;  // document key -> path
};

// Allocated once and never freed, so the table outlives static destruction at exit.
NewTexts& new_texts() {
  static auto* n = new NewTexts();
  return *n;
}

bool is_open(const std::string& key) {
  for (const std::string& open : open_document_list()) {
    if (document_key(open) == key) return true;
  }
  return false;
}

}  // namespace

bool remove_if_untouched(const stdfs::path& path) {
  FileSystem& fs = file_system();
  auto st = fs.lstat(path);
  // lstat doesn't follow links, so a symbolic link fails the regular-file test and stays.
  if (!st || !S_ISREG(st->st_mode) || st->st_size != 0 || st->st_uid != ::getuid()) return false;
  const auto mtime_ns = static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1'000'000'000ull +
                        static_cast<std::uint64_t>(st->st_mtim.tv_nsec);
  // Typing that never reached the file is in a copy: the file stays for it.
  if (newer_emergency_copy(path, path, mtime_ns, "")) return false;
  if (!fs.unlink(path)) return false;
  write_log("tom ny fil fjernet");
  return true;
}

void note_new_empty_text(std::string_view path) {
  NewTexts& n = new_texts();
  std::lock_guard lock(n.mutex);
  n.paths[document_key(path)] = std::string(path);
}

bool is_untouched_new_text(const stdfs::path& path) {
  {
    NewTexts& n = new_texts();
    std::lock_guard lock(n.mutex);
    if (!n.paths.contains(document_key(path.native()))) return false;
  }
  auto st = file_system().lstat(path);
  return st && S_ISREG(st->st_mode) && st->st_size == 0;
}

void drop_untouched_new_text(std::string_view path) {
  const std::string key = document_key(path);
  std::string file;
  {
    NewTexts& n = new_texts();
    std::lock_guard lock(n.mutex);
    auto it = n.paths.find(key);
    if (it == n.paths.end()) return;
    file = it->second;
  }
  // The entry stays while the text is open, so that a later drop can finish the job. The caller's
  // window must already be off the open list.
  if (is_open(key)) return;
  if (remove_if_untouched(file)) forget_recent_document(file);
  NewTexts& n = new_texts();
  std::lock_guard lock(n.mutex);
  // The entry goes even when the file was kept: a text with content is no longer new.
  n.paths.erase(key);
}

void drop_untouched_new_texts() {
  std::map<std::string, std::string> paths;
  {
    NewTexts& n = new_texts();
    std::lock_guard lock(n.mutex);
    // The swap empties the table in one step, and the files are then handled without the lock.
    // Open windows aren't consulted here.
    paths.swap(n.paths);
  }
  for (const auto& [key, path] : paths) {
    if (remove_if_untouched(path)) forget_recent_document(path);
  }
}

void reset_new_texts_for_testing() {
  NewTexts& n = new_texts();
  std::lock_guard lock(n.mutex);
  n.paths.clear();
}

}  // namespace penvik
