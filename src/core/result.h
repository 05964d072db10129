// Errors travel as values; nothing is thrown across the command boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace penvik {

// A user-facing failure: one finished message in the interface language.
// `kind` is set only by the document commands ("io", "locked", "gone", ...).
struct Error {
  std::string message;
  std::string kind;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string k, std::string msg) : message(std::move(msg)), kind(std::move(k)) {}
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string kind, std::string message) {
  return std::unexpected(Error(std::move(kind), std::move(message)));
}

}  // namespace penvik
