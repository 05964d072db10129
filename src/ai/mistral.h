// The Mistral connection: the writer's own API key, one user message with a
// JSON-schema response format, a lighter model when the first is out of
// quota or overloaded. It has no web search: such requests are refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// {"model":…,"messages":[{"role":"user","content":prompt}],"temperature":0.2
//  [,"response_format":{"type":"json_schema","json_schema":{"name":"svar",
//  "schema":schema,"strict":false}}]}
Json mistral_request_body(std::string_view model, std::string_view prompt,
                          const std::optional<Json>& schema);

// One exchange: the first model, and the second after a 429 or 503. Every
// status is an answer; fails with "Mistral kunne ikke nås: …" when no status
// came (the second model is then not asked).
Result<ServiceAnswer> mistral_chat(std::string_view key, std::string_view prompt,
                                   const std::optional<Json>& schema,
                                   std::chrono::nanoseconds time_limit);

// choices[0].message.content: the text, or the texts of its parts joined;
// empty otherwise.
std::string mistral_answer_text(const Json& body);

// The finished message for a status outside 200–299.
std::string mistral_error(int status, const Json& body, std::string_view key = {});

// One request: the parsed answer, or one finished message.
AiResult run_mistral(const AiRequest& request);

}  // namespace penvik
