/*
 * Runs the claude tool for a request: a detached thread feeds it the prompt, the calling thread
 * reads its output, and a watchdog thread waits for the time limit. Whatever stops a request early
 * (the watchdog, claude_cancel or a newer request) kills the process group, which ends the stream
 * and so wakes the reader. read_stream cuts the output into lines, read_line turns them into
 * progress or an outcome, and run_claude then winds down and picks the message. The init line that
 * names the sign-in must come before the result line.
 */
#include "ai/claude.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/language.h"
#include "core/states.h"
#include "core/text.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kShownAddress = 70;
constexpr std::size_t kLongQuery = 61;
constexpr std::size_t kErrorChars = 200;

ClaudeState& claude_state() {
  if (ManagedStates* states = managed_states(); states && states->claude) return *states->claude;
  static ClaudeState* fallback = new ClaudeState();
  return *fallback;
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

std::string stopped_text() {
  return trs("Claude stoppede uden at svare. Prøv igen.",
             "Claude stopped without answering. Try again.");
}

// The watchdog's one-way channel: the request says "done", or the watchdog
// stops the child at the time limit.
struct DoneSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
};

// Follows object keys down from `v`; null as soon as a step is no object or lacks the key. The
// pointer leads into `v`.
const Json* member_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> text_member(const Json& v, std::string_view key) {
  const Json* m = member_at(v, {key});
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The members the model gave twice inside `prefix`, rebased onto the answer.
std::vector<std::string> repeats_under(const std::vector<std::string>& repeated,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  // With the prefix "/structured_output", "/structured_output/cuts/0" becomes "/cuts/0", since
  // given_twice is asked with pointers that start at the answer. The slash test drops the prefix
  // itself and a sibling such as "/structured_outputs/x".
  for (const auto& p : repeated)
    if (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/')
      out.push_back(p.substr(prefix.size()));
  return out;
}

// Removes `piece` as often as it stands in front. The test for an empty piece matters: a string
// starts with the empty one, so the loop would never end.
std::string_view trim_leading(std::string_view s, std::string_view piece) {
  while (!piece.empty() && s.starts_with(piece)) s.remove_prefix(piece.size());
  return s;
}
std::string_view trim_trailing(std::string_view s, std::string_view piece) {
  while (!piece.empty() && s.ends_with(piece)) s.remove_suffix(piece.size());
  return s;
}

// What one stream line means for the request.
struct Reading {
  bool sign_in_confirmed = false;
  // A whole line that was no JSON the program can read (nested too deeply,
  // a raw control character): the answer may have been in it.
  bool unreadable = false;
  std::optional<AiResult> outcome;
};

// Handles one line; true when reading ends.
bool read_line(std::string_view line, Reading& r, const ProgressChannel& progress) {
  auto parsed = parse_json_noting_repeats(line);
  if (!parsed) {
    // Blank lines are passed over. Another unreadable line is noted but doesn't end reading, since
    // a later result line can still decide the outcome.
    if (!trim_white_space(line).empty()) r.unreadable = true;
    return false;
  }
  const Json& v = parsed->value;
  const auto type = text_member(v, "type");
  if (!type) return false;
  if (*type == "rate_limit_event") {
    send_progress(progress, UsageEvent{claude_usage_window(v, "five_hour"),
                                       claude_usage_window(v, "seven_day")});
  } else if (*type == "assistant") {
    const Json* content = member_at(v, {"message", "content"});
    if (content == nullptr || !content->is_array()) return false;
    for (const Json& item : *content) {
      // `contains` guards the lookup below: indexing a const object with a missing key is
      // undefined. An item without a type compares unequal to "tool_use" and is skipped.
      if (text_member(item, "type") != "tool_use" || !item.contains("input")) continue;
      if (auto step = tool_use_progress(text_member(item, "name").value_or(""), item["input"]))
        send_progress(progress, StepEvent{without_hidden_controls(*step)});
    }
  } else if (*type == "system") {
    if (text_member(v, "subtype") != "init") return false;
    // A missing apiKeySource compares unequal too, so a sign-in that isn't named ends the request
    // just as an API key does.
    if (text_member(v, "apiKeySource") == "none") {
      r.sign_in_confirmed = true;
      return false;
    }
    r.outcome = fail(
        trs("Claude ville bruge en API-nøgle i stedet for dit abonnement, så kaldet er stoppet.",
            "Claude wanted to use an API key instead of your subscription, so the request was "
            "stopped."));
    return true;
  } else if (*type == "result") {
    // The flag comes from an earlier init line, so a result that arrives without one is refused
    // even if it holds a well-formed answer.
    if (r.sign_in_confirmed) {
      r.outcome = claude_result(*parsed);
    } else {
      r.outcome = fail(trs(
          "Claude svarede uden at sige, hvilket login det brugte, så svaret er kasseret.",
          "Claude answered without saying which sign-in it used, so the answer was discarded."));
    }
    return true;
  }
  return false;
}

// Reads the stream line by line until it ends, a line is not UTF-8, or a
// line decides the outcome.
void read_stream(int fd, Reading& r, const ProgressChannel& progress) {
  std::vector<char> buffer(kReadBuffer);
  std::string pending;
  auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // UTF-8 is checked on a whole line because a read can stop in the middle of a character.
    if (!is_utf8(line)) {
      r.outcome = fail(answer_form_text());
      return true;
    }
    return read_line(line, r, progress);
  };
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // An answer beyond the services' cap is refused before it is read whole.
    total += static_cast<std::size_t>(n);
    if (total > kToolAnswerCap) {
      r.outcome = fail(answer_form_text());
      return;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      if (take_line(std::string_view(pending).substr(start, nl - start))) return;
      start = nl + 1;
    }
    // What follows the last newline waits for the next read: with "a", a newline and "b", the line
    // "a" is handled and "b" stays.
    pending.erase(0, start);
  }
  // The last line may lack its newline. A process killed in mid-line can also leave a fragment
  // here, which then counts as unreadable.
  if (!pending.empty()) take_line(pending);
}

}  // namespace

