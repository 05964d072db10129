// The desktop portal as GTK asks for it while the application starts. GTK
// waits on the portal with the bus's 25-second limit, several times over: a
// portal that can be started but never answers would hold the first window
// for minutes. Asked once, briefly, a portal that does not answer is left out
// of the run (GTK then goes on as on a desktop without one) and logged once.
#pragma once

#include <string>

namespace penvik {

// From here on GTK's requests for the portal are checked first.
void guard_desktop_portal();

// How long the portal has to answer its first question.
inline constexpr int kPortalAnswerMs = 3000;

}  // namespace penvik
