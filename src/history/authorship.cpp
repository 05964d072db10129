/*
 * Turns JSON into authorship records and back, checking types, lengths and field names on the way
 * in. Reading goes down one level at a time, from the list through a record to its author and
 * spans; the first failed Result is passed back up, so the message names the bad value but not its
 * position in the list. Stored text is parsed strictly first and then takes the same path as a
 * command argument. Writing builds Json values from the inside out, and turning them into text is
 * a separate last step, where invalid UTF-8 is found.
 */
#include "history/authorship.h"

#include <utility>

namespace penvik {
namespace {

// How a value that did not fit is described in a reader's message.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Shared wording for a value of the wrong JSON type; the boolean true given to read_u64 is
// reported as a boolean where u64 was expected.
std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::unexpected<Error> invalid_length(std::size_t n, std::string_view expected) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

std::unexpected<Error> missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

// A positional record must have exactly `n` elements.
Status check_tuple(const Json& v, std::size_t n, std::string_view what) {
  // An Author array of two elements gives "invalid length 2, expected struct Author with 3
  // elements", and one of four gives "invalid length 4, expected fewer elements in array". Passing
  // this check is what makes the callers' fixed indexes valid.
  if (v.size() < n) {
    return invalid_length(v.size(), "struct " + std::string(what) + " with " +
                                        std::to_string(n) + " elements");
  }
  if (v.size() > n) return invalid_length(v.size(), "fewer elements in array");
  return {};
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // This test holds for unsigned values too, so the unsigned branch must come first: 2^63 read as
  // a signed number would turn negative and be refused. A float such as 1.0 falls through to the
  // type error.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return fail("invalid value: integer `" + std::to_string(n) + "`, expected u64");
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(v, "u64");
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<Span> read_span(const Json& v) {
  // Both forms are reduced to pointers into v, so the numbers are decoded in one place. The
  // pointers hold as long as v is neither changed nor destroyed.
  const Json* start = nullptr;
  const Json* end = nullptr;
  if (v.is_object()) {
    // Both keys are looked up before either value is read, so {"start": "x"} reports the missing
    // end and not the wrong type of start.
    auto s = v.find("start");
    if (s == v.end()) return missing_field("start");
    auto e = v.find("end");
    if (e == v.end()) return missing_field("end");
    start = &*s;
    end = &*e;
  } else if (v.is_array()) {
    if (auto ok = check_tuple(v, 2, "Span"); !ok) return std::unexpected(ok.error());
    start = &v[0];
    end = &v[1];
  } else {
    return invalid_type(v, "struct Span");
  }
  auto s = read_u64(*start);
  if (!s) return std::unexpected(s.error());
  auto e = read_u64(*end);
  if (!e) return std::unexpected(e.error());
  // The two offsets are passed on as given; they are not compared with each other here.
  return Span{*s, *e};
}

// One bad span fails the whole list. An empty array is accepted and gives an empty vector.
Result<std::vector<Span>> read_spans(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Span> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto span = read_span(item);
    if (!span) return std::unexpected(span.error());
    out.push_back(*span);
  }
  return out;
}

Result<std::optional<std::string>> read_identifier(const Json& v) {
  // Null is a success that holds no identifier. An empty string is different: it counts as an
  // identifier that is present.
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<Author> read_author(const Json& v) {
  const Json* kind = nullptr;
  const Json* name = nullptr;
  const Json* identifier = nullptr;
  if (v.is_object()) {
    auto k = v.find("kind");
    if (k == v.end()) return missing_field("kind");
    auto n = v.find("name");
    if (n == v.end()) return missing_field("name");
    kind = &*k;
    name = &*n;
    // An object may leave the identifier out, with the same result as null. The positional form
    // may not, since check_tuple wants three elements.
    if (auto i = v.find("identifier"); i != v.end()) identifier = &*i;
  } else if (v.is_array()) {
    if (auto ok = check_tuple(v, 3, "Author"); !ok) return std::unexpected(ok.error());
    kind = &v[0];
    name = &v[1];
    identifier = &v[2];
  } else {
    return invalid_type(v, "struct Author");
  }
  Author out;
  // Values are decoded in the order kind, name, identifier, so with several bad ones the kind is
  // the one reported.
  auto k = read_author_kind(*kind);
  if (!k) return std::unexpected(k.error());
  out.kind = *k;
  auto n = read_string(*name);
  if (!n) return std::unexpected(n.error());
  out.name = std::move(*n);
  if (identifier) {
    auto id = read_identifier(*identifier);
    if (!id) return std::unexpected(id.error());
    out.identifier = std::move(*id);
  }
  return out;
}

Result<Authorship> read_authorship(const Json& v) {
  const Json* author = nullptr;
  const Json* spans = nullptr;
  if (v.is_object()) {
    auto a = v.find("author");
    if (a == v.end()) return missing_field("author");
    auto s = v.find("spans");
    if (s == v.end()) return missing_field("spans");
    author = &*a;
    spans = &*s;
  } else if (v.is_array()) {
    if (auto ok = check_tuple(v, 2, "Authorship"); !ok) return std::unexpected(ok.error());
    author = &v[0];
    spans = &v[1];
  } else {
    return invalid_type(v, "struct Authorship");
  }
  auto a = read_author(*author);
  if (!a) return std::unexpected(a.error());
  auto s = read_spans(*spans);
  if (!s) return std::unexpected(s.error());
  return Authorship{std::move(*a), std::move(*s)};
}

// The match is exact and case-sensitive, so "Human" is unknown. This is the inverse of
// author_kind_name: a new kind needs an entry in both and in the message of read_author_kind.
std::optional<AuthorKind> kind_from_name(std::string_view name) {
  if (name == "human") return AuthorKind::Human;
  if (name == "ai") return AuthorKind::Ai;
  if (name == "reference") return AuthorKind::Reference;
  return std::nullopt;
}

}  // namespace

std::string_view author_kind_name(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::Human:
      return "human";
    case AuthorKind::Ai:
      return "ai";
    case AuthorKind::Reference:
      return "reference";
  }
  // Reached when kind holds a number outside the enumerators, as a cast can produce; such a value
  // is written as human.
  return "human";
}

Result<AuthorKind> read_author_kind(const Json& value) {
  auto unknown = [](const std::string& name) {
    return fail("unknown variant `" + name + "`, expected one of `human`, `ai`, `reference`");
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto k = kind_from_name(name)) return *k;
    return unknown(name);
  }
  if (value.is_object()) {
    // The externally tagged form of a unit variant: {"ai": null}.
    if (value.size() != 1) return invalid_length(value.size(), "map with a single key");
    // With exactly one entry, begin() is that entry. Its name is judged before its payload, so
    // {"bot": 1} reports an unknown variant and {"ai": 1} an integer where unit was expected.
    auto it = value.begin();
    auto k = kind_from_name(it.key());
    if (!k) return unknown(it.key());
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return *k;
  }
  return invalid_type(value, "enum AuthorKind");
}

