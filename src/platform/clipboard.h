// Plain text with a NUL on the clipboard. GTK hands the web view only the
// part before the first NUL; the rest of such a text would be lost on paste.
// While the clipboard holds one, the pages get "clipboard-text" with
// {cut: the part they will see, text: the whole text without its NULs};
// after any other change {cut: null}.
#pragma once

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

}  // namespace penvik
