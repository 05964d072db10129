// Clean-up: the model corrects a hurried text (spelling, punctuation,
// paragraphs) while keeping its wording, and marks the places it was unsure
// of with [?n]; those places travel with the answer in one HTML comment at
// its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"

namespace penvik {

struct Unclear {
  std::uint32_t nr = 0;
  std::string teksten;  // what the text said there
  std::string bud;      // the model's best guess
};

struct Cleaned {
  std::string tekst;
  std::vector<Unclear> uklare;
};

// The twelve Danish instruction lines, the English line about 'bud' with
// the English interface, and the text block.
std::string clean_prompt(std::string_view text);

Json clean_schema();

// The answer as a Cleaned, or nothing when it is not in the agreed form.
std::optional<Cleaned> read_cleaned(const AiAnswer& answer);

// The trimmed text and, when there are unclear places, the comment listing
// them in the interface language.
std::string append_unclear_block(const Cleaned& cleaned);

// Whether a finished clean-up is of a size that can replace `text`: at most
// kCleanFactor times its bytes plus kCleanSlackBytes.
bool clean_fits(std::string_view cleaned, std::string_view text);

// Binds "claude_clean".
void register_cleanup_commands();

}  // namespace penvik
