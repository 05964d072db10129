/*
 * Runs one AI request through a child process and turns whatever comes back into parsed JSON or
 * one finished message. run_codex makes a private run folder, hands over to run_in and removes the
 * folder whatever the outcome. run_in starts the child and lets two detached threads serve its
 * pipes while it polls for the exit. strict_schema and strip_nulls belong together: the first
 * makes optional properties required but nullable, the second takes the nulls that follow from
 * this out of the answer again. Runs share one piece of state, the counter g_runs.
 */
#include "ai/codex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "ai/claude.h"
#include "ai/prompt.h"
#include "core/datafolder.h"
#include "core/language.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kReadPiece = 4096;
constexpr std::size_t kKeptError = 16384;
constexpr std::size_t kDetailLength = 200;
// The pause between two looks at the child, and also the least time the error reader gets after
// the exit.
constexpr auto kPoll = std::chrono::milliseconds(100);

// Part of the run folder's name, so two runs of this process begun in the same millisecond still
// get different folders.
std::atomic<std::uint64_t> g_runs{0};

std::string timed_out_text() {
  return trs("ChatGPT svarede ikke i tide.", "ChatGPT did not answer in time.");
}

// Changes the schema in place: {"type":"string"} becomes {"type":["string","null"]}, and a type
// list gets "null" only when it lacks it.
void make_nullable(Json& schema) {
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string() && *type != "null") {
      *type = Json::array({*type, "null"});
    } else if (type->is_array() &&
               std::find(type->begin(), type->end(), Json("null")) == type->end()) {
      type->push_back("null");
    }
  }
  // An enum limits the values on its own, so null must be listed here too; widening "type" alone
  // would still rule it out.
  if (auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    if (std::none_of(choices->begin(), choices->end(), [](const Json& c) { return c.is_null(); }))
      choices->push_back(nullptr);
  }
}

// The last line holding more than white space, cut to 200 characters, or
// "ukendt fejl".
std::string error_detail(std::string_view text) {
  // Points into `text` and is copied on return. For "one\r\ntwo\n  \n" it ends on "two", as the
  // blank third line does not replace it.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_white_space(line).empty()) last = line;
    start = next;
  }
  if (!last) return trs("ukendt fejl", "unknown error");
  return std::string(first_scalars(*last, kDetailLength));
}

// Takes a whole error output or a one-line message made here; either is reduced to its last line
// with content.
std::string error_message(std::string_view outcome) {
  return trs("ChatGPT svarede med en fejl: ", "ChatGPT answered with an error: ") +
         mask_keys(error_detail(outcome));
}

