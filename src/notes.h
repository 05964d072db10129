// Desktop notes as start-up, quitting and a second start need them: the notes
// file (noter.json in the data folder) with each note's placement, the spare
// note window's slot, and the note actions. The note windows themselves are
// not built yet; those entry points do the least and say so in the log.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "lock.h"
#include "result.h"

namespace penvik {

// Note path -> its placement, kept as the JSON the notes file holds.
using NotePlacements = std::map<std::string, Json, std::less<>>;

// noter.json in the data folder; when KX_TEST is "1", noter-test.json.
Result<std::filesystem::path> notes_file_path();
// The map of a notes file's text, or an error when the text is not a JSON
// object whose values are objects.
Result<NotePlacements> read_notes_file(std::string_view text);
// The notes file's text for a map.
Result<std::string> write_notes_file(const NotePlacements& notes);

// The loaded map; empty until start-up has read the notes file.
Poisonable<std::optional<NotePlacements>>& note_placements();

// The hidden spare note window kept ready for the next new note.
struct SpareNote {
  std::optional<std::string> label;
  bool ready = false;
};
Poisonable<SpareNote>& spare_note_slot();

// The note windows open now: window label -> the note's path and flag. Its
// number of entries is the tray's note count.
struct OpenNote {
  std::string path;
  bool flag = false;
};
Poisonable<std::map<std::string, OpenNote, std::less<>>>& open_note_windows();
// The number of open note windows; 0 while the record is poisoned.
std::size_t open_note_count();
// The spare note window's label, if there is one; none while poisoned.
std::optional<std::string> spare_note_label();

// Start-up: reads the notes file into `note_placements` unless loaded, and
// writes it back. A file that exists but cannot be read or parsed is kept
// (renamed to noter.json.bad, logged) and never replaced by an empty map.
// Answers the number of notes.
std::size_t load_notes_at_start();

// Opens the windows of the notes recorded as open (start-up: as a task).
void restore_note_windows(bool at_start);
// Prepares a hidden spare note window after `delay_s` seconds.
void prewarm_spare_note(int delay_s);
// The new-note action (true) or the note-list action (false), as a task.
void spawn_note_start_argument(bool new_note);
// The global hot-key for a new note, on a thread of its own.
void start_note_hotkey();

// Tests only: forgets the loaded map and the spare.
void reset_notes_for_testing();

}  // namespace penvik
