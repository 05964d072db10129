// Desktop notes: the notes state, the note windows (opening a note in a
// window of its own at its stored place, the cascade, the ready report and
// the bookkeeping when a window goes), and the placements kept in noter.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/lock.h"
#include "core/result.h"

namespace penvik {

// ---- Placements ----------------------------------------------------------------

// One note's place: the outer position and inner size in physical pixels, and
// whether it was open, held on top and rolled up. While rolled, `h` keeps the
// unrolled height.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool open = false;
  bool on_top = false;
  bool rolled = false;
  bool operator==(const Placement&) const = default;
};

// Note key -> placement.
using PlacementMap = std::map<std::string, Placement, std::less<>>;

// The table as the run holds it.
struct PlacementTable {
  PlacementMap entries;
  // The file was there but could not be read: it keeps its bytes and is not
  // written in this run.
  bool keep_file = false;
};

// The key of a note: its path's text as the page gets it (not lower-cased:
// paths compare exactly here, and the key stays a path that can be opened).
std::string note_key(std::string_view path);

// KX_TEST exactly "1": "noter.json" in KX_NOTER_DIR when that is set, else
// "noter-test.json" in the data folder; otherwise "noter.json" in the data folder.
Result<std::filesystem::path> notes_file_path();
// The strict reader: one JSON object of placements, each an object with all
// seven members or an array of exactly seven values; any fault rejects all.
Result<PlacementMap> read_notes_file(std::string_view text);
// The file's text: two-space indentation, members in their fixed order, no
// line break after the last brace; "{}" for an empty table.
Result<std::string> write_notes_file(const PlacementMap& table);

// Loads the table on first use (the caller holds the `placements` lock). A
// missing file gives an empty table; a damaged one is moved aside as
// "noter.json.bad" (logged); one that cannot be read stays and is not
// written this run (logged).
void ensure_placements(std::optional<PlacementTable>& slot);
// Writes the whole table; a failure is logged, never answered.
void save_placements(const PlacementTable& table);
Placement* find_note_entry(PlacementMap& table, std::string_view key);

// ---- Notes state ----------------------------------------------------------------

// The prepared spare note window: its label and whether its page waits for a note.
struct SpareNote {
  std::optional<std::string> label;
  bool ready = false;
};

using LabelSet = std::set<std::string, std::less<>>;

// Each table behind a lock of its own; no operation holds two of them.
struct NotesState {
  Poisonable<std::optional<PlacementTable>> placements;
  // Label -> the note's path as it was opened, one per existing note window.
  Poisonable<std::map<std::string, std::string, std::less<>>> note_windows;
  Poisonable<LabelSet> focus_on_ready;
  Poisonable<LabelSet> bottom_on_ready;
  // Label -> native window handle (X11 window id).
  Poisonable<std::map<std::string, unsigned long, std::less<>>> window_handles;
  // Label -> monotonic ms at registration, until its page reports ready.
  Poisonable<std::map<std::string, std::int64_t, std::less<>>> opening;
  Poisonable<SpareNote> spare;
  std::atomic<std::uint32_t> next_label{0};
  std::atomic<std::uint32_t> move_generation{0};
};

NotesState& notes_state();

// Shorthands of the fields other modules read.
Poisonable<SpareNote>& spare_note_slot();
Poisonable<std::map<std::string, std::string, std::less<>>>& open_note_windows();
// The number of open note windows; 0 while the record is poisoned.
std::size_t open_note_count();
// The spare note window's label, if there is one; none while poisoned.
std::optional<std::string> spare_note_label();

// ---- Window operations -----------------------------------------------------------

// A monitor: whole area and work area in physical pixels, and its scale.
struct NoteMonitor {
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1;
};

struct NoteWindowSpec {
  std::string label;
  std::string title;
  double width = 300, height = 280;  // logical pixels
  bool on_top = false;
};

