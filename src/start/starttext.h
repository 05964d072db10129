// The text a window shows when its page has loaded ("initial_document"),
// and the welcome texts a first start puts into the Documents folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/command.h"

namespace penvik {

// The argument joined to the base folder (an absolute argument replaces it),
// with "." and ".." resolved by name only, without following links.
std::filesystem::path resolve_path(std::string_view argument, const std::filesystem::path& base);

// On a first start, once per run: writes the welcome text and the guide of
// the interface language into the product folder (never over an existing
// file), makes the folder a library, and gives the welcome text's path.
std::optional<std::filesystem::path> write_welcome_texts();

// The product folder: "Penvik" in the Documents folder.
std::optional<std::filesystem::path> product_folder();

// The built-in texts, LF newlines: the welcome text and the guide of one
// language, with their file names.
struct StartText {
  std::string_view file_name;
  std::string_view text;
};
StartText welcome_text(bool english);
StartText guide_text(bool english);

// Binds "initial_document".
void register_starttext_commands();

// Tests only: stands in for start-up's first-start note (none: start-up's
// own), and forgets the once-per-run marker.
void set_first_start_for_testing(std::optional<bool> first);
void reset_start_text_for_testing();

}  // namespace penvik
