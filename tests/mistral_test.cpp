// The Mistral connection against the fake service running as a real process
// on loopback, the key in the fake keyring: the exact request, the refusal
// of web search before anything else, the model fallback, the error detail,
// the answer text, the log line, and the key kept to its header.
#include "ai/mistral.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/language.h"
#include "fake_provider_env.h"
#include "platform/credentials_fake.h"

namespace fs = std::filesystem;
using penvik::Json;
using penvik::testing::FakeProvider;
using namespace std::chrono_literals;

namespace {

// Distinctive enough to search for: the log test looks for this exact text in the log, the
// messages, and the paths and bodies of the requests. No prompt or scripted answer may contain it.
constexpr const char* kKey = "mistral-test-key-91ab";

// Unwraps the result without a check, so the text must be valid JSON.
Json parse(std::string_view text) { return penvik::parse_json(text).value(); }

// A file that cannot be opened gives an empty string, so a log that was never written fails the
// searches for its lines.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json schema() {
  return parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})");
}
// Puts the content into the answer's shape as it is, so a test can pass text, a list of parts or a
// number.
Json choice_with(Json content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", std::move(content)}}}}})}};
}
// Null means no body: the "json" member is then left out and the fake is given the status alone.
Json status(int code, Json body = nullptr) {
  Json a{{"status", code}};
  if (!body.is_null()) a["json"] = std::move(body);
  return a;
}

// Compared as text, so a new member, another order or a changed temperature fails. Without a
// schema the whole "response_format" member is absent, not null.
TEST(MistralRequestBody, ExactCompactForms) {
  EXPECT_EQ(
      penvik::to_compact(
          penvik::mistral_request_body("mistral-small-latest", "Svar med ordet ja.", std::nullopt)),
      R"({"model":"mistral-small-latest","messages":[{"role":"user","content":"Svar med ordet ja."}],"temperature":0.2})");
  EXPECT_EQ(
      penvik::to_compact(penvik::mistral_request_body("mistral-medium-latest", "P", schema())),
      R"({"model":"mistral-medium-latest","messages":[{"role":"user","content":"P"}],"temperature":0.2,"response_format":{"type":"json_schema","json_schema":{"name":"svar","schema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]},"strict":false}}})");
}

TEST(MistralAnswerText, ContentAsTextOrParts) {
  // In the second row only the parts with a text count: the bare "x" and the part without a text
  // are skipped, and the two halves join into {"ok":true}. Any other shape, even a null body,
  // gives an empty string rather than an error.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"choices":[{"message":{"content":"{\"ok\":true}"}}]})", R"({"ok":true})"},
      {R"({"choices":[{"message":{"content":[{"text":"{\"ok\""},"x",{"type":"x"},{"text":":true}"}]}}]})",
       R"({"ok":true})"},
      {R"({"choices":[{"message":{"content":7}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{}}]})", ""},
      {R"({"choices":[]})", ""},
      {"null", ""},
  };
  for (const auto& [body, text] : rows)
    EXPECT_EQ(penvik::mistral_answer_text(parse(body)), text) << body;
}

TEST(MistralError, MessagesByStatusAndTheDetailsOrder) {
  struct Row {
    int status;
    std::string body;
    std::string danish;
  };
  // For 401, 403, 429 and 503 the message is fixed. Otherwise the detail is the first of
  // "message", "error.message" and "detail" that is a string: the number 5 is passed over for
  // "inner", and a flat "error" for "d". A list as detail leaves nothing after the colon, and 300
  // characters are cut to 200.
  const Row rows[] = {
      {401, "{}", "Mistral afviste nøglen. Hent en ny i Mistral AI Studio."},
      {403, "null", "Mistral afviste nøglen. Hent en ny i Mistral AI Studio."},
      {429, "{}", "Mistral-kvoten er brugt for nu. Prøv igen om lidt."},
      {503, "{}", "Mistral er overbelastet lige nu. Prøv igen om lidt."},
      {422, R"({"detail":[{"loc":["body"],"msg":"bad"}]})", "Mistral svarede med en fejl (422): "},
      {400, R"({"message":"top","error":{"message":"inner"},"detail":"d"})",
       "Mistral svarede med en fejl (400): top"},
      {400, R"({"message":5,"error":{"message":"inner"},"detail":"d"})",
       "Mistral svarede med en fejl (400): inner"},
      {500, R"({"error":"flat","detail":"d"})", "Mistral svarede med en fejl (500): d"},
      {500, R"({"detail":")" + std::string(300, 'd') + R"("})",
       "Mistral svarede med en fejl (500): " + std::string(200, 'd')},
  };
  // The language is a switch for the whole process, so it is set explicitly here and put back to
  // Danish at the end. The checks between do not stop the test, so the last line is reached even
  // when one fails.
  penvik::set_ui_english(false);
  for (const Row& r : rows)
    EXPECT_EQ(penvik::mistral_error(r.status, parse(r.body)), r.danish) << r.body;
  penvik::set_ui_english(true);
  // A null body is enough here, as these messages take nothing from it.
  EXPECT_EQ(penvik::mistral_error(401, Json()),
            "Mistral rejected the key. Get a new one in Mistral AI Studio.");
  EXPECT_EQ(penvik::mistral_error(429, Json()),
            "The Mistral quota is used up for now. Try again in a moment.");
  EXPECT_EQ(penvik::mistral_error(503, Json()),
            "Mistral is overloaded right now. Try again in a moment.");
  EXPECT_EQ(penvik::mistral_error(418, parse(R"({"message":"te"})")),
            "Mistral answered with an error (418): te");
  penvik::set_ui_english(false);
}