// What the notes ask of the windows. The shell fills them; tests record.
struct NoteWindowOps {
  std::function<bool(std::string_view label)> exists;
  std::function<Status(const NoteWindowSpec& spec)> build;
  std::function<void(std::string_view label, std::string_view title)> set_title;
  std::function<std::optional<std::pair<int, int>>(std::string_view label)> outer_position;
  std::function<std::optional<std::pair<int, int>>(std::string_view label)> inner_size;
  std::function<void(std::string_view label, int x, int y)> move;
  std::function<std::optional<std::vector<NoteMonitor>>()> monitors;
  std::function<std::optional<NoteMonitor>(std::string_view label)> window_monitor;
  std::function<std::optional<NoteMonitor>()> primary_monitor;
  std::function<std::optional<unsigned long>(std::string_view label)> native_handle;
  std::function<void(std::string_view label, bool focus)> show;
  std::function<void(std::string_view label)> show_at_bottom;
  std::function<void(std::string_view label)> apply_style;
  std::function<std::optional<bool>(std::string_view label)> minimized;
  std::function<void(std::string_view label)> destroy;
  std::function<void(std::string_view label, bool on)> set_on_top;
  // Asks the page to close (it saves first).
  std::function<void(std::string_view label)> request_close;
  // Physical pixels.
  std::function<void(std::string_view label, std::uint32_t width, std::uint32_t height)> resize;
};
NoteWindowOps shell_note_window_ops();
const NoteWindowOps& note_window_ops();
// Tests: replaces the operations; `std::nullopt` restores the shell's.
void set_note_window_ops_for_testing(std::optional<NoteWindowOps> ops);

// ---- Note windows ------------------------------------------------------------------

// Opens the note in a window of its own, or shows the window that has it.
// `focus`: the user asked for this note (it takes the focus when ready).
Status open_note_window(std::string_view path, bool focus);
Status build_note_window(const NoteWindowSpec& spec);
void register_note_window(std::string_view label, std::string_view path, bool focus);
void track_note_window(std::string_view label);
void cascade_note_window(std::string_view label);
void forget_open_note(std::string_view label);
std::optional<std::string> note_for_window(std::string_view label);
// The program ends: every open note still empty goes, file and place, as it
// does when its window closes.
void drop_untouched_notes();
// The title of a note's window: its file name without the extension.
std::string note_window_title(std::string_view path);
// Whether a stored corner shows on a monitor of this position and size.
bool corner_visible(std::int32_t x, std::int32_t y, const NoteMonitor& monitor);
// A window's frame in physical pixels.
struct WindowBox {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};
// The box unchanged when it lies inside one of the work areas; else made to
// fit `home`'s work area (at most its size) and centred there.
WindowBox keep_in_work_area(const WindowBox& box, const std::vector<NoteMonitor>& monitors,
                            const NoteMonitor& home);
// Moves (and shrinks) the note list window into the work area when it lies outside.
void keep_note_list_in_work_area();
// "app_ready" of a note window: logs the time it took, shows it (at the
// bottom, or with the focus when the user asked for it).
void note_window_ready(std::string_view label);
// Records a newly opened note window's place as open.
void store_note_geometry(std::string_view path, std::string_view label);
// A note window was moved or resized: the table follows at once, the file
// 500 ms after the last of a burst.
void note_window_moved(std::string_view label);
// Thread body of the delayed save.
void save_note_placements_later(std::uint32_t generation, std::int64_t deadline_ms);

// ---- Creating notes ------------------------------------------------------------

// Documents/Penvik/Noter (or Notes in English, by the language at each call),
// created with its parents; KX_NOTER_DIR instead when KX_TEST is exactly
// "1". A notes folder outside every library makes Documents/Penvik one.
Result<std::filesystem::path> notes_folder();
// "YYYY-MM-DD HH.MM" of a time in ms since 1970, in local time.
std::string note_stem(std::int64_t wall_ms);
// An empty note named after the local time, opened in its window with the
// focus; the note list and the overview hear of it.
Status create_note();
// `create_note` as a task; a failure is logged after "ny note: ".
void spawn_new_note_task();
// Binds "note_new" and "note_spare".
void register_note_commands();

