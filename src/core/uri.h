// Percent-encoding as pages and the Trash use it.
#pragma once

#include <string>
#include <string_view>

namespace penvik {

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is. The result is raw bytes.
std::string percent_decode(std::string_view encoded);

}  // namespace penvik
