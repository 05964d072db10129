// Commands that only tests reach: the bridge answers them only under KX_TEST.
#pragma once

namespace penvik {

// "test_echo" (answers its arguments), "test_fail" (`message`, optional `kind`),
// "test_progress" (`count` records on `progress` from another thread, then the count),
// "test_answer_later" (`text` repeated `times` times, or with `list` that many small
// records, answered from another thread after `after_ms`),
// "test_allow_asset" (`path`, `recursive`), "test_emit" (`name`, `payload`),
// "test_window_visible" (`label`), "test_refused_navigations", "test_windows",
// "test_window_title" (`label`), "test_window_dark" (`label`),
// "test_close_window" (`label`: a close request as the window manager makes it),
// "test_window_position" (`label`: [x, y] in physical pixels, or null),
// "test_draft" (`label`: the backend's copy of the window's text, or null).
void register_shell_test_commands();
// "test_open_note" (`label` beginning "note-": a note window on the note page,
// recorded as an open note), "test_show_desktop" (`on`), "test_activate_window"
// (`label`), "test_x11_window" (`label`: its X11 window id, or null),
// "test_keeper_raised" (the notes the desktop keeper raised).
void register_keeper_test_commands();
// "test_note_open" (`path`, `focus`: opens the note's window as the note
// commands do), "test_eval" (`label`, `script`: a function body run in that
// window's page; answers its value as JSON).
void register_note_test_commands();

}  // namespace penvik
