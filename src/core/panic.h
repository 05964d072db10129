// Internal errors that cannot be handled. One hook for the whole process
// writes "FEJL panic (<file>:<line>): <message>" to the log, then hands the
// error to the hook installed before it (by default: a note on stderr).
// Afterwards the thread that hit the error ends: on the main thread the
// process exits with code 101; a background thread started through
// spawn_guarded_thread unwinds to its top and ends alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace penvik {

struct PanicInfo {
  std::optional<std::string> message;  // absent when the payload was not text
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the one it replaced.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Set-up's first act: wraps the present hook in one that logs first, sets a
// terminate handler for exceptions that escape, and handlers for the fatal
// signals (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) that log one line,
// "FEJL panic (signal): SIGSEGV", so that the next start asks about the crash
// as after a panic, before the signal ends the process. A second call does
// nothing.
void install_panic_hook();

// Where a fatal signal's line goes: the log file of the data folder as it is
// now. install_panic_hook calls it; call it again when HOME changes (tests).
void remember_crash_log_path();

// The log line: "FEJL panic (file:line): " and the message cut to 300 characters.
std::string panic_log_line(const PanicInfo& info);

// Raises an internal error here. Runs the hook, then ends the process (main
// thread, exit code 101) or unwinds the calling background thread.
[[noreturn]] void panic_here(std::string_view message,
                             std::source_location where = std::source_location::current());

// Runs `body`, catching its failures (panic_here, escaping exceptions) after
// the hook has logged them. False when it failed. For the tops of background
// threads and of tasks on a pool, so one failure ends only that work.
bool run_guarded(const std::function<void()>& body);

// Starts a background thread whose failures (panic_here, escaping exceptions)
// end the thread alone, after the hook has logged them. A thread that cannot
// be started is itself an internal error.
std::thread spawn_guarded_thread(std::string name, std::function<void()> body);

// The self-test: KX_TEST and KX_PANIK both present (any value).
bool panic_self_test_wanted();
// The self-test thread's body: waits, then raises "testnedbrud (KX_PANIK)".
void run_panic_self_test(std::chrono::milliseconds delay = std::chrono::seconds(3));
// Set-up: starts the self-test on a detached thread when it is wanted.
void start_panic_self_test_if_wanted();

}  // namespace penvik