// Each test has its own home, keyring and server process, but the language and the credential
// store in use are shared by the whole process. SetUp therefore sets both, and TearDown resets
// them for the tests that follow.
class MistralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before server_ is filled, and the test body then does not run, so no test
    // reaches into an empty server_.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    penvik::set_ui_english(false);
    penvik::set_credential_store_for_testing(&store_);
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    // Has to come before the first request: the variable leads the connection to the fake instead
    // of the real service.
    server_->point(home_.env(), "KX_MISTRAL_URL");
    ASSERT_TRUE(store_.write(penvik::kCredentialMistral, "Mistral API", kKey));
  }
  void TearDown() override {
    // The program holds a pointer to store_, a member of this fixture, so it must be taken back
    // before the fixture is destroyed. TearDown also runs after a skip or a failed setup.
    penvik::set_credential_store_for_testing(nullptr);
    penvik::set_ui_english(false);
  }

  // The prompt and schema are fixed, because the first test rebuilds the expected body from the
  // same two. Progress events gather in steps_ over all calls in a test.
  penvik::AiResult ask(bool web, std::chrono::nanoseconds limit = 30s) {
    penvik::AiRequest r;
    r.prompt = "Hvad siger teksten?";
    r.schema = schema();
    r.web_search = web;
    r.time_limit = limit;
    r.progress.send_fn = [this](const Json& event) { steps_.push_back(event); };
    return penvik::run_mistral(r);
  }
  // The server's list grows through the whole test, so the caller passes the count taken before
  // its own call and gets only the models asked since then, in order.
  std::vector<std::string> models_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto seen = server_->requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["path"], "/v1/chat/completions");
      out.push_back(parse(seen[i]["body"].get<std::string>())["model"]);
    }
    return out;
  }
  std::string log() const { return slurp(home_.data() / "log" / "penvik.log"); }

  penvik::testing::TempHome home_;
  penvik::FakeCredentialStore store_;
  std::optional<FakeProvider> server_;
  std::vector<Json> steps_;
};

TEST_F(MistralTest, SendsTheBearerKeyAndTheBodyOfEachModel) {
  server_->scenario(Json{{"mistral", Json::array({status(200, choice_with(R"({"ok":true})"))})}});
  auto answer = ask(false);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->value, parse(R"({"ok":true})"));
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // Compared with what mistral_request_body builds, so the exact forms pinned above also hold for
  // what is really sent. The medium model is the first one asked.
  EXPECT_EQ(seen[0]["body"], penvik::to_compact(penvik::mistral_request_body(
                                 "mistral-medium-latest", "Hvad siger teksten?", schema())));
  EXPECT_EQ(steps_,
            std::vector<Json>{parse(R"({"kind":"step","text":"Venter på svar fra Mistral"})")});
}

