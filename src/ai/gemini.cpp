/*
 * Sends one prompt to Google's Gemini API over HTTP and turns the reply into parsed JSON or one
 * finished message. run_gemini reads the key, has gemini_request_body build the body and
 * gemini_generate send it. Status and body come back together as a ServiceAnswer, so run_gemini
 * decides whether they mean an answer, a message or a second attempt with another body. The key is
 * passed along to the error functions so that it can be masked in what they show or log.
 */
#include "ai/gemini.h"

#include <array>

#include "ai/prompt.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/language.h"
#include "core/log.h"
#include "platform/credentials.h"

namespace penvik {
namespace {

// In the order they are asked; gemini_generate goes on to the next one only after a 429 or 503.
constexpr std::array<std::string_view, 2> kModels{"gemini-flash-latest",
                                                  "gemini-flash-lite-latest"};
constexpr std::size_t kDetailChars = 200;
constexpr std::size_t kLogChars = 500;

// Gives an empty text as soon as a step on the way to error.message is absent or of another type,
// so callers can pass a body of whatever shape.
std::string error_text(const Json& body) {
  if (!body.is_object()) return {};
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return {};
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  return message->get<std::string>();
}

std::string key_message() {
  return trs("Gemini afviste nøglen. Hent en ny i Google AI Studio.",
             "Gemini rejected the key. Get a new one in Google AI Studio.");
}

// Takes the place of the plain quota message when a request with web search ends in a 429.
std::string free_tier_message() {
  return trs(
      "Faktatjek og research kræver websøgning, og den er ikke med i Googles gratis kvote for "
      "din nøgle. Skær og Renskriv virker. Vælg Claude eller ChatGPT under Indstillinger, eller "
      "slå betaling til i Google AI Studio.",
      "Fact-check and Research need web search, and Google's free tier does not include it for "
      "your key. Trim and Clean up work. Choose Claude or ChatGPT in Settings, or turn on billing "
      "in Google AI Studio.");
}

bool success(int status) { return status >= 200 && status <= 299; }

// A 2xx reply without usable text also comes this way: the text is then empty, and
// parse_json_answer settles the outcome.
AiResult parsed_answer(const Json& body) { return parse_json_answer(gemini_answer_text(body)); }

}  // namespace

Json gemini_request_body(std::string_view prompt, const std::optional<Json>& schema,
                         bool web_search) {
  Json part = Json::object();
  part["text"] = std::string(prompt);
  Json turn = Json::object();
  turn["role"] = "user";
  turn["parts"] = Json::array({part});
  Json config = Json::object();
  config["temperature"] = 0.2;
  // Without a schema both members are left out, and the form of the answer rests on the prompt
  // alone. The second attempt in run_gemini uses this.
  if (schema) {
    config["responseMimeType"] = "application/json";
    config["responseJsonSchema"] = *schema;
  }
  Json body = Json::object();
  body["contents"] = Json::array({turn});
  body["generationConfig"] = std::move(config);
  if (web_search) {
    Json tool = Json::object();
    tool["google_search"] = Json::object();
    body["tools"] = Json::array({tool});
  }
  return body;
}

Result<ServiceAnswer> gemini_generate(std::string_view key, const Json& body,
                                      std::chrono::nanoseconds time_limit) {
  const ServiceEndpoint endpoint = service_endpoint(Service::gemini);
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"x-goog-api-key", std::string(key)}, {"content-type", "application/json"}};
  // Serialised once for both models, since the model is named in the URL and not in the body.
  request.body = to_compact(body);
  // Set once on the shared request, so the second model is given the same limit again, not what
  // the first one left.
  request.time_limit = http_time_limit(time_limit);
  request.body_cap = kServiceBodyCap;
  request.ca_file = endpoint.ca_file;
  ServiceAnswer answer;
  for (std::size_t i = 0; i < kModels.size(); ++i) {
    request.url = endpoint.base + "/v1beta/models/" + std::string(kModels[i]) + ":generateContent";
    auto response = http_exchange(request);
    if (!response)
      return fail(trs("Gemini kunne ikke nås: ", "Gemini could not be reached: ") +
                  mask_keys(response.error().message, {key}));
    // Overwritten in each round, so the last reply counts: 429 then 200 returns the 200, and 429
    // then 503 returns the 503.
    answer = ServiceAnswer{response->status, service_body_json(*response)};
    if (answer.status != 429 && answer.status != 503) break;
  }
  return answer;
}

