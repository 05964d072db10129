#include "ai/ai.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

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

// What a service may have put between a key's characters, or around it:
// white space, line breaks and dots.
bool key_filler(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '.';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text as a key is looked for in it: percent-escapes undone, fillers left
// out, each byte with the stretch of the text it came from.
struct Folded {
  std::string bytes;
  std::vector<std::size_t> from;
  std::vector<std::size_t> to;
};

Folded fold(std::string_view text) {
  Folded f;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      next = i + 3;
    }
    if (!key_filler(c)) {
      f.bytes += static_cast<char>(c);
      f.from.push_back(i);
      f.to.push_back(next);
    }
    i = next;
  }
  return f;
}

std::string folded_key(std::string_view key) { return fold(key).bytes; }

// Marks every byte of `hay` that lies in a run of at least kKeyPieceBytes
// bytes that also stands in `key` (the longest common runs, row by row).
bool mark_key_pieces(std::string_view hay, std::string_view key, std::vector<bool>& hit) {
  bool any = false;
  std::vector<std::size_t> prev(key.size() + 1, 0);
  std::vector<std::size_t> cur(key.size() + 1, 0);
  for (std::size_t i = 0; i < hay.size(); ++i) {
    std::size_t best = 0;
    for (std::size_t j = 0; j < key.size(); ++j) {
      cur[j + 1] = hay[i] == key[j] ? prev[j] + 1 : 0;
      best = std::max(best, cur[j + 1]);
    }
    if (best >= kKeyPieceBytes) {
      any = true;
      for (std::size_t k = i + 1 - best; k <= i; ++k) hit[k] = true;
    }
    std::swap(prev, cur);
  }
  return any;
}

// The known keys however the service wrote them: split over lines, spaced
// out, dotted or percent-encoded. Each stretch that holds a piece is masked
// whole, the fillers inside it too.
std::string mask_spread_keys(const std::string& text, const std::vector<std::string>& keys) {
  const Folded f = fold(text);
  std::vector<bool> hit(f.bytes.size(), false);
  bool any = false;
  for (const std::string& key : keys) any = mark_key_pieces(f.bytes, key, hit) || any;
  if (!any) return text;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < hit.size();) {
    if (!hit[i]) {
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < hit.size() && hit[last + 1]) ++last;
    out.append(text, copied, f.from[i] - copied);
    out += kMask;
    copied = f.to[last];
    i = last + 1;
  }
  out.append(text, copied);
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The bytes of base64 text read from its `skip`th character on, in whole
// groups of four (either alphabet).
std::string unbase64(std::string_view run, std::size_t skip) {
  std::string out;
  for (std::size_t i = skip; i + 4 <= run.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k)
      group = (group << 6) | static_cast<std::uint32_t>(base64_value(run[i + k]));
    out += static_cast<char>(group >> 16);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// A known key inside base64 ("user:key" for Basic, say): every run of the
// base64 alphabet long enough to hold a piece is decoded at each of the four
// alignments, and masked with its padding when a piece shows.
std::string mask_base64_keys(const std::string& text, const std::vector<std::string>& keys) {
  constexpr std::size_t kShortestRun = (kKeyPieceBytes + 2) / 3 * 4;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (base64_value(text[i]) < 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && base64_value(text[end]) >= 0) ++end;
    const std::string_view run = std::string_view(text).substr(i, end - i);
    bool holds_key = false;
    for (std::size_t skip = 0; run.size() >= kShortestRun && skip < 4 && !holds_key; ++skip) {
      const std::string bytes = unbase64(run, skip);
      std::vector<bool> hit(bytes.size(), false);
      for (const std::string& key : keys) holds_key = mark_key_pieces(bytes, key, hit) || holds_key;
    }
    if (holds_key) {
      while (end < text.size() && text[end] == '=') ++end;
      out.append(text, copied, i - copied);
      out += kMask;
      copied = end;
    }
    i = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

std::string without_hidden_controls(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      if (i >= n || p[i] != '\n') out += '\n';
    } else if (!hidden_control(static_cast<char32_t>(c))) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

void clean_model_strings(Json& value) {
  if (value.is_string()) {
    value = without_hidden_controls(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (Json& element : value) clean_model_strings(element);
  }
}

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
  // Then the keys in the other forms they were seen in.
  std::vector<std::string> folded;
  for (std::string_view key : known)
    if (std::string k = folded_key(key); k.size() >= kKeyPieceBytes) folded.push_back(std::move(k));
  if (!folded.empty()) plain = mask_base64_keys(mask_spread_keys(plain, folded), folded);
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
