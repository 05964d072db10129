#include "spelling/own_words.h"

#include <algorithm>
#include <array>

namespace penvik {
namespace {

// Exact spellings: a name is a name only with its capital.
constexpr std::array<std::string_view, 39> kOwnWords = {
    // The program's name and its forms in both languages.
    "Penvik", "Penviks", "Penvik's", "Penvik\u2019s",
    // The file format the texts are written in ("Vis kun ren markdown").
    "Markdown", "Markdowns", "markdown",
    // Key names as the shortcut help and the texts write them.
    "Ctrl", "Alt", "Shift", "Super", "Esc", "Tab", "Enter", "Backspace", "F1", "F2", "F3", "F4",
    "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "PgUp", "PgDn",
    // The language models and the audio tool the texts name.
    "ChatGPT", "FFmpeg",
    // The interface's own terms that the dictionaries lack: "Sluk wifi i Ro
    // på", "Turn off Wi-Fi in Quiet mode", "Strikethrough", "Standfirst".
    "wifi", "Wi-Fi", "Strikethrough", "strikethrough", "Standfirst", "standfirst",
    // The English texts are written in British English; an American
    // checker lacks these of their words ("title, status and colour").
    "colour", "synchronised"};

}  // namespace

bool is_own_word(std::string_view word) {
  return std::find(kOwnWords.begin(), kOwnWords.end(), word) != kOwnWords.end();
}

bool own_word_or_compound(std::string_view word,
                          const std::function<bool(std::string_view)>& check) {
  if (is_own_word(word)) return true;
  const auto hyphen = word.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return false;
  if (!is_own_word(word.substr(0, hyphen))) return false;
  std::string_view rest = word.substr(hyphen + 1);
  if (rest.empty()) return false;
  return own_word_or_compound(rest, check) || check(rest);
}

}  // namespace penvik
