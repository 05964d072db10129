// Research and fact-check: the model searches the web and cites sources
// with quotes copied from their pages; before the answer reaches the page,
// every quote is checked on its fetched page, and a fact-check keeps only
// the claims whose excerpt really stands in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "ai/quotecheck.h"
#include "core/json.h"

namespace penvik {

// The schema of one cited source, shared by both commands.
Json source_schema();
// An object (members by name, others ignored, present ones must be texts;
// title, url and quote required) or a list of three to five texts.
std::optional<SourceIn> read_source_in(const Json& value);

struct FindingIn {
  std::string summary;
  SourceIn source;
};
struct ClaimIn {
  std::string quote;
  std::string verdict;
  std::string explanation;
  std::vector<SourceIn> sources;
};

Json finding_schema();
Json claim_schema();

// The whole answer read, or nothing when any part of it is of the wrong form.
std::optional<std::vector<FindingIn>> read_findings(const AiAnswer& answer);
std::optional<std::vector<ClaimIn>> read_claims(const AiAnswer& answer);

// The prompts; Danish whatever the interface language, which picks only the
// words of the placeholders and the answer-language line.
std::string research_prompt(std::string_view question, std::string_view text);
std::string factcheck_prompt(std::string_view text);

// The claims whose excerpt, trimmed, has at least three characters and
// stands in `text` as received; their quotes trimmed.
std::vector<ClaimIn> claims_in_text(std::vector<ClaimIn> claims, std::string_view text);

// Binds "claude_research" and "claude_factcheck".
void register_research_commands();

}  // namespace penvik
