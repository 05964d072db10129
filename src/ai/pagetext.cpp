/*
 * Downloads a cited web page over https and reduces it to plain text, provided its host resolves
 * to public addresses alone. Each pass of the loop in fetch_page_text makes one request: it splits
 * the address, refuses local names, resolves the host, tests the addresses found and pins them in
 * the request. A connection guard then compares the socket address with that same list just before
 * connecting. A redirect puts its target back at the top of the loop, so the new host meets the
 * same tests. A complete UTF-8 body with a 2xx status ends in html_to_text.
 */
#include "ai/pagetext.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/endpoints.h"
#include "core/text.h"
#include "files/diff.h"

namespace penvik {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

// Changes A to Z only, whatever the locale. Bytes of multi-byte UTF-8 characters pass through as
// they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The copy has the same byte length as the input, so an offset found in it also holds in the
// original. html_to_text depends on that.
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool in_v4(const std::uint8_t* b, std::uint8_t a0, std::uint8_t a1, int prefix) {
  const std::uint32_t address =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t net = (std::uint32_t{a0} << 24) | (std::uint32_t{a1} << 16);
  // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask of zero
  // separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (net & mask);
}

// For networks whose third byte matters too. The prefix must lie between 1 and 32, since the shift
// below has no separate case for 0.
bool in_v4(const std::uint8_t* b, std::array<std::uint8_t, 3> net, int prefix) {
  const std::uint32_t address =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t base =
      (std::uint32_t{net[0]} << 24) | (std::uint32_t{net[1]} << 16) | (std::uint32_t{net[2]} << 8);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (base & mask);
}

bool public_v4(const std::uint8_t* b) {
  if (in_v4(b, 0, 0, 8) || in_v4(b, 10, 0, 8) || in_v4(b, 100, 64, 10) || in_v4(b, 127, 0, 8) ||
      in_v4(b, 169, 254, 16) || in_v4(b, 172, 16, 12) || in_v4(b, {192, 0, 2}, 24) ||
      in_v4(b, 192, 168, 16) || in_v4(b, 198, 18, 15) || in_v4(b, {198, 51, 100}, 24) ||
      in_v4(b, {203, 0, 113}, 24))
    return false;
  // 224 and up covers multicast (224–239) and the reserved block (240–255), which includes the
  // broadcast address 255.255.255.255.
  return b[0] < 224;
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

// The IPv4 address an IPv6 address carries, if any.
const std::uint8_t* embedded_v4(const std::array<std::uint8_t, 16>& b) {
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return b.data() + 12;  // mapped
  if (all_zero(b.data(), 12)) {
    // :: and ::1 also start with twelve zero bytes but carry no IPv4 address. is_public_address
    // refuses them in a test of its own.
    const bool unspecified_or_loopback = all_zero(b.data() + 12, 3) && b[15] <= 1;
    if (!unspecified_or_loopback) return b.data() + 12;  // compatible
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b.data() + 4, 8))
    return b.data() + 12;                                 // NAT64
  // The IPv4 address follows the two prefix bytes here instead of standing last: 2002:7f00:1::
  // carries 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return b.data() + 2;  // 6to4
  return nullptr;
}

// "+"? then digits of `base`; nothing for an empty or foreign digit or a
// value beyond U+10FFFF.
std::optional<std::uint32_t> parse_code(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    // Tested after each digit, so the value before the next multiplication is at most 0x10FFFF.
    // Times 16 plus 15 that is 0x10FFFFFF, which fits in 32 bits however long the digit string is.
    if (value > 0x10FFFF) return std::nullopt;
  }
  return value;
}

// Names are compared exactly, so upper and lower case matter: "aelig" and "AElig" give different
// letters.
constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"lt", "<"},         {"gt", ">"},         {"amp", "&"},         {"quot", "\""},
    {"apos", "'"},       {"nbsp", " "},       {"aelig", "\u00e6"},  {"AElig", "\u00c6"},
    {"aring", "\u00e5"}, {"Aring", "\u00c5"}, {"oslash", "\u00f8"}, {"Oslash", "\u00d8"},
    {"laquo", "\u00ab"}, {"raquo", "\u00bb"}, {"ndash", "\u2013"},  {"mdash", "\u2014"},
    {"lsquo", "\u2018"}, {"rsquo", "\u2019"}, {"ldquo", "\u201c"},  {"rdquo", "\u201d"},
};

// Appends the character a reference's name stands for; false when none.
bool append_reference(std::string& out, std::string_view name) {
  // Makes name[1] readable below. No entity is lost by it, as the shortest names in the table,
  // "lt" and "gt", have two characters.
  if (name.size() < 2) return false;
  if (name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    auto code = parse_code(name.substr(hex ? 2 : 1), hex ? 16 : 10);
    // Surrogate code points have no valid UTF-8 form, so such a reference stays in the text as it
    // was written.
    if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return false;
    append_utf8(out, *code);
    return true;
  }
  for (const auto& [entity, text] : kEntities) {
    if (entity == name) {
      out += text;
      return true;
    }
  }
  return false;
}

