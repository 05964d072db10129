// IP address texts and the system's name resolution (on this machine's own
// name only: no query leaves it).
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(IpAddressText, DottedDecimalOrIpv6Only) {
  // A null second column marks a text the parser must refuse. Otherwise it is the canonical form:
  // "2001:DB8:0::10" comes back in lower case with its zero group folded into "::".
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.0.10", "192.0.0.10"},
      {"8.8.8.8", "8.8.8.8"},
      {"2001:DB8:0::10", "2001:db8::10"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::", "::"},
      {"127.1", nullptr},
      {"2130706433", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, canonical] : rows) {
    const auto ip = penvik::parse_ip_address(text);
    ASSERT_EQ(ip.has_value(), canonical != nullptr) << text;
    if (ip) {
      // The assertion above has matched the two, so canonical is not null here.
      EXPECT_EQ(penvik::ip_text(*ip), canonical) << text;
    }
  }
}

TEST(SystemResolver, AnswersLocalhostFromTheHostsFile) {
  penvik::SystemResolver resolver;
  auto found = resolver.resolve("localhost", 443);
  ASSERT_TRUE(found) << found.error().message;
  // Searches the whole answer, since localhost may also map to other addresses such as ::1, in any
  // order.
  EXPECT_NE(std::find(found->begin(), found->end(), *penvik::parse_ip_address("127.0.0.1")),
            found->end());
}

}  // namespace
