// Commands that only tests reach: the bridge answers them only under KX_TEST.
#pragma once

namespace penvik {

// "test_echo" (answers its arguments), "test_fail" (`message`, optional `kind`),
// "test_progress" (`count` records on `progress` from another thread, then the count),
// "test_allow_asset" (`path`, `recursive`), "test_emit" (`name`, `payload`),
// "test_window_visible" (`label`), "test_refused_navigations".
void register_shell_test_commands();

}  // namespace penvik
