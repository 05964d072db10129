// The set-up hook: the program's start-up sequence, run once on the main
// thread when the event loop is ready, and the start arguments it applies last.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace penvik {

// The first process's command line, the program path first (kept by `run`).
void set_start_arguments(std::vector<std::string> args);
const std::vector<std::string>& start_arguments();

// Runs the steps in order. Every step but the tray is best effort; only a
// tray menu or icon that cannot be built fails start-up.
Status run_setup();

// The steps that need no window, in the same order and with the same
// conditions: panic hook, interface language, search index, library folders,
// version history. For running commands without the shell (tools/invoke).
void run_windowless_setup();

// True when this is a first start: no settings.json (or no data folder) and
// KX_TEST not set. Set once by set-up.
bool first_start();

// True when any argument, the program path included, is exactly "--skjult".
bool started_hidden(std::span<const std::string> args);

// What the start arguments ask for.
enum class StartAction { kMainWindow, kHidden, kNewNote, kNoteList };
StartAction start_action(std::span<const std::string> args);
// Applies them (hides the main window's view, starts a note action) and
// starts the safety timer.
void apply_start_arguments(std::span<const std::string> args);

// The folder of the Danish dictionary: resources/ordbog beside the executable.
std::filesystem::path dictionary_folder();

// Tests only.
void reset_setup_for_testing();
// Points the spelling step at another dictionary folder (none: the real one).
void set_dictionary_folder_for_testing(std::optional<std::filesystem::path> folder);

}  // namespace penvik
