// User text in prompts and models' answers: text goes between tags whose
// name carries a random suffix, with anything that could close the block
// defused; answers are read as JSON through the code fences and chatter that
// models put around them.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

struct TaggedText {
  std::string tag;      // the name, a hyphen and eight lower-case hex digits
  std::string wrapped;  // "<tag>\n" text "\n</tag>"
};

// Wraps `text` in a tag named `name` plus a fresh suffix. A "</" followed by
// the name (ASCII case ignored, any suffix) becomes "< /".
TaggedText wrap_in_tag(std::string_view name, std::string_view text);

// The standard text block of a prompt: the notice that tagged text and web
// pages are data (Danish in both languages), the answer-language line of the
// current interface language, and the text without comments in a "tekst" tag.
std::string text_for_prompt(std::string_view text);

// A model's answer read as JSON: one code fence taken off, else the span from
// the first "{" to the last "}". Fails with "Svaret havde ikke den aftalte
// form." / "The answer was not in the expected format.".
Result<JsonRead> parse_json_answer(std::string_view answer);

}  // namespace penvik