Status write_schema(const stdfs::path& file, const std::string& text) {
  // O_CLOEXEC keeps the descriptor out of a child that another thread may start meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto failed = [](int err) {
    return fail(trs("Skemaet kunne ikke gemmes: ", "The schema could not be saved: ") +
                std::strerror(err));
  };
  if (fd < 0) return failed(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the error from write is saved first.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error can first show up at close, so its result counts as part of saving.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// The answer file's text; nothing when it cannot be read, and the form
// message when it holds more than a service may answer or is no UTF-8.
std::optional<Result<std::string>> read_answer(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the cap: when the read fills the buffer, the file is known to be too large
  // without reading the rest.
  std::string text(kToolAnswerCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Tests bad() and not fail(), since a file shorter than the buffer sets the fail bit in the
  // normal case.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kToolAnswerCap) return fail(answer_form_text());
  if (!is_utf8(text)) return fail(answer_form_text());
  return text;
}

// From a made run folder on: the tool's answer text, or the finished message.
Result<std::string> run_in(const stdfs::path& run, const stdfs::path& exe,
                           const AiRequest& request) {
  const stdfs::path schema_file = run / "skema.json";
  const stdfs::path answer_file = run / "svar.json";
  if (auto written = write_schema(schema_file, schema_text(strict_schema(request.schema)));
      !written)
    return std::unexpected(written.error());

  send_progress(request.progress,
                StepEvent{trs("Venter på svar fra ChatGPT", "Waiting for an answer from ChatGPT")});

  ChildSpec spec;
  // web_search is set in both cases, so the tool's own default does not decide. The prompt is not
  // among the arguments, where the system's length limit would apply to it.
  spec.argv = {exe.string(),
               "exec",
               "--ignore-user-config",
               "--skip-git-repo-check",
               "--sandbox",
               "read-only",
               "--ephemeral",
               "-c",
               "features.shell_tool=false",
               "-c",
               "features.unified_exec=false",
               "--output-schema",
               schema_file.string(),
               "-o",
               answer_file.string(),
               "-c",
               request.web_search ? R"(web_search="live")" : R"(web_search="disabled")",
               "-"};
  // The tool runs on the user's sign-in, never on a key from the environment.
  spec.unset_env = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  spec.cwd = run;
  spec.pipe_stdin = true;
  spec.pipe_stderr = true;
  auto child = Child::start(spec);
  if (!child) {
    return fail(error_message(
        trs("ChatGPT-hjælpen kunne ikke startes: ", "ChatGPT help could not be started: ") +
        child.error().message));
  }

  // The reader thread owns the promise and its pipe, so it can outlive this call when the wait
  // below gives up. A future from std::async would block in its destructor instead.
  std::promise<std::string> errors;
  std::future<std::string> error_text = errors.get_future();
  try {
    // Both pipes are served away from this thread: a tool that fills its error pipe before it has
    // read the whole prompt would otherwise stall against us. std::thread copies the prompt, so
    // the detached thread does not depend on `request`.
    std::thread(feed_and_close, child->take_stdin(), request.prompt).detach();
    std::thread([pipe = child->take_stderr(), done = std::move(errors)]() mutable {
      done.set_value(read_child_output(std::move(pipe)));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(error_message(
        trs("ChatGPT-hjælpen kunne ikke startes: ", "ChatGPT help could not be started: ") +
        e.what()));
  }

  // The steady clock does not jump when the system time is set.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (true) {
    // Two layers: an error means the poll itself failed, an empty optional that the child still
    // runs.
    auto polled = child->poll();
    if (polled && *polled) {
      status = **polled;
      break;
    }
    if (!polled || std::chrono::steady_clock::now() - start >= request.time_limit) {
      // The whole group goes, so the error reader sees its pipe close.
      child->kill_group();
      child->wait();
      return fail(timed_out_text());
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Something the tool left running may hold its error output open: the
  // reader gets what is left of the time limit.
  const auto left = request.time_limit - (std::chrono::steady_clock::now() - start);
  std::string stderr_text;
  // With 30 ms left the reader still gets 100 ms; with 40 s left the wait ends as soon as it is
  // done. If it is not ready, stderr_text stays empty and a failed run reports "unknown error".
  if (error_text.wait_for(std::max<std::chrono::nanoseconds>(left, kPoll)) ==
      std::future_status::ready)
    stderr_text = error_text.get();
  if (exit_code(status) == 0) {
    // A file that is too large or not UTF-8 returns its own message here; only an unreadable one
    // falls through to the next line.
    if (auto answer = read_answer(answer_file)) return std::move(*answer);
    return fail(error_message(trs("ChatGPT gav intet svar.", "ChatGPT gave no answer.")));
  }
  return fail(error_message(stderr_text));
}

}  // namespace

Result<stdfs::path> find_codex_exe() {
  if (auto found = find_tool("codex")) return *found;
  return fail(trs("ChatGPT-hjælpen kræver OpenAIs Codex-program og et ChatGPT-abonnement.",
                  "ChatGPT help needs OpenAI's Codex app and a ChatGPT subscription."));
}

// With properties a and b and only a required, a keeps its type, b also accepts null, and
// "required" becomes [a, b]. The recursion follows "properties" and "items"; schemas under other
// keywords are copied as they are.
Json strict_schema(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json out = schema;
  if (auto props = out.find("properties"); props != out.end() && props->is_object()) {
    std::set<std::string> required;
    if (auto req = out.find("required"); req != out.end() && req->is_array()) {
      for (const Json& name : *req)
        if (name.is_string()) required.insert(name.get<std::string>());
    }
    Json rewritten = Json::object();
    std::vector<std::string> names;
    for (const auto& [name, sub] : props->items()) {
      Json strict = strict_schema(sub);
      if (!required.contains(name) && strict.is_object()) make_nullable(strict);
      rewritten[name] = std::move(strict);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    *props = std::move(rewritten);
    // Members are added to `out` only after the last use of `props`, which an insert might
    // invalidate.
    out["required"] = names;
    out["additionalProperties"] = false;
  }
  if (auto items = out.find("items"); items != out.end()) *items = strict_schema(*items);
  return out;
}

// {"a":1,"b":null,"c":[null,{"d":null}]} becomes {"a":1,"c":[null,{}]}. Array elements keep their
// positions.
Json strip_nulls(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items())
      if (!member.is_null()) out[name] = strip_nulls(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(strip_nulls(e));
    return out;
  }
  return value;
}

std::string read_child_output(OwnedFd pipe) {
  std::string kept;
  char piece[kReadPiece];
  while (true) {
    const ssize_t n = ::read(pipe.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Room falls to 0 once the limit is reached, but reading goes on so the child never blocks on
    // a full pipe. With 16,000 bytes kept and 4,096 read, 384 are added.
    const std::size_t room = kKeptError - std::min(kKeptError, kept.size());
    kept.append(piece, std::min(room, static_cast<std::size_t>(n)));
  }
  pipe.reset();
  // Converted once at the end, because a character may be split between two pieces.
  return utf8_lossy(kept);
}

AiResult run_codex(const AiRequest& request) {
  auto exe = find_codex_exe();
  if (!exe) return std::unexpected(exe.error());
  auto data = data_folder();
  if (!data) return std::unexpected(data.error());
  const stdfs::path workdir = *data / "ai-codex";
  auto folder_failed = [](int err) {
    return fail(
        trs("Arbejdsmappen kunne ikke laves: ", "The working folder could not be created: ") +
        std::strerror(err));
  };
  if (auto made = make_dirs(workdir, 0700); !made) return folder_failed(made.error());
  // A negative clock value would put an extra minus sign into the name.
  const std::int64_t ms = std::max<std::int64_t>(0, wall_ms());
  const stdfs::path run = workdir / (std::to_string(getpid()) + "-" + std::to_string(ms) + "-" +
                                     std::to_string(g_runs.fetch_add(1)));
  // This folder alone, and it must be new.
  if (::mkdir(run.c_str(), 0700) != 0) return folder_failed(errno);

  auto outcome = run_in(run, *exe, request);
  // With an error code remove_all reports failure without throwing, so a folder that cannot be
  // removed does not cost the answer, which is already in memory.
  std::error_code ec;
  stdfs::remove_all(run, ec);
  if (!outcome) return std::unexpected(outcome.error());
  auto parsed = parse_json_answer(*outcome);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->value = strip_nulls(parsed->value);
  return parsed;
}

}  // namespace penvik
