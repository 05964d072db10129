// Text files on disk: writing files the program owns.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"

namespace penvik {

// Writes `bytes` to a sibling ".<name>.kx.tmp", flushes it, renames it over
// `target` and flushes the folder. A failed write leaves the old file whole.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace penvik
