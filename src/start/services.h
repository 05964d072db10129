// Start-up entry points of services whose own modules are not built yet.
// Each does the least its service must at start and, where the service
// logs, says in one line what it did not do. Their modules take them over.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace penvik {

// The main window's native context menu; the page contract is not built yet.
void hook_main_context_menu();

}  // namespace penvik
