// The HTTP client against the fake web server running as a real process on
// loopback: what it sends, statuses as answers, the body cap, the time
// limit, TLS against the CA it is given, redirects, and the pinning and
// connection-guard hooks.
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/language.h"
#include "fake_provider_env.h"

using penvik::HttpBody;
using penvik::HttpRequest;
using penvik::Json;
using penvik::testing::FakeProvider;
using namespace std::chrono_literals;

namespace {

// Each test gets a fake of its own. server_ is an optional so that the process starts only after
// the check that it was built, and so that a test can end it midway.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so no test uses an empty server_.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
  }

  // A POST to the route the scenario calls "gemini".
  HttpRequest post(std::string path = "/v1beta/models/m:generateContent") const {
    HttpRequest r;
    r.method = "POST";
    r.url = server_->base() + path;
    r.body = "{}";
    r.ca_file = server_->ca();
    // Longer than the quick exchanges need; tests about time set their own limit.
    r.time_limit = 30s;
    return r;
  }
  // One entry may answer several requests in a row, which the time limit and redirect loop tests
  // rely on; two entries answer two requests in their order.
  void answers(const char* route, Json list) { server_->scenario(Json{{route, std::move(list)}}); }

  std::optional<FakeProvider> server_;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReturnsEveryStatusWithItsHeaders) {
  // A 500 on purpose: an error status must come back as a response with its headers and body, not
  // as a failed result.
  answers("gemini", Json::array({Json{{"status", 500},
                                      {"headers", {{"X-Grund", "prøv igen"}}},
                                      {"body", "<html>nej</html>"}}}));
  HttpRequest r = post();
  r.headers = {{"x-goog-api-key", "k-123"}, {"content-type", "application/json"}};
  r.body = R"({"a":"æ"})";
  r.user_agent = "Penvik-test";
  auto response = penvik::http_exchange(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "<html>nej</html>");
  EXPECT_EQ(response->body_state, HttpBody::complete);
  // The lookup ignores case: the server sends X-Grund and the test asks for x-grund.
  EXPECT_EQ(response->header("x-grund"), "prøv igen");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  // An absent header is nullopt, so a caller can tell it from one that is present but empty.
  EXPECT_EQ(response->header("missing"), std::nullopt);

  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/v1beta/models/m:generateContent");
  EXPECT_EQ(seen[0]["body"], R"({"a":"æ"})");
  EXPECT_EQ(seen[0]["headers"]["x-goog-api-key"], "k-123");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Penvik-test");
  // With an Expect header the client would ask for a go-ahead before sending the body.
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

// Passing the cap does not fail the exchange: the status still arrives, with the first 4096 bytes,
// and only body_state tells that something was cut.
TEST_F(HttpTest, BodyCapKeepsExactlyTheCapAndMarksOneMore) {
  struct Row {
    std::size_t size;
    HttpBody state;
  };
  // 4096 fills the cap and is still complete, 4097 is the smallest body that is cut, and the last
  // row goes far past the cap. The kept size is 4096 in all three, so size alone cannot tell a
  // full body from a cut one.
  for (const Row row : {Row{4096, HttpBody::complete}, Row{4097, HttpBody::too_large},
                        Row{1'000'000, HttpBody::too_large}}) {
    answers("gemini", Json::array({Json{{"status", 200}, {"bodySize", row.size}}}));
    HttpRequest r = post();
    r.body_cap = 4096;
    auto response = penvik::http_exchange(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200) << row.size;
    EXPECT_EQ(response->body_state, row.state) << row.size;
    EXPECT_EQ(response->body.size(), 4096u) << row.size;
  }
}

TEST_F(HttpTest, TimeLimitCoversTheWholeExchangeAndFailsInTheInterfaceLanguage) {
  // The answer would come, as a success, long after the limit.
  answers("gemini", Json::array({Json{{"status", 200}, {"body", "{}"}, {"delayMs", 5000}}}));
  HttpRequest r = post();
  // One second is well below the 5 s delay, and it also checks the singular, "1 sekund" and "1
  // second".
  r.time_limit = 1s;
  auto response = penvik::http_exchange(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Serveren svarede ikke færdigt inden for 1 sekund.");
  penvik::set_ui_english(true);
  auto english = penvik::http_exchange(r);
  // Danish is put back before the assertion below, since a failing ASSERT returns from the test
  // and would leave later tests reading English messages.
  penvik::set_ui_english(false);
  ASSERT_FALSE(english);
  EXPECT_EQ(english.error().message, "The server did not finish its answer within 1 second.");
}

TEST_F(HttpTest, TlsIsCheckedAgainstTheSystemStoreUnlessACaIsGiven) {
  answers("gemini", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  HttpRequest r = post();
  // Without a CA file the check falls to the system store, which does not know the fake's CA.
  r.ca_file.reset();
  auto untrusted = penvik::http_exchange(r);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message,
            "Serverens certifikat kunne ikke godkendes, så forbindelsen blev ikke brugt.");
  // The handshake fails before any HTTP is sent, so the fake has no request on record.
  EXPECT_TRUE(server_->requests().empty());

  // The certificate names 127.0.0.1, not 127.0.0.2.
  HttpRequest wrong_name = post();
  wrong_name.url = "https://127.0.0.2:" + std::to_string(server_->port()) + "/";
  EXPECT_FALSE(penvik::http_exchange(wrong_name));
}

TEST_F(HttpTest, NoServerIsAFailureNotAStatus) {
  HttpRequest r = post();
  // The port is read, and the request built, while the fake still runs: both go through server_,
  // which is empty after the reset.
  const int port = server_->port();
  server_.reset();  // ends the fake; its port is closed now
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto response = penvik::http_exchange(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Serveren kunne ikke nås: den tog ikke imod forbindelsen.");
}

TEST_F(HttpTest, RedirectsAreAnswersUnlessAskedForAndThenHttpsOnly) {
  const std::string port = std::to_string(server_->port());
  // The "gemini" route sends the client on to location, and the "mistral" route,
  // /v1/chat/completions, is where a followed redirect ends.
  auto redirect_to = [&](const std::string& location) {
    server_->scenario(Json{
        {"gemini", Json::array({Json{{"status", 308}, {"headers", {{"Location", location}}}}})},
        {"mistral", Json::array({Json{{"status", 200}, {"body", "endt"}}})}});
  };
  redirect_to("https://127.0.0.1:" + port + "/v1/chat/completions");
  // max_redirects is left at its default here, so the 308 itself is the answer and the target is
  // never asked.
  auto off = penvik::http_exchange(post());
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->status, 308);
  EXPECT_EQ(off->header("location"), "https://127.0.0.1:" + port + "/v1/chat/completions");
  EXPECT_EQ(server_->requests().size(), 1u);

  HttpRequest follow = post();
  follow.max_redirects = 2;
  auto followed = penvik::http_exchange(follow);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "endt");
  // The response carries the address that answered last, not the one first asked for.
  EXPECT_EQ(followed->url, "https://127.0.0.1:" + port + "/v1/chat/completions");
  EXPECT_FALSE(followed->header("location"));  // the last response's headers only

  redirect_to("http://127.0.0.1:" + port + "/v1/chat/completions");
  // Counting from here keeps the check apart from what earlier exchanges left in the record.
  const std::size_t before = server_->requests().size();
  EXPECT_FALSE(penvik::http_exchange(follow));
  EXPECT_EQ(server_->requests().size(), before + 1);  // the plain hop was never made

  // A loop of redirects stops at the count.
  redirect_to("https://127.0.0.1:" + port + "/v1beta/models/m:generateContent");
  const std::size_t looped = server_->requests().size();
  EXPECT_FALSE(penvik::http_exchange(follow));
  // Three requests: the first one and the two that max_redirects = 2 allows. The third 308 is not
  // followed and the exchange fails, rather than returning that 308 as an answer.
  EXPECT_EQ(server_->requests().size(), looped + 3);
}

// Names under .invalid are reserved and never resolve, so only the pin can have led to the server.
// The test stands outside the fixture because its fake is started with a name, and so it repeats
// the availability check.
TEST(HttpPinned, ANameThatNoResolverKnowsConnectsToThePinnedAddress) {
  if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
  FakeProvider server({"api.penvik.invalid"});
  ASSERT_EQ(server.error(), "");
  server.scenario(Json{{"mistral", Json::array({Json{{"status", 201}, {"body", "ok"}}})}});
  const std::string port = std::to_string(server.port());
  HttpRequest r;
  r.method = "POST";
  r.url = "https://api.penvik.invalid:" + port + "/v1/chat/completions";
  r.ca_file = server.ca();
  // One entry holds name, port and address, parted by colons.
  r.pinned = {"api.penvik.invalid:" + port + ":127.0.0.1"};
  auto response = penvik::http_exchange(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  // The pin changes only where the connection goes; the Host header keeps the name and port of the
  // URL.
  EXPECT_EQ(server.requests().at(0)["headers"]["host"], "api.penvik.invalid:" + port);
}

TEST_F(HttpTest, ConnectionGuardSeesThePeerAndMayRefuseOrRedirectIt) {
  answers("gemini", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  const int port = server_->port();

  std::vector<std::string> seen;
  HttpRequest refused = post();
  // The guard gets the peer's address before the connection is used, and returning false ends the
  // exchange as a failure.
  refused.connection_guard = [&](penvik::SocketAddress& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    // The peer is IPv4 here, so its address can be read as a sockaddr_in. The port lies in network
    // byte order, hence ntohs below.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    seen.push_back(std::string(text) + ":" + std::to_string(ntohs(v4->sin_port)));
    return false;
  };
  EXPECT_FALSE(penvik::http_exchange(refused));
  // One element means the guard ran exactly once for the refused exchange, with no second try.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(server_->requests().empty());

  // Pinned to an address nothing routes; the guard sends it to the fake.
  HttpRequest moved = post();
  moved.url = "https://localhost:" + std::to_string(port) + "/v1beta/models/m:generateContent";
  moved.pinned = {"localhost:" + std::to_string(port) + ":192.0.2.7"};
  std::string checked;
  moved.connection_guard = [&](penvik::SocketAddress& peer) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    checked = text;
    // The guard writes into the peer it was handed, and the connection goes to the changed address
    // with the port untouched. INADDR_LOOPBACK is in host order, so it needs htonl.
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  };
  auto response = penvik::http_exchange(moved);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // The guard saw the pinned address, so pins are applied before it is asked.
  EXPECT_EQ(checked, "192.0.2.7");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpTest, TheCancelFlagEndsAnExchangeThatWaitsForItsAnswer) {
  answers("gemini", Json::array({Json{{"status", 200}, {"body", "{}"}, {"delayMs", 30000}}}));
  // Atomic because this thread sets it while the exchange on the other thread reads it.
  std::atomic<bool> cancel{false};
  HttpRequest r = post();
  // Longer than the server's 30 s delay, so the time limit cannot be what ends the exchange.
  r.time_limit = 60s;
  r.cancel = &cancel;
  auto pending = std::async(std::launch::async, [&] { return penvik::http_exchange(r); });
  // Once the server holds the request (it records it before its delay).
  for (int i = 0; i < 600 && server_->requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  // Reached when the request is on record, or after 600 polls of 50 ms, about 30 s, so a request
  // that never arrives cannot hang the test here.
  cancel = true;
  // Far inside the server's 30 s: the flag ended it, not the answer.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto response = pending.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Forespørgslen blev afbrudt.");
  // A flag set beforehand sends nothing.
  auto again = penvik::http_exchange(r);
  ASSERT_FALSE(again);
  // The flag is still true from before, and the count stays at the one request of the first
  // exchange.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpTest, ABodyLineByLineKeepsNothingAndCapsEachLine) {
  struct Row {
    std::string body;
    std::vector<std::string> lines;
    HttpBody state;
  };
  // A line may end in CRLF, in LF or with the body, and an empty line is still a line. The ending
  // does not count: eight x and CRLF fit a cap of 8, nine do not. A line that is too long is not
  // handed over, not even in part, and nothing after it is, so "z" never shows up.
  const Row rows[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}, HttpBody::complete},
      {"ab\n" + std::string(8, 'x') + "\r\n", {"ab", std::string(8, 'x')}, HttpBody::complete},
      {"ab\n" + std::string(9, 'x') + "\nz\n", {"ab"}, HttpBody::too_large},
      {"ab\n" + std::string(9, 'x'), {"ab"}, HttpBody::too_large},
  };
  for (const Row& row : rows) {
    answers("gemini", Json::array({Json{{"status", 200}, {"body", row.body}}}));
    HttpRequest r = post();
    // With on_line set the cap holds for each line and not for the sum: the second row is 13 bytes
    // long and still complete.
    r.body_cap = 8;
    std::vector<std::string> seen;
    r.on_line = [&](std::string_view line) {
      // The view owns no text, so the line is copied.
      seen.emplace_back(line);
      return true;
    };
    auto response = penvik::http_exchange(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(seen, row.lines) << row.body;
    EXPECT_EQ(response->body_state, row.state) << row.body;
    EXPECT_EQ(response->body, "");
  }
  // The caller may stop; another status's body is kept, not split.
  answers("gemini", Json::array({Json{{"status", 200}, {"body", "1\n2\n3\n"}},
                                 Json{{"status", 500}, {"body", "x\ny"}}}));
  HttpRequest r = post();
  std::vector<std::string> seen;
  r.on_line = [&](std::string_view line) {
    seen.emplace_back(line);
    // False on the second line stops the reading, so "3" is not delivered. A stop by the caller is
    // no failure, and the state stays complete.
    return seen.size() < 2;
  };
  auto stopped = penvik::http_exchange(r);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(stopped->body_state, HttpBody::complete);
  // Emptied so that the last check shows the 500 body never reached on_line.
  seen.clear();
  auto refused = penvik::http_exchange(r);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "x\ny");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