// Decodes in a single pass and never rereads its own output: "&amp;lt;" becomes "&lt;" and not
// "<". What is not a known reference is copied literally.
void append_decoded(std::string& out, std::string_view run) {
  std::size_t i = 0;
  while (i < run.size()) {
    const std::size_t amp = run.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(run.substr(i));
      return;
    }
    out.append(run.substr(i, amp - i));
    // A distance of at most 10 leaves room for nine characters between "&" and ";". The longest
    // plain code point, "&#x10FFFF;", has a distance of 9.
    const std::size_t semi = run.find(';', amp + 1);
    if (semi != std::string_view::npos && semi - amp <= 10 &&
        append_reference(out, run.substr(amp + 1, semi - amp - 1))) {
      i = semi + 1;
    } else {
      // Only the "&" is consumed, so a reference further on is still found. In "&foo&lt;" the name
      // "foo&lt" is unknown, the "&" is written, and the next round decodes "&lt;", giving
      // "&foo<".
      out += '&';
      i = amp + 1;
    }
  }
}

// Host and port of an "https://" address, the host bare (no brackets).
struct Authority {
  std::string host;
  std::string port = "443";
};

std::optional<Authority> split_authority(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("https://").size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Authority out;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    // The address is what lies inside the brackets; a port only after "]:".
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon divides host and port: "host.example:8443" gives "host.example" and "8443".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port, as in "host.example:", keeps the default 443.
  if (!port.empty()) {
    // Five digits at most, and digits only, keep std::stoi from throwing. Writing the number back
    // drops leading zeros, so "00443" becomes "443" in the pin.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
    out.port = std::to_string(n);
  }
  out.host = std::string(host);
  return out;
}

// These names mean this machine or the local network, so they are turned away before any lookup.
// The comparison is made in lower case, as host names ignore case.
bool refused_by_name(std::string_view host) {
  const std::string h = lowered(host);
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") ||
         h.ends_with(".lan");
}

// The names of KX_TEST_HOSTS under test; every other name as the system has it.
class PageResolver : public NameResolver {
 public:
  // One test address that cannot be parsed fails the whole lookup instead of being left out of the
  // list.
  Result<std::vector<IpAddress>> resolve(std::string_view host, int port) override {
    if (auto answer = test_host_answer(host)) {
      std::vector<IpAddress> out;
      for (const std::string& text : *answer) {
        auto ip = parse_ip_address(text);
        if (!ip) return fail("bad test address " + text);
        out.push_back(*ip);
      }
      return out;
    }
    return system_.resolve(host, port);
  }

 private:
  SystemResolver system_;
};

