// User commands of kind ai: running one (the model points at places in the
// text, asks or checks, and never writes text for the writer) and designing
// one from the writer's own description and the catalogue of building blocks
// the interface sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// --- Running ------------------------------------------------------------------

struct AiFinding {
  std::string excerpt;
  std::string comment;
};

// The prompt for a trimmed instruction, the form ("questions" or
// "findings") and the text as received, in the interface language.
std::string ai_command_prompt(std::string_view instruction, std::string_view output,
                              std::string_view text);
Json ai_command_schema(std::string_view output);

// The kept items of the model's answer: questions trimmed, 1 to 300
// characters, the first 10; findings whose trimmed excerpt of at least 3
// characters stands in `text` and whose trimmed comment holds 1 to 300, the
// first 30. Nothing when the answer is not in the agreed form.
struct AiCommandItems {
  std::vector<AiFinding> findings;
  std::vector<std::string> questions;
};
std::optional<AiCommandItems> read_ai_command_answer(const AiAnswer& answer,
                                                     std::string_view output,
                                                     std::string_view text);

// --- Designing ----------------------------------------------------------------

struct AiDesign {
  bool possible = false;
  std::string reason;
  std::string name;
  std::string description;
  std::string kind;
  std::string body;
  std::string output;
  std::string scope;
};

// The prompt for the trimmed description and catalogue.
std::string ai_design_prompt(std::string_view description, std::string_view catalog);
Json ai_design_schema();

// The model's proposal checked and normalised as the panel gets it, or
// nothing when it is not in the agreed form or breaks a rule.
std::optional<AiDesign> read_ai_design(const AiAnswer& answer);

// {possible, reason, name, description, kind, body, output, scope}.
Json ai_design_json(const AiDesign& design);

// Binds "ai_command" and "ai_design_command".
void register_ai_command_commands();

}  // namespace penvik