Result<std::vector<Authorship>> read_authorships(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Authorship> out;
  out.reserve(value.size());
  // The records gathered so far are dropped when one fails, so a caller does not get a partial
  // list.
  for (const auto& item : value) {
    auto record = read_authorship(item);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<Authorship>> read_authorships_text(std::string_view text) {
  // The JSON library would skip a byte-order mark; a stored list never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_authorships(*parsed);
}

Json author_to_json(const Author& author) {
  Json out = Json::object();
  out["kind"] = author_kind_name(author.kind);
  out["name"] = author.name;
  // Null is written instead of leaving the key out; read_identifier turns it back into an empty
  // optional.
  out["identifier"] = author.identifier ? Json(*author.identifier) : Json(nullptr);
  return out;
}

Json spans_to_json(const std::vector<Span>& spans) {
  // Starting from Json::array() makes an empty list come out as []. A default Json is null, which
  // read_spans would refuse.
  Json out = Json::array();
  for (const auto& s : spans) {
    Json span = Json::object();
    span["start"] = s.start;
    span["end"] = s.end;
    out.push_back(std::move(span));
  }
  return out;
}

Json authorship_to_json(const Authorship& record) {
  Json out = Json::object();
  out["author"] = author_to_json(record.author);
  out["spans"] = spans_to_json(record.spans);
  return out;
}

Json authorships_json(const std::vector<Authorship>& list) {
  Json out = Json::array();
  for (const auto& record : list) out.push_back(authorship_to_json(record));
  return out;
}

Result<std::string> authorships_to_json(const std::vector<Authorship>& list) {
  // The strict handler makes dump throw on invalid UTF-8, and the exception becomes an error here.
  // The other arguments ask for one line without indentation and keep non-ASCII characters as
  // UTF-8.
  try {
    // Strict: a name that is not valid UTF-8 fails instead of being altered.
    return authorships_json(list).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Replaces an authors member that is already there. The object may also be null, which indexing by
// key turns into an object.
void write_authors_field(Json& object, const std::vector<Authorship>& list) {
  object["authors"] = authorships_json(list);
}

void write_authorship_json(Json& array, const Authorship& record) {
  // push_back needs an array, or null, which becomes one; on another type it throws.
  array.push_back(authorship_to_json(record));
}

void write_author_json(Json& object, std::string_view key, const Author& author) {
  object[std::string(key)] = author_to_json(author);
}

void write_span_json(Json& object, std::string_view key, const std::vector<Span>& spans) {
  object[std::string(key)] = spans_to_json(spans);
}

std::vector<Authorship> clone_authorships(const std::vector<Authorship>& list) { return list; }

std::vector<Authorship> authors_to_store(const std::vector<Authorship>& authors,
                                         bool file_has_trailer) {
  if (!file_has_trailer) return {};
  return authors;
}

}  // namespace penvik
