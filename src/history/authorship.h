// Authorship records: who wrote which stretch of a text. Spans are UTF-16
// code-unit offsets of the text, end exclusive, as the interface counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

enum class AuthorKind { Human, Ai, Reference };

struct Author {
  AuthorKind kind = AuthorKind::Human;
  std::string name;
  std::optional<std::string> identifier;

  bool operator==(const Author&) const = default;
};

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const Span&) const = default;
};

struct Authorship {
  Author author;
  std::vector<Span> spans;  // kept in the order given

  bool operator==(const Authorship&) const = default;
};

// "human", "ai" or "reference".
std::string_view author_kind_name(AuthorKind kind);

// Writers: compact JSON, keys always in the order author/spans,
// kind/name/identifier, start/end; a missing identifier is written null.
Json author_to_json(const Author& author);
Json spans_to_json(const std::vector<Span>& spans);
Json authorship_to_json(const Authorship& record);
Json authorships_json(const std::vector<Authorship>& list);

// The whole list as compact JSON text (the form stored with a version).
Result<std::string> authorships_to_json(const std::vector<Authorship>& list);

// Field writers for answers that carry authorship.
void write_authors_field(Json& object, const std::vector<Authorship>& list);
void write_authorship_json(Json& array, const Authorship& record);
void write_author_json(Json& object, std::string_view key, const Author& author);
void write_span_json(Json& object, std::string_view key, const std::vector<Span>& spans);

// Readers. Both accept records as objects or as positional arrays, ignore
// unknown keys, and stop at the first error, whose message says what was wrong.
Result<AuthorKind> read_author_kind(const Json& value);
// A command argument that was already parsed.
Result<std::vector<Authorship>> read_authorships(const Json& value);
// A stored authors text: repeated keys and anything but blanks after the
// list are refused.
Result<std::vector<Authorship>> read_authorships_text(std::string_view text);

// A deep copy of a list (records are values; kept for callers that name it).
std::vector<Authorship> clone_authorships(const std::vector<Authorship>& list);

// A file carries authorship only when it had an annotations trailer when it
// was opened; for any other file saving writes no trailer and stores no
// authors. Gives the authors to write and store under that rule.
std::vector<Authorship> authors_to_store(const std::vector<Authorship>& authors,
                                         bool file_has_trailer);

}  // namespace penvik
