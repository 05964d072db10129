/*
 * Runs the desktop notes: it keeps their placements in a JSON file, opens and tracks their
 * windows, lists the notes folder and answers the pages' commands. The shared NotesState holds the
 * placement table and the label maps, each behind its own lock; code copies what it needs and lets
 * go before it touches windows or the disk. Opening goes through open_note_window, which shows an
 * existing window, claims a prepared spare or builds a new one, and note_window_ready finishes the
 * job when the page reports. Moves are saved after a pause. Window calls pass through
 * NoteWindowOps, which tests can replace.
 */
#include "notes/notes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/json.h"
#include "core/language.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "document/document.h"
#include "document/untouched.h"
#include "files/files.h"
#include "library/library.h"
#include "library/textmeta.h"
#include "library/watcher.h"
#include "notes/notes_prepared.h"
#include "notes/tray.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hotkey.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "shell/dialogs.h"
#include "shell/shell.h"
#include "windows/desktop.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// ---- Reading the file --------------------------------------------------------------

enum class ReadOutcome { kRead, kMissing, kFailed };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::kMissing;
  std::string bytes;
  std::string error;
};

FileRead read_whole(const fs::path& path) {
  FileRead out;
  std::error_code ec;
  // Looks at the name without following a link, so a link whose target is gone does not count as
  // missing here. Absence may arrive with or without an error code; an error of another kind is a
  // failure.
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.outcome = ReadOutcome::kFailed;
      out.error = error_text(ec).value_or(ec.message());
    }
    return out;
  }
  // Opened without waiting: a FIFO or device in its place is a failed read.
  auto bytes = read_whole_file(path, nullptr, 64u << 20);
  if (!bytes) {
    if (bytes.error() == ENOENT) return out;  // gone between the two looks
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
    // The kernel refuses the rename if the new name exists, so the check and the move cannot be
    // separated by another process. Example: with "noter.json.bad" present the file becomes
    // "noter.json.2.bad". Errors other than EEXIST would repeat for each name, so the search stops
    // there.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Takes JSON integers that fit T and refuses the rest without rounding. The unsigned and signed
// cases are compared in their own 64-bit type before the cast. For a 32-bit unsigned field
// 4294967295 passes, 4294967296 and -1 fail, and 3.0 fails because it is stored as a
// floating-point number.
template <typename T>
Result<T> whole_number(const Json& v, std::string_view field) {
  const std::string err = "`" + std::string(field) + "` is not a number in range";
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(err);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return fail(err);
    }
    return static_cast<T>(n);
  }
  return fail(err);
}

Result<bool> flag(const Json& v, std::string_view field) {
  if (!v.is_boolean()) return fail("`" + std::string(field) + "` is not a boolean");
  return v.get<bool>();
}

// The order is a contract: placement_of takes indexes 0 to 3 as numbers and 4 to 6 as flags, and
// the array form of a placement is read by the same positions.
constexpr const char* kFields[] = {"x", "y", "w", "h", "open", "onTop", "rolled"};

// The seven values in their order.
Result<Placement> placement_of(const Json* values[7]) {
  // Fields are checked in their listed order and the first wrong one gives the error. The caller
  // must have filled all seven pointers, since they are followed without a test.
  Placement p;
  auto x = whole_number<std::int32_t>(*values[0], "x");
  if (!x) return std::unexpected(x.error());
  auto y = whole_number<std::int32_t>(*values[1], "y");
  if (!y) return std::unexpected(y.error());
  auto w = whole_number<std::uint32_t>(*values[2], "w");
  if (!w) return std::unexpected(w.error());
  auto h = whole_number<std::uint32_t>(*values[3], "h");
  if (!h) return std::unexpected(h.error());
  // Lines the members up with values[4] to values[6], so i = 1 reads "onTop" into on_top.
  bool* flags[] = {&p.open, &p.on_top, &p.rolled};
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = flag(*values[4 + i], kFields[4 + i]);
    if (!f) return std::unexpected(f.error());
    *flags[i] = *f;
  }
  p.x = *x;
  p.y = *y;
  p.w = *w;
  p.h = *h;
  return p;
}

Result<Placement> read_placement(const Json& value) {
  // Two forms are accepted: an array of exactly seven values, or an object in which all seven
  // names are present. The pointers refer into the given JSON, which must outlive the call to
  // placement_of.
  const Json* values[7] = {};
  if (value.is_array()) {
    if (value.size() != 7) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct Placement with 7 elements");
    }
    for (std::size_t i = 0; i < 7; ++i) values[i] = &value[i];
    return placement_of(values);
  }
  if (!value.is_object()) return fail("expected struct Placement");
  // Repeated members were refused by the reader already; others are skipped.
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) return fail(std::string("missing field `") + kFields[i] + "`");
    values[i] = &*it;
  }
  return placement_of(values);
}

// The key and string members as JSON strings: escapes where JSON needs them,
// other characters as they are.
std::string json_string(std::string_view text) {
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
  // handler would throw and stop the save.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- The state --------------------------------------------------------------------------

std::mutex g_state_mutex;
// g_state_mutex guards this pointer, not the fields behind it; those have locks of their own or
// are atomic.
NotesState* g_state = new NotesState();

// Raised before a delayed save's thread starts and lowered when it is done, so zero means that no
// save is waiting.
std::atomic<int> g_pending_saves{0};
std::atomic<int> g_pending_restores{0};

std::mutex g_ops_mutex;
std::optional<NoteWindowOps> g_test_ops;

std::atomic<bool> g_placement_logged{false};

// Works for the maps and the sets of labels alike. True means that the label was there and is now
// gone, so a caller can test and clear a mark in one locked step. A poisoned field answers false.
template <typename Map>
bool erase_label(Map& field, std::string_view label) {
  auto held = field.lock();
  if (!held) return false;
  auto it = (*held)->find(label);
  if (it == (*held)->end()) return false;
  (*held)->erase(it);
  return true;
}

// Everything a label was entered in on opening, for a window that never
// came to be or is gone.
void unregister_note_window(std::string_view label) {
  NotesState& s = notes_state();
  erase_label(s.opening, label);
  erase_label(s.focus_on_ready, label);
  erase_label(s.bottom_on_ready, label);
  erase_label(window_state().initial_paths, label);
  forget_open_note(label);
}

// The scale of the monitor that holds the point; 1 when none does.
double scale_at(std::int32_t x, std::int32_t y) {
  const NoteWindowOps& ops = note_window_ops();
  auto monitors = ops.monitors ? ops.monitors() : std::nullopt;
  if (!monitors) return 1.0;
  // Right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 0 to 1919, and
  // 1920 belongs to its neighbour. The sums are made in 64 bits so that a far-off position cannot
  // overflow. A scale of zero or less counts as 1, since callers divide by it.
  for (const NoteMonitor& m : *monitors) {
    const std::int64_t mx = m.x, my = m.y;
    if (x >= mx && x < mx + m.width && y >= my && y < my + m.height) {
      return m.scale > 0 ? m.scale : 1.0;
    }
  }
  return 1.0;
}

std::int32_t saturate(double v) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases
  // are settled before the cast. Other values lose their fraction: 28 * 1.3 = 36.4 becomes 36.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

NoteMonitor from_shell(const ShellScreen& s) {
  return NoteMonitor{s.x,      s.y,          s.width,       s.height, s.work_x,
                     s.work_y, s.work_width, s.work_height, s.scale};
}

}  // namespace

// ---- Placements ---------------------------------------------------------------------------

std::string note_key(std::string_view path) { return path_to_page(path); }

Result<fs::path> notes_file_path() {
  // The folder from the environment is used in test runs only. Without it a test run still gets a
  // file name of its own in the data folder, so the user's notes file is left alone.
  if (kx_test_is_one()) {
    const char* dir = std::getenv("KX_NOTER_DIR");
    if (dir != nullptr && *dir != '\0') return fs::path(dir) / "noter.json";
  }
  auto dir = data_folder();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (kx_test_is_one() ? "noter-test.json" : "noter.json");
}

Result<PlacementMap> read_notes_file(std::string_view text) {
  // A byte-order mark is no part of the file's form.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("noter.json begynder med et BOM");
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("noter.json holder ikke et JSON-objekt");
  PlacementMap out;
  // The first wrong placement refuses the whole text. Keeping the good entries would let the next
  // save drop the others from the file without a trace.
  for (const auto& [key, value] : parsed->items()) {
    auto placement = read_placement(value);
    if (!placement) return std::unexpected(placement.error());
    out.insert_or_assign(key, *placement);
  }
  return out;
}

