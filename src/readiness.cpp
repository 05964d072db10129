#include "readiness.h"

#include <cstdlib>
#include <cstring>

#include "platform/shell.h"

namespace penvik {
namespace {
bool test_mode_exactly_one() {
  const char* v = std::getenv("KX_TEST");
  return v && std::strcmp(v, "1") == 0;
}
}  // namespace

Reply app_ready(const CallContext& ctx, const Json& args) {
  (void)args;
  // Under test a window is shown but never takes the focus from the tester.
  show_window(ctx.window, !test_mode_exactly_one());
  return Json(nullptr);
}

void register_readiness_commands() { bind_command("app_ready", app_ready); }

}  // namespace penvik
