// Looking up a reference by its DOI: the text the writer typed or pasted is
// normalised and checked, the public DOI resolver is asked for the item in
// CSL-JSON, and a small fixed set of keys is copied, cleaned, into the
// record the sources form fills itself from. Nothing is cached or logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// At most this many bytes of resolver answer are read.
inline constexpr std::size_t kDoiBodyCap = 2'097'152;
inline constexpr int kDoiRedirects = 10;

// The DOI in `input` (blanks around it and one resolver prefix removed), or
// nothing when what is left is no DOI.
std::optional<std::string> normalize_doi(std::string_view input);

// "/" and the DOI with every byte outside A-Z a-z 0-9 ( ) - . / : ; _ ~
// percent-encoded, so the DOI can only ever be a path.
std::string doi_path(std::string_view doi);

// The request for a normalised DOI, to the resolver (or its test override).
HttpRequest doi_request(std::string_view doi);

// Whether a look-up may connect to `peer`: a public address, or under test
// a loopback one only.
bool doi_connection_allowed(const SocketAddress& peer, bool test);

// One value of the resolver's answer as a clean text: blanks run together,
// trimmed, at most 1,000 characters; nothing when unusable.
std::optional<std::string> csl_text(const Json& value);
// The usable name objects of a list, in order; only the first 100 are read.
Json csl_names(const Json& list);
// {"date-parts": [[year, month?, day?]]} or nothing.
std::optional<Json> csl_date(const Json& value);

// The reference record from the resolver's answer; `doi` replaces its DOI.
Result<Json> doi_record(const Json& answer, std::string_view doi);

// The whole look-up: the record, or one finished message.
Result<Json> doi_lookup_job(std::string_view input);

// Binds "lookup_doi".
void register_doi_commands();

}  // namespace penvik