Result<std::string> write_notes_file(const PlacementMap& table) {
  // An empty table is "{}" on one line, without the line breaks that the general form below would
  // put in.
  if (table.empty()) return std::string("{}");
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "{\n";
  bool first = true;
  // Built by hand so that the fields keep the order of kFields. The comma goes before each entry
  // but the first, so none trails after the last.
  for (const auto& [key, p] : table) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + json_string(key) + ": {\n";
    out += "    \"x\": " + std::to_string(p.x) + ",\n";
    out += "    \"y\": " + std::to_string(p.y) + ",\n";
    out += "    \"w\": " + std::to_string(p.w) + ",\n";
    out += "    \"h\": " + std::to_string(p.h) + ",\n";
    out += std::string("    \"open\": ") + b(p.open) + ",\n";
    out += std::string("    \"onTop\": ") + b(p.on_top) + ",\n";
    out += std::string("    \"rolled\": ") + b(p.rolled) + "\n";
    out += "  }";
  }
  out += "\n}";
  return out;
}

void ensure_placements(std::optional<PlacementTable>& slot) {
  // Call it with the placements lock held. The slot is filled even when the file is missing or
  // unreadable, so the file is read once per state and later calls return here.
  if (slot) return;
  PlacementTable table;
  auto path = notes_file_path();
  if (path) {
    FileRead read = read_whole(*path);
    const std::string name = path->filename().string();
    if (read.outcome == ReadOutcome::kRead) {
      if (auto parsed = read_notes_file(read.bytes)) {
        table.entries = std::move(*parsed);
      } else if (auto aside = set_damaged_aside(*path)) {
        // The reader's message may quote the file, which holds the user's
        // paths; the log gets only the kind of failure.
        write_log("noter: " + name + " kunne ikke læses (indholdet er beskadiget) og er gemt som " +
                  aside->filename().string());
      } else {
        table.keep_file = true;
        write_log("noter: " + name +
                  " kunne ikke læses og blev ladt urørt (indholdet er beskadiget)");
      }
    } else if (read.outcome == ReadOutcome::kFailed) {
      // Not missing and not damaged: the notes are still in it, so it is
      // neither moved nor written over this run.
      table.keep_file = true;
      write_log("noter: " + name + " kunne ikke læses og blev ladt urørt (" + read.error + ")");
    }
  }
  slot = std::move(table);
}

void save_placements(const PlacementTable& table) {
  // With keep_file set, changes live in memory for this run and the file stays as it was found.
  if (table.keep_file) return;
  auto path = notes_file_path();
  if (!path) return;
  auto text = write_notes_file(table.entries);
  if (!text) return;
  (void)make_dirs(path->parent_path(), 0777);
  // A failed write is logged and not returned, so opening or moving a note goes on. The table in
  // memory keeps the change, and the next save tries again with all of it.
  if (auto written = write_atomic(*path, *text); !written) {
    write_log("noter.json blev ikke gemt: " + written.error().describe());
  }
}

