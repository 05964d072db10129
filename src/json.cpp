#include "json.h"

#include <set>
#include <vector>

namespace penvik {
namespace {

// Copying, writing and walking a value recurse once per level; refused
// before any value is built.
constexpr const char* kTooDeep = "JSON nested too deeply";

}  // namespace

bool json_nested_too_deep(std::string_view text) {
  // One pass over the text: brackets inside strings do not count.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_json_strict(std::string_view text) {
  if (json_nested_too_deep(text)) return fail(kTooDeep);
  // One set of seen keys per open object.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    (void)depth;
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty()) {
          auto key = parsed.get<std::string>();
          if (!seen.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // Run once more with exceptions only to get the reader's own message.
    try {
      Json unused = Json::parse(text.begin(), text.end());
      (void)unused;
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  if (!duplicate.empty()) return fail("duplicate key `" + duplicate + "`");
  return out;
}

Result<Json> parse_json(std::string_view text) {
  if (json_nested_too_deep(text)) return fail(kTooDeep);
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    try {
      Json unused = Json::parse(text.begin(), text.end());
      (void)unused;
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return out;
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace penvik
