// Small commands of the application core: what the pages learn about the
// program ("app_info", "test_mode"), opening things in other programs
// ("open_url", "open_licenses", "write_feedback_mail"), forgetting an
// unfinished transcript, and the window commands "app_ready",
// "toggle_fullscreen" and "restore_document_window".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// The maker's address for feedback by e-mail.
inline constexpr std::string_view kFeedbackAddress = "feedback@penvik.dk";

// "Debian GNU/Linux 12 (bookworm)": PRETTY_NAME of /etc/os-release, else
// "Linux". Stands where the program reports its system's version.
std::string system_version_text();

// The percent-encoding of the feedback link: ASCII letters, digits and
// "-._~" stay, every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The "mailto:" link "write_feedback_mail" opens for this subject.
std::string feedback_mail_link(std::string_view subject);

// The licence text the program carries: the shipped text, then the notices of
// the software packages built into the interface.
std::string licence_text();

// What these commands need of the windows and the desktop beyond the desktop
// operations. Each member may be left empty: the full-screen question then
// fails, and opening uses the desktop's default handler.
struct AppShellHooks {
  std::function<std::optional<bool>(std::string_view label)> is_fullscreen;
  std::function<void(std::string_view label, bool on)> set_fullscreen;
  // Hands a URI to the desktop's default handler; the failure's text.
  std::function<Status(std::string_view uri)> open_uri;
};
void set_app_shell_hooks(AppShellHooks hooks);

// Milliseconds since the run began, as "app_ready" logs them.
void set_run_clock(std::function<std::int64_t()> since_start_ms);

// A window's page ended with its process and loads again: its next
// "app_ready" sends it "page-restored" (payload null), so that it can tell
// the writer.
void remember_page_lost(std::string_view label);

// Binds "app_info", "test_mode", "open_url", "open_licenses",
// "write_feedback_mail", "app_ready", "toggle_fullscreen" and
// "restore_document_window".
void register_app_commands();

}  // namespace penvik
