// The note list window made in advance: hidden, its page loaded and drawn,
// so that opening the list only shows it. Prepared a while after start for
// a writer who has notes, and again after each close of the list.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"

namespace penvik {

inline constexpr int kNoteListStartDelayMs = 25000;
inline constexpr int kNoteListAgainDelayMs = 3000;

// The note list window: "noteliste", 400 x 600, at least 300 x 320.
WindowSettings note_list_settings();

// Makes the list hidden after `delay_ms` on the main loop unless it exists
// or a quit is under way; none under KX_TEST unless KX_NOTELISTE_KLAR is "1".
void prepare_note_list(int delay_ms);

// The hidden prepared list stops being one: the title it was made with,
// when it was one.
std::optional<std::string> take_prepared_note_list();

// Whether the note list window is a hidden prepared one.
bool note_list_prepared();

// The note list window was destroyed: the next one is prepared.
void note_list_gone();

void reset_prepared_note_list_for_testing();

}  // namespace penvik
