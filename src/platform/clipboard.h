// Plain text with a NUL on the clipboard. GTK hands the web view only the
// part before the first NUL; the rest of such a text would be lost on paste.
// While the clipboard holds one, the pages get "clipboard-text" with
// {cut: the part they will see, text: the whole text without its NULs};
// after any other change {cut: null}.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace penvik {

struct ClipboardText {
  std::string cut;   // what a paste gives the page
  std::string text;  // the whole text, NULs left out
};

// For clipboard bytes offered as UTF-8 text: none when they hold no NUL.
std::optional<ClipboardText> clipboard_text_with_nul(std::string_view bytes);

// Follows the clipboard from here on (main thread, GTK ready).
void watch_clipboard_text();

// The primary selection: the text last selected in any program, which a
// middle click pastes. Asks its owner for the text; `done` runs later on the main thread with the
// text (valid UTF-8, NULs left out), or none when no program offers text.
void read_primary_text(std::function<void(std::optional<std::string>)> done);

}  // namespace penvik
