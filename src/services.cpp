/*
 * Both functions have empty bodies, so calling either changes nothing.
 */
#include "services.h"

namespace penvik {

void restore_synk_status() {}

void hook_main_context_menu() {}

}  // namespace penvik
