// The text a window shows when its page has loaded ("initial_document"),
// and the welcome texts a first start puts into the Documents folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "command.h"

namespace penvik {

// The argument joined to the base folder (an absolute argument replaces it),
// with "." and ".." resolved by name only, without following links.
std::filesystem::path resolve_path(std::string_view argument, const std::filesystem::path& base);

// Whether no settings file existed when the process started (never under
// KX_TEST). Set once; a second call leaves the first value.
void note_first_start(bool first);
bool first_start();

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

// Binds "initial_document". Notes a first start from the settings file when
// start-up has not done so yet.
void register_starttext_commands();

// Tests only: forget the first-start note and the once-per-run marker.
void reset_start_text_for_testing();

}  // namespace penvik
