/*
 * Sends the user's feedback and crash reports as JSON, and works out from the log whether a crash
 * still waits for an answer. The bound commands lead to handlers that gather log lines, add
 * version details and pass the body to post_to_service. A crash is known by its log time:
 * crash_pending compares the latest one with the time in the marker file, which answer_crash
 * writes. Both must therefore search the same stretch of log and agree on how a time is written as
 * digits.
 */
#include "update/feedback.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"
#include "start/app.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// The crash question looks this far back, and so does its answer.
constexpr std::size_t kCrashWindow = 2'000;
constexpr std::size_t kCrashReportLines = 300;
constexpr std::size_t kFeedbackLogLines = 200;

// A file that cannot be opened gives an empty text, so read_log_tail can join the two logs without
// first asking whether both exist.
std::string read_file_lossy(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  // File names in the log need not be UTF-8: such bytes become U+FFFD.
  return utf8_lossy(s.str());
}

// An unsigned decimal of up to 128 bits: an optional "+", then digits only.
std::optional<LogTime> read_decimal(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+" ends here too, as nothing is left after it.
  if (digits.empty()) return std::nullopt;
  LogTime value = 0;
  constexpr LogTime kMax = ~LogTime{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since the unsigned value would wrap silently. With a largest value
    // of 255, 25 followed by 5 passes, as (255 - 5) / 10 is 25, while 25 followed by 6 fails, as
    // (255 - 6) / 10 is 24.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

Json with_versions(Json message) {
  message["version"] = kProductVersion;
  // The key keeps the name the service reads.
  message["windows"] = system_version_text();
  return message;
}

// Turns the outcome of a post into a command's reply: an error is passed on, success becomes a
// JSON null.
Reply answer(const Status& sent) {
  if (!sent) return std::unexpected(sent.error());
  return Json(nullptr);
}

Reply send_feedback(const CallContext&, const Json& args) {
  const std::string typed = args.value("message", std::string());
  // A view into `typed`, which has to outlive it; the body below gets its own copy.
  const std::string_view message = trim_white_space(typed);
  if (message.empty()) return fail(trs("Skriv først en besked.", "Write a message first."));
  const std::string reply_to = args.value("replyTo", std::string());
  Json body = Json::object();
  body["besked"] = std::string(cut_chars(message, 5'000));
  body["svar"] = std::string(cut_chars(trim_white_space(reply_to), 200));
  body = with_versions(std::move(body));
  // The key is present either way, with an empty text when the log was not asked for.
  body["log"] = args.value("includeLog", false) ? read_log_tail(kFeedbackLogLines) : "";
  return answer(post_to_service("/feedback", body));
}

Reply answer_crash(const CallContext&, const Json& args) {
  // The crash is looked for as far back as the question looked, so that the
  // answer to it is always recorded.
  const auto crash = last_panic_time(read_log_tail(kCrashWindow));
  // The marker is written before anything is sent and also when the user declines, so a failed
  // post does not bring the same question back. Its content is replaced, as one time is enough:
  // crashes up to it count as answered.
  if (const auto marker = crash_marker_path(); crash && marker) {
    std::ofstream(*marker, std::ios::binary | std::ios::trunc) << log_time_text(*crash);
  }
  if (!args.value("send", false)) return Json(nullptr);
  Json report = with_versions(Json::object());
  report["log"] = read_log_tail(kCrashReportLines);
  return answer(post_to_service("/fejl", report));
}

bool crash_pending() {
  const auto crash = last_panic_time(read_log_tail(kCrashWindow));
  if (!crash) return false;
  // Zero stands for "nothing answered yet", and is also what a missing or unreadable marker comes
  // to.
  LogTime answered = 0;
  if (const auto marker = crash_marker_path()) {
    std::ifstream in(*marker, std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    answered = read_decimal(trim_white_space(s.str())).value_or(0);
  }
  // Strictly later, so the answered crash itself does not ask again: with 1700 in the marker, a
  // latest crash at 1700 gives false and one at 1701 gives true.
  return *crash > answered;
}

}  // namespace

Status post_to_service(std::string_view path, const Json& value) {
  const ServiceEndpoint service = service_endpoint(Service::maker);
  HttpRequest request;
  request.method = "POST";
  // `path` brings its own leading slash, as nothing is put between it and the base.
  request.url = service.base + std::string(path);
  request.headers.push_back({"content-type", "application/json"});
  request.body = to_compact(value);
  request.user_agent = std::string("PenVik/") + kProductVersion;
  request.time_limit = std::chrono::seconds(20);
  request.ca_file = service.ca_file;
  const auto response = http_exchange(request);
  if (!response)
    return fail(trs("Beskeden kunne ikke sendes. Er computeren på nettet?",
                    "The message could not be sent. Is the computer online?"));
  const int status = response->status;
  // Success is the 2xx range alone; a redirect status ends in the general error below, with its
  // number shown.
  if (status >= 200 && status <= 299) return {};
  if (status == 429)
    return fail(trs("Der er sendt mange beskeder på kort tid. Prøv igen om lidt.",
                    "Many messages were sent in a short time. Try again in a moment."));
  const std::string code = std::to_string(status);
  return fail(trs("Beskeden kunne ikke sendes (fejl " + code + ").",
                  "The message could not be sent (error " + code + ")."));
}

std::string read_log_tail(std::size_t count) {
  const auto data = data_folder();
  if (!data) return {};
  const stdfs::path dir = *data / "log";
  const std::string text =
      read_file_lossy(dir / "penvik.1.log") + read_file_lossy(dir / "penvik.log");
  // Views into `text`, so they are joined into `out` while it still exists.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The "\r" goes only where a "\n" followed it; on an unfinished last line it stays as text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // With 250 lines and a count of 200 this starts at index 50; with fewer lines than asked for it
  // starts at 0 and takes them all.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<LogTime> parse_log_time(std::string_view line) {
  // Without a blank, find gives npos and the whole line is tried as a number.
  return read_decimal(line.substr(0, line.find(' ')));
}

std::optional<LogTime> last_panic_time(std::string_view text) {
  std::optional<LogTime> latest;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find(" FEJL panic") != std::string_view::npos) {
      // Compares times instead of taking the last match, so the result does not depend on the
      // order of the lines. A panic line whose time does not read is passed over.
      if (const auto time = parse_log_time(line); time && (!latest || *time > *latest))
        latest = time;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return latest;
}

std::optional<stdfs::path> crash_marker_path() {
  const auto data = data_folder();
  if (!data) return std::nullopt;
  return *data / "log" / "fejl-besvaret.txt";
}

std::string log_time_text(LogTime time) {
  std::string digits;
  // Digits come out lowest first and are reversed afterwards: 305 gives "503", then "305". The
  // loop runs at least once so that zero becomes "0" and not an empty text, which read_decimal
  // would refuse.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(time % 10)));
    time /= 10;
  } while (time != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void register_feedback_commands() {
  bind_command("send_feedback", send_feedback);
  bind_command("answer_crash", answer_crash);
  bind_command("crash_pending",
               [](const CallContext&, const Json&) -> Reply { return Json(crash_pending()); });
  // Uses the same line count as send_feedback, so the caller gets as much of the log as a message
  // would carry.
  bind_command("feedback_log", [](const CallContext&, const Json&) -> Reply {
    return Json(read_log_tail(kFeedbackLogLines));
  });
}

}  // namespace penvik
