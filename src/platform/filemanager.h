// Showing an entry in the desktop's file manager: the entry selected in its
// folder through the file manager's D-Bus interface (FileManager1), else the
// folder opened by the desktop's default handler. No shell is involved.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

// Fails with the text of the last error when the entry does not exist or
// neither way worked.
Status show_in_file_manager(const std::filesystem::path& path);

// Tests only: stands in for the desktop's default handler that opens a
// folder's URI (empty: the real one).
void set_folder_opener_for_testing(std::function<Status(std::string_view uri)> opener);

}  // namespace penvik