// The next address of a redirect, or nothing.
std::optional<std::string> redirect_target(const HttpResponse& response, std::string_view current) {
  const auto location = response.header("location");
  if (!location) return std::nullopt;
  // Only tabs and printable ASCII may stand in the target. Any other byte gives nothing, which
  // ends the fetch.
  if (!std::all_of(location->begin(), location->end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
    return std::nullopt;
  if (location->starts_with("https://") || location->starts_with("http://"))
    return std::string(*location);
  if (location->starts_with('/')) {
    const std::size_t slash = current.find('/', std::string_view("https://").size());
    return std::string(current.substr(0, slash)) + std::string(*location);
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> socket_ip(const SocketAddress& peer) {
  IpAddress ip;
  if (peer.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.address);
    // sin_addr is already in network byte order, so a plain copy gives the byte order that in_v4
    // reads.
    std::memcpy(ip.bytes.data(), &v4->sin_addr, 4);
    return ip;
  }
  if (peer.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer.address);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

HttpRequest page_client() {
  HttpRequest client;
  client.method = "GET";
  client.user_agent = std::string(kUserAgent);
  client.time_limit = std::chrono::seconds(20);
  // A redirect has to come back as a 3xx response, or its target would be fetched without the
  // tests in fetch_page_text.
  client.max_redirects = 0;
  return client;
}

// Built at the first call and kept for the life of the process, so the reference stays valid.
NameResolver& page_resolver() {
  static PageResolver resolver;
  return resolver;
}

std::optional<std::string> fetch_page_text(const HttpRequest& client, std::string_view url) {
  return fetch_page_text(client, url, page_resolver());
}

std::optional<std::string> fetch_page_text(const HttpRequest& client, std::string_view url,
                                           NameResolver& resolver) {
  const auto connect_port = test_connect_port();
  std::string current(url);
  for (int request = 1; request <= kPageRequests; ++request) {
    // Tested on every pass, so a redirect away from https ends here. It also meets the
    // precondition of split_authority.
    if (!current.starts_with("https://")) return std::nullopt;
    const auto authority = split_authority(current);
    if (!authority || refused_by_name(authority->host)) return std::nullopt;

    std::vector<IpAddress> checked;
    // A host written as an address needs neither lookup nor pin, but it takes the same
    // public-address test and the same guard.
    const auto literal = parse_ip_address(authority->host);
    if (literal) {
      checked = {*literal};
    } else {
      auto found = resolver.resolve(authority->host, 443);
      if (!found || found->empty()) return std::nullopt;
      checked = std::move(*found);
    }
    if (!std::all_of(checked.begin(), checked.end(), is_public_address)) return std::nullopt;

    // Each hop starts from a fresh copy of the caller's request. The fields set below override
    // whatever that request held.
    HttpRequest r = client;
    r.method = "GET";
    r.body.clear();
    r.url = current;
    r.max_redirects = 0;
    r.body_cap = kPageBodyCap;
    r.no_proxy = true;  // the check cannot see past a proxy
    r.decode_compression = true;
    if (!literal) {
      // libcurl connects to what was checked and never asks the resolver.
      std::string pin = authority->host + ":" + authority->port + ":";
      for (std::size_t i = 0; i < checked.size(); ++i) {
        if (i > 0) pin += ",";
        pin += checked[i].v6 ? "[" + ip_text(checked[i]) + "]" : ip_text(checked[i]);
      }
      r.pinned = {std::move(pin)};
    }
    if (connect_port) r.ca_file = test_ca();
    // Looks at the socket address itself, which must be of a known family, public and among those
    // checked; false refuses the connection. The captures are copies, so the guard does not refer
    // to variables of the loop.
    r.connection_guard = [checked, connect_port](SocketAddress& peer) {
      const auto ip = socket_ip(peer);
      if (!ip || !is_public_address(*ip) ||
          std::find(checked.begin(), checked.end(), *ip) == checked.end())
        return false;
      // Has to follow the test above, because the loopback address put in here would itself fail
      // it.
      if (connect_port) {
        // Under test every checked connection goes to the fake on loopback.
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(static_cast<std::uint16_t>(*connect_port));
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The storage is cleared first because a sockaddr_in is smaller than it. The length is set
        // with it, since an IPv6 peer leaves here as an IPv4 one.
        peer.address = {};
        std::memcpy(&peer.address, &loopback, sizeof loopback);
        peer.length = sizeof loopback;
      }
      return true;
    };

    auto response = http_exchange(r);
    if (!response) return std::nullopt;
    const int status = response->status;
    if (status >= 300 && status <= 399) {
      auto next = redirect_target(*response, current);
      // A redirect in answer to the last permitted request is not followed, so the result is
      // nothing.
      if (!next || request == kPageRequests) return std::nullopt;
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) return std::nullopt;
    // Part of a page is never returned, and a body in another encoding is refused whole rather
    // than converted.
    if (response->body_state != HttpBody::complete || !is_utf8(response->body)) return std::nullopt;
    return html_to_text(response->body);
  }
  return std::nullopt;
}

bool is_public_address(const IpAddress& address) {
  if (!address.v6) return public_v4(address.bytes.data());
  const auto& b = address.bytes;
  if (const std::uint8_t* v4 = embedded_v4(b); v4 != nullptr && !public_v4(v4)) return false;
  if (all_zero(b.data(), 15) && b[15] <= 1) return false;   // :: and ::1
  // The mask drops the lowest bit, so both 0xFC and 0xFD match.
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  // The prefix is ten bits long, hence the top two bits of the second byte: fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xFF) return false;                           // ff00::/8
  return true;
}

// Alternates between tags and the runs of text between them. "a<b>c</b>&lt;d" gives "a c <d"; the
// decoded "<" goes straight to the output and is not taken for a tag.
std::string html_to_text(std::string_view body) {
  const std::string lower = lowered(body);
  std::string out;
  out.reserve(body.size() / 2);
  constexpr std::string_view kSkipped[] = {"script", "style", "noscript"};
  const std::size_t n = body.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (body[pos] == '<') {
      std::size_t from = pos;
      for (std::string_view name : kSkipped) {
        // `pos` is below `n`, so the subtraction cannot wrap. A closing tag has "/" after the "<"
        // and does not match.
        if (n - pos - 1 >= name.size() &&
            std::string_view(lower).substr(pos + 1, name.size()) == name) {
          // Starting the search for ">" at the closing tag makes the whole element one space. With
          // no closing tag `from` is `n`, no ">" is found and the text ends there.
          const std::size_t close = lower.find("</" + std::string(name), pos);
          from = close == std::string::npos ? n : close;
          break;
        }
      }
      const std::size_t gt = body.find('>', from);
      if (gt == std::string_view::npos) break;
      // Keeps the words of neighbouring elements apart: "<p>one</p><p>two</p>" gives " one  two ",
      // not "onetwo".
      out += ' ';
      pos = gt + 1;
      continue;
    }
    // The character at `pos` is not "<", so the run has at least one byte and the loop moves
    // forward.
    std::size_t next = body.find('<', pos);
    if (next == std::string_view::npos) next = n;
    const std::string_view run = body.substr(pos, next - pos);
    if (run.find('&') != std::string_view::npos)
      append_decoded(out, run);
    else
      out.append(run);
    pos = next;
  }
  return out;
}

}  // namespace penvik
