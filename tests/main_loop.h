// Tests that wait for answers delivered through the GLib main context.
#pragma once

#include <glib.h>

namespace penvik::testing {

// Iterates the default main context until `done` holds; gives up after a
// generous limit so a broken build fails instead of hanging.
template <typename Pred>
bool run_until(Pred done, guint limit_ms = 60'000) {
  bool timed_out = false;
  guint timer = g_timeout_add(
      limit_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

}  // namespace penvik::testing
