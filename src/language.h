// The process-wide interface language and the Danish/English message pairs.
#pragma once

#include <string>
#include <string_view>

namespace penvik {

// True when the interface shows English; one flag for the whole process.
bool ui_english();
void set_ui_english(bool english);

// Picks the Danish or the English text of a message pair.
inline std::string_view tr(std::string_view da, std::string_view en) {
  return ui_english() ? en : da;
}
inline std::string trs(std::string_view da, std::string_view en) {
  return std::string(tr(da, en));
}

}  // namespace penvik
