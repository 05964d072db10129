// Small Unicode helpers for UTF-8 text shared by several modules.
#pragma once

#include <string_view>

namespace penvik {

// The text without Unicode White_Space at either end; invalid bytes count as
// text. Empty when nothing else is left.
std::string_view trim_white_space(std::string_view text);

}  // namespace penvik
