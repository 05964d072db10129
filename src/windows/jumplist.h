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
// favourites (ASCII letter case ignored), at most eight.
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
// Under KX_TEST only when KX_SPRINGLISTE names a text (then that text alone).
void refresh_jump_list();

// Tests only: waits until every started build has finished.
void wait_for_jump_list_for_testing();

}  // namespace penvik