std::string gemini_answer_text(const Json& body) {
  if (!body.is_object()) return {};
  auto candidates = body.find("candidates");
  if (candidates == body.end() || !candidates->is_array() || candidates->empty()) return {};
  const Json& first = (*candidates)[0];
  if (!first.is_object()) return {};
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return {};
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return {};
  // Joined without a separator, because a JSON text may be spread over several parts and anything
  // between them would change it.
  std::string text;
  for (const Json& part : *parts) {
    if (!part.is_object()) continue;
    auto piece = part.find("text");
    if (piece != part.end() && piece->is_string()) text += piece->get_ref<const std::string&>();
  }
  return text;
}

std::string gemini_error(int status, const Json& body, std::string_view key) {
  // Masked before the cut further down: a key cut in half would no longer match the whole key.
  const std::string text = mask_keys(error_text(body), {key});
  // A 400 counts as a refused key only when its text mentions "API key"; other 400s fall through
  // to the general message with status and detail.
  if ((status == 400 && text.find("API key") != std::string::npos) || status == 401 ||
      status == 403)
    return key_message();
  if (status == 429)
    return trs("Gemini-kvoten er brugt for nu. Prøv igen senere.",
               "The Gemini quota is used up for now. Try again later.");
  if (status == 503)
    return trs("Gemini er overbelastet lige nu. Prøv igen om lidt.",
               "Gemini is overloaded right now. Try again in a moment.");
  return trs("Gemini svarede med en fejl (", "Gemini answered with an error (") +
         std::to_string(status) + "): " + std::string(cut_chars(text, kDetailChars));
}

// Allows 500 characters where the message on screen has 200, so the log can hold more of the
// service's own explanation.
void log_gemini_error(int status, const Json& body, std::string_view key) {
  if (success(status)) return;
  write_log("gemini " + std::to_string(status) + ": " +
            std::string(cut_chars(mask_keys(error_text(body), {key}), kLogChars)));
}

AiResult run_gemini(const AiRequest& request) {
  const auto key = read_credential(kCredentialGemini);
  if (!key)
    return fail(trs("Gemini-hjælpen mangler din nøgle. Indsæt den under Indstillinger.",
                    "Gemini needs your key. Paste it in Settings."));
  send_progress(
      request.progress,
      StepEvent{request.web_search
                    ? trs("Gemini søger og læser", "Gemini is searching and reading")
                    : trs("Venter på svar fra Gemini", "Waiting for an answer from Gemini")});

  auto first =
      gemini_generate(*key, gemini_request_body(request.prompt, request.schema, request.web_search),
                      request.time_limit);
  if (!first) return std::unexpected(first.error());
  // Logged before the branches below, so a first failure is on record even when the second attempt
  // succeeds.
  log_gemini_error(first->status, first->body, *key);
  // By now the second model has been asked as well, since gemini_generate does not stop at a 429.
  if (first->status == 429)
    return fail(request.web_search ? free_tier_message() : gemini_error(429, first->body, *key));
  if (success(first->status)) return parsed_answer(first->body);
  // Only a 400 with web search gets past this line, which is why the second attempt can pass a
  // fixed true for it.
  if (first->status != 400 || !request.web_search)
    return fail(gemini_error(first->status, first->body, *key));

  // Some models refuse a response schema together with search: ask once
  // more with the schema written into the prompt. The sentence is Danish in
  // both interface languages.
  const std::string prompt =
      request.prompt + "\n\nSvar KUN med JSON, der passer til dette skema, uden anden tekst:\n" +
      schema_text(request.schema);
  // The empty schema drops responseMimeType and responseJsonSchema from the body, while search
  // stays on. Both models may be asked again, so one request can take up to four exchanges.
  auto retry =
      gemini_generate(*key, gemini_request_body(prompt, std::nullopt, true), request.time_limit);
  if (!retry) return std::unexpected(retry.error());
  log_gemini_error(retry->status, retry->body, *key);
  if (retry->status == 429) return fail(free_tier_message());
  if (success(retry->status)) return parsed_answer(retry->body);
  return fail(gemini_error(retry->status, retry->body, *key));
}

}  // namespace penvik
