// Where the web services are: the test overrides count only under KX_TEST
// and only as https addresses on a loopback host; everything else gets the
// public host and the system's CAs.
#include "core/endpoints.h"

#include <gtest/gtest.h>

#include "core_env.h"

namespace {

using penvik::Service;
using penvik::service_endpoint;

// Both constants are compared as exact strings, so a base has no trailing slash and no path. In
// the first test kGemini also marks an override that did not count.
constexpr const char* kGemini = "https://generativelanguage.googleapis.com";
constexpr const char* kMistral = "https://api.mistral.ai";

TEST(Endpoints, OverridesOnlyUnderTestAndOnlyLoopbackHttps) {
  struct Row {
    bool test;
    std::string url;
    std::string base;  // the public host when the override does not count
  };
  // The first five rows count; the second shows a lone trailing slash being removed. The rest each
  // break one condition: the switch, the scheme (matched in lower case only), the host, or an
  // added user, path, query or fragment. 127.0.0.1.example.com begins like a loopback address but
  // is refused, so the host is compared whole and not by its prefix.
  const Row rows[] = {
      {true, "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {true, "https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {true, "https://[::1]:9", "https://[::1]:9"},
      {true, "https://localhost:9", "https://localhost:9"},
      {true, "https://127.0.0.1", "https://127.0.0.1"},
      {false, "https://127.0.0.1:8443", kGemini},
      {true, "http://127.0.0.1:8443", kGemini},
      {true, "HTTPS://127.0.0.1:8443", kGemini},
      {true, "https://10.0.0.1:8443", kGemini},
      {true, "https://example.com", kGemini},
      {true, "https://127.0.0.1.example.com", kGemini},
      {true, "https://localhost.example:9", kGemini},
      {true, "https://user@127.0.0.1:9", kGemini},
      {true, "https://127.0.0.1:9/v1", kGemini},
      {true, "https://127.0.0.1:9/?x=1", kGemini},
      {true, "https://127.0.0.1:9#f", kGemini},
      {true, "127.0.0.1:9", kGemini},
      {true, "", kGemini},
  };
  for (const Row& r : rows) {
    // Every row sets or unsets all three variables itself, so no row depends on what the one
    // before it left.
    penvik::testing::ScopedEnv env;
    if (r.test)
      env.set("KX_TEST", "1");
    else
      env.unset("KX_TEST");
    env.set("KX_GEMINI_URL", r.url);
    // Set for the refused rows too, so whether ca_file has a value depends on the override alone.
    env.set("KX_TEST_CA", "/tmp/test-ca.pem");
    const auto e = service_endpoint(Service::gemini);
    EXPECT_EQ(e.base, r.base) << r.test << " " << r.url;
    // The test CA comes only with an override that counted.
    EXPECT_EQ(e.ca_file.has_value(), r.base != kGemini) << r.url;
  }
}

TEST(Endpoints, EachServiceReadsItsOwnVariable) {
  penvik::testing::ScopedEnv env;
  env.set("KX_TEST", "1");
  // Unset by hand, since the machine running the tests may have these variables in its own
  // environment.
  env.unset("KX_TEST_CA");
  env.unset("KX_GEMINI_URL");
  env.set("KX_MISTRAL_URL", "https://127.0.0.1:7000");
  EXPECT_EQ(service_endpoint(Service::gemini).base, kGemini);
  EXPECT_EQ(service_endpoint(Service::mistral).base, "https://127.0.0.1:7000");
  // Without a test CA the system's store is used even for the override.
  EXPECT_FALSE(service_endpoint(Service::mistral).ca_file);
  // The same process got the override a moment ago, so the variable is read at each call and not
  // kept from the first.
  env.unset("KX_MISTRAL_URL");
  EXPECT_EQ(service_endpoint(Service::mistral).base, kMistral);
  EXPECT_FALSE(service_endpoint(Service::mistral).ca_file);

  EXPECT_EQ(service_endpoint(Service::doi).base, "https://doi.org");
  env.set("KX_DOI_URL", "https://127.0.0.1:7001");
  EXPECT_EQ(service_endpoint(Service::doi).base, "https://127.0.0.1:7001");
  EXPECT_EQ(service_endpoint(Service::mistral).base, kMistral);
  // A refused value replaces one that counted: the answer is the public host, not the last good
  // override.
  env.set("KX_DOI_URL", "https://10.0.0.1:7001");
  EXPECT_EQ(service_endpoint(Service::doi).base, "https://doi.org");
}

TEST(Endpoints, ATestSwitchThatIsNotUtf8CountsAsUnset) {
  penvik::testing::ScopedEnv env;
  // The byte 0xff occurs in no valid UTF-8 text. The address below would count with the switch at
  // 1, so the switch alone decides the result.
  env.set("KX_TEST", "\xff");
  env.set("KX_GEMINI_URL", "https://127.0.0.1:8443");
  EXPECT_EQ(service_endpoint(Service::gemini).base, kGemini);
}

TEST(Endpoints, PageTestSwitchesCountOnlyUnderTest) {
  penvik::testing::ScopedEnv env;
  // A list of lists gives one answer per lookup in turn, while a flat list gives the same whole
  // answer. The mixed-case key is looked up in lower case below, and the lower-case key in mixed
  // case.
  env.set(
      "KX_TEST_HOSTS",
      R"({"Seq.Example":[["192.0.0.10"],["127.0.0.1"]],"one.example":["2001:db8::10","192.0.0.11"]})");
  env.set("KX_TEST_CONNECT", "8443");
  env.set("KX_TEST_CA", "/tmp/test-ca.pem");
  env.unset("KX_TEST");
  EXPECT_EQ(penvik::test_host_answer("one.example"), std::nullopt);
  EXPECT_EQ(penvik::test_connect_port(), std::nullopt);
  EXPECT_EQ(penvik::test_ca(), std::nullopt);

  env.set("KX_TEST", "1");
  using Answer = std::optional<std::vector<std::string>>;
  EXPECT_EQ(penvik::test_host_answer("ONE.example"), Answer({"2001:db8::10", "192.0.0.11"}));
  EXPECT_EQ(penvik::test_host_answer("other.example"), std::nullopt);
  EXPECT_EQ(penvik::test_host_answer("seq.example"), Answer({"192.0.0.10"}));
  EXPECT_EQ(penvik::test_host_answer("seq.example"), Answer({"127.0.0.1"}));
  EXPECT_EQ(penvik::test_host_answer("seq.example"), Answer({"127.0.0.1"}));
  EXPECT_EQ(penvik::test_connect_port(), 8443);
  EXPECT_EQ(penvik::test_ca(), std::filesystem::path("/tmp/test-ca.pem"));
  // 0 and 65536 lie just outside the port range 1 to 65535, and 80a shows that digits followed by
  // other text are refused whole.
  for (const char* bad : {"", "0", "65536", "80a", "-1", "123456"}) {
    env.set("KX_TEST_CONNECT", bad);
    EXPECT_EQ(penvik::test_connect_port(), std::nullopt) << bad;
  }
  // one.example had an answer under the earlier value, so a table that cannot be parsed gives none
  // rather than the old one.
  env.set("KX_TEST_HOSTS", "not json");
  EXPECT_EQ(penvik::test_host_answer("one.example"), std::nullopt);
}

}  // namespace
