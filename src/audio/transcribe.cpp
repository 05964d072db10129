/*
 * Sends one WAV block to Gemini and turns the answer into words with start and end times in
 * milliseconds. transcribe_block builds the request with transcription_body, posts it with the
 * stored key, repeats it after certain HTTP statuses and gives a 200 answer to
 * parse_transcription. The parser checks each text against its word annotations and rejects the
 * whole answer at the first fault, so a caller never gets part of a transcript. Cancelling is
 * noticed before an attempt and between the short sleeps of a wait, not while a request is
 * running.
 */
#include "audio/transcribe.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/language.h"
#include "core/text.h"
#include "platform/credentials.h"

namespace penvik {
namespace {

constexpr std::chrono::milliseconds kAttemptLimit{60'000};
// Bounds how long a cancel goes unnoticed during a wait. The loop in transcribe_block counts five
// of these steps to a second, so the two must change together.
constexpr std::chrono::milliseconds kWaitStep{200};
constexpr std::size_t kAnswerCap = 2'097'152;
// Retries beyond the first attempt, so one block causes at most three requests.
constexpr unsigned kMaxRetries = 2;
constexpr std::uint64_t kMaxWaitSeconds = 120;
constexpr std::size_t kMaxSteps = 100;
constexpr std::size_t kMaxContent = 100;
constexpr std::size_t kMaxAnnotations = 10'000;
constexpr std::size_t kMaxSegments = 10'000;
constexpr std::size_t kMaxTextBytes = 100'000;
constexpr std::size_t kMaxWordBytes = 1'000;
constexpr std::size_t kMaxSpeakerBytes = 32;
// How far past the block's end an offset may lie before the answer is rejected; parse_offset cuts
// the excess off.
constexpr std::uint64_t kOffsetSlackMs = 100;

std::string limits_message() {
  return trs(
      "Lydprøven skal være en WAV-blok på højst ét minut. Vælg dansk, engelsk eller automatisk "
      "sprog.",
      "Audio must be a WAV block of at most one minute. Choose Danish, English, or automatic "
      "language.");
}

// For a status that ends the call. For the retryable ones, 429 among them, that means after the
// retries are used up.
std::string status_message(int status) {
  if (status == 400 || status == 404)
    return trs(
        "Gemini kan ikke transskribere med denne forbindelse. Kontrollér adgang til Gemini 3.5 "
        "Transcribe i Google AI Studio.",
        "Gemini cannot transcribe with this connection. Check Gemini 3.5 Transcribe access in "
        "Google AI Studio.");
  if (status == 401 || status == 403)
    return trs(
        "Gemini afviste adgangen. Kontrollér din nøgle og adgang til transskription i Google AI "
        "Studio.",
        "Gemini denied access. Check your key and transcription access in Google AI Studio.");
  if (status == 429)
    return trs(
        "Geminis kvote er brugt op. Vent og prøv igen, eller kontrollér kvoten i Google AI "
        "Studio.",
        "Gemini's quota is exhausted. Wait and try again, or check your quota in Google AI "
        "Studio.");
  const std::string code = std::to_string(status);
  return trs("Gemini kunne ikke transskribere nu (HTTP ",
             "Gemini could not transcribe right now (HTTP ") +
         code + trs("). Prøv igen senere.", "). Try again later.");
}

bool retryable(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus the terminating NUL that EVP_EncodeBlock
  // writes. Four bytes of input reserve 4 * 2 + 1 = 9, and the resize below keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Json> language_codes(std::string_view language) {
  if (language == "da") return Json::array({"da-DK"});
  if (language == "en") return Json::array({"en-US"});
  // An empty list stands for automatic detection, while an unknown language gives nothing and
  // makes transcription_body refuse the block.
  if (language == "auto") return Json::array();
  return std::nullopt;
}

std::unexpected<Error> invalid() { return fail(invalid_transcription_message()); }

// Compares ASCII ranges directly, so the result does not depend on the locale and a name with
// other letters is refused.
bool is_speaker(std::string_view s) {
  if (s.size() > kMaxSpeakerBytes) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Null means the key is absent; a JSON null comes back as a pointer to it. The pointer is valid
// only while the object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_type(const Json& item, std::string_view type) {
  // A value that is no object is merely of another type, so callers can skip it or reject it as
  // they need.
  if (!item.is_object()) return false;
  const Json* t = member(item, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

// The words of one content item's annotations, appended to `out`.
Status read_annotations(const std::string& text, const Json& annotations, std::uint64_t block_ms,
                        std::vector<WordSegment>& out) {
  if (!annotations.is_array() || annotations.size() > kMaxAnnotations) return invalid();
  // `at` is the byte after the last matched word. For "Hej, verden." the word "Hej" is found at 0
  // and moves it to 3, "verden" is found at 5 and moves it to 11, and only "." is left.
  std::size_t at = 0;
  bool any = false;
  for (const Json& note : annotations) {
    if (!is_type(note, "word_info")) continue;
    const Json* word = member(note, "text");
    if (word == nullptr || !word->is_string()) return invalid();
    const std::string& w = word->get_ref<const std::string&>();
    if (w.empty() || w.size() > kMaxWordBytes) return invalid();
    // Searching from `at` keeps the words in order and lets a repeated word match its next
    // occurrence: in "ja ja" the second note finds byte 3.
    const std::size_t found = text.find(w, at);
    if (found == std::string::npos) return invalid();
    // Only spaces and punctuation may be skipped. A letter or digit in the gap means the text has
    // a word without times, which would otherwise be lost unnoticed.
    if (has_alphanumeric(std::string_view(text).substr(at, found - at))) return invalid();
    const Json* start_value = member(note, "start_offset");
    const Json* end_value = member(note, "end_offset");
    if (start_value == nullptr || end_value == nullptr) return invalid();
    auto start = parse_offset(*start_value, block_ms);
    if (!start) return std::unexpected(start.error());
    auto end = parse_offset(*end_value, block_ms);
    if (!end) return std::unexpected(end.error());
    if (*start > *end) return invalid();
    // `out` is shared by the whole answer, so this limit counts the words of all content items
    // together.
    if (out.size() >= kMaxSegments) return invalid();
    std::optional<std::string> speaker;
    // A missing speaker and a null one both mean none; a value of another type rejects the answer.
    if (const Json* s = member(note, "speaker"); s != nullptr && !s->is_null()) {
      if (!s->is_string() || !is_speaker(s->get_ref<const std::string&>())) return invalid();
      speaker = s->get<std::string>();
    }
    // The word is checked as the service wrote it, and kept as model text is:
    // without control or direction characters. One made only of them is no word.
    if (std::string shown = without_hidden_controls(w); !trim_white_space(shown).empty())
      out.push_back(WordSegment{std::move(shown), std::move(speaker), *start, *end});
    // Moves by the word's original bytes, also when the cleaned word was left out, since the
    // search runs in the original text.
    at = found + w.size();
    any = true;
  }
  // Text that is not blank needs at least one word and no letter or digit after the last one.
  // Blank text passes without words.
  if (!trim_white_space(text).empty() &&
      (!any || has_alphanumeric(std::string_view(text).substr(at))))
    return invalid();
  return {};
}

}  // namespace

std::string transcription_stopped_message() {
  return trs("Transskriptionen blev stoppet.", "Transcription stopped.");
}

std::string invalid_transcription_message() {
  return trs("Gemini gav en transskription med ugyldig tekst eller ugyldige tidskoder. Prøv igen.",
             "Gemini returned invalid transcript text or timestamps. Try again.");
}

void sleep_for_real(std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }

std::optional<std::string> transcription_body(std::string_view wav, std::uint64_t length_ms,
                                              std::string_view language) {
  auto codes = language_codes(language);
  // The limits are checked before the audio is encoded, which makes it a third larger.
  if (!codes || length_ms < 1 || length_ms > kBlockMaxMs || wav.empty() ||
      wav.size() > kBlockMaxBytes)
    return std::nullopt;
  // Keys are inserted in byte order; the writer keeps that order.
  Json mode = Json::object();
  mode["timestamp_granularities"] = Json::array({"word"});
  mode["type"] = "verbatim";
  Json config = Json::object();
  config["language_codes"] = std::move(*codes);
  config["mode"] = std::move(mode);
  Json input = Json::object();
  input["data"] = base64(wav);
  input["mime_type"] = "audio/wav";
  input["type"] = "audio";
  Json body = Json::object();
  body["generation_config"] = Json{{"transcription_config", std::move(config)}};
  body["input"] = Json::array({std::move(input)});
  body["model"] = kTranscribeModel;
  body["store"] = false;
  return to_compact(body);
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // One leading plus is accepted. A sign other than that, a fraction or a date yields nothing, and
  // the caller uses its own waiting time.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap around. With n at 1844674407370955161, a further
    // 5 just reaches the 64-bit maximum and a further 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Zero becomes one second, so a retry never follows at once, and long waits are cut: 3600 gives
  // 120.
  if (n == 0) return 1;
  return std::min(n, kMaxWaitSeconds);
}

Result<std::vector<WordSegment>> transcribe_block(std::string_view wav, std::uint64_t length_ms,
                                                  std::string_view language,
                                                  const std::atomic<bool>& cancel,
                                                  const RetryReporter& report,
                                                  const Sleeper& sleep) {
  // Built before the key is read, so a bad block or language is reported first and no credential
  // is fetched for it.
  auto body = transcription_body(wav, length_ms, language);
  if (!body) return fail(limits_message());
  const auto key = read_credential(kCredentialGemini);
  if (!key)
    return fail(trs("Gemini mangler din nøgle. Indsæt den under AI-hjælp i indstillingerne.",
                    "Gemini needs your key. Add it under AI help in Settings."));

  const ServiceEndpoint endpoint = service_endpoint(Service::gemini);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base + "/v1beta/interactions";
  // The key travels in this header only; redirects stay off so it cannot
  // follow one to another host.
  request.headers = {{"x-goog-api-key", *key}, {"content-type", "application/json"}};
  request.body = std::move(*body);
  request.time_limit = kAttemptLimit;
  request.body_cap = kAnswerCap;
  request.ca_file = endpoint.ca_file;

  unsigned retries = 0;
  while (true) {
    // Also covers a cancel that came during the last sleep of a wait, before another request is
    // sent.
    if (cancel.load()) return fail(transcription_stopped_message());
    auto response = http_exchange(request);
    // The client's own description is dropped: it is neither shown nor logged.
    if (!response)
      return fail(trs("Gemini kunne ikke nås. Kontrollér forbindelsen og prøv igen.",
                      "Gemini could not be reached. Check your connection and try again."));
    const int status = response->status;
    // When the retries are used up, a retryable status falls through to status_message like any
    // other.
    if (retryable(status) && retries < kMaxRetries) {
      ++retries;
      // The service's own waiting time comes first. Without one, 429 waits 60 seconds and the
      // others 5 before the first retry and 10 before the second.
      const std::uint64_t wait =
          retry_after_seconds(response->header("retry-after"))
              .value_or(status == 429 ? 60 : 5 * static_cast<std::uint64_t>(retries));
      if (report) report(retries, wait);
      // Five steps of 200 ms make a second, so a wait of 5 takes 25 steps, each preceded by a look
      // at the cancel flag.
      for (std::uint64_t step = 0; step < wait * 5; ++step) {
        if (cancel.load()) return fail(transcription_stopped_message());
        sleep(kWaitStep);
      }
      // A wait of 0 tells the reporter that the pause is over and the request is about to be
      // repeated.
      if (report) report(retries, 0);
      continue;
    }
    if (status != 200) return fail(status_message(status));
    auto text = http_body_text(*response);
    if (!text) return invalid();
    auto answer = parse_json_strict(*text);
    if (!answer) return invalid();
    return parse_transcription(*answer, length_ms);
  }
}

Result<std::vector<WordSegment>> parse_transcription(const Json& answer, std::uint64_t block_ms) {
  if (!answer.is_object()) return invalid();
  const Json* status = member(answer, "status");
  if (status == nullptr || !status->is_string() ||
      status->get_ref<const std::string&>() != "completed")
    return invalid();
  const Json* steps = member(answer, "steps");
  if (steps == nullptr || !steps->is_array() || steps->size() > kMaxSteps) return invalid();
  std::vector<WordSegment> words;
  // A completed answer with no steps is a valid result without words, unlike one whose steps
  // contain no output, which is refused at the end.
  if (steps->empty()) return words;
  bool read_output = false;
  std::size_t text_bytes = 0;
  bool first_text = true;
  for (const Json& step : *steps) {
    // Steps of other types are passed over, but inside a model output each item must be text.
    if (!is_type(step, "model_output")) continue;
    const Json* content = member(step, "content");
    if (content == nullptr || !content->is_array() || content->size() > kMaxContent)
      return invalid();
    // Empty content does not count as output, so an answer holding nothing else is still refused.
    if (content->empty()) continue;
    read_output = true;
    for (const Json& item : *content) {
      if (!is_type(item, "text")) return invalid();
      const Json* text = member(item, "text");
      if (text == nullptr || !text->is_string()) return invalid();
      const std::string& t = text->get_ref<const std::string&>();
      // Counts one byte between texts as if they were joined: two texts of 10 bytes make 21. The
      // sum runs over all steps, so the limit holds for the whole answer.
      text_bytes += t.size() + (first_text ? 0 : 1);
      first_text = false;
      if (text_bytes > kMaxTextBytes) return invalid();
      const Json* annotations = member(item, "annotations");
      // Without annotations there are no times, which is acceptable only for blank text.
      if (annotations == nullptr) {
        if (!trim_white_space(t).empty()) return invalid();
        continue;
      }
      if (auto read = read_annotations(t, *annotations, block_ms, words); !read)
        return std::unexpected(read.error());
    }
  }
  if (!read_output) return invalid();
  return words;
}

Result<std::uint64_t> parse_offset(const Json& value, std::uint64_t block_ms) {
  if (!value.is_string()) return invalid();
  std::string_view text = value.get_ref<const std::string&>();
  // The shortest valid offset is one digit and the "s".
  if (text.size() < 2 || text.back() != 's') return invalid();
  text.remove_suffix(1);
  double seconds = 0;
  // from_chars ignores the locale and takes no leading space or plus sign. The test of `end` below
  // refuses leftovers, as in "1.2xs".
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return invalid();
  // from_chars also reads "inf" and "nan", which must not reach the conversion to an integer.
  if (!std::isfinite(seconds) || seconds < 0) return invalid();
  const double ms = seconds * 1000.0;
  // For a block of 60,000 ms, "60.08s" is 60,080 and within the slack, so it is returned as
  // 60,000; "60.2s" is 60,200 and rejects the answer.
  if (ms > static_cast<double>(block_ms + kOffsetSlackMs)) return invalid();
  const auto rounded = static_cast<std::uint64_t>(std::round(ms));
  return std::min(rounded, block_ms);
}

bool has_alphanumeric(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i forward and gives a negative value for malformed bytes, which are skipped as
    // neither letter nor digit.
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Covers letters beyond ASCII, such as "å", and characters with a numeric value, such as "½",
    // so that read_annotations notices these as missed words too.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
        u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
      return true;
  }
  return false;
}

}  // namespace penvik
