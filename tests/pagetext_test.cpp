// Web page text for the quote check: the address rules, redirects, limits
// and encodings through `fetch_page_text` against the fake server running as
// a real process (names answered through KX_TEST_HOSTS and connections sent
// through KX_TEST_CONNECT, as the program reads them), the public-address
// table at its edges, and the HTML-to-text conversion.
#include "ai/pagetext.h"

#include <gtest/gtest.h>

#include "fake_provider_env.h"

using penvik::Json;
using penvik::testing::FakeProvider;

namespace {

TEST(IsPublicAddress, RangeEdges) {
  const std::pair<const char*, bool> rows[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.0", true},
      {"192.0.0.10", true},
      {"192.0.1.255", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      // IPv6: the IPv4 address it carries first, then its own ranges.
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"::8.8.8.8", true},
      {"::10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::7f00:1", true},
      {"2002:0a01:0203::", false},
      {"2002:0808:0808::", true},
      {"2002:c0a8:0001::1", false},
      {"2001:db8::", true},
      {"2001:db8:ffff::1", true},
      {"fbff:ffff::", true},
      {"fc00::", false},
      {"fdff:ffff::1", false},
      {"fe00::", true},
      {"fe7f:ffff::", true},
      {"fe80::", false},
      {"febf:ffff::1", false},
      {"fec0::", true},
      {"ff00::", false},
      {"ff02::1", false},
      {"2606:4700::1111", true},
  };
  for (const auto& [text, expected] : rows) {
    const auto ip = penvik::parse_ip_address(text);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(penvik::is_public_address(*ip), expected) << text;
  }
}

// A tag turns into one space, so "<p>A</p><p>B</p>" gives a space, A, two spaces, B and a space;
// runs of spaces are not folded. A script, style or noscript element turns into one space together
// with its content, in any letter case, and one that is never closed swallows the rest of the
// text.
TEST(HtmlToText, TagsElementsAndReferences) {
  // A tag ends at the first '>', even inside a comment or a quoted attribute, which is why "<!-- a
  // > b -->c" leaves " b -->c" behind. References are decoded once: "&amp;lt;" becomes "&lt;" and
  // not "<". Names are case-sensitive and need their semicolon; unknown names, surrogates such as
  // &#xD800; and numbers above &#x10FFFF; stay as written. The row for &#0; builds its expected
  // string by length, since a literal would end at the zero byte.
  const std::pair<std::string, std::string> rows[] = {
      {"<p>A</p><p>B</p>", " A  B "},
      {"x<SCRIPT type=\"a\">if (a < b) x = '</p>';</ScRiPt>y", "x y"},
      {"a<style>p{}</style>b<NoScript><p>n</p></noscript>c", "a b c"},
      {"a<script>never closed", "a"},
      {"text<", "text"},
      {"text<b", "text"},
      {"<!-- a > b -->c", "  b -->c"},
      {"<a title=\"x>y\">z</a>", " y\">z "},
      {"&amp;lt;", "&lt;"},
      {"&lt;b&gt;", "<b>"},
      {"A &x; B", "A &x; B"},
      {"&AMP; &Amp;", "&AMP; &Amp;"},
      {"&#229;&#xE5;&#XE5;&aring;&#+229;", "ååååå"},
      {"a&nbsp;b", "a b"},
      {"&aelig;&AElig;&oslash;&Oslash;&Aring;", "æÆøØÅ"},
      {"&laquo;&raquo;&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;&quot;&apos;", "«»–—‘’“”\"'"},
      {"&#xD800; &#x110000; &#-5; &#x; &#12a;", "&#xD800; &#x110000; &#-5; &#x; &#12a;"},
      {std::string("&#0;"), std::string(1, '\0')},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&abcdefghij; &abcdefgh;", "&abcdefghij; &abcdefgh;"},
      {"B&O; &amp", "B&O; &amp"},
      {"Tom & Jerry; &amp;", "Tom & Jerry; &"},
      {"æ\n\t ø", "æ\n\t ø"},
      {"", ""},
  };
  for (const auto& [html, text] : rows) EXPECT_EQ(penvik::html_to_text(html), text) << html;
}

// The names the fake's certificate carries and what KX_TEST_HOSTS says of them.
const std::vector<std::string> kNames{
    "site.example",         "h.example",      "site6.example", "localhost.example",
    "unresolvable.invalid", "rebind.example", "8.8.8.8",       "2001:db8::10"};

Json hosts() {
  return Json{
      {"site.example", {"192.0.0.10"}},
      {"h.example", {"192.0.0.10"}},
      {"site6.example", {"2001:db8::10"}},
      {"localhost.example", {"192.0.0.11"}},
      {"unresolvable.invalid", {"192.0.0.12"}},
      {"localhost", {"192.0.0.10"}},
      {"printer.local", {"192.0.0.10"}},
      {"nas.lan", {"192.0.0.10"}},
      {"app.localhost", {"192.0.0.10"}},
      {"loop.example", {"127.0.0.1"}},
      {"ten.example", {"10.1.2.3"}},
      {"home.example", {"192.168.0.5"}},
      {"loop6.example", {"::1"}},
      {"mixed.example", {"192.0.0.10", "10.0.0.1"}},
      {"private.example", {"10.0.0.1"}},
      {"rebind.example", Json::array({Json::array({"192.0.0.10"}), Json::array({"127.0.0.1"})})},
  };
}

Json page(int status, std::string body) {
  return Json{{"status", status}, {"body", std::move(body)}};
}
// The location is put in as given, so rows can use relative, non-HTTP and non-ASCII targets.
Json moved(int status, std::string location) {
  return Json{{"status", status}, {"headers", {{"Location", std::move(location)}}}};
}

// Starts a fake server of its own for each test and points the fetcher at it through environment
// variables. These must be set before fetch() runs.
class PageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so server_ is not touched while
    // empty.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    server_.emplace(kNames);
    // A fatal failure here likewise stops the test before the body uses a server that did not come
    // up.
    ASSERT_EQ(server_->error(), "");
    env_.set("KX_TEST", "1");
    env_.set("KX_TEST_CA", server_->ca().string());
    // Connections go to the fake's own port, whatever port the URL names; the rows with :8443 see
    // that port in the host header alone.
    env_.set("KX_TEST_CONNECT", std::to_string(server_->port()));
    env_.set("KX_TEST_HOSTS", penvik::to_compact(hosts()));
    // A proxy set in the developer's shell could otherwise take the connections away from the
    // fake.
    env_.unset("https_proxy");
  }

  // nullopt stands for a refusal and for a failed fetch alike, so the tests also look at the
  // server's request list to tell how far a fetch came.
  std::optional<std::string> fetch(const std::string& url) {
    return penvik::fetch_page_text(penvik::page_client(), url);
  }

  penvik::testing::ScopedEnv env_;
  // Optional so that the server is built in SetUp, after the check that it is available at all.
  std::optional<FakeProvider> server_;
};

