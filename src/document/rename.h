// Renaming the open text: a new text takes its name from its first line once
// the writer has gone on to the next one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace penvik {

// Renames the text open in `window` and moves its records along; the new
// path, or one finished message with nothing renamed. With `numbered`, a
// taken name is tried again with " 2" to " 9".
Result<std::filesystem::path> rename_open_document(std::string_view window,
                                                   const std::filesystem::path& path,
                                                   std::string_view new_name, bool numbered);

// "rename_open_document".
void register_rename_commands();

}  // namespace penvik