Placement* find_note_entry(PlacementMap& table, std::string_view key) {
  // The pointer leads into the table and is good only while the placements lock is held and the
  // entry stays. Code that needs the values later copies them.
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// ---- The state ------------------------------------------------------------------------------

NotesState& notes_state() {
  // The reference is used after this lock is released. That works because a replaced state is not
  // freed, see reset_notes_for_testing.
  std::lock_guard lock(g_state_mutex);
  return *g_state;
}

Poisonable<SpareNote>& spare_note_slot() { return notes_state().spare; }

Poisonable<std::map<std::string, std::string, std::less<>>>& open_note_windows() {
  return notes_state().note_windows;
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

// ---- Window operations ----------------------------------------------------------------------

NoteWindowOps shell_note_window_ops() {
  NoteWindowOps ops;
  ops.exists = [](std::string_view label) { return window_exists(label); };
  ops.build = [](const NoteWindowSpec& spec) -> Status {
    auto made = create_note_window(
        ShellNoteWindow{spec.label, spec.title, spec.width, spec.height, spec.on_top});
    // Logged once per run, at the first window that could be built. The exchange comes last in the
    // condition, so the mark is set only when the line is really written.
    if (made && !shell_places_windows() && !g_placement_logged.exchange(true)) {
      write_log("noter: vinduernes placering kræver X11");
    }
    return made;
  };
  ops.set_title = [](std::string_view label, std::string_view title) {
    shell_set_window_title(label, title);
  };
  ops.outer_position = [](std::string_view label) { return window_outer_position(label); };
  ops.inner_size = [](std::string_view label) { return window_inner_size(label); };
  ops.move = [](std::string_view label, int x, int y) { move_window(label, x, y); };
  ops.monitors = []() -> std::optional<std::vector<NoteMonitor>> {
    auto list = shell_monitors();
    if (!list) return std::nullopt;
    std::vector<NoteMonitor> out;
    for (const ShellScreen& s : *list) out.push_back(from_shell(s));
    return out;
  };
  ops.window_monitor = [](std::string_view label) -> std::optional<NoteMonitor> {
    auto m = shell_window_monitor(label);
    return m ? std::optional(from_shell(*m)) : std::nullopt;
  };
  ops.primary_monitor = []() -> std::optional<NoteMonitor> {
    auto m = shell_primary_monitor();
    return m ? std::optional(from_shell(*m)) : std::nullopt;
  };
  ops.native_handle = [](std::string_view label) { return window_native_handle(label); };
  ops.show = [](std::string_view label, bool focus) { show_window(label, focus); };
  ops.show_at_bottom = [](std::string_view label) { show_window_at_bottom(label); };
  ops.apply_style = [](std::string_view label) { apply_note_window_style(label); };
  ops.minimized = [](std::string_view label) { return window_minimized(label); };
  ops.destroy = [](std::string_view label) { destroy_window(label); };
  ops.set_on_top = [](std::string_view label, bool on) { set_window_keep_above(label, on); };
  ops.request_close = [](std::string_view label) { request_window_close(label); };
  ops.resize = [](std::string_view label, std::uint32_t w, std::uint32_t h) {
    // The callers give device pixels, while resize_window gets them divided by the monitor's
    // scale: 450 at scale 1.5 is passed on as 300. An unknown monitor counts as scale 1.
    auto m = shell_window_monitor(label);
    const double s = m && m->scale > 0 ? m->scale : 1.0;
    resize_window(label, w / s, h / s);
  };
  return ops;
}

const NoteWindowOps& note_window_ops() {
  // Built once, on the first call. The function returns a reference that is used after the lock is
  // released, so tests must not swap their ops while note code is still running.
  static const NoteWindowOps shell_ops = shell_note_window_ops();
  std::lock_guard lock(g_ops_mutex);
  return g_test_ops ? *g_test_ops : shell_ops;
}

void set_note_window_ops_for_testing(std::optional<NoteWindowOps> ops) {
  std::lock_guard lock(g_ops_mutex);
  g_test_ops = std::move(ops);
}

// ---- Note windows ---------------------------------------------------------------------------

std::string note_window_title(std::string_view path) {
  // "/n/List.md" gives "List", "a.b.md" gives "a.b", and ".md" stays whole because its dot comes
  // first. A path that ends in a slash has no file name and gives an empty title.
  const std::string name = fs::path(std::string(path)).filename().native();
  if (name.empty()) return {};
  // Without this case the cut at the last dot would turn ".." into ".".
  if (name == "..") return utf8_lossy(name);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return utf8_lossy(name);
  return utf8_lossy(std::string_view(name).substr(0, dot));
}

bool corner_visible(std::int32_t x, std::int32_t y, const NoteMonitor& m) {
  // Allows a margin around the monitor. For one at 0,0 of 1920 by 1080, x may run from -40 to 1879
  // and y from -10 to 1039, so a corner slightly outside on the left or top still counts, and one
  // too close to the right or bottom edge does not.
  const std::int64_t mx = m.x, my = m.y;
  return mx - 40 <= x && x < mx - 40 + m.width && my - 10 <= y && y < my + m.height - 40;
}

WindowBox keep_in_work_area(const WindowBox& box, const std::vector<NoteMonitor>& monitors,
                            const NoteMonitor& home) {
  const auto inside = [&box](const NoteMonitor& m) {
    return box.x >= m.work_x && box.y >= m.work_y &&
           box.x + box.width <= static_cast<std::int64_t>(m.work_x) + m.work_width &&
           box.y + box.height <= static_cast<std::int64_t>(m.work_y) + m.work_height;
  };
  // A box wholly inside one monitor's work area comes back unchanged. One that spans two monitors
  // fits in neither and is centred on home.
  for (const NoteMonitor& m : monitors) {
    if (inside(m)) return box;
  }
  WindowBox out;
  // The size is cut to the work area first, because the centring depends on it. Example: a 760 by
  // 900 box and a 1920 by 1040 area at 0,0 give x = (1920 - 760) / 2 = 580 and y = (1040 - 900) /
  // 2 = 70. The lower bound of 1 keeps the clamp valid for an empty area.
  out.width = std::clamp<std::int64_t>(box.width, 1, std::max(1, home.work_width));
  out.height = std::clamp<std::int64_t>(box.height, 1, std::max(1, home.work_height));
  out.x = home.work_x + (home.work_width - out.width) / 2;
  out.y = home.work_y + (home.work_height - out.height) / 2;
  return out;
}

void keep_note_list_in_work_area() {
  const NoteWindowOps& ops = note_window_ops();
  constexpr std::string_view kLabel = "noteliste";
  // These four are needed to measure and place the window; without one of them, or without an
  // answer from it, the list stays where it is.
  if (!ops.outer_position || !ops.inner_size || !ops.monitors || !ops.move) return;
  const auto at = ops.outer_position(kLabel);
  const auto size = ops.inner_size(kLabel);
  const auto monitors = ops.monitors();
  if (!at || !size || !monitors || monitors->empty()) return;
  // The fallback order is the window's own monitor, the primary one, then the first in the list,
  // which is known not to be empty.
  auto home = ops.window_monitor ? ops.window_monitor(kLabel) : std::nullopt;
  if (!home && ops.primary_monitor) home = ops.primary_monitor();
  if (!home) home = monitors->front();
  const WindowBox box{at->first, at->second, size->first, size->second};
  const WindowBox fit = keep_in_work_area(box, *monitors, *home);
  if (fit.x == box.x && fit.y == box.y && fit.width == box.width && fit.height == box.height) return;
  // The size is set before the position, since the centred position was worked out for the new
  // size.
  if ((fit.width != box.width || fit.height != box.height) && ops.resize) {
    ops.resize(kLabel, static_cast<std::uint32_t>(fit.width), static_cast<std::uint32_t>(fit.height));
  }
  ops.move(kLabel, clamp32(fit.x), clamp32(fit.y));
}

Status build_note_window(const NoteWindowSpec& spec) {
  const NoteWindowOps& ops = note_window_ops();
  if (auto built = ops.build(spec); !built) return built;
  if (ops.apply_style) ops.apply_style(spec.label);
  return {};
}

void register_note_window(std::string_view label, std::string_view path, bool focus) {
  // Must run before the page can ask for its note: a new window is registered before it is built,
  // and a claimed spare before it gets the note-claim event. The time in opening marks the window
  // as not yet ready until note_window_ready removes it.
  NotesState& s = notes_state();
  const std::string key(label);
  if (auto held = s.opening.lock()) (**held)[key] = monotonic_ms();
  if (auto held = window_state().initial_paths.lock()) (**held)[key] = std::string(path);
  if (auto held = s.note_windows.lock()) (**held)[key] = std::string(path);
  refresh_tray();
  if (focus) {
    if (auto held = s.focus_on_ready.lock()) (*held)->insert(key);
  }
}

void track_note_window(std::string_view label) {
  const NoteWindowOps& ops = note_window_ops();
  // Without a handle nothing is recorded, so a label in window_handles has a usable value.
  auto handle = ops.native_handle ? ops.native_handle(label) : std::nullopt;
  if (!handle) return;
  if (auto held = notes_state().window_handles.lock()) (**held)[std::string(label)] = *handle;
}

void cascade_note_window(std::string_view label) {
  const NoteWindowOps& ops = note_window_ops();
  auto monitor = ops.window_monitor ? ops.window_monitor(label) : std::nullopt;
  if (!monitor && ops.primary_monitor) monitor = ops.primary_monitor();
  if (!monitor) return;
  std::uint32_t i = 0;
  if (auto held = notes_state().note_windows.lock()) {
    // The label is already registered, so the size less one is the number of other open notes. The
    // remainder by 8 starts the staircase over at the ninth window.
    i = (static_cast<std::uint32_t>((*held)->size()) - 1u) % 8u;
  }
  const double s = monitor->scale;
  // Example for the third note at scale 1 with a work area 1920 wide from 0,0: i = 2, x = 1920 -
  // (340 + 56) = 1524 and y = 60 + 56 = 116. The distances grow with the scale, so the steps look
  // the same on a dense screen.
  const std::int64_t step = saturate(28.0 * s);
  const std::int64_t inset = saturate(340.0 * s);
  const std::int64_t top = saturate(60.0 * s);
  const std::int64_t x =
      static_cast<std::int64_t>(monitor->work_x) + monitor->work_width - (inset + step * i);
  const std::int64_t y = static_cast<std::int64_t>(monitor->work_y) + top + step * i;
  ops.move(label, clamp32(x), clamp32(y));
}

void forget_open_note(std::string_view label) {
  NotesState& s = notes_state();
  // The tray is refreshed only if a note really left the record. The function may run twice for
  // one window, from the close command and from the destroyed event, and the second run finds
  // nothing to do.
  if (erase_label(s.note_windows, label)) refresh_tray();
  erase_label(s.window_handles, label);
  if (auto held = s.spare.lock(); held && (*held)->label == label) **held = SpareNote{};
}

std::optional<std::string> note_for_window(std::string_view label) {
  auto held = notes_state().note_windows.lock();
  if (!held) return std::nullopt;
  auto it = (*held)->find(label);
  if (it == (*held)->end()) return std::nullopt;
  return it->second;
}

Status open_note_window(std::string_view path_view, bool focus) {
  // Reads as four steps tried in order. Locks are taken for one step at a time and released before
  // window calls, because those steps call functions that take the same locks again.
  const std::string path(path_view);
  const NoteWindowOps& ops = note_window_ops();
  // 1. A window that shows the note already. A note window that is gone
  // without the program noticing must not keep the note from opening.
  for (int tries = 0; tries < 8; ++tries) {
    auto label = window_for_path(path);
    if (!label) break;
    // A note window that is still registered but no longer exists is cleared from the records, and
    // the search starts over. At most eight passes are made, so a registration that will not go
    // away cannot hold the note back forever.
    if (label->starts_with("note-") && !ops.exists(*label)) {
      forget_window(*label);
      unregister_note_window(*label);
      continue;
    }
    show_window_by_label(*label);
    return {};
  }

  // 2. The stored place, if any; the table is written back either way.
  std::optional<Placement> entry;
  if (auto held = notes_state().placements.lock()) {
    ensure_placements(**held);
    // The entry is copied, since the pointer is worthless once the lock is released. From here on,
    // entry says whether the note has a remembered place.
    if (Placement* p = find_note_entry((**held)->entries, note_key(path))) entry = *p;
    save_placements(***held);
  }

  // 3. A note without a place of its own goes into the ready spare.
  std::optional<std::string> spare;
  if (!entry) {
    if (auto held = notes_state().spare.lock(); held && (*held)->label && (*held)->ready) {
      // The label is taken out of the slot under the lock, so two notes opened at the same moment
      // cannot claim the same spare. If the window turns out to be gone, step 4 builds one
      // instead.
      spare = std::exchange((*held)->label, std::nullopt);
      (*held)->ready = false;
    }
  }
  if (spare && ops.exists(*spare)) {
    register_note_window(*spare, path, focus);
    ops.set_title(*spare, note_window_title(path));
    track_note_window(*spare);
    cascade_note_window(*spare);
    // Comes after the cascade, so that the position stored for the note is the one it was just
    // given.
    store_note_geometry(path, *spare);
    emit_event("note-claim", Json(nullptr), *spare);
    // The spare's page has four seconds to report ready. The watchdog gets its own copies of the
    // strings, because it outlives this call.
    const std::int64_t deadline = monotonic_ms() + 4000;
    std::thread(spare_note_watchdog, *spare, path, focus, deadline).detach();
    return {};
  }

  // 4. A new window.
  const std::string label = "note-" + std::to_string(notes_state().next_label.fetch_add(1) + 1);
  register_note_window(label, path, focus);
  NoteWindowSpec spec{label, note_window_title(path), 300, 280, false};
  if (entry) {
    // Stored sizes are device pixels, while the spec takes them divided by the scale: 450 at scale
    // 1.5 becomes 300. A rolled-up note opens 36 high, and its stored height stays untouched for
    // when it is unrolled.
    const double s = scale_at(entry->x, entry->y);
    spec.width = entry->w / s;
    spec.height = entry->rolled ? 36.0 : entry->h / s;
    spec.on_top = entry->on_top;
  }
  if (auto built = build_note_window(spec); !built) {
    // Left registered, the note would count as open and never open again.
    unregister_note_window(label);
    return built;
  }
  track_note_window(label);
  bool placed = false;
  if (entry) {
    // The remembered corner is used only if some monitor now connected shows it. A note last
    // placed on a screen that has been unplugged is cascaded instead of opening out of sight.
    auto monitors = ops.monitors ? ops.monitors() : std::nullopt;
    if (monitors) {
      for (const NoteMonitor& m : *monitors) {
        if (!corner_visible(entry->x, entry->y, m)) continue;
        ops.move(label, entry->x, entry->y);
        placed = true;
        break;
      }
    }
  }
  if (!placed) cascade_note_window(label);
  store_note_geometry(path, label);
  return {};
}

void store_note_geometry(std::string_view path, std::string_view label) {
  const NoteWindowOps& ops = note_window_ops();
  const auto at = ops.outer_position(label).value_or(std::pair{0, 0});
  const auto size = ops.inner_size(label).value_or(std::pair{0, 0});
  // The window is measured before the lock is taken, so the table is not held during window calls.
  auto held = notes_state().placements.lock();
  if (!held) return;
  ensure_placements(**held);
  PlacementTable& table = ***held;
  const std::string key = note_key(path);
  Placement* p = find_note_entry(table.entries, key);
  // Geometry is written just for a note that has no entry. A known note keeps its stored place and
  // size and is merely marked open, so showing it rolled up or cascaded does not overwrite them.
  if (!p) {
    Placement fresh;
    fresh.x = at.first;
    fresh.y = at.second;
    fresh.w = static_cast<std::uint32_t>(std::max(0, size.first));
    fresh.h = static_cast<std::uint32_t>(std::max(0, size.second));
    p = &table.entries.emplace(key, fresh).first->second;
  }
  p->open = true;
  save_placements(table);
}

void note_window_ready(std::string_view label) {
  NotesState& s = notes_state();
  // Removing the label is also the test: true means that register_note_window asked for the focus.
  // A second report from the same window finds no mark and does not take the focus again.
  const bool focus = erase_label(s.focus_on_ready, label);
  std::optional<std::int64_t> since;
  // Leaving opening is the sign that the page has answered. spare_note_watchdog then lets the
  // window be, and prewarm_note_window sees a quiet moment.
  if (auto held = s.opening.lock()) {
    if (auto it = (*held)->find(label); it != (*held)->end()) {
      since = it->second;
      (*held)->erase(it);
    }
  }
  if (since && focus) {
    write_log("note klar efter " +
              std::to_string(std::max<std::int64_t>(0, monotonic_ms() - *since)) + " ms");
  }
  // A note opened with the focus may have used up the spare, so a new one is prepared three
  // seconds later. Notes restored at start do not ask for one here.
  if (focus) prewarm_spare_note(3);
  const bool bottom = erase_label(s.bottom_on_ready, label);
  const NoteWindowOps& ops = note_window_ops();
  if (!ops.exists(label)) return;
  if (bottom) {
    ops.show_at_bottom(label);
  } else {
    // Test runs show the window without giving it the focus.
    ops.show(label, focus && !kx_test_is_one());
  }
  ops.apply_style(label);
}

void note_window_moved(std::string_view label) {
  auto path = note_for_window(label);
  if (!path) return;
  const NoteWindowOps& ops = note_window_ops();
  auto at = ops.outer_position(label);
  auto size = ops.inner_size(label);
  if (!at || !size) return;
  // A minimized window or one without width has no place worth keeping; recording it would lose
  // the real one.
  if (ops.minimized && ops.minimized(label).value_or(false)) return;
  if (size->first <= 0) return;
  if (auto held = notes_state().placements.lock()) {
    ensure_placements(**held);
    if (Placement* p = find_note_entry((**held)->entries, note_key(*path))) {
      p->x = at->first;
      p->y = at->second;
      p->w = static_cast<std::uint32_t>(size->first);
      // A rolled-up window has just the height of its bar. The stored height must remain the full
      // one, since note_roll uses it to unroll.
      if (!p->rolled) p->h = static_cast<std::uint32_t>(std::max(0, size->second));
    }
  }
  // A drag sends many events and each starts a delayed save with its own number. If moves get 7, 8
  // and 9 within half a second, the threads for 7 and 8 wake to find 9 and skip the write. The
  // table in memory is already up to date by then.
  const std::uint32_t generation = notes_state().move_generation.fetch_add(1) + 1;
  const std::int64_t deadline = monotonic_ms() + 500;
  ++g_pending_saves;
  std::thread([generation, deadline] {
    save_note_placements_later(generation, deadline);
  }).detach();
}

void save_note_placements_later(std::uint32_t generation, std::int64_t deadline_ms) {
  sleep_until_monotonic(deadline_ms);
  // Saves only if no later move has come in. The table is read now, not when the thread started,
  // so other changes made meanwhile are written too.
  if (notes_state().move_generation.load() == generation) {
    if (auto held = notes_state().placements.lock()) {
      ensure_placements(**held);
      save_placements(***held);
    }
  }
  --g_pending_saves;
}

// ---- Creating notes ---------------------------------------------------------------------------

Result<fs::path> notes_folder() {
  if (kx_test_is_one()) {
    const char* dir = std::getenv("KX_NOTER_DIR");
    if (dir != nullptr && *dir != '\0') {
      std::error_code ec;
      fs::create_directories(dir, ec);  // a failure shows when the note is written
      return fs::path(dir);
    }
  }
  auto documents = documents_dir();
  if (!documents) {
    std::string reason = documents.error().message;
    // Drops the leading label of the message up to the first ": ", since a heading of its own is
    // put in front below. A message without a colon is kept whole.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    return fail(trs("Dokumenter kunne ikke findes: ", "Documents could not be found: ") + reason);
  }
  const fs::path product = *documents / "Penvik";
  const fs::path folder = product / (ui_english() ? "Notes" : "Noter");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(
        trs("Mappen til noterne kunne ikke laves: ", "The notes folder could not be created: ") +
        error_text(ec).value_or(ec.message()));
  }
  // The product folder, one level up, is what gets added, and just when the notes folder does not
  // already lie inside a library.
  if (!ensure_inside_libraries(folder)) add_library_folder(product);
  return folder;
}

std::string note_stem(std::int64_t wall) {
  // Rounds down also before 1970, where integer division rounds towards zero: -1 ms gives 0 - 1 =
  // -1 second, and -1000 ms has no remainder and gives -1.
  const std::time_t secs = static_cast<std::time_t>(wall / 1000 - (wall % 1000 < 0 ? 1 : 0));
  std::tm local{};
  ::localtime_r(&secs, &local);
  char stem[64];
  // A dot stands between hour and minute instead of a colon. Leading zeros make the names sort by
  // time.
  std::snprintf(stem, sizeof stem, "%04d-%02d-%02d %02d.%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return stem;
}

Status create_note() {
  auto folder = notes_folder();
  if (!folder) return std::unexpected(folder.error());
  auto made = create_unique_file(*folder, note_stem(wall_ms()), "");
  if (!made) {
    const SaveError& e = made.error();
    const std::string reason = e.detail.empty() ? e.message() : e.detail;
    return fail(trs("Noten kunne ikke laves: ", "The note could not be created: ") + reason);
  }
  const std::string path = made->native();
  // The path is allowed before the window opens, since the page asks for the file as soon as it
  // runs.
  allow_path(path);
  if (auto opened = open_note_window(path, true); !opened) return opened;
  emit_event("notes-changed", Json(nullptr), "noteliste");
  emit_event("notes-changed", Json(nullptr), "noteoversigt");
  refresh_tray();
  return {};
}

void spawn_new_note_task() {
  runtime().spawn_blocking([] {
    if (auto made = create_note(); !made) write_log("ny note: " + made.error().message);
  });
}

namespace {

Reply note_new(const CallContext&, const Json&) {
  if (auto made = create_note(); !made) return std::unexpected(made.error());
  return Json(nullptr);
}

Reply note_spare(const CallContext& ctx, const Json&) {
  // The spare's page calls this when it has loaded. Until then ready is false and open_note_window
  // leaves the spare alone. A window that is not the current spare, such as one already claimed,
  // is told false.
  auto held = notes_state().spare.lock();
  if (!held || !(*held)->label || *(*held)->label != ctx.window) return Json(false);
  (*held)->ready = true;
  return Json(true);
}

}  // namespace

void register_note_commands() {
  bind_command("note_new", note_new);
  bind_command("note_spare", note_spare);
  register_note_list_commands();
}

std::size_t load_notes_at_start() {
  auto held = notes_state().placements.lock();
  if (!held) return 0;
  ensure_placements(**held);
  // Writes back at once, which creates the file on a first run. A table marked keep_file is passed
  // over in save_placements.
  save_placements(***held);
  return (**held)->entries.size();
}

void restore_note_windows(bool at_start) {
  // 1. Entries of notes that are gone go for good; the open ones are collected.
  std::vector<std::pair<std::string, bool>> open;
  {
    auto held = notes_state().placements.lock();
    if (!held) return;
    ensure_placements(**held);
    PlacementMap& entries = (**held)->entries;
    // erase returns the next entry, so the loop advances by hand only when the entry stays. The
    // table is saved once, after the whole pass.
    for (auto it = entries.begin(); it != entries.end();) {
      auto looked = file_system().stat(path_from_page(it->first));
      // Only a file that is certainly absent: a folder that cannot be read
      // for a moment (unmounted, no permission) keeps its notes' places.
      if (!looked && (looked.error() == ENOENT || looked.error() == ENOTDIR)) {
        it = entries.erase(it);
        continue;
      }
      if (it->second.open) open.emplace_back(it->first, it->second.on_top);
      ++it;
    }
    save_placements(***held);
  }
  // 2. Each note reopened without the focus; one the tray brought back that
  // is not held on top goes to the bottom when its page is ready.
  for (const auto& [key, on_top] : open) {
    const std::string path = path_from_page(key);
    allow_path(path);
    // Asked before opening: a note that was already open keeps its place in the window order.
    const bool was_open = window_for_path(path).has_value();
    if (!open_note_window(path, false)) continue;
    if (was_open || at_start || on_top) continue;
    std::optional<std::string> label;
    // open_note_window does not tell which window it used, so the label is looked up by path. A
    // note shown in an editor window is not in this map and gets no mark.
    if (auto held = notes_state().note_windows.lock()) {
      for (const auto& [l, p] : **held) {
        if (p == path) label = l;
      }
    }
    if (!label) continue;
    if (auto held = notes_state().bottom_on_ready.lock()) (*held)->insert(*label);
  }
}

void spawn_restore_note_windows() {
  ++g_pending_restores;
  runtime().spawn_blocking([] {
    restore_note_windows(true);
    --g_pending_restores;
  });
}

void prewarm_spare_note(int delay_s) {
  const char* scenario = std::getenv("KX_SCENARIE");
  if (scenario != nullptr && *scenario != '\0') return;
  const std::int64_t deadline = monotonic_ms() + std::int64_t{delay_s} * 1000;
  std::thread(prewarm_note_window, deadline).detach();
}

void prewarm_note_window(std::int64_t deadline_ms) {
  sleep_until_monotonic(deadline_ms);
  // A spare is built at a quiet moment: when no note window is opening, or
  // after a minute regardless.
  for (int look = 1; look <= 60; ++look) {
    // Starts as true, so a poisoned lock counts as busy. The sixtieth look ends the loop without
    // another sleep, which gives at most 59 waits of one second.
    bool opening = true;
    if (auto held = notes_state().opening.lock()) opening = !(*held)->empty();
    if (!opening || look == 60) break;
    sleep_until_monotonic(monotonic_ms() + 1000);
  }
  const std::string label = "note-" + std::to_string(notes_state().next_label.fetch_add(1) + 1);
  {
    // The slot is claimed before the window is built, so two threads cannot both make a spare. It
    // starts as not ready; the page's note_spare call changes that.
    auto held = notes_state().spare.lock();
    if (!held || (*held)->label) return;
    **held = SpareNote{label, false};
  }
  if (auto built = build_note_window(NoteWindowSpec{label, "", 300, 280, false}); !built) {
    write_log("forvarmet ark: " + built.error().message);
    // Frees the slot so that a later attempt can fill it, but only if it still names this window.
    if (auto held = notes_state().spare.lock(); held && (*held)->label == label) {
      **held = SpareNote{};
    }
  }
}

void spare_note_watchdog(std::string label, std::string path, bool focus,
                         std::int64_t deadline_ms) {
  sleep_until_monotonic(deadline_ms);
  bool waiting = false;
  // A label still in opening means that note_window_ready has not run for it. A window that was
  // closed in time has left the map as well and is not replaced.
  if (auto held = notes_state().opening.lock()) waiting = (*held)->contains(label);
  if (waiting) replace_spare_note(label, path, focus);
}

void replace_spare_note(std::string_view label, std::string_view path, bool focus) {
  write_log("forvarmet ark svarede ikke, nyt ark i stedet");
  // The old window's records must go before the note is opened again. Otherwise window_for_path
  // would find the silent window and show it instead of making a new one.
  erase_label(notes_state().opening, label);
  erase_label(notes_state().focus_on_ready, label);
  forget_open_note(label);
  forget_window(label);
  const NoteWindowOps& ops = note_window_ops();
  if (ops.exists(label) && ops.destroy) ops.destroy(label);
  if (auto opened = open_note_window(path, focus); !opened) {
    write_log("ny note: " + opened.error().message);
  }
}

void spawn_note_start_argument(bool new_note) {
  if (new_note) {
    runtime().spawn_blocking([] {
      if (auto made = create_note(); !made) write_log("springliste: " + made.error().message);
    });
    return;
  }
  runtime().spawn([] {
    if (auto opened = open_note_list_window(); !opened) {
      write_log("springliste: " + opened.error().message);
    }
  });
}

void start_note_hotkey() {
  const bool started = start_global_hotkey([] { spawn_new_note_task(); },
                                           [](std::string_view line) { write_log(line); });
  // Notes are still made from the tray, the note lists and "--ny-note".
  if (!started) write_log("genvejstast: Super+Alt+N virker kun under X11");
}

void notes_window_event(const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::kMoved:
    case WindowEventKind::kResized:
      // Just note windows store their geometry; the note list and the editors send the same
      // events.
      if (event.label.starts_with("note-")) note_window_moved(event.label);
      return;
    case WindowEventKind::kDestroyed:
      // Called for each destroyed window; a label that is no note changes nothing.
      forget_open_note(event.label);
      if (event.label == "noteliste") note_list_gone();
      return;
    default:
      return;
  }
}

void reset_notes_for_testing() {
  std::lock_guard lock(g_state_mutex);
  // Threads of the old state may still wake; it stays allocated for them.
  g_state = new NotesState();
  g_placement_logged.store(false);
}

int pending_note_saves_for_testing() { return g_pending_saves.load(); }

void wait_for_note_restores_for_testing() {
  // Gives up after 6000 looks 5 ms apart, about 30 seconds, so a restore that hangs cannot stall
  // the caller for good.
  for (int i = 0; i < 6000 && g_pending_restores.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}


// ---- The notes list ------------------------------------------------------------------

namespace {

// Files above this many bytes are read just from the start, up to kHeadRead bytes.
constexpr std::size_t kWholeReadLimit = 1'000'000;
constexpr std::size_t kHeadRead = 262'144;

// The first `n` characters of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Steps over a lead byte and then its continuation bytes, which have the form 10xxxxxx, so a
  // character is never split. For "æb" and n = 1 the result is the two bytes of "æ".
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

bool is_note_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // The dot must leave exactly two characters after it and at least one before: "a.md" and "A.MD"
  // pass, ".md" and "a.mdx" do not. Setting the bit 0x20 turns ASCII capitals into small letters.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 3) return false;
  const char a = static_cast<char>(name[dot + 1] | 0x20), b = static_cast<char>(name[dot + 2] | 0x20);
  return a == 'm' && b == 'd';
}

std::optional<std::string> read_note_bytes(const std::string& path, std::size_t size) {
  // Non-blocking: a FIFO swapped in after the check must not hang the scan;
  // and never through a link, which the list passes over.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  bool ok = true;
  struct stat st {};
  // Asks about the file that was opened, not about the name, which may lead to another file by
  // now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ok = false;
  } else if (size > kWholeReadLimit) {
    out.resize(kHeadRead);
    const ssize_t got = ::read(fd, out.data(), kHeadRead);
    if (got < 0) ok = false;
    else out.resize(static_cast<std::size_t>(got));
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      // A signal can interrupt a read before it delivers data; that is no error and the read is
      // repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      out.append(buf, static_cast<std::size_t>(got));
      if (out.size() > kWholeReadLimit) break;  // grew while read: keep what the limit allows
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// Takes the first line with text in it. "\n## List\r\n" gives "List": the empty line is skipped,
// then the carriage return, the hashes and the blanks go in that order. A line of hashes alone is
// empty after this and is skipped too. Text without a usable line gives an empty title.
std::string note_title(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim_white_space(line);
    if (!line.empty()) return first_chars(line, 120);
    // Ends after the last line; without it the search would begin again past the end of the text.
    if (end == body.size()) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::optional<std::string> note_color_tag(std::string_view text) {
  static constexpr std::string_view kTag = "<!-- kx:farve vaerdi=";
  const auto at = text.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kTag.size());
  // One pass: a value of a to z only, ended by white space or a hyphen. The
  // first other character either ends it or makes it no colour at all.
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= 'a' && rest[i] <= 'z') ++i;
  // An empty value is no colour, and neither is one that runs to the end of the text, where the
  // tag has been cut off.
  if (i == 0 || i == rest.size()) return std::nullopt;
  // A whole character is taken, not a byte, so white space of several bytes also ends the value.
  // "gul " and "gul-" give "gul", while "gul2" gives nothing.
  if (rest[i] != '-' && !trim_white_space(first_scalars(rest.substr(i), 1)).empty()) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, i));
}

