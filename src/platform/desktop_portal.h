// The desktop portal as GTK asks for it while the application starts. GTK
// waits on the portal with the bus's 25-second limit, several times over: a
// portal that can be started but never answers would hold the first window
// for minutes. Asked once, briefly, a portal that does not answer is left out
// of the run (GTK then goes on as on a desktop without one) and logged once.
#pragma once

#include <functional>
#include <string>

namespace penvik {

// From here on GTK's requests for the portal are checked first.
void guard_desktop_portal();

// Calls `changed` on the main context each time the desktop's colour scheme
// (light or dark, as the portal's settings tell it) changes. A switch of the
// scheme leaves GTK's theme name as it was, so it is watched on its own.
void watch_colour_scheme(std::function<void()> changed);

// How long the portal has to answer its first question.
inline constexpr int kPortalAnswerMs = 3000;

}  // namespace penvik