std::optional<stdfs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view rest(path);
  // With PATH "/usr/bin:bin:/opt", /usr/bin and /opt are tried and "bin" is skipped. The last
  // entry has no colon, so substr takes the whole rest and the loop breaks after it.
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry means the current folder: never searched.
    if (!dir.empty() && dir.front() == '/') {
      stdfs::path candidate = stdfs::path(std::string(dir)) / std::string(name);
      if (is_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<stdfs::path> find_tool(std::string_view name) {
  if (auto found = find_in_path(name)) return found;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    stdfs::path local = stdfs::path(home) / ".local" / "bin" / std::string(name);
    if (is_file(local)) return local;
  }
  return std::nullopt;
}

Result<stdfs::path> find_claude_exe() {
  if (auto found = find_tool("claude")) return *found;
  return fail(trs(
      "Claude er ikke installeret på pc'en. Det kræver Claude-programmet og et Claude Pro- eller "
      "Max-abonnement.",
      "Claude is not installed on this PC. It needs the Claude app and a Claude Pro or Max "
      "subscription."));
}

void kill_claude_child(ClaudeJob& job) {
  // run_claude takes the child out under this same lock before it waits for it, so a kill can't
  // hit a process id that was reaped and given to another process.
  std::lock_guard lock(job.mutex);
  if (job.child) job.child->kill_group();
}

double claude_usage_window(const Json& line, std::string_view window) {
  const Json* v = member_at(line, {"rate_limit_info", "unifiedWindows", window, "utilization"});
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

std::optional<std::string> tool_use_progress(std::string_view name, const Json& input) {
  if (name == "WebSearch") {
    if (auto query = text_member(input, "query")) return trs("Søger: ", "Searching: ") + *query;
    return std::nullopt;
  }
  if (name != "WebFetch") return std::nullopt;
  const auto url = text_member(input, "url");
  if (!url) return std::nullopt;
  std::string_view shown = *url;
  // Drops the scheme, then cuts at a second "://", so an address that carries another inside it is
  // shown up to the inner scheme's name.
  if (const auto scheme = shown.find("://"); scheme != std::string_view::npos) {
    shown.remove_prefix(scheme + 3);
    if (const auto second = shown.find("://"); second != std::string_view::npos)
      shown = shown.substr(0, second);
  }
  shown = trim_leading(shown, "www.");
  std::string text = trs("Læser ", "Reading ");
  const std::string_view head = first_scalars(shown, kShownAddress);
  text += head;
  if (head.size() < shown.size()) text += " \u2026";
  // Counts the bytes after the first "?" of the full address, not of the shortened one: 60 add no
  // remark, 61 do.
  if (const auto q = url->find('?'); q != std::string::npos && url->size() - q - 1 >= kLongQuery)
    text += trs(" (lang adresse med data i)", " (long address with data in it)");
  return text;
}

AiResult claude_result(const JsonRead& line) {
  const Json& v = line.value;
  const Json* is_error = member_at(v, {"is_error"});
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
    const auto why = text_member(v, "result");
    // Keys are masked before the text is cut to length; cut first, a key split at the end could
    // lose the shape mask_keys looks for.
    return fail(trs("Claude svarede med en fejl: ", "Claude answered with an error: ") +
                (why ? std::string(first_scalars(mask_keys(*why), kErrorChars))
                     : trs("ukendt fejl", "unknown error")));
  }
  if (const Json* structured = member_at(v, {"structured_output"});
      structured && structured->is_object())
    return JsonRead{*structured, repeats_under(line.repeated, "/structured_output")};
  if (auto text = text_member(v, "result")) {
    // Takes the object as bare text or inside a json code fence; line breaks left where the fences
    // stood are white space to JSON. The repeats need no rebasing here, as the text is the answer
    // itself.
    std::string_view rest = trim_white_space(*text);
    rest = trim_trailing(trim_leading(rest, "```json"), "```");
    if (auto parsed = parse_json_noting_repeats(rest); parsed && parsed->value.is_object())
      return *parsed;
  }
  return fail(answer_form_text());
}

AiResult run_claude(const AiRequest& request) {
  auto exe = find_claude_exe();
  if (!exe) return std::unexpected(exe.error());
  auto data = data_folder();
  if (!data) return std::unexpected(data.error());
  const stdfs::path workdir = *data / "claude";
  if (auto made = make_dirs(workdir, 0700); !made) {
    return fail(trs("Claudes arbejdsmappe kunne ikke laves: ",
                    "Claude's working folder could not be created: ") +
                errno_text(made.error()));
  }

  const std::string tools = request.web_search ? "WebSearch,WebFetch" : "";
  ChildSpec spec;
  spec.argv = {exe->string(),
               "-p",
               "--restricted",
               "--model",
               "sonnet",
               "--output-format",
               "stream-json",
               "--verbose",
               "--json-schema",
               schema_text(request.schema),
               "--tools",
               tools,
               "--allowedTools",
               tools,
               "--permission-mode",
               "dontAsk",
               "--no-session-persistence",
               "--strict-mcp-config",
               "--setting-sources",
               "",
               "--settings",
               R"({"disableAllHooks":true})",
               "--disable-slash-commands"};
  // The tool answers on the user's subscription, never on a key from the environment.
  spec.set_env = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  spec.unset_env = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  spec.cwd = workdir;
  spec.pipe_stdin = true;
  spec.pipe_stdout = true;
  auto started = Child::start(spec);
  if (!started)
    return fail(trs("Claude kunne ikke startes: ", "Claude could not be started: ") +
                started.error().message);
  OwnedFd input = started->take_stdin();
  OwnedFd output = started->take_stdout();
  if (!output) return fail(trs("Claude svarede ikke.", "Claude did not answer."));

  auto job = std::make_shared<ClaudeJob>();
  job->child.emplace(std::move(*started));
  job->window = request.window;
  auto done = std::make_shared<DoneSignal>();
  std::jthread watchdog;
  try {
    // A thread of its own writes the prompt: written here, a long prompt could fill the pipe while
    // the tool blocks on unread output, and neither would move on. The thread holds its own copy
    // of the prompt, so it may outlive the request.
    std::thread(feed_and_close, std::move(input), request.prompt).detach();
    watchdog = std::jthread([job, done, limit = request.time_limit] {
      std::unique_lock lock(done->mutex);
      if (!done->cv.wait_for(lock, limit, [&] { return done->done; })) {
        done->timed_out = true;
        kill_claude_child(*job);
      }
    });
  } catch (const std::system_error& e) {
    kill_claude_child(*job);
    return fail(trs("Claude kunne ikke startes: ", "Claude could not be started: ") + e.what());
  }

  {
    ClaudeState& state = claude_state();
    std::lock_guard lock(state.mutex);
    if (auto older = std::exchange(state.current, job)) {
      {
        std::lock_guard older_lock(older->mutex);
        // Noted before the kill, so the older request finds it once its stream has ended.
        older->taken_by = request.window;
      }
      kill_claude_child(*older);
    }
  }

  Reading reading;
  read_stream(output.get(), reading, request.progress);

  // Finish: pipe closed, watchdog told, child stopped and reaped, then the
  // state cleared unless a newer request took its place.
  output.reset();
  {
    std::lock_guard lock(done->mutex);
    done->done = true;
  }
  done->cv.notify_all();
  // Assigning an empty jthread joins the old one. `done` must be set and its mutex free by now, or
  // this would wait out the time limit or deadlock.
  watchdog = std::jthread();
  // Reading may have ended with the process still running, for example after a refused line, and
  // the wait below would then block.
  kill_claude_child(*job);
  // Taken out under the lock but waited for outside it, so a cancel or a newer request isn't held
  // up meanwhile.
  std::optional<Child> child;
  {
    std::lock_guard lock(job->mutex);
    child = std::exchange(job->child, std::nullopt);
  }
  if (child) child->wait();
  {
    ClaudeState& state = claude_state();
    std::lock_guard lock(state.mutex);
    if (state.current == job) state.current.reset();
  }
  // An outcome already read wins over a takeover or a time limit that came after it.
  if (reading.outcome) return std::move(*reading.outcome);
  std::optional<std::string> taken_by;
  {
    std::lock_guard lock(job->mutex);
    taken_by = job->taken_by;
  }
  if (taken_by && *taken_by != request.window)
    return fail(trs("Claude stoppede, fordi et nyere kald fra et andet vindue tog over. Claude "
                    "kører ét kald ad gangen. Prøv igen, når det er færdigt.",
                    "Claude stopped because a newer request from another window took its place. "
                    "Claude runs one request at a time. Try again when it is done."));
  if (taken_by)
    return fail(trs("Claude stoppede, fordi et nyere kald tog over. Prøv igen.",
                    "Claude stopped because a newer request took its place. Try again."));
  // The watchdog is gone: its flag is read without a race.
  if (reading.unreadable && !done->timed_out) return fail(answer_form_text());
  // The time limit and a process that ended without a result line lead here. After the time limit
  // unreadable lines don't count, since the kill itself can cut a line short.
  return fail(stopped_text());
}

void register_claude_commands() {
  bind_command("claude_cancel", [](const CallContext& ctx, const Json&) -> Reply {
    ClaudeState& state = claude_state();
    std::lock_guard lock(state.mutex);
    // Only the window that started the request can stop it.
    if (state.current && state.current->window == ctx.window) kill_claude_child(*state.current);
    // Replies null whether or not anything was stopped. The cancelled request clears `current`
    // itself once its stream has ended.
    return Json(nullptr);
  });
}

}  // namespace penvik