std::optional<NoteEntry> read_note_entry(const std::filesystem::path& path,
                                         const std::set<std::string, std::less<>>& open) {
  struct stat st {};
  // lstat sees a link as a link, so links and folders are passed over before the name is looked
  // at.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  if (!is_note_name(path.filename().native())) return std::nullopt;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Devices and FIFOs have no text to show and could block the read.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_note_bytes(path.native(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  const std::string content = utf8_lossy(*bytes);
  // The title and text come from the version without comments, but the colour is read from the
  // full content below, because its tag is itself a comment.
  const std::string stripped = strip_comments(content);
  const std::string_view body = trim_white_space(stripped);

  NoteEntry e;
  // The page's form of the path: a name that is not UTF-8 still leads back to its file.
  e.path = path_to_page(path.native());
  // Over the untrimmed text: blanks before a "#" on the first line keep it.
  e.title = note_title(stripped);
  e.text = first_chars(body, 20'000);
  // A time before 1970 would wrap in the unsigned field, so modified then keeps its default.
  if (st.st_mtim.tv_sec >= 0) {
    e.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
  }
  // Compared with the native path, the form in which the open notes are recorded, and not with the
  // page's form in e.path.
  e.open = open.contains(path.native());
  e.color = note_color_tag(content);
  return e;
}

namespace {

// What a note's file looked like when its entry was read. A file changed
// since then has a new change time; one changed within the same clock tick
// is caught because only files whose change time lay a while back when they
// were read are taken from the cache.
struct NoteStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const NoteStamp&) const = default;
};

