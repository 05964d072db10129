#include "core/json.h"

#include <algorithm>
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

namespace {

// Where the parser is: one frame per open object (its current key) or array
// (the index of its next element).
struct PathFrame {
  bool object = false;
  std::string key;
  std::size_t index = 0;
  std::set<std::string> keys;
};

std::string pointer_of(const std::vector<PathFrame>& frames) {
  std::string out;
  for (const PathFrame& f : frames) {
    out += '/';
    if (!f.object) {
      out += std::to_string(f.index);
      continue;
    }
    for (const char c : f.key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

}  // namespace

Result<JsonRead> parse_json_noting_repeats(std::string_view text) {
  if (json_nested_too_deep(text)) return fail(kTooDeep);
  std::vector<PathFrame> frames;
  std::vector<std::string> repeated;
  // A finished element moves its array on to the next index.
  auto element_done = [&frames] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.push_back(PathFrame{true, {}, 0, {}});
        break;
      case Json::parse_event_t::array_start:
        frames.push_back(PathFrame{false, {}, 0, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        element_done();
        break;
      case Json::parse_event_t::key:
        if (!frames.empty()) {
          PathFrame& f = frames.back();
          f.key = parsed.get<std::string>();
          if (!f.keys.insert(f.key).second) repeated.push_back(pointer_of(frames));
        }
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // The plain reader gives the message.
    auto plain = parse_json(text);
    return fail(plain ? std::string("invalid JSON") : plain.error().message);
  }
  std::sort(repeated.begin(), repeated.end());
  repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
  return JsonRead{std::move(out), std::move(repeated)};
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

namespace {

nlohmann::json sorted_copy(const Json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, member] : v.items()) out[k] = sorted_copy(member);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  return nlohmann::json(v);
}

}  // namespace

std::string to_compact_sorted(const Json& value) {
  // nlohmann::json keeps its members in a std::map, whose string order is
  // the byte order.
  return sorted_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace penvik

namespace penvik {
namespace {

// The value of the four hex digits at text[at], or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

Result<Json> parse_page_json(std::string_view text) {
  // A backslash is only valid inside a string, so every escape seen here is
  // a string's; anything else is left for the reader to refuse.
  std::string mended;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape, "\\" included
      continue;
    }
    const int unit = hex4(text, i + 2);
    if (unit < 0) continue;
    if (is_high(unit) && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        is_low(hex4(text, i + 8))) {
      i += 11;  // a proper pair
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      mended.append(text, copied, i - copied);
      mended += "\\ufffd";
      copied = i + 6;
    }
    i += 5;
  }
  if (copied == 0) return parse_json(text);
  mended.append(text, copied);
  return parse_json(mended);
}

}  // namespace penvik
