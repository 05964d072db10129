// What every language-model connection shares: the providers with their ids
// and names, the request record, the progress records sent on a command's
// channel, and the answer schemas with their one written form.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/text.h"

namespace penvik {

// In this order: the order of the status list and of the automatic choice.
enum class Provider { claude, codex, gemini, mistral };
inline constexpr std::array<Provider, 4> kProviders{Provider::claude, Provider::codex,
                                                    Provider::gemini, Provider::mistral};

// "claude", "codex", "gemini", "mistral": the form in JSON, settings and KX_AI.
std::string_view provider_id(Provider provider);
// "Claude", "ChatGPT", "Gemini", "Mistral": the form the user sees.
std::string_view provider_name(Provider provider);

// Lenient: the id in any ASCII letter case, nothing trimmed.
std::optional<Provider> parse_provider(std::string_view text);
// Strict: exactly the lower-case id.
std::optional<Provider> parse_provider_strict(std::string_view text);
// Sets `member` of `object` to the id, or null for none.
void write_provider(Json& object, std::string_view member, std::optional<Provider> provider);

// One request as every connection takes it.
struct AiRequest {
  std::string prompt;  // already framed where it holds user text
  Json schema;         // a JSON Schema of the answer
  bool web_search = false;
  std::chrono::nanoseconds time_limit{};
  ProgressChannel progress;  // the command's channel; may be empty
  std::string window;        // label of the calling window
};

// A connection's answer: the parsed value, with the members the model gave
// twice (see JsonRead), or one finished message.
using AiAnswer = JsonRead;
using AiResult = Result<AiAnswer>;

struct StepEvent {
  std::string text;
};
struct UsageEvent {
  double five_hour = 0;
  double seven_day = 0;
};
using ProgressEvent = std::variant<StepEvent, UsageEvent>;

// {"kind":"step","text":…} or {"kind":"usage","fiveHour":…,"sevenDay":…},
// keys in that order, a number that is not finite as null.
Json progress_event_json(const ProgressEvent& event);
// Sends the event on the channel; a channel that is gone is ignored.
void send_progress(const ProgressChannel& channel, ProgressEvent event);

// What a web service answered: the status and the body as JSON.
struct ServiceAnswer {
  int status = 0;
  Json body;
};

// The web services' body cap.
inline constexpr std::size_t kServiceBodyCap = 10'485'760;
// The most a command-line tool may answer: the same bytes as a service.
inline constexpr std::size_t kToolAnswerCap = kServiceBodyCap;

// The longest fields that land in the text, in characters (Unicode scalar
// values). The prompts ask for far less; beyond these an answer is refused.
inline constexpr std::size_t kNoteChars = 2'000;    // explanation, summary, reason, note
inline constexpr std::size_t kQuoteChars = 5'000;   // a source's quote
inline constexpr std::size_t kTitleChars = 500;     // a source's title and publisher
inline constexpr std::size_t kUrlChars = 4'000;     // a source's address
inline constexpr std::size_t kShortChars = 100;     // a date, a verdict
// A clean-up's text may be at most this many times the bytes it replaces,
// plus kCleanSlackBytes (room for the list of unclear places).
inline constexpr std::size_t kCleanFactor = 3;
inline constexpr std::size_t kCleanSlackBytes = 8'192;

// Whether `text` holds at most `max` characters.
bool within_chars(std::string_view text, std::size_t max);

// "Svaret havde ikke den aftalte form." / "The answer was not in the expected
// format.": what a connection says of an answer it cannot take.
std::string answer_form_text();

// Every string value in `value` cleaned with `without_hidden_controls`;
// member names stay as they are.
void clean_model_strings(Json& value);

// A service's or tool's own text with every key in it masked: the `known`
// keys wherever they stand, and anything of a key's shape (a Google key, a
// long run of letters and digits, what follows "Bearer"). For every text that
// is logged, shown or sent on.
std::string mask_keys(std::string_view text, std::initializer_list<std::string_view> known = {});

// The body of a service's answer as JSON: one that did not arrive whole or
// is not JSON counts as null.
Json service_body_json(const HttpResponse& response);

// A request's time limit for the HTTP client: whole milliseconds, rounded up
// (a limit of zero would mean none at all to libcurl).
std::chrono::milliseconds http_time_limit(std::chrono::nanoseconds limit);

// {"type":"object","properties":{name:{"type":"array","items":item}},"required":[name]}
Json list_schema(std::string_view name, const Json& item);
// The written form of a schema: compact, the members of every object sorted
// by name at every level.
std::string schema_text(const Json& schema);

// Whether the model gave the member at `pointer` ("/cuts/0/quote") twice.
bool given_twice(const AiAnswer& answer, std::string_view pointer);

// Runs a command's model step (the request and the reading of its answer).
// An exception that escapes it becomes `stopped` followed by the exception's
// text, so the user learns which request ended rather than a general
// internal error.
template <class Step>
auto run_model_step(Step&& step, std::string_view stopped) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string(stopped) + e.what());
  } catch (...) {
    return fail(std::string(stopped) + "unknown exception");
  }
}

}  // namespace penvik
