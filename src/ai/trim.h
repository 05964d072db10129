// Trim: the model proposes places in a text that can go without rewriting
// the rest; each proposal is an exact excerpt of the text with a short
// reason. The text itself is never changed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

struct Cut {
  std::string quote;
  std::string reason;
};

// The prompt for `text`: Danish whatever the interface language, the scope
// phrase by `much` (false: a few clear places; true: about a quarter).
std::string cut_prompt(std::string_view text, bool much);

// {"cuts": [{"quote","reason"}]}, both required.
Json cut_schema();

// The answer's "cuts" as proposals, or nothing when any part of it is not
// in the agreed form (an element is an object with "quote" and "reason",
// neither given twice, or an array of exactly two strings).
std::optional<std::vector<Cut>> read_cuts(const AiAnswer& answer);

// The proposals that stand in `text` as received: quotes trimmed, at least
// three characters, an exact substring; in the model's order.
std::vector<Cut> kept_cuts(std::vector<Cut> cuts, std::string_view text);

// Binds "claude_cut".
void register_trim_commands();

}  // namespace penvik
