/*
 * Turns a typed DOI into a reference record in one pass: doi_lookup_job normalises the input,
 * sends the request that doi_request builds, and hands the parsed JSON to doi_record. Plain
 * fields, names and the type are cleaned by csl_text; dates have their own number checks in
 * csl_date. Normalising must come first, since doi_path and doi_record take the DOI as given. A
 * missing or unusable field is left out, except that the type falls back to "book" and a missing
 * title fails the look-up.
 */
#include "commands/doi.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "ai/pagetext.h"
#include "core/command.h"
#include "core/endpoints.h"
#include "core/language.h"
#include "core/text.h"

namespace penvik {
namespace {

// The DOI resolver picks its answer format from the Accept header; without this one it would lead
// to the publisher's web page, which parse_json cannot read.
constexpr std::string_view kAccept = "application/vnd.citationstyles.csl+json";
constexpr std::string_view kUserAgent = "PenVik/0.2.35 (kildeopslag)";
constexpr auto kTimeLimit = std::chrono::seconds(15);
// Counted before percent-encoding, so the path in the URL can reach 901 bytes: the slash and 300
// times "%XX".
constexpr std::size_t kDoiMaxBytes = 300;
constexpr std::size_t kTextMaxChars = 1000;
// Counts list entries, usable or not.
constexpr std::size_t kNamesRead = 100;

// Compared with case; only the first that matches is removed.
constexpr std::string_view kPrefixes[] = {
    "https://doi.org/",
    "http://doi.org/",
    "https://dx.doi.org/",
    "http://dx.doi.org/",
    "doi.org/",
    "doi:",
    "DOI:",
};

std::string not_a_doi() {
  return trs("Det ligner ikke en DOI. En DOI begynder med 10., fx 10.1038/nature12373.",
             "That does not look like a DOI. A DOI starts with 10., e.g. 10.1038/nature12373.");
}

// Also the answer to a body that is valid JSON but no object, as such a body holds no title
// either.
std::string no_title() {
  return trs("Registeret kender DOI'en, men ikke dens titel.",
             "The registry knows the DOI but not its title.");
}

// No white space, no control character, and well-formed UTF-8.
bool clean_doi_characters(std::string_view doi) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(doi.data());
  const auto n = static_cast<std::int32_t>(doi.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the whole sequence and makes c negative when the bytes are malformed, so c < 0
    // below is the UTF-8 check.
    U8_NEXT(p, i, n, c);
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool is_loopback(const SocketAddress& peer) {
  if (peer.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer.address);
    const std::uint8_t* b = v6->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) return b[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// The shortest form that reads back to the same double, never with an
// exponent, and with ".0" when it has no fraction (3.0 stays "3.0").
std::string decimal_text(double value) {
  // Fixed notation writes out the zeros: the largest double takes 309 digits and the smallest
  // positive one 326 characters, so 512 is enough.
  std::array<char, 512> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string out(buf.data(), end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12 or the index leaves the table; csl_date checks that first. February
  // has 29 days in 2000 but 28 in 1900.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date part: 1..9999 as a JSON integer or as digits in a text.
std::optional<int> date_part(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= 9999) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= 9999) return static_cast<int>(n);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view digits = trim_white_space(value.get_ref<const std::string&>());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Stopping inside the loop keeps n from overflowing on a long digit string: it never gets past
    // 9999 * 10 + 9.
    if (n > 9999) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

// Translates the registry's type names to CSL's, comparing the cleaned text with case. A type
// outside the table, such as "dataset", passes through as it stands; a missing or unusable one
// becomes "book".
std::string record_type(const Json& answer) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"journal-article", "article-journal"},
      {"book-chapter", "chapter"},
      {"monograph", "book"},
      {"edited-book", "book"},
      {"reference-book", "book"},
      {"proceedings-article", "paper-conference"},
  };
  const auto found = answer.find("type");
  if (found == answer.end()) return "book";
  const auto text = csl_text(*found);
  if (!text) return "book";
  for (const auto& [from, to] : kTypes)
    if (*text == from) return std::string(to);
  return *text;
}

}  // namespace

std::optional<std::string> normalize_doi(std::string_view input) {
  std::string_view doi = trim_white_space(input);
  for (std::string_view prefix : kPrefixes) {
    if (doi.starts_with(prefix)) {
      doi.remove_prefix(prefix.size());
      break;
    }
  }
  // Trimmed again for a blank after the prefix, as in "doi: 10.1038/nature12373".
  doi = trim_white_space(doi);
  // The size test stands before the character walk, so that walk sees at most 300 bytes and its
  // 32-bit index cannot overflow.
  if (!doi.starts_with("10.") || doi.find('/') == std::string_view::npos ||
      doi.size() > kDoiMaxBytes || !clean_doi_characters(doi))
    return std::nullopt;
  return std::string(doi);
}

// A "?" or "#" would otherwise end the path: "10.1000/a?b" becomes "/10.1000/a%3Fb". A "%" in the
// DOI is encoded too, as "%25", so a DOI that arrives percent-encoded is encoded once more, not
// decoded.
std::string doi_path(std::string_view doi) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (char ch : doi) {
    // The shift and mask need an unsigned byte: 0xC3 must give the digits C and 3, while a signed
    // char would give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("()-./:;_~").find(ch) != std::string_view::npos;
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool doi_connection_allowed(const SocketAddress& peer, bool test) {
  if (test) return is_loopback(peer);
  // An address that socket_ip gives no value for is refused, like a private one.
  const auto ip = socket_ip(peer);
  return ip && is_public_address(*ip);
}

HttpRequest doi_request(std::string_view doi) {
  const ServiceEndpoint endpoint = service_endpoint(Service::doi);
  HttpRequest r;
  r.method = "GET";
  r.url = endpoint.base + doi_path(doi);
  r.headers = {{"Accept", std::string(kAccept)}};
  r.user_agent = std::string(kUserAgent);
  r.time_limit = kTimeLimit;
  r.body_cap = kDoiBodyCap;
  r.max_redirects = kDoiRedirects;
  r.ca_file = endpoint.ca_file;
  // A DOI may hold "/../"; it is the resolver's to read, not ours to merge.
  r.path_as_is = true;
  // The guard cannot see past a proxy.
  r.no_proxy = true;
  // Checked on the socket libcurl is about to connect, so neither a
  // redirect nor a name that resolves differently reaches a private network.
  r.connection_guard = [test = test_mode()](SocketAddress& peer) {
    // The mode was read when the request was built and is held by value, so one exchange keeps to
    // one rule.
    return doi_connection_allowed(peer, test);
  };
  return r;
}

// The text without such characters; white space controls become blanks (the
// pieces are joined afterwards). The text is well-formed UTF-8 (parsed JSON).
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. For C3 B8
    // that is 3, and the loop makes it (3 << 6) | 0x38 = 0xF8, the letter "ø".
    char32_t c = len == 1 ? lead : lead & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // A blank instead of nothing, or two words parted only by a line break would run together.
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      out += ' ';
    else if (!hidden_control(c))
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::string> csl_text(const Json& value) {
  std::string raw;
  if (value.is_string()) {
    raw = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    // Must be tested before is_number_integer, which is true for unsigned values too; read as
    // signed, 18446744073709551615 would become -1.
    raw = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    raw = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    raw = decimal_text(value.get<double>());
  } else if (value.is_array() && !value.empty() && value.front().is_string()) {
    // Only the first text of a list is used, so ["A", "B"] gives "A"; a list that starts with
    // anything else is unusable.
    raw = value.front().get<std::string>();
  } else {
    return std::nullopt;
  }
  const std::string shown = without_controls(raw);
  std::string joined;
  for (std::string_view piece : split_white_space(shown)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.empty()) return std::nullopt;
  // Cut by whole characters, not bytes, so the limit cannot split a UTF-8 sequence.
  return std::string(first_scalars(joined, kTextMaxChars));
}

Json csl_names(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  const std::size_t n = std::min(list.size(), kNamesRead);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& element = list[i];
    if (!element.is_object()) continue;
    Json name = Json::object();
    for (const char* key : {"family", "given", "literal"}) {
      const auto found = element.find(key);
      if (found == element.end()) continue;
      if (auto text = csl_text(*found)) name[key] = std::move(*text);
    }
    if (name.empty()) {
      // Only when none of the three keys gave a text is "name" tried. It is stored as "literal",
      // which CSL shows without splitting it into family and given name.
      if (const auto found = element.find("name"); found != element.end()) {
        if (auto text = csl_text(*found)) name["literal"] = std::move(*text);
      }
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::optional<Json> csl_date(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto parts = value.find("date-parts");
  if (parts == value.end() || !parts->is_array() || parts->empty() || !parts->front().is_array())
    return std::nullopt;
  const Json& inner = parts->front();
  // Each part keeps its place: a year out of range is no date, a month or
  // day out of range ends the date before it, never moves up a place.
  auto part = [&](std::size_t i) -> std::optional<int> {
    return i < inner.size() ? date_part(inner[i]) : std::nullopt;
  };
  const auto year = part(0);
  if (!year) return std::nullopt;
  Json numbers = Json::array({*year});
  const auto month = part(1);
  // The day is read only under a valid month: [2013, 13, 5] gives [[2013]], and [2023, 2, 29]
  // gives [[2023, 2]].
  if (month && *month <= 12) {
    numbers.push_back(*month);
    if (const auto day = part(2); day && *day <= days_in_month(*year, *month))
      numbers.push_back(*day);
  }
  Json date = Json::object();
  date["date-parts"] = Json::array({std::move(numbers)});
  return date;
}

Result<Json> doi_record(const Json& answer, std::string_view doi) {
  if (!answer.is_object()) return fail(no_title());
  Json record = Json::object();
  record["type"] = record_type(answer);
  for (const char* key : {"title", "container-title", "publisher", "publisher-place", "volume",
                          "issue", "page", "edition", "DOI", "URL"}) {
    if (std::string_view(key) == "DOI") {
      // Always the DOI that was asked for, never the resolver's spelling.
      record[key] = std::string(doi);
      continue;
    }
    const auto found = answer.find(key);
    if (found == answer.end()) continue;
    if (auto text = csl_text(*found)) record[key] = std::move(*text);
  }
  for (const char* key : {"author", "editor"}) {
    const auto found = answer.find(key);
    if (found == answer.end() || !found->is_array()) continue;
    Json names = csl_names(*found);
    if (!names.empty()) record[key] = std::move(names);
  }
  // The order is a preference, and the first readable date is stored as "issued" whichever key
  // held it. An "issued" of [[null]] has no year, so "published-print" is tried next.
  for (const char* key : {"issued", "published-print", "published-online"}) {
    const auto found = answer.find(key);
    if (found == answer.end()) continue;
    if (auto date = csl_date(*found)) {
      record["issued"] = std::move(*date);
      break;
    }
  }
  // Tested on the finished record, so a title that was present but cleaned down to nothing fails
  // as well.
  if (!record.contains("title")) return fail(no_title());
  return record;
}

Result<Json> doi_lookup_job(std::string_view input) {
  const auto doi = normalize_doi(input);
  if (!doi) return fail(not_a_doi());

  // Nothing goes out on the network for input that normalize_doi refused.
  auto response = http_exchange(doi_request(*doi));
  if (!response)
    return fail(trs("DOI'en kunne ikke slås op. Er computeren på nettet?",
                    "The DOI could not be looked up. Is the computer online?"));
  const int status = response->status;
  if (status == 404)
    return fail(
        trs("DOI'en findes ikke i registrene.", "The DOI was not found in the registries."));
  if (status < 200 || status > 299) {
    const std::string code = std::to_string(status);
    return fail(ui_english() ? "The DOI could not be looked up (error " + code + ")."
                             : "DOI'en kunne ikke slås op (fejl " + code + ").");
  }
  auto body = http_body_text(*response);
  // http_body_text brings its own message, which is passed on unchanged.
  if (!body) return std::unexpected(body.error());
  auto answer = parse_json(*body);
  if (!answer)
    return fail(trs("Registeret svarede ikke med kildeoplysninger.",
                    "The registry did not answer with source details."));
  return doi_record(*answer, *doi);
}

void register_doi_commands() {
  bind_command("lookup_doi", [](const CallContext&, const Json& args) -> Reply {
    return doi_lookup_job(args["doi"].get_ref<const std::string&>());
  });
}

}  // namespace penvik
