// Strict readers of one JSON object's fields for the sync protocol's records
// and the local stores: each names the key it missed or found of the wrong
// kind, prefixed by the record's name.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/language.h"
#include "core/result.h"

namespace penvik::synk {

// Wraps one JSON object and turns each key lookup into a typed value or an error. The typed
// readers go through get(), which tells a missing key from a present one, and then test the stored
// kind before converting, so no value is silently coerced. Their failures are worded by wrong()
// and fault(). The object is held by reference and the record name as a view, so both must outlive
// the reader and the pointers get() hands out.
class Fields {
 public:
  Fields(const Json& object, std::string_view record) : object_(object), record_(record) {}

  // An absent optional key is a success holding a null pointer, so callers passing false must test
  // the pointer as well as the Result. A key whose value is JSON null counts as present.
  Result<const Json*> get(std::string_view key, bool required = true) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (!required) return nullptr;
      return fault(trs("mangler nøglen «", "the key \"") + std::string(key) +
                   trs("»", "\" is missing"));
    }
    return &*it;
  }
  Result<std::string> string(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return wrong(key, tr("en tekst", "a string"));
    return (*v)->get<std::string>();
  }
  Result<std::uint64_t> unsigned_number(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    // The test is on how the number is stored: a parsed 5 passes, while -1 and 5.0 are refused.
    if (!(*v)->is_number_unsigned())
      return wrong(key, tr("et heltal uden fortegn", "an unsigned integer"));
    return (*v)->get<std::uint64_t>();
  }
  Result<std::int64_t> signed_number(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    // Integers stored as unsigned also count as integers, so their upper bound is checked first:
    // 9223372036854775807 passes, and one more is refused instead of wrapping to a negative
    // number.
    const bool fits = (*v)->is_number_integer() &&
                      (!(*v)->is_number_unsigned() ||
                       (*v)->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return wrong(key, tr("et heltal", "an integer"));
    return (*v)->get<std::int64_t>();
  }
  Result<bool> boolean(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return wrong(key, tr("sand eller falsk", "true or false"));
    return (*v)->get<bool>();
  }
  // A key that may be absent or null: nothing then.
  Result<std::optional<std::string>> nullable_string(std::string_view key) const {
    auto v = get(key, false);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_string()) return wrong(key, tr("en tekst eller null", "a string or null"));
    return (*v)->get<std::string>();
  }
  Result<std::optional<std::int64_t>> nullable_signed(std::string_view key) const {
    auto v = get(key, false);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    // Reuses the range check above, but replaces its error so that the message also mentions null.
    auto n = signed_number(key);
    if (!n) return wrong(key, tr("et heltal eller null", "an integer or null"));
    return *n;
  }
  std::unexpected<Error> wrong(std::string_view key, std::string_view kind) const {
    return fault(trs("«", "\"") + std::string(key) + trs("» er ikke ", "\" is not ") +
                 std::string(kind));
  }
  // For record "page" and missing key "seq" the English text reads: page: the key "seq" is
  // missing.
  std::unexpected<Error> fault(const std::string& what) const {
    return fail(std::string(record_) + ": " + what);
  }

 private:
  const Json& object_;
  std::string_view record_;
};

}  // namespace penvik::synk
