// The launcher's jump list: the favourite and recent texts and the two note
// tasks as Desktop Actions of a user .desktop file
// ($XDG_DATA_HOME/applications/<id>.desktop, which launchers show on the
// program's icon), and the recent texts in GtkRecentManager.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace penvik {

inline constexpr std::size_t kJumpListPerCategory = 8;

struct JumpListItems {
  std::vector<std::string> favourites;
  std::vector<std::string> recent;
};

// Favourites: the starred texts that are existing files, in order, at most
// eight. Recent: the candidates that are existing files and not among those
// favourites (ASCII letter case ignored), at most eight. Either only when it
// may be offered (may_offer_recent: no emergency copy, no link turned
// outside the libraries).
JumpListItems pick_jump_list_items(const std::vector<std::string>& starred,
                                   const std::vector<std::string>& candidates);

std::filesystem::path jump_list_file();
// The .desktop text for the executable and the items: the installed entry
// with every key it has (MIME types, names, keywords, startup keys), the
// program named by its path (Exec, TryExec), and the texts as actions before
// the entry's own; the category names in the interface language. Paths that
// cannot be written safely into an Exec line are left out.
std::string jump_list_desktop_text(const std::filesystem::path& exe, const JumpListItems& items);

// Picks the items at once and writes the jump list on a thread of its own.
// The recent texts go into the desktop's list of recent files as well, but
// for a name that would not show as it is there (control characters,
// direction marks); the program's own items in that list that may not be
// offered any more are taken out. Under KX_TEST only when KX_SPRINGLISTE
// names a text (then that text alone).
void refresh_jump_list();

// The desktop's recent file at `from` now lies at `to` (a text the program
// moved or renamed). Nothing where the program hands no recent files over.
void move_recent_file(const std::string& from, const std::string& to);

// The text at `path` is no recent file of the desktop's any more (the
// program removed it). Nothing where the program hands no recent files over.
void remove_recent_file(const std::string& path);

// Tests only: the desktop's recent files are handed over without the
// program's GTK application (the test brings a display and runs the main
// loop).
void hand_over_recent_files_for_testing(bool on);

// Tests only: waits until every started build has finished.
void wait_for_jump_list_for_testing();

}  // namespace penvik
