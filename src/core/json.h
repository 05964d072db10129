// One JSON layer for the whole backend: ordered objects (keys stay in the
// order they were declared), a strict reader, compact and pretty writers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the readers accept.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Whether arrays and objects in `text` nest deeper than kJsonMaxDepth. Both
// readers refuse such text, as must any other reader of outside JSON.
bool json_nested_too_deep(std::string_view text);

// Parses JSON text. Repeated keys in one object are refused (the library
// would silently keep the last one). Failure carries the reader's message.
Result<Json> parse_json_strict(std::string_view text);

// Lenient parse: repeated keys keep the last value.
Result<Json> parse_json(std::string_view text);

// A value read from outside JSON, with the JSON pointers ("/cuts/0/quote") of
// the object members given more than once; the value keeps the last of each.
// For readers that must refuse a repeated member with their own message.
struct JsonRead {
  Json value;
  std::vector<std::string> repeated;
};
Result<JsonRead> parse_json_noting_repeats(std::string_view text);

// Compact form: no blanks or line breaks, keys in stored order.
std::string to_compact(const Json& value);

// Compact form with the members of every object in ascending byte order at
// every level, non-ASCII characters unescaped.
std::string to_compact_sorted(const Json& value);

// The form of the files the program owns: two-space indentation.
std::string to_pretty(const Json& value);

}  // namespace penvik

namespace penvik {

// Reads the JSON a page sends. A page's strings are UTF-16 and may hold a
// lone surrogate, which arrives as a "\ud800" escape the reader refuses; each
// such escape reads as U+FFFD, so the call still runs.
Result<Json> parse_page_json(std::string_view text);

}  // namespace penvik