// Start-up: loads the table and writes it back; the number of notes.
std::size_t load_notes_at_start();

// Reopens the notes recorded as open, without the focus, after dropping the
// places of notes whose file is certainly gone. Start-up runs it as a task;
// the tray's "show all notes" sends those it brings back to the bottom.
void restore_note_windows(bool at_start);
// Start-up's restore, as a blocking task.
void spawn_restore_note_windows();
// Prepares a hidden spare note window after `delay_s` seconds, once no note
// window is opening (at most a minute later); none under KX_SCENARIE.
void prewarm_spare_note(int delay_s);
// The preparation thread's body; `deadline_ms` on the monotonic clock.
void prewarm_note_window(std::int64_t deadline_ms);
// The claimed spare's page did not take its note: the spare goes and the
// note opens in a window of its own.
void replace_spare_note(std::string_view label, std::string_view path, bool focus);
void spare_note_watchdog(std::string label, std::string path, bool focus, std::int64_t deadline_ms);
// The new-note action (true) or the note-list action (false), as a task; a
// failure is logged after "springliste: ".
void spawn_note_start_argument(bool new_note);
// The global hot-key for a new note, on a thread of its own.
void start_note_hotkey();

// The window events that concern notes: moves and resizes of note windows,
// and any destroyed window.
struct WindowEvent;
void notes_window_event(const WindowEvent& event);

// Tests only: a fresh notes state (an old one stays allocated for threads
// still holding it), and the number of delayed saves still waiting.
void reset_notes_for_testing();
int pending_note_saves_for_testing();
// Waits until start-up's restore tasks have ended.
void wait_for_note_restores_for_testing();

// ---- The notes list ------------------------------------------------------------------

// One note as the note list shows it.
struct NoteEntry {
  std::string path;  // as the page gets it (path_to_page)
  std::string title;  // at most 120 characters
  std::string text;   // without comments, trimmed, at most 20,000 characters
  std::uint64_t modified = 0;  // ms since 1970 (0 before)
  bool open = false;
  std::optional<std::string> color;
};

// The value of the first colour tag when it is a word of a-z; else none.
std::optional<std::string> note_color_tag(std::string_view text);
// One listing entry, or none when it is not a readable note. `open` holds
// the exact paths of the open note windows.
std::optional<NoteEntry> read_note_entry(const std::filesystem::path& path,
                                         const std::set<std::string, std::less<>>& open);
// Every note of the folder (not its sub-folders), newest first; equal times
// keep the listing's order.
Result<std::vector<NoteEntry>> list_notes_job(const std::filesystem::path& folder,
                                              const std::set<std::string, std::less<>>& open);
// Tests: how long ago a note's file must have last changed for its entry to
// be kept for the next listing (2 s; 0 keeps every entry).
void set_note_list_settle_for_testing(std::int64_t ns);
// Focuses the note list window, or makes it (400 x 600, at least 300 x 320).
Status open_note_list_window();
// The note of that file name in the notes folder, when it is there; `path`
// is in the page's form (path_from_page).
Result<std::filesystem::path> check_note_path(std::string_view path);
// Tests: the record as the page gets it.
Json note_entry_json_for_testing(const NoteEntry& e);
// The form in which two folders are compared: canonical when it can be had,
// without trailing slashes; exact, no case folding.
std::string normalize_bin_path(const std::filesystem::path& path);
struct TrashedNote {
  std::string id;  // the trash item's id as the page gets it (path_to_page)
  std::string name;
  std::int64_t deleted = 0;  // seconds since 1970
};
// The notes of this folder in the Trash, latest first.
Result<std::vector<TrashedNote>> trashed_notes_job(const std::filesystem::path& folder);
// Puts the note back; its path, or a message.
Result<std::filesystem::path> restore_note_job(const std::filesystem::path& folder,
                                               std::string_view id);
// Binds the commands of the note windows.
void register_note_window_commands();
// Binds "notes_list", "note_list_open" and "note_list_close".
void register_note_list_commands();

}  // namespace penvik
