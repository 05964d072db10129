// IP addresses and the system's name resolution, behind an interface so
// that the page fetch can be given other answers under test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal IPv4 (four parts, nothing else), else IPv6 text; nothing
// for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// "10.0.0.1" or "2001:db8::1".
std::string ip_text(const IpAddress& address);

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of `host` for `port`; fails when the look-up fails.
  virtual Result<std::vector<IpAddress>> resolve(std::string_view host, int port) = 0;
};

// getaddrinfo, IPv4 and IPv6 alike.
class SystemResolver : public NameResolver {
 public:
  Result<std::vector<IpAddress>> resolve(std::string_view host, int port) override;
};

}  // namespace penvik