// How long, in nanoseconds, a file must have been unchanged before its entry is cached: two
// seconds unless a test sets another value.
std::atomic<std::int64_t> g_settled_ns{2'000'000'000};

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct CachedNote {
  NoteStamp stamp;
  NoteEntry entry;
};

// The entries of the last listing, by path: the list asks again on every
// focus and change, and most notes are as they were.
struct NoteListCache {
  std::mutex mutex;
  std::string folder;
  std::unordered_map<std::string, CachedNote> notes;
};

NoteListCache& note_list_cache() {
  static NoteListCache* c = new NoteListCache();
  return *c;
}

}  // namespace

void set_note_list_settle_for_testing(std::int64_t ns) { g_settled_ns.store(ns); }

Result<std::vector<NoteEntry>> list_notes_job(const std::filesystem::path& folder,
                                              const std::set<std::string, std::less<>>& open) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(errno_text(errno));
  NoteListCache& cache = note_list_cache();
  std::unordered_map<std::string, CachedNote> before;
  {
    // The old entries are moved out, so the folder is read without the lock. A second listing at
    // the same time finds the cache empty and reads the files itself, which is slower but gives
    // the same notes. Entries of another folder are not used.
    std::lock_guard lock(cache.mutex);
    if (cache.folder == folder.native()) before = std::move(cache.notes);
    cache.notes.clear();
  }
  std::unordered_map<std::string, CachedNote> kept;
  std::vector<NoteEntry> entries;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = folder / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const NoteStamp stamp{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
    if (auto it = before.find(path.native()); it != before.end() && it->second.stamp == stamp) {
      NoteEntry e = it->second.entry;
      // Whether a note is open is not part of its file's stamp, so a cached entry gets it anew
      // from the caller's set.
      e.open = open.contains(path.native());
      entries.push_back(std::move(e));
      // kept is built from what is in the folder now, so entries of removed notes drop out of the
      // cache by themselves.
      kept.emplace(path.native(), std::move(it->second));
      continue;
    }
    // The clock is read before the file. Taken afterwards, a slow read would make the file seem
    // older than it was when its stamp was taken.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto e = read_note_entry(path, open);
    if (!e) continue;
    const std::int64_t settled = g_settled_ns.load();
    // With the two-second limit, a note changed half a second ago is listed but not cached, so the
    // next listing reads it again. Both times must be old enough, and a time in the future gives a
    // negative age and fails.
    if (S_ISREG(st.st_mode) && ns_of(now) - stamp.ctime_ns >= settled &&
        ns_of(now) - stamp.mtime_ns >= settled) {
      kept.emplace(path.native(), CachedNote{stamp, *e});
    }
    entries.push_back(std::move(*e));
  }
  ::closedir(dir);
  {
    std::lock_guard lock(cache.mutex);
    cache.folder = folder.native();
    cache.notes = std::move(kept);
  }
  // Newest first; notes with the same time keep the order in which the folder gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const NoteEntry& a, const NoteEntry& b) { return a.modified > b.modified; });
  return entries;
}

