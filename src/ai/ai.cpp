#include "ai/ai.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "core/language.h"
#include "core/text.h"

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

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

constexpr std::string_view kMask = "********";
constexpr std::size_t kKeyPieceBytes = 8;    // a piece of a known key this long is masked
constexpr std::size_t kGoogleKeyBytes = 12;  // "AIza" and at least eight more
constexpr std::size_t kTokenKeyBytes = 24;   // a run of letters and digits this long

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool has_digit_and_letter(std::string_view token) {
  const bool digit = std::ranges::any_of(token, [](char c) { return c >= '0' && c <= '9'; });
  const bool letter =
      std::ranges::any_of(token, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  return digit && letter;
}

bool piece_of_known(std::string_view token, std::initializer_list<std::string_view> known) {
  if (token.size() < kKeyPieceBytes) return false;
  return std::ranges::any_of(known,
                             [&](std::string_view k) { return k.find(token) != std::string_view::npos; });
}

}  // namespace

bool within_chars(std::string_view text, std::size_t max) {
  return text.size() <= max || count_scalars(text) <= max;
}

std::string answer_form_text() {
  return trs("Svaret havde ikke den aftalte form.", "The answer was not in the expected format.");
}

std::string mask_keys(std::string_view text, std::initializer_list<std::string_view> known) {
  // The keys themselves first, wherever they stand.
  std::string plain(text);
  for (std::string_view key : known) {
    if (key.size() < kKeyPieceBytes) continue;
    for (std::size_t at = plain.find(key); at != std::string::npos;
         at = plain.find(key, at + kMask.size()))
      plain.replace(at, key.size(), kMask);
  }
  // Then every run that looks like a key or a piece of one.
  std::string out;
  out.reserve(plain.size());
  bool after_bearer = false;
  for (std::size_t i = 0; i < plain.size();) {
    if (!token_char(plain[i])) {
      out += plain[i++];
      continue;
    }
    std::size_t end = i;
    while (end < plain.size() && token_char(plain[end])) ++end;
    const std::string_view token = std::string_view(plain).substr(i, end - i);
    const bool key_like = (token.starts_with("AIza") && token.size() >= kGoogleKeyBytes) ||
                          (token.size() >= kTokenKeyBytes && has_digit_and_letter(token)) ||
                          (after_bearer && token.size() >= kKeyPieceBytes) ||
                          piece_of_known(token, known);
    out += key_like ? kMask : token;
    after_bearer = token == "Bearer" || token == "bearer";
    i = end;
  }
  return out;
}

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
  if (response.body_state != HttpBody::complete) return Json(nullptr);
  auto parsed = parse_json(response.body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::chrono::milliseconds http_time_limit(std::chrono::nanoseconds limit) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(limit));
}

std::string schema_text(const Json& schema) { return to_compact_sorted(schema); }

bool given_twice(const AiAnswer& answer, std::string_view pointer) {
  return std::ranges::find(answer.repeated, pointer) != answer.repeated.end();
}

}  // namespace penvik
