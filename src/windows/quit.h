// Quitting for real: a handshake with every window so each can save first,
// and the end of the desktop session, when the pages are told to save at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace penvik {

// Starts a quit: destroys the spare note window, records every other window
// but the note list and the note overview as pending, and sends
// "quit-requested" with `anyway` (absent counts as false).
void begin_quit(std::optional<bool> anyway);

// The calling window has saved; the process exits with code 0 when no
// pending window is left.
void quit_answered(std::string_view label);
// The calling window stopped the quit.
void quit_cancelled(std::string_view label);
// A window was destroyed: it is no longer waited for.
void quit_window_gone(std::string_view label);
// A window's page cannot answer (its process ended, or it could not take
// "quit-requested"): it counts as answered, and what it typed that its file
// lacks is kept as an emergency copy. True when a quit is in progress.
bool quit_page_lost(std::string_view label);

// The labels still pending, or none when no quit is in progress.
std::optional<std::set<std::string>> pending_quit_labels();
// Asked for by "install_update_now"; read by the update installer at exit.
bool restart_after_update();

// The end of the desktop session: runs `pump` (one pass over waiting
// main-loop work) so that keys already pressed reach their pages, sends each
// window "flush-requested" with the number of key presses its page has been
// handed ({"keys": n}; the page saves once it has seen them all), then pumps
// and waits until every window of `windows` (those holding a text) answered
// "flush_done", or 3 seconds passed without a sign that a page is getting
// on ("flush_progress", any call from a page, a save being written; the
// pages' processes using processor time, up to 10 s after the last of
// those), or 25 seconds in all. `wait` waits for the
// next main-loop work (at most 10 ms), so an answer is taken as it comes;
// without it, 10 ms sleeps. A window counts as saved only when its answer
// says neither that some of its typing was left out ({"complete": false})
// nor that it went to an emergency copy instead of the file ({"copy": true}).
// A window that did not answer in time has the backend's copy of its text
// saved instead (save_window_copy); it is not counted as saved, as keys its
// page had not taken in are not in that copy. A window that did not answer,
// or not completely, is named in the log, and what it typed that its file
// lacks is kept as an emergency copy, named in the log as well.
struct FlushOutcome {
  std::uint64_t answers = 0;  // windows that saved all of their typing
  std::uint64_t expected = 0;
  std::vector<std::string> missing;
  std::vector<std::string> incomplete;
  std::vector<std::string> from_copy;  // saved from the backend's copy
  // Answered, with the typing in an emergency copy, not in the file (it
  // changed outside, a link now leads elsewhere): named in the log.
  std::vector<std::string> copied;
};
FlushOutcome flush_for_session_end(const std::set<std::string>& windows,
                                   const std::function<void()>& pump,
                                   const std::function<void()>& wait = {});
// Hooks the GtkApplication's end-of-session query, and takes the session
// manager's EndSession and Stop from GTK (which would end at once): the
// windows save first, then EndSession is answered and the program ends,
// whether or not a query came before (set-up). Nothing when the application
// is not running.
void hook_session_end();
// SIGTERM, SIGHUP, SIGINT, SIGQUIT and SIGUSR2 (and SIGUSR1, see
// take_sigusr1) end the program as the end of the desktop session does (the
// windows save, within the same time limit), then exit with code 0; a second
// SIGINT during that wait stops it, and what a window has not saved is kept
// as an emergency copy. SIGPIPE and SIGXFSZ are ignored. Before the main
// loop runs.
void handle_process_signals();
// SIGUSR1 from another process ends the program as SIGTERM does; WebKit's
// own use of it (stopping its threads) still reaches WebKit's handler. Once,
// after WebKit has set that handler up.
void take_sigusr1();
// When the connection to the display is lost, what the pages handed over
// and their files lack is kept as emergency copies and the log says why the
// program ended. After GTK is up.
void watch_display_loss();
// The reason shown while the logout is held.
std::string session_end_reason();

// Binds "request_quit", "quit_app", "cancel_quit", "install_update_now", "flush_done" and
// "flush_progress".
void register_quit_commands();

// Tests only.
void reset_quit_for_testing();

}  // namespace penvik