static Json note_entry_json(const NoteEntry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["title"] = e.title;
  j["text"] = e.text;
  j["modified"] = e.modified;
  j["open"] = e.open;
  j["color"] = e.color ? Json(*e.color) : Json(nullptr);
  return j;
}

namespace {

Reply notes_list(const CallContext&, const Json&) {
  auto folder = notes_folder();
  if (!folder) return std::unexpected(folder.error());
  // The paths are copied so that note windows can open and close while the folder is read.
  std::set<std::string, std::less<>> open;
  if (auto held = notes_state().note_windows.lock()) {
    for (const auto& [label, path] : **held) open.insert(path);
  }
  auto entries = list_notes_job(*folder, open);
  if (!entries) return std::unexpected(entries.error());
  Json out = Json::array();
  for (const auto& e : *entries) out.push_back(note_entry_json(e));
  return out;
}

}  // namespace

namespace {

// Shows the list that exists; a prepared one made in another language goes.
bool show_note_list(const DesktopOps& ops) {
  if (auto title = take_prepared_note_list()) {
    // The title tells which language the prepared window was made in. If that is no longer the
    // current one, the window is destroyed, and false makes the caller build a new list.
    if (*title != trs("Noter", "Notes")) {
      ops.destroy_window("noteliste");
      return false;
    }
    // It starts as a list made now would: the newest note selected.
    emit_event("note-list-shown", Json(nullptr), "noteliste");
  }
  // A window the program places stays inside the work area.
  keep_note_list_in_work_area();
  // Showing with the focus also restores it from the task bar.
  ops.show_window("noteliste", true);
  return true;
}

}  // namespace