// Every row checks two things: the text returned and the exact requests the server saw. The second
// is what shows that a refused address was stopped before a request was made, and that a refused
// redirect target was not contacted after the first request.
TEST_F(PageFetchTest, AddressTable) {
  struct Row {
    std::string url;
    Json pages;  // the answers the fake gives, in turn
    std::optional<std::string> text;
    std::vector<std::string> requests;  // host header and path of each request made
  };
  // Served even in rows that expect a refusal, so a fetch that wrongly went through would return
  // text and fail the row.
  const Json hello = Json::array({page(200, "<p>Hej &amp; farvel</p>")});
  const std::string hej = " Hej & farvel ";
  const Row rows[] = {
      {"http://site.example/", hello, std::nullopt, {}},
      {"HTTPS://site.example/", hello, std::nullopt, {}},
      {"ftp://site.example/", hello, std::nullopt, {}},
      {"", hello, std::nullopt, {}},
      {"https://", hello, std::nullopt, {}},
      {"https://user@site.example/", hello, std::nullopt, {}},
      {"https://user:pw@site.example/", hello, std::nullopt, {}},
      {"https://site.example/find?who=a@b", hello, hej, {"site.example /find?who=a@b"}},
      {"https://localhost/", hello, std::nullopt, {}},
      {"https://LOCALHOST/", hello, std::nullopt, {}},
      {"https://printer.local/", hello, std::nullopt, {}},
      {"https://nas.lan/", hello, std::nullopt, {}},
      {"https://app.localhost/", hello, std::nullopt, {}},
      {"https://localhost.example/", hello, hej, {"localhost.example /"}},
      {"https://loop.example/", hello, std::nullopt, {}},
      {"https://ten.example/", hello, std::nullopt, {}},
      {"https://home.example/", hello, std::nullopt, {}},
      {"https://loop6.example/", hello, std::nullopt, {}},
      {"https://mixed.example/", hello, std::nullopt, {}},
      {"https://169.254.169.254/latest/meta-data/", hello, std::nullopt, {}},
      {"https://[::ffff:10.0.0.1]:8443/", hello, std::nullopt, {}},
      {"https://[::1]/", hello, std::nullopt, {}},
      {"https://8.8.8.8/", hello, hej, {"8.8.8.8 /"}},
      {"https://[2001:db8::10]:8443/v6", hello, hej, {"[2001:db8::10]:8443 /v6"}},
      {"https://site6.example/", hello, hej, {"site6.example /"}},
      {"https://h.example:8443/a/b",
       Json::array({moved(302, "/side"), page(200, "<p>Side</p>")}),
       " Side ",
       {"h.example:8443 /a/b", "h.example:8443 /side"}},
      {"https://h.example:8443/a/b",
       Json::array({moved(302, "side.html"), page(200, "x")}),
       std::nullopt,
       {"h.example:8443 /a/b"}},
      {"https://h.example/a",
       Json::array({moved(301, "http://site.example/"), page(200, "x")}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({moved(302, "https://private.example/"), page(200, "x")}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({moved(302, "mailto:a@b.example"), page(200, "x")}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({moved(302, "https://site.example/b"), page(200, "ny")}),
       "ny",
       {"h.example /a", "site.example /b"}},
      {"https://h.example/0",
       Json::array({moved(301, "/1"), moved(302, "/2"), moved(307, "/3"), page(200, "fire")}),
       "fire",
       {"h.example /0", "h.example /1", "h.example /2", "h.example /3"}},
      {"https://h.example/0",
       Json::array({moved(301, "/1"), moved(302, "/2"), moved(307, "/3"), moved(308, "/4")}),
       std::nullopt,
       {"h.example /0", "h.example /1", "h.example /2", "h.example /3"}},
      {"https://h.example/a",
       Json::array({moved(302,
                          "/s\xc3\xaf"
                          "de"),
                    page(200, "x")}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a", Json::array({Json{{"status", 302}}}), std::nullopt, {"h.example /a"}},
      {"https://h.example/a",
       Json::array({page(404, "<p>findes ikke</p>")}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({page(500, "<p>fejl</p>")}),
       std::nullopt,
       {"h.example /a"}},
      // The fake compresses text bodies when asked (these arrive as a few
      // hundred bytes of brotli): the cap counts the decoded bytes.
      {"https://h.example/a",
       Json::array({Json{{"status", 200}, {"bodySize", 5'242'880}}}),
       std::string(5'242'880, 'x'),
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({Json{{"status", 200}, {"bodySize", 5'242'881}}}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({Json{{"status", 200},
                         {"headers", {{"Content-Type", "text/html; charset=windows-1252"}}},
                         {"bodyHex", "3c 70 3e e6 f8 e5 3c 2f 70 3e"}}}),
       std::nullopt,
       {"h.example /a"}},
      {"https://h.example/a",
       Json::array({Json{
           {"status", 200}, {"headers", {{"Content-Type", "image/png"}}}, {"body", "<b>fed</b>"}}}),
       " fed ",
       {"h.example /a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url + " " + penvik::to_compact(r.pages));
    // The server's list keeps growing through the table, so the requests of this row are those
    // from this index on.
    const std::size_t before = server_->requests().size();
    server_->scenario(Json::object());  // a fresh scenario starts with its first answer
    server_->scenario(Json{{"pages", r.pages}});
    const auto text = fetch(r.url);
    // Compared separately from the text, so that a missing result is reported without
    // dereferencing an empty optional.
    EXPECT_EQ(text.has_value(), r.text.has_value());
    if (text && r.text) {
      // EXPECT_EQ would print both strings on a mismatch, and one row holds 5 MiB; this shows the
      // first 80 bytes.
      EXPECT_TRUE(*text == *r.text) << text->substr(0, 80);
    }
    // Rebuilds the "host path" form used in the rows. A request without a host header gives an
    // empty host and so a visible mismatch.
    std::vector<std::string> made;
    const auto seen = server_->requests();
    for (std::size_t i = before; i < seen.size(); ++i)
      made.push_back(seen[i]["headers"].value("host", "") + " " +
                     seen[i]["path"].get<std::string>());
    // Order counts as well as content, which checks that redirects were followed one after the
    // other.
    EXPECT_EQ(made, r.requests);
  }
}

// Guards what a foreign site gets to see: a plain GET with a general browser user agent and no
// authorization header.
TEST_F(PageFetchTest, RequestsCarryTheUserAgentAndNoCredentials) {
  server_->scenario(Json{{"pages", Json::array({page(200, "x")})}});
  ASSERT_TRUE(fetch("https://site.example/"));
  const auto seen = server_->requests();
  // One fetch makes one request; the ASSERT also protects the indexing below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(PageFetchTest, RebindingMeetsOnlyTheCheckedAddress) {
  // The name answers a public address first and loopback afterwards: one
  // look-up per attempt, and the connection goes where the check looked.
  server_->scenario(Json{{"pages", Json::array({page(200, "<p>offentlig</p>")})}});
  EXPECT_EQ(fetch("https://rebind.example/"), " offentlig ");
  EXPECT_EQ(fetch("https://rebind.example/"), std::nullopt);
  // Still one request in total: the second attempt ended before it reached the server.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(PageFetchTest, ANameTheSystemCannotResolveIsFetchedThroughThePin) {
  server_->scenario(Json{{"pages", Json::array({page(200, "fundet")})}});
  EXPECT_EQ(fetch("https://unresolvable.invalid/x"), "fundet");
}

}  // namespace
