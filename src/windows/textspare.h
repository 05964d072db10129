// The prepared text window: one hidden "tekst-" window whose page has loaded
// and waits for a text, kept ready as the spare note window is, so that a
// text opened in a new window (a second start above all) shows without
// waiting for a web view, its page and its start modules. It is made once a
// text window of its own has shown beside the main window (a second text),
// and replaced after each claim; one text alone keeps none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace penvik {

// How long a claimed window has to show its text before it is replaced.
inline constexpr int kTextSpareAnswerMs = 5000;
// After a text window of its own is shown, before one is prepared beside it.
inline constexpr int kTextSpareFirstDelayMs = 3000;

// Prepares one on the main loop after `delay_ms`, unless one is there, a
// quit is under way, or, under KX_TEST, KX_TEKSTARK is not "1".
void prepare_text_spare(int delay_ms);

// "app_ready" from a "tekst-" window. True when it is the prepared window
// waiting for a text: it is ready now and stays hidden. A claimed window
// that shows its text has the next one prepared a little later.
bool text_spare_ready(std::string_view label);

// Hands `path` to the ready prepared window, which opens it and shows
// itself ("text-claim"). False when none is ready.
bool claim_text_spare(std::string_view path);

// The prepared window's label while it waits for a text, ready or not.
std::optional<std::string> text_spare_label();

// A quit: the prepared window goes and is not replaced.
void drop_text_spare();

// The window with this label was destroyed.
void forget_text_spare(std::string_view label);

void reset_text_spare_for_testing();

}  // namespace penvik
