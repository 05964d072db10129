#include "start/services.h"

namespace penvik {

void hook_main_context_menu() {}

}  // namespace penvik
