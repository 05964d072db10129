/*
 * Puts one prompt to Mistral's chat endpoint and turns the reply into parsed JSON or one finished
 * message. run_mistral turns web search away before it reads the key, then lets mistral_chat post
 * a body for one model at a time. A 2xx reply goes through mistral_answer_text to the JSON parser;
 * any other status goes through mistral_error, whose text is both logged and returned. Nothing is
 * kept between requests.
 */
#include "ai/mistral.h"

#include <array>

#include "ai/prompt.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/language.h"
#include "core/log.h"
#include "platform/credentials.h"

namespace penvik {
namespace {

// Tried from left to right; the second is asked only when the first replies 429 or 503.
constexpr std::array<std::string_view, 2> kModels{"mistral-medium-latest", "mistral-small-latest"};
constexpr std::size_t kDetailChars = 200;

// The pointer leads into `object` and holds only while that value lives unchanged. Null covers
// three cases: not an object, no such member, or a member that is not a string.
const std::string* string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// "message", then error.message, then "detail": the first that is a string.
std::string error_detail(const Json& body) {
  // An empty string counts as found, so {"message":"","detail":"x"} gives an empty text and not
  // "x".
  if (const auto* top = string_member(body, "message")) return *top;
  if (body.is_object()) {
    // "error" may itself be a plain string; string_member then gives null and the search goes on
    // to "detail".
    if (auto error = body.find("error"); error != body.end())
      if (const auto* inner = string_member(*error, "message")) return *inner;
  }
  if (const auto* detail = string_member(body, "detail")) return *detail;
  return {};
}

}  // namespace

Json mistral_request_body(std::string_view model, std::string_view prompt,
                          const std::optional<Json>& schema) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = Json::array({message});
  body["temperature"] = 0.2;
  // The schema goes in as it stands, with optional properties still optional, so no strip_nulls
  // pass follows as it does for Codex. Without a schema no response_format is sent.
  if (schema) {
    Json named = Json::object();
    named["name"] = "svar";
    named["schema"] = *schema;
    named["strict"] = false;
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(named);
    body["response_format"] = std::move(format);
  }
  return body;
}

Result<ServiceAnswer> mistral_chat(std::string_view key, std::string_view prompt,
                                   const std::optional<Json>& schema,
                                   std::chrono::nanoseconds time_limit) {
  // The address, headers and limits are the same for both models and are set once before the loop.
  // The second model gets the full time limit again.
  const ServiceEndpoint endpoint = service_endpoint(Service::mistral);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + std::string(key)},
                     {"content-type", "application/json"}};
  request.time_limit = http_time_limit(time_limit);
  request.body_cap = kServiceBodyCap;
  request.ca_file = endpoint.ca_file;
  ServiceAnswer answer;
  for (std::string_view model : kModels) {
    // Built anew in each round, because here the model is named in the body while the URL stays
    // the same.
    request.body = to_compact(mistral_request_body(model, prompt, schema));
    auto response = http_exchange(request);
    // No status came at all, so the call ends here without asking the second model. The key is
    // masked in case the transport's message quotes it.
    if (!response)
      return fail(trs("Mistral kunne ikke nås: ", "Mistral could not be reached: ") +
                  mask_keys(response.error().message, {key}));
    answer = ServiceAnswer{response->status, service_body_json(*response)};
    // A 401, for instance, stops at once, as the second model would be asked with the same key. If
    // both reply 429 or 503, the second reply is returned.
    if (answer.status != 429 && answer.status != 503) break;
  }
  return answer;
}

std::string mistral_answer_text(const Json& body) {
  if (!body.is_object()) return {};
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return {};
  const Json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  // Content comes either as one string or as a list of parts; other types, null among them, give
  // an empty text.
  auto content = message->find("content");
  if (content == message->end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  // Parts are joined without a separator, so {"a": and 1} become {"a":1}. Parts without a "text"
  // string are passed over.
  std::string text;
  for (const Json& part : *content)
    if (const auto* piece = string_member(part, "text")) text += *piece;
  return text;
}

// The four statuses with wording of their own ignore the body. Any other, such as 422, quotes the
// service's error text, which is masked first and cut to 200 characters after, so a key is not cut
// in half before it is looked for.
std::string mistral_error(int status, const Json& body, std::string_view key) {
  if (status == 401 || status == 403)
    return trs("Mistral afviste nøglen. Hent en ny i Mistral AI Studio.",
               "Mistral rejected the key. Get a new one in Mistral AI Studio.");
  if (status == 429)
    return trs("Mistral-kvoten er brugt for nu. Prøv igen om lidt.",
               "The Mistral quota is used up for now. Try again in a moment.");
  if (status == 503)
    return trs("Mistral er overbelastet lige nu. Prøv igen om lidt.",
               "Mistral is overloaded right now. Try again in a moment.");
  return trs("Mistral svarede med en fejl (", "Mistral answered with an error (") +
         std::to_string(status) + "): " +
         std::string(cut_chars(mask_keys(error_detail(body), {key}), kDetailChars));
}

AiResult run_mistral(const AiRequest& request) {
  // Comes before the key is read, so a writer without a key also learns that this connection
  // cannot search, and is not first asked to paste one.
  if (request.web_search)
    return fail(
        trs("Faktatjek og research kræver websøgning, og den har Mistral-forbindelsen ikke. Skær, "
            "Renskriv og kommandoerne virker. Vælg Claude eller ChatGPT under Indstillinger til "
            "faktatjek.",
            "Fact-check and Research need web search, which the Mistral connection does not have. "
            "Trim, Clean up and the commands work. Choose Claude or ChatGPT in Settings for "
            "fact-checking."));
  const auto key = read_credential(kCredentialMistral);
  if (!key)
    return fail(trs("Mistral mangler din nøgle. Indsæt den under Indstillinger.",
                    "Mistral needs your key. Paste it in Settings."));
  send_progress(request.progress,
                StepEvent{trs("Venter på svar fra Mistral", "Waiting for an answer from Mistral")});
  auto answer = mistral_chat(*key, request.prompt, request.schema, request.time_limit);
  if (!answer) return std::unexpected(answer.error());
  // A 2xx reply without text still goes to the parser as an empty string; parse_json_answer
  // settles what that means.
  if (answer->status >= 200 && answer->status <= 299)
    return parse_json_answer(mistral_answer_text(answer->body));
  std::string message = mistral_error(answer->status, answer->body, *key);
  // Logs the finished message in the interface language, so a 500 shows its status twice: "mistral
  // 500: Mistral answered with an error (500): …". It must come before the next line, which moves
  // the text away.
  write_log("mistral " + std::to_string(answer->status) + ": " + message);
  return fail(std::move(message));
}

}  // namespace penvik
