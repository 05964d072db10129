// The Gemini connection: the writer's own API key, one user turn, a JSON
// answer shaped by the request's schema, Google Search when web search is
// asked for, a lighter model when the first is out of quota or overloaded,
// and one retry with the schema in the prompt when web search meets a 400.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// {"contents":[{"role":"user","parts":[{"text":prompt}]}],
//  "generationConfig":{"temperature":0.2[,"responseMimeType":"application/json",
//  "responseJsonSchema":schema]}[,"tools":[{"google_search":{}}]]}
Json gemini_request_body(std::string_view prompt, const std::optional<Json>& schema,
                         bool web_search);

// One exchange: the first model, and the second after a 429 or 503. Every
// status is an answer; fails with "Gemini kunne ikke nås: …" when no status
// came (the second model is then not asked).
Result<ServiceAnswer> gemini_generate(std::string_view key, const Json& body,
                                      std::chrono::nanoseconds time_limit);

// The texts of candidates[0].content.parts joined; empty when the path is not there.
std::string gemini_answer_text(const Json& body);

// The finished message for a status outside 200–299.
std::string gemini_error(int status, const Json& body, std::string_view key = {});

// "gemini <status>: <error text>" in the log for a status outside 200–299.
void log_gemini_error(int status, const Json& body, std::string_view key = {});

// One request: the parsed answer, or one finished message.
AiResult run_gemini(const AiRequest& request);

}  // namespace penvik
