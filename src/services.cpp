#include "services.h"

namespace penvik {

void start_update_check() {}

void restore_synk_status() {}

void hook_main_context_menu() {}

}  // namespace penvik
