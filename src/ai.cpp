/*
 * Turns providers, progress events, schemas and service replies into the forms exchanged with the
 * rest of the program, mostly as Json. Provider ids tie the first half together: the parsers
 * compare against the same strings that write_provider stores. Progress events are converted to
 * Json and then sent, with failures swallowed. The functions keep no state between calls.
 */
#include "ai.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace penvik {
namespace {

// Lower-cases ASCII letters only, as the lenient reading asks.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// JSON has no NaN or infinity, so such a reading becomes null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// Changing an id here makes values already written with write_provider unreadable to both parsers.
std::string_view provider_id(Provider provider) {
  switch (provider) {
    case Provider::claude:
      return "claude";
    case Provider::codex:
      return "codex";
    case Provider::gemini:
      return "gemini";
    case Provider::mistral:
      return "mistral";
  }
  return "claude";
}

std::string_view provider_name(Provider provider) {
  switch (provider) {
    case Provider::claude:
      return "Claude";
    case Provider::codex:
      return "ChatGPT";
    case Provider::gemini:
      return "Gemini";
    case Provider::mistral:
      return "Mistral";
  }
  return "Claude";
}

// Matches ids, not display names: "CODEX" gives codex, "ChatGPT" gives nothing. Spaces are not
// trimmed.
std::optional<Provider> parse_provider(std::string_view text) {
  for (Provider p : kProviders)
    if (equal_ignoring_ascii_case(text, provider_id(p))) return p;
  return std::nullopt;
}

std::optional<Provider> parse_provider_strict(std::string_view text) {
  for (Provider p : kProviders)
    if (text == provider_id(p)) return p;
  return std::nullopt;
}

// Without a provider the member is still written, as null, replacing an earlier value.
void write_provider(Json& object, std::string_view member, std::optional<Provider> provider) {
  object[std::string(member)] =
      provider ? Json(std::string(provider_id(*provider))) : Json(nullptr);
}

Json progress_event_json(const ProgressEvent& event) {
  Json out = Json::object();
  if (const auto* step = std::get_if<StepEvent>(&event)) {
    out["kind"] = "step";
    out["text"] = step->text;
  } else {
    const auto& usage = std::get<UsageEvent>(event);
    out["kind"] = "usage";
    out["fiveHour"] = finite_or_null(usage.five_hour);
    out["sevenDay"] = finite_or_null(usage.seven_day);
  }
  return out;
}

void send_progress(const ProgressChannel& channel, ProgressEvent event) {
  // The conversion sits inside the try too, so a failure there is dropped like a failed send.
  try {
    channel.send(progress_event_json(event));
  } catch (...) {
    // A closed window or channel never stops a request.
  }
}

Json list_schema(std::string_view name, const Json& item) {
  Json list = Json::object();
  list["type"] = "array";
  list["items"] = item;
  Json properties = Json::object();
  properties[std::string(name)] = std::move(list);
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = Json::array({std::string(name)});
  return out;
}

Json service_body_json(const HttpResponse& response) {
  // A body that did not arrive whole is not parsed, even if its beginning would be valid.
  if (response.body_state != HttpBody::complete) return Json(nullptr);
  auto parsed = parse_json(response.body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// Rounds up, so 1.2 ms becomes 2 ms; a zero or negative limit becomes 1 ms.
std::chrono::milliseconds http_time_limit(std::chrono::nanoseconds limit) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(limit));
}

std::string schema_text(const Json& schema) { return to_compact_sorted(schema); }

// The pointer must match an entry of repeated exactly, character for character.
bool given_twice(const AiAnswer& answer, std::string_view pointer) {
  return std::ranges::find(answer.repeated, pointer) != answer.repeated.end();
}

}  // namespace penvik
