/*
 * Reads the notes file into a shared map at start-up, writes it back, and holds the records of
 * open note windows and of the spare. load_notes_at_start reads the bytes, parses them with
 * read_notes_file, moves a damaged file aside and fills note_placements; restore_note_windows then
 * works from that map, so it has to run after the load. The three shared records each sit behind a
 * poisonable lock, and readers of a poisoned one answer with zero or nothing. The window-related
 * entry points just log or return.
 */
#include "notes.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "datafolder.h"
#include "desktop.h"
#include "files.h"
#include "log.h"
#include "platform/fs.h"
#include "runtime.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Missing and failed are kept apart because they lead to opposite actions: a missing file may be
// created, while a failed one must not be written over.
enum class ReadOutcome { kRead, kMissing, kFailed };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::kMissing;
  std::string bytes;
  std::string error;
};

FileRead read_whole(const fs::path& path) {
  FileRead out;
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone still counts as present.
  // Reading it then fails and gives kFailed instead of kMissing.
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.outcome = ReadOutcome::kFailed;
      out.error = ec.message();
    }
    return out;
  }
  // Opened without waiting: a FIFO or device in its place is a failed read.
  auto bytes = read_whole_file(path, nullptr, 64u << 20);
  if (!bytes) {
    out.outcome = ReadOutcome::kFailed;
    out.error = errno_text(bytes.error());
    return out;
  }
  out.outcome = ReadOutcome::kRead;
  out.bytes = std::move(*bytes);
  return out;
}

// Moves a damaged file aside under the first free name of "<name>.bad",
// "<name>.2.bad", ...: an earlier damaged copy is never replaced.
std::optional<fs::path> set_damaged_aside(const fs::path& path) {
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".bad") : "." + std::to_string(n) + ".bad";
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so no other process
    // can take the name in between. With "noter.json.bad" taken, the next try is
    // "noter.json.2.bad". EEXIST moves on to the next number; another error ends the search with
    // the file where it was.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> notes_file_path() {
  auto dir = data_folder();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (kx_test_is_one() ? "noter-test.json" : "noter.json");
}

Result<NotePlacements> read_notes_file(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("noter.json holder ikke et JSON-objekt");
  NotePlacements out;
  // Just the outer shape is checked: each value must be an object, but its members are kept as
  // they are. One wrong entry refuses the whole text, so a partial map is never returned.
  for (const auto& [path, placement] : parsed->items()) {
    if (!placement.is_object()) return fail("noten " + path + " har ingen placering");
    out.emplace(path, placement);
  }
  return out;
}

Result<std::string> write_notes_file(const NotePlacements& notes) {
  Json out = Json::object();
  for (const auto& [path, placement] : notes) out[path] = placement;
  return to_pretty(out);
}

Poisonable<std::optional<NotePlacements>>& note_placements() {
  // Allocated once and not freed, so a thread still running at exit can use it.
  static auto* map = new Poisonable<std::optional<NotePlacements>>();
  return *map;
}

Poisonable<SpareNote>& spare_note_slot() {
  static auto* slot = new Poisonable<SpareNote>();
  return *slot;
}

Poisonable<std::map<std::string, OpenNote, std::less<>>>& open_note_windows() {
  static auto* open = new Poisonable<std::map<std::string, OpenNote, std::less<>>>();
  return *open;
}

std::size_t open_note_count() {
  auto held = open_note_windows().lock();
  return held ? (*held)->size() : 0;
}

std::optional<std::string> spare_note_label() {
  auto held = spare_note_slot().lock();
  if (!held) return std::nullopt;
  return (*held)->label;
}

std::size_t load_notes_at_start() {
  // The lock is held from the first look to the write, so a second caller waits and then finds the
  // map loaded. A poisoned lock answers 0 and touches no file.
  auto held = note_placements().lock();
  if (!held) return 0;
  std::optional<NotePlacements>& map = **held;
  if (map) return map->size();

  auto path = notes_file_path();
  // Whether the map may be written back: only after a good read or when the
  // file was absent. A damaged file is never replaced by an empty map.
  bool write_back = true;
  bool parse_failed = false;
  NotePlacements loaded;
  if (path) {
    FileRead read = read_whole(*path);
    if (read.outcome == ReadOutcome::kRead) {
      auto parsed = read_notes_file(read.bytes);
      if (parsed) {
        loaded = std::move(*parsed);
      } else {
        read.outcome = ReadOutcome::kFailed;
        parse_failed = true;
      }
    }
    if (read.outcome == ReadOutcome::kFailed) {
      // Holds also when the damaged file has been moved aside: the map starts empty, but no new
      // file is written here in its place.
      write_back = false;
      // The reader's message may quote the file, which holds the user's
      // paths; the log gets only the kind of failure.
      const std::string reason = parse_failed ? "indholdet er beskadiget" : read.error;
      auto aside = set_damaged_aside(*path);
      if (!aside) {
        write_log("noter: " + path->filename().string() +
                  " kunne ikke læses og blev ladt urørt (" + reason + ")");
      } else {
        write_log("noter: " + path->filename().string() + " kunne ikke læses (" + reason +
                  ") og er gemt som " + aside->filename().string());
      }
    }
  }
  map = std::move(loaded);
  const std::size_t count = map->size();

  // Reached with write_back set after a good read, which rewrites the file in the program's own
  // layout, or when no file existed, which creates one holding an empty object. Failures are
  // logged and the loaded map stays in use.
  if (path && write_back) {
    auto text = write_notes_file(*map);
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (!text) {
      write_log("noter.json blev ikke gemt: " + text.error().message);
    } else if (auto written = write_file_atomic(*path, *text); !written) {
      write_log("noter.json blev ikke gemt: " + written.error().message);
    }
  }
  return count;
}

void restore_note_windows(bool at_start) {
  (void)at_start;
  std::size_t open = 0;
  // Three stars: the lock result, the guard it holds, and the optional map inside. The second test
  // skips a map that has not been loaded. A placement without "open" counts as closed.
  if (auto held = note_placements().lock(); held && **held) {
    for (const auto& [path, placement] : ***held) {
      if (placement.value("open", false)) ++open;
    }
  }
  // Note windows are not part of this edition yet.
  if (open > 0) write_log("noter: " + std::to_string(open) + " åbne noter genåbnes ikke endnu");
}

void prewarm_spare_note(int delay_s) {
  if (std::getenv("KX_SCENARIE") != nullptr) return;
  // No note window exists to prepare yet; the slot stays empty.
  (void)delay_s;
}

void spawn_note_start_argument(bool new_note) {
  runtime().spawn([new_note] {
    write_log(new_note ? "noter: ny note kan ikke åbnes endnu"
                       : "noter: notelisten kan ikke åbnes endnu");
  });
}

void start_note_hotkey() { write_log("genvejstast: Super+Alt+N sættes ikke op endnu"); }

void reset_notes_for_testing() {
  // Takes the three locks one after the other. Setting the map to nullopt, not to an empty map, is
  // what makes the next load read the file again.
  if (auto held = note_placements().lock()) **held = std::nullopt;
  if (auto held = spare_note_slot().lock()) **held = SpareNote{};
  if (auto held = open_note_windows().lock()) (*held)->clear();
}

}  // namespace penvik
