#include "ai/ai.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number written with `digits` hex (or decimal) digits at `at`, or -1.
long number_at(std::string_view text, std::size_t at, std::size_t digits, int base) {
  if (at + digits > text.size()) return -1;
  long n = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0 || d >= base) return -1;
    n = n * base + d;
  }
  return n;
}

// One character of a text as a key is looked for in it: what it stands for
// once an escape is undone, and where the next one begins.
struct Decoded {
  char32_t c = 0;  // 0xFFFFFFFF for a byte that is no character
  std::size_t next = 0;
};
constexpr char32_t kNoChar = 0xFFFFFFFF;

// An HTML character reference at `at` ("&#65;", "&#x41;", the ";" may be
// missing), or a named one ("&amp;"), which stands for no character of a key.
std::optional<Decoded> html_reference(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    const bool hex = i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
    i += hex ? 2 : 1;
    const int base = hex ? 16 : 10;
    char32_t n = 0;
    std::size_t digits = 0;
    for (; i < text.size() && digits < 8; ++i, ++digits) {
      const int d = hex_digit(text[i]);
      if (d < 0 || d >= base) break;
      n = n * static_cast<char32_t>(base) + static_cast<char32_t>(d);
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && text[i] == ';') ++i;
    return Decoded{n, i};
  }
  std::size_t letters = 0;
  while (i < text.size() && letters < 32 &&
         std::isalnum(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
    ++letters;
  }
  if (letters < 2 || i >= text.size() || text[i] != ';') return std::nullopt;
  return Decoded{kNoChar, i + 1};
}

// A JSON escape at `at` ("\u0041", a surrogate pair, "\n"), or nothing.
std::optional<Decoded> json_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  const char e = text[at + 1];
  if (e != 'u') {
    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return std::nullopt;
    return Decoded{kNoChar, at + 2};
  }
  const long unit = number_at(text, at + 2, 4, 16);
  if (unit < 0) return std::nullopt;
  if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(at + 6, 2) == "\\u") {
    const long low = number_at(text, at + 8, 4, 16);
    if (low >= 0xDC00 && low <= 0xDFFF)
      return Decoded{static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
                     at + 12};
  }
  return Decoded{static_cast<char32_t>(unit), at + 6};
}

Decoded decode_at(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '%') {
    const long byte = number_at(text, at + 1, 2, 16);
    // A byte of a percent-encoded UTF-8 sequence is no character of a key.
    if (byte >= 0) return Decoded{byte < 0x80 ? static_cast<char32_t>(byte) : kNoChar, at + 3};
  } else if (c == '\\') {
    if (auto d = json_escape(text, at)) return *d;
  } else if (c == '&') {
    if (auto d = html_reference(text, at)) return *d;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 cp;
  U8_NEXT(p, i, n, cp);
  return Decoded{cp < 0 ? kNoChar : static_cast<char32_t>(cp), static_cast<std::size_t>(i)};
}

// A letter or digit outside ASCII: no character of a key, but no separator
// between two of its characters either.
constexpr char kBreak = '\0';

// Calls `each(folded, from, to)` for every character of `text` that counts
// when a key is looked for: escapes (percent, JSON, HTML) undone, ASCII
// letters in lower case, other letters and digits as kBreak; format
// characters and every other separator left out. [from, to) is where the
// character stands in `text`.
template <class Each>
void fold_text(std::string_view text, Each each) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    const char32_t c = d.c;
    if (c < 0x80 && std::isalnum(static_cast<int>(c)) != 0)
      each(static_cast<char>(std::tolower(static_cast<int>(c))), i, d.next);
    else if (c != kNoChar && c >= 0x80 && u_isalnum(static_cast<UChar32>(c)) &&
             u_charType(static_cast<UChar32>(c)) != U_FORMAT_CHAR)
      each(kBreak, i, d.next);
    i = d.next;
  }
}

std::string folded_key(std::string_view key) {
  std::string out;
  fold_text(key, [&](char c, std::size_t, std::size_t) {
    if (c != kBreak) out += c;
  });
  return out;
}

// Every run of kKeyPieceBytes folded characters of the known keys, packed
// into one number: a text holds a piece of a key when one of its windows of
// that many folded characters is among them. One look-up per character, so
// the work grows with the length of the text alone.
class KeyPieces {
  static_assert(kKeyPieceBytes == sizeof(std::uint64_t));

 public:
  explicit KeyPieces(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      std::uint64_t window = 0;
      for (std::size_t i = 0; i < key.size(); ++i) {
        window = (window << 8) | static_cast<unsigned char>(key[i]);
        if (i + 1 >= kKeyPieceBytes) {
          pieces_.insert(window);
          slots_.set(slot(window));
        }
      }
    }
  }

  // Calls `hit(from, to)` for each stretch of `text` whose folded characters
  // form a maximal run that lies in pieces of the keys, in text order.
  template <class Hit>
  void find(std::string_view text, Hit hit) const {
    std::uint64_t window = 0;
    std::size_t count = 0;
    // Where the last few folded characters stand; the run being built is
    // [run_from, run_to) of `text` and ends at folded character run_last.
    std::array<std::pair<std::size_t, std::size_t>, kKeyPieceBytes> recent{};
    bool open = false;
    std::size_t run_from = 0;
    std::size_t run_to = 0;
    std::size_t run_last = 0;
    fold_text(text, [&](char c, std::size_t from, std::size_t to) {
      window = (window << 8) | static_cast<unsigned char>(c);
      recent[count % kKeyPieceBytes] = {from, to};
      const std::size_t index = count++;
      if (count < kKeyPieceBytes || c == kBreak || !holds(window)) return;
      const std::size_t first = index + 1 - kKeyPieceBytes;
      if (open && first <= run_last + 1) {
        run_to = to;
      } else {
        if (open) hit(run_from, run_to);
        open = true;
        run_from = recent[first % kKeyPieceBytes].first;
        run_to = to;
      }
      run_last = index;
    });
    if (open) hit(run_from, run_to);
  }

  bool found_in(std::string_view text) const {
    bool any = false;
    find(text, [&](std::size_t, std::size_t) { any = true; });
    return any;
  }

 private:
  // Most windows of a text are no piece: a bit per slot answers those
  // without a look-up in the set.
  static std::size_t slot(std::uint64_t window) {
    return static_cast<std::size_t>((window * 0x9E3779B97F4A7C15ULL) >> 48);
  }
  bool holds(std::uint64_t window) const {
    return slots_.test(slot(window)) && pieces_.contains(window);
  }

  std::unordered_set<std::uint64_t> pieces_;
  std::bitset<std::size_t{1} << 16> slots_;
};

// The known keys however the service wrote them: split up by any separator
// (white space, commas, dots, zero-width characters), escaped, in any letter
// case. Each stretch that holds a piece is masked whole, what stands between
// its characters too.
std::string mask_spread_keys(const std::string& text, const KeyPieces& pieces) {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  pieces.find(text, [&](std::size_t from, std::size_t to) {
    out.append(text, copied, from - copied);
    out += kMask;
    copied = to;
    any = true;
  });
  if (!any) return text;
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
std::string mask_base64_keys(const std::string& text, const KeyPieces& pieces) {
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
    for (std::size_t skip = 0; run.size() >= kShortestRun && skip < 4 && !holds_key; ++skip)
      holds_key = pieces.found_in(unbase64(run, skip));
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
  if (!folded.empty()) {
    const KeyPieces pieces(folded);
    plain = mask_base64_keys(mask_spread_keys(plain, pieces), pieces);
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
