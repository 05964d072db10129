// The plain text of a web page that a model cited. The address comes from
// untrusted text, so only https pages on public addresses are fetched: every
// host is checked (refused names, then each of its addresses), the request
// connects only to the checked addresses, and redirects are followed here,
// each hop checked anew. Any failure gives nothing, with no reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "platform/resolver.h"

namespace penvik {

inline constexpr std::size_t kPageBodyCap = 5'242'880;
// The first request and three redirects.
inline constexpr int kPageRequests = 4;

// The client of the quote check: its user agent, 20 s per request, no
// redirects followed by the client.
HttpRequest page_client();

// Names from KX_TEST_HOSTS under test, else the system's resolution.
NameResolver& page_resolver();

std::optional<std::string> fetch_page_text(const HttpRequest& client, std::string_view url);
std::optional<std::string> fetch_page_text(const HttpRequest& client, std::string_view url,
                                           NameResolver& resolver);

// False for loopback, private, link-local, shared, documentation (but
// 2001:db8::/32), benchmarking, multicast and reserved addresses, and for
// IPv6 forms that carry such an IPv4 address.
bool is_public_address(const IpAddress& address);

// The address of a socket libcurl is about to connect; nothing for a family
// other than IPv4 and IPv6.
std::optional<IpAddress> socket_ip(const SocketAddress& peer);

// Every tag one space, script/style/noscript elements one space, character
// references in the text decoded; a "<" with no ">" ends the text.
std::string html_to_text(std::string_view body);

}  // namespace penvik