Status open_note_list_window() {
  const DesktopOps& ops = desktop_ops();
  if (ops.window_exists("noteliste") && show_note_list(ops)) return {};
  WindowSettings settings = note_list_settings();
  // Created hidden, moved into the work area and shown after that, so it does not jump on the
  // screen.
  settings.visible = false;
  auto made = create_window_from_any_thread(settings);
  // A prepared one was made meanwhile.
  if (!made && ops.window_exists("noteliste") && show_note_list(ops)) return {};
  if (!made) return made;
  keep_note_list_in_work_area();
  ops.show_window("noteliste", true);
  return {};
}

namespace {

Reply note_list_open(const CallContext&, const Json&) {
  if (auto opened = open_note_list_window(); !opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

Reply note_list_close(const CallContext& ctx, const Json&) {
  // The command is obeyed only when it comes from the list window itself; from another window it
  // does nothing and still succeeds.
  if (ctx.window == "noteliste") desktop_ops().destroy_window("noteliste");
  return Json(nullptr);
}

}  // namespace

Result<std::filesystem::path> check_note_path(std::string_view path) {
  // Just the file name of the given path is used and the folder is put in front below:
  // "/other/a.md" means "a.md" in the notes folder. Names that are no note's are refused before
  // the disk is asked.
  const std::string name = fs::path(path_from_page(path)).filename().native();
  if (name.empty() || name == "." || name == ".." || !is_note_name(name)) {
    return fail(trs("Det er ikke en note.", "That is not a note."));
  }
  auto folder = notes_folder();
  if (!folder) return std::unexpected(folder.error());
  fs::path candidate = *folder / name;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) {
    return fail(trs("Noten findes ikke længere. Måske er den flyttet eller slettet.",
                    "The note no longer exists. It may have been moved or deleted."));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(trs("Det er en mappe, ikke en note.", "That is a folder, not a note."));
  }
  return candidate;
}

// ---- The note window's commands -------------------------------------------------------

namespace {

// Reads or changes the note's placement under the lock and writes the table
// back; a poisoned lock leaves the table alone.
template <class Change>
void update_placement(std::string_view path, Change&& change) {
  // change runs with the placements lock held, so it must not open windows or call functions that
  // take the lock. Pointers it finds in the map must not be kept after it returns.
  auto held = notes_state().placements.lock();
  if (!held) return;
  ensure_placements(**held);
  change((**held)->entries, note_key(path));
  save_placements(***held);
}

void close_note_window(std::string_view label) {
  // The records go first and the window last, so the destroyed event that follows finds nothing
  // left to undo.
  forget_open_note(label);
  forget_window(label);
  const NoteWindowOps& ops = note_window_ops();
  if (ops.destroy) ops.destroy(label);
}

void announce_notes_changed() {
  emit_event("notes-changed", Json(nullptr), "noteliste");
  emit_event("notes-changed", Json(nullptr), "noteoversigt");
  refresh_tray();
}

}  // namespace

void drop_untouched_notes() {
  // The paths are copied because update_placement and the removal of files should not run under
  // the lock on the open windows.
  std::vector<std::string> paths;
  if (auto held = notes_state().note_windows.lock()) {
    for (const auto& [label, path] : **held) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    if (!remove_if_untouched(path)) continue;
    update_placement(path, [](PlacementMap& map, const std::string& key) { map.erase(key); });
  }
}

namespace {

Reply note_close(const CallContext& ctx, const Json& args) {
  const bool empty = args.at("empty").get<bool>();
  if (auto path = note_for_window(ctx.window)) {
    // An empty note loses its entry altogether; another one is marked closed and keeps its place
    // for the next time it is opened.
    update_placement(*path, [&](PlacementMap& map, const std::string& key) {
      if (empty) {
        map.erase(key);
      } else if (Placement* p = find_note_entry(map, key)) {
        p->open = false;
      }
    });
    struct stat st {};
    // The page's word that the note is empty is not enough: the file is removed only if it is a
    // regular file of zero bytes on the disk.
    if (empty && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(path->c_str());
    }
  }
  close_note_window(ctx.window);
  announce_notes_changed();
  return Json(nullptr);
}

Reply note_delete(const CallContext& ctx, const Json&) {
  if (auto path = note_for_window(ctx.window)) {
    // The Trash comes first. If the move fails, the command returns with the placement and the
    // window as they were, so the text is still on the screen.
    if (auto moved = move_to_trash(*path); !moved) {
      return fail(trs("Kunne ikke lægge i papirkurven: ", "Could not move to the Trash: ") +
                  moved.error());
    }
    update_placement(*path, [](PlacementMap& map, const std::string& key) { map.erase(key); });
  }
  close_note_window(ctx.window);
  announce_notes_changed();
  return Json(nullptr);
}

Reply note_on_top(const CallContext& ctx, const Json& args) {
  const bool on = args.at("on").get<bool>();
  const NoteWindowOps& ops = note_window_ops();
  if (ops.set_on_top) ops.set_on_top(ctx.window, on);
  if (ops.apply_style) ops.apply_style(ctx.window);
  // The keeper puts back only what it raised itself: this choice is the user's.
  keeper_forget_note(ctx.window);
  if (auto path = note_for_window(ctx.window)) {
    update_placement(*path, [&](PlacementMap& map, const std::string& key) {
      if (Placement* p = find_note_entry(map, key)) p->on_top = on;
    });
  }
  return Json(nullptr);
}

std::uint32_t clamp_pixels(double v) {
  // Written as a negated test so that NaN also ends here, together with zero and negative values.
  // Values at or above the 32-bit limit stop at the limit.
  if (!(v > 0)) return 0;
  if (v >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(v);
}

Reply note_roll(const CallContext& ctx, const Json& args) {
  const bool rolled = args.at("rolled").get<bool>();
  auto path = note_for_window(ctx.window);
  if (!path) return Json(nullptr);
  std::optional<std::uint32_t> stored_h;
  update_placement(*path, [&](PlacementMap& map, const std::string& key) {
    if (Placement* p = find_note_entry(map, key)) {
      p->rolled = rolled;
      // The full height is read in the same locked step that sets the flag; it is what the window
      // returns to when unrolled.
      stored_h = p->h;
    }
  });
  const NoteWindowOps& ops = note_window_ops();
  std::uint32_t width = 300;
  if (auto size = ops.inner_size ? ops.inner_size(ctx.window) : std::nullopt; size) {
    width = static_cast<std::uint32_t>(std::max(0, size->first));
  }
  std::optional<double> scale;
  if (auto m = ops.window_monitor ? ops.window_monitor(ctx.window) : std::nullopt; m) {
    scale = m->scale;
  }
  std::uint32_t height = 0;
  // Heights here are device pixels. Rolling up at scale 1.5 gives 36 * 1.5 = 54. Unrolling uses
  // the stored height, or 280 * 1.5 = 420 for a note without an entry.
  if (rolled) {
    height = clamp_pixels(36 * scale.value_or(1.0));
  } else if (stored_h) {
    height = *stored_h;
  } else {
    height = clamp_pixels(280 * scale.value_or(1.0));
  }
  if (ops.resize) ops.resize(ctx.window, width, height);
  return Json(nullptr);
}

Reply note_state(const CallContext& ctx, const Json&) {
  auto path = note_for_window(ctx.window);
  // The answer is a pair, rolled first and on top second. A window without a note, or a note
  // without an entry, gets false for both.
  if (!path) return Json::array({false, false});
  bool rolled = false, on_top = false;
  update_placement(*path, [&](PlacementMap& map, const std::string& key) {
    if (Placement* p = find_note_entry(map, key)) {
      rolled = p->rolled;
      on_top = p->on_top;
    }
  });
  return Json::array({rolled, on_top});
}

Reply note_open(const CallContext&, const Json& args) {
  auto path = check_note_path(args.at("path").get<std::string>());
  if (!path) return std::unexpected(path.error());
  allow_path(path->native());
  if (auto opened = open_note_window(path->native(), true); !opened) {
    return std::unexpected(opened.error());
  }
  announce_notes_changed();
  return Json(nullptr);
}

Reply note_as_text(const CallContext& ctx, const Json&) {
  auto path = note_for_window(ctx.window);
  if (!path) return fail(trs("Noten er ikke længere åben.", "The note is no longer open."));
  // With a main window the note gets an editor window of its own. Without one the path is handed
  // over first and the main window shown after it.
  if (main_window_exists()) {
    if (auto opened = open_editor_window(*path); !opened) return std::unexpected(opened.error());
  } else {
    send_open_path(*path);
    show_main_window();
  }
  // Done after the text has been opened elsewhere: a failure above leaves the note open. The entry
  // is kept and only marked closed, so the note returns to its old place later.
  update_placement(*path, [](PlacementMap& map, const std::string& key) {
    if (Placement* p = find_note_entry(map, key)) p->open = false;
  });
  close_note_window(ctx.window);
  return Json(nullptr);
}

Reply confirm_note_delete(const CallContext& ctx, const Json&) {
  ConfirmRequest request;
  request.owner = ctx.window;
  request.title = trs("Slet note", "Delete note");
  request.text = trs("Vil du lægge noten i papirkurven?", "Move this note to the Trash?");
  request.accept = trs("Læg i papirkurven", "Move to Trash");
  request.refuse = trs("Behold noten", "Keep note");
  return Json(dialogs().confirm(request));
}

Reply note_trash(const CallContext& ctx, const Json& args) {
  auto path = check_note_path(args.at("path").get<std::string>());
  if (!path) return std::unexpected(path.error());
  ConfirmRequest request;
  request.owner = ctx.window;
  request.title = trs("Slet note", "Delete note");
  request.text = trs(
      "Vil du lægge noten i papirkurven? Du kan hente den igen under Papirkurven i listen.",
      "Move this note to the Trash? You can get it back under Trash in the list.");
  request.accept = trs("Læg i papirkurven", "Move to Trash");
  request.refuse = trs("Behold noten", "Keep note");
  if (!dialogs().confirm(request)) return Json(false);

  std::map<std::string, std::string, std::less<>> open;
  // A copy, because same_window_path may ask the disk and the wait below lasts for seconds.
  if (auto held = notes_state().note_windows.lock()) open = **held;
  // The same file under another spelling of its folder (a link, "./") is
  // the same note, as when its window was opened; the disk is asked only
  // after the lock is let go.
  std::optional<std::string> label;
  for (const auto& [l, p] : open) {
    if (same_window_path(p, path->native())) {
      label = l;
      break;
    }
  }
  const NoteWindowOps& ops = note_window_ops();
  if (label && ops.exists(*label)) {
    // The page saves its last words as it closes; the file goes only then.
    if (ops.request_close) ops.request_close(*label);
    // Looks every 20 ms for up to ten seconds. The clock is monotonic, so a change of the system
    // time does not alter the wait. If the window is still there afterwards, the file is left
    // where it is.
    const std::int64_t limit = monotonic_ms() + 10'000;
    while (ops.exists(*label) && monotonic_ms() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ops.exists(*label)) {
      return fail(trs("Kunne ikke lægge i papirkurven: Noten er stadig åben.",
                      "Could not move to the Trash: The note is still open."));
    }
    // The destroyed event may not have been handled yet; clearing the records here lets the steps
    // below see the note as closed.
    forget_open_note(*label);
    forget_window(*label);
  }
  struct stat st {};
  // An empty note removes itself as it closes.
  if (::lstat(path->c_str(), &st) == 0) {
    if (auto moved = move_to_trash(*path); !moved) {
      return fail(trs("Kunne ikke lægge i papirkurven: ", "Could not move to the Trash: ") +
                  moved.error());
    }
  }
  update_placement(path->native(),
                   [](PlacementMap& map, const std::string& key) { map.erase(key); });
  announce_notes_changed();
  return Json(true);
}

Reply notes_trashed(const CallContext&, const Json&) {
  auto folder = notes_folder();
  if (!folder) return std::unexpected(folder.error());
  auto items = trashed_notes_job(*folder);
  if (!items) return std::unexpected(items.error());
  Json out = Json::array();
  for (const TrashedNote& t : *items) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["deleted"] = t.deleted;
    out.push_back(std::move(j));
  }
  return out;
}

Reply note_restore(const CallContext&, const Json& args) {
  auto folder = notes_folder();
  if (!folder) return std::unexpected(folder.error());
  auto target = restore_note_job(*folder, args.at("id").get<std::string>());
  if (!target) return std::unexpected(target.error());
  allow_path(target->native());
  if (auto opened = open_note_window(target->native(), true); !opened) {
    return std::unexpected(opened.error());
  }
  announce_notes_changed();
  return Json(nullptr);
}

// The Trash's notes of the folder, each display name carrying its extension.
Result<std::vector<TrashItem>> notes_in_trash(const std::filesystem::path& folder) {
  auto listed = trash_list();
  if (!listed) return fail(listed.error());
  // Both sides are normalized, so a folder reached through a link still matches the origin
  // recorded in the Trash.
  const std::string mine = normalize_bin_path(folder);
  std::vector<TrashItem> out;
  for (TrashItem& item : *listed) {
    if (normalize_bin_path(item.origin_folder) != mine) continue;
    const std::string file = fs::path(item.id).filename().native();
    if (!is_note_name(file)) continue;
    // A display name may come without its extension, which is then taken from the stored file:
    // "List" with the file "List.md" becomes "List.md". The last three bytes are known to be the
    // extension, since is_note_name has passed the file.
    if (!is_note_name(item.name)) item.name += file.substr(file.size() - 3);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string normalize_bin_path(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that no longer exists has no canonical form, and the path is then used as given.
  // Trailing slashes are cut, but "/" itself stays.
  fs::path canonical = fs::canonical(path, ec);
  std::string text = utf8_lossy((ec ? path : canonical).native());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<std::vector<TrashedNote>> trashed_notes_job(const std::filesystem::path& folder) {
  auto items = notes_in_trash(folder);
  if (!items) return std::unexpected(items.error());
  std::vector<TrashedNote> out;
  for (const TrashItem& item : *items) {
    // A dot is sure to be found, because notes_in_trash gives back names that pass is_note_name.
    const auto dot = item.name.rfind('.');
    // Two names that are not UTF-8 may look alike; their ids must not.
    out.push_back({path_to_page(item.id), utf8_lossy(item.name.substr(0, dot)), item.deleted});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TrashedNote& a, const TrashedNote& b) { return a.deleted > b.deleted; });
  return out;
}

Result<std::filesystem::path> restore_note_job(const std::filesystem::path& folder,
                                               std::string_view id) {
  auto items = notes_in_trash(folder);
  if (!items) return std::unexpected(items.error());
  for (const TrashItem& item : *items) {
    // Compared in the page's form, the same form in which trashed_notes_job sent the id out.
    if (path_to_page(item.id) != id) continue;
    const fs::path target = folder / item.name;
    struct stat st {};
    // Looked at before restoring, so that the user gets a message that says what to do about the
    // name.
    if (::stat(target.c_str(), &st) == 0) {
      return fail(trs("Der findes allerede en note med samme navn. Omdøb den først.",
                      "A note with the same name already exists. Rename it first."));
    }
    auto restored = trash_restore(item.id);
    if (!restored) {
      return fail(trs("Noten kunne ikke hentes tilbage: ", "The note could not be restored: ") +
                  restored.error());
    }
    return *restored;
  }
  return fail(trs("Noten ligger ikke længere i papirkurven.",
                  "The note is no longer in the Trash."));
}

void register_note_window_commands() {
  bind_command("note_trash", note_trash);
  bind_command("notes_trashed", notes_trashed);
  bind_command("note_restore", note_restore);
  bind_command("confirm_note_delete", confirm_note_delete);
  bind_command("note_close", note_close);
  bind_command("note_delete", note_delete);
  bind_command("note_on_top", note_on_top);
  bind_command("note_roll", note_roll);
  bind_command("note_state", note_state);
  bind_command("note_open", note_open);
  bind_command("note_as_text", note_as_text);
}

Json note_entry_json_for_testing(const NoteEntry& e) { return note_entry_json(e); }

void register_note_list_commands() {
  bind_command("notes_list", notes_list);
  bind_command("note_list_open", note_list_open);
  bind_command("note_list_close", note_list_close);
  register_note_window_commands();
}

}  // namespace penvik