TEST_F(MistralTest, StatusTable) {
  const std::vector<std::string> both{"mistral-medium-latest", "mistral-small-latest"};
  const std::vector<std::string> first{"mistral-medium-latest"};
  struct Row {
    std::string name;
    Json answers;
    std::optional<std::string> message;  // else the answer {"ok":true}
    std::vector<std::string> models;
  };
  // Only 429 and 503 lead on to the second model. The rows for 400 and 500 keep a 200 waiting: a
  // program that wrongly asked again would not get the expected error. "429 twice" scripts a
  // single answer for two requests, so it counts on the fake repeating its last one.
  const Row rows[] = {
      {"429 then 200 uses the second model",
       Json::array({status(429), status(200, choice_with(R"({"ok":true})"))}), std::nullopt, both},
      {"503 twice", Json::array({status(503), status(503)}),
       "Mistral er overbelastet lige nu. Prøv igen om lidt.", both},
      {"429 twice", Json::array({status(429, Json{{"message", "slow down"}})}),
       "Mistral-kvoten er brugt for nu. Prøv igen om lidt.", both},
      {"400 never asks the second model",
       Json::array({status(400, Json{{"message", "bad"}}), status(200)}),
       "Mistral svarede med en fejl (400): bad", first},
      {"500 never asks the second model",
       Json::array({status(500, Json{{"error", {{"message", "intern"}}}}), status(200)}),
       "Mistral svarede med en fejl (500): intern", first},
      {"422 with an array detail",
       Json::array({status(422, parse(R"({"detail":[{"msg":"field required"}]})"))}),
       "Mistral svarede med en fejl (422): ", first},
      {"a top-level message wins",
       Json::array({status(400, parse(R"({"message":"top","error":{"message":"inner"}})"))}),
       "Mistral svarede med en fejl (400): top", first},
      {"content parts are joined",
       Json::array({status(200, choice_with(parse(R"([{"text":"{\"ok\""},{"text":":true}"}])")))}),
       std::nullopt, first},
      {"content of another kind", Json::array({status(200, choice_with(12))}),
       "Svaret havde ikke den aftalte form.", first},
      {"an HTML body counts as null",
       Json::array({Json{{"status", 500}, {"body", "<html>Internal</html>"}}}),
       "Mistral svarede med en fejl (500): ", first},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken before the call, since requests from earlier rows stay in the list.
    const std::size_t before = server_->requests().size();
    // Each row sets its own script, so an answer left over from the row before, such as the unused
    // 200 after a 400, does not carry over.
    server_->scenario(Json{{"mistral", r.answers}});
    auto answer = ask(false);
    if (r.message) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, *r.message);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->value, parse(R"({"ok":true})"));
    }
    EXPECT_EQ(models_since(before), r.models);
  }
}

TEST_F(MistralTest, WebSearchIsRefusedBeforeTheKeyTheStepAndAnyRequest) {
  const std::string danish =
      "Faktatjek og research kræver websøgning, og den har Mistral-forbindelsen ikke. Skær, "
      "Renskriv og kommandoerne virker. Vælg Claude eller ChatGPT under Indstillinger til "
      "faktatjek.";
  EXPECT_EQ(ask(true).error().message, danish);
  // The same refusal with and without a key shows that web search is checked before the key is
  // looked up.
  store_.remove(penvik::kCredentialMistral);
  EXPECT_EQ(ask(true).error().message, danish);
  penvik::set_ui_english(true);
  EXPECT_EQ(ask(true).error().message,
            "Fact-check and Research need web search, which the Mistral connection does not have. "
            "Trim, Clean up and the commands work. Choose Claude or ChatGPT in Settings for "
            "fact-checking.");
  // Without web search the missing key is what stops the call.
  EXPECT_EQ(ask(false).error().message, "Mistral needs your key. Paste it in Settings.");
  penvik::set_ui_english(false);
  EXPECT_EQ(ask(false).error().message,
            "Mistral mangler din nøgle. Indsæt den under Indstillinger.");
  // Covers all five calls above: neither the refusal nor the missing key got as far as a progress
  // step or a request.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(steps_.empty());
}

TEST_F(MistralTest, ATimeOutIsUnreachableAndAsksNoOtherModel) {
  // The fake holds its 503 back for four seconds and the limit is one. A 503 that arrived would
  // lead to the second model, so the single request below shows that the time-out ended the call
  // first.
  server_->scenario(Json{{"mistral", Json::array({Json{{"status", 503}, {"delayMs", 4000}}})}});
  auto answer = ask(false, 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Mistral kunne ikke nås: "))
      << answer.error().message;
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(MistralTest, LogsTheMessageInTheInterfaceLanguageAndNeverTheKey) {
  server_->scenario(Json{{"mistral", Json::array({status(429)})}});
  auto danish = ask(false);
  // Switched between the two calls, so the log must follow the language in force at each call: the
  // first line in Danish, the second in English.
  penvik::set_ui_english(true);
  server_->scenario(Json{{"mistral", Json::array({status(500, Json{{"message", "boom"}})})}});
  auto english = ask(false);
  penvik::set_ui_english(false);
  const std::string text = log();
  // The leading space and the closing line break fix where the message starts and ends; what the
  // log writes before it on the line is left open.
  EXPECT_NE(text.find(" mistral 429: Mistral-kvoten er brugt for nu. Prøv igen om lidt.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" mistral 500: Mistral answered with an error (500): boom\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);
  for (const auto* a : {&danish, &english}) {
    ASSERT_FALSE(*a);
    EXPECT_EQ(a->error().message.find(kKey), std::string::npos);
  }
  // The headers are not searched, because the key belongs in one of them. The list holds three
  // requests: both models for the 429 and one for the 500.
  for (const Json& seen : server_->requests()) {
    EXPECT_EQ(seen["path"].get<std::string>().find(kKey), std::string::npos);
    EXPECT_EQ(seen["body"].get<std::string>().find(kKey), std::string::npos);
  }
}

}  // namespace
