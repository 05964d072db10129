// The Gemini connection against the fake service running as a real process
// on loopback, the key in the fake keyring: the exact requests, the model
// fallback, the retry under web search, the messages, the log, and the key
// kept out of everything but its header.
#include "ai/gemini.h"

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

// Put in the store, expected in one request header and searched for everywhere else it could leak.
constexpr const char* kKey = "AIza-test-key-7f3e";
// The model asked first. kSecond is asked only after this one answers 429 or 503.
constexpr const char* kFirst = "/v1beta/models/gemini-flash-latest:generateContent";
constexpr const char* kSecond = "/v1beta/models/gemini-flash-lite-latest:generateContent";

// value() throws on text that does not parse, so a slip in a test's own JSON fails that test
// instead of passing as null.
Json parse(std::string_view text) { return penvik::parse_json(text).value(); }

// A file that does not exist gives an empty string, which is what a log not yet written should
// read as.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json schema() {
  return parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})");
}

// Wraps the parts in the one place the answer is read from: candidates[0].content.parts.
Json candidate_with(Json parts) {
  return Json{{"candidates", Json::array({Json{{"content", Json{{"parts", std::move(parts)}}}}})}};
}
Json ok_answer() { return candidate_with(Json::array({Json{{"text", R"({"ok":true})"}}})); }
// Without a body the "json" key is left out altogether, so the fake service is given a bare
// status.
Json status(int code, Json body = nullptr) {
  Json a{{"status", code}};
  if (!body.is_null()) a["json"] = std::move(body);
  return a;
}
Json error_body(const std::string& message) { return Json{{"error", {{"message", message}}}}; }

// Compared as compact text rather than as values, so the order of the keys counts as well: the
// schema fields follow the temperature and tools comes last.
TEST(GeminiRequestBody, ExactCompactForms) {
  struct Row {
    bool with_schema;
    bool web;
    std::string text;
  };
  const Row rows[] = {
      {false, false,
       R"({"contents":[{"role":"user","parts":[{"text":"Svar med ordet ja."}]}],"generationConfig":{"temperature":0.2}})"},
      {true, false,
       R"({"contents":[{"role":"user","parts":[{"text":"Svar med ordet ja."}]}],"generationConfig":{"temperature":0.2,"responseMimeType":"application/json","responseJsonSchema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}}})"},
      {false, true,
       R"({"contents":[{"role":"user","parts":[{"text":"Svar med ordet ja."}]}],"generationConfig":{"temperature":0.2},"tools":[{"google_search":{}}]})"},
      {true, true,
       R"({"contents":[{"role":"user","parts":[{"text":"Svar med ordet ja."}]}],"generationConfig":{"temperature":0.2,"responseMimeType":"application/json","responseJsonSchema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}},"tools":[{"google_search":{}}]})"},
  };
  for (const Row& r : rows) {
    // nullopt leaves out both responseMimeType and responseJsonSchema; the two always come
    // together.
    const auto s = r.with_schema ? std::optional<Json>(schema()) : std::nullopt;
    EXPECT_EQ(penvik::to_compact(penvik::gemini_request_body("Svar med ordet ja.", s, r.web)),
              r.text)
        << r.with_schema << r.web;
  }
}

TEST(GeminiAnswerText, JoinsTheTextPartsOfTheFirstCandidate) {
  // In the first row the parts 7 and {"x":1} have no text and are skipped, "{"a":" and "1}" are
  // joined without a separator, and the second candidate is ignored. The other rows break the
  // shape at different depths, and each gives an empty string, not an error.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"a\":"},7,{"x":1},{"text":"1}"}]}},{"content":{"parts":[{"text":"no"}]}}]})",
       R"({"a":1})"},
      {R"({"candidates":[]})", ""},
      {R"({"candidates":[{"content":{"parts":"text"}}]})", ""},
      {R"({"candidates":[{"content":{}}]})", ""},
      {R"({"candidates":{"content":{}}})", ""},
      {R"({"other":1})", ""},
      {"null", ""},
  };
  for (const auto& [body, text] : rows)
    EXPECT_EQ(penvik::gemini_answer_text(parse(body)), text) << body;
}

// A 400 is blamed on the key only if its message holds "API key" in that letter case; "api key" is
// passed on as an ordinary error. 401 and 403 mean the key whatever the body says. Other messages
// are cut at 200 characters, and a message that is not a string leaves nothing after the colon.
TEST(GeminiError, MessagesByStatusInBothLanguages) {
  struct Row {
    int status;
    std::string body;
    std::string danish;
    std::string english;
  };
  const std::string key_da = "Gemini afviste nøglen. Hent en ny i Google AI Studio.";
  const std::string key_en = "Gemini rejected the key. Get a new one in Google AI Studio.";
  // 250 characters, of which the expected messages keep 200.
  const std::string long_text(250, 'e');
  const Row rows[] = {
      {400, R"({"error":{"message":"API key not valid."}})", key_da, key_en},
      {400, R"({"error":{"message":"api key not valid."}})",
       "Gemini svarede med en fejl (400): api key not valid.",
       "Gemini answered with an error (400): api key not valid."},
      {401, "null", key_da, key_en},
      {403, R"({"error":"x"})", key_da, key_en},
      {429, "{}", "Gemini-kvoten er brugt for nu. Prøv igen senere.",
       "The Gemini quota is used up for now. Try again later."},
      {503, "{}", "Gemini er overbelastet lige nu. Prøv igen om lidt.",
       "Gemini is overloaded right now. Try again in a moment."},
      {500, R"({"error":{"message":")" + long_text + R"("}})",
       "Gemini svarede med en fejl (500): " + std::string(200, 'e'),
       "Gemini answered with an error (500): " + std::string(200, 'e')},
      {404, R"({"error":{"message":7}})",
       "Gemini svarede med en fejl (404): ", "Gemini answered with an error (404): "},
  };
  for (const Row& r : rows) {
    penvik::set_ui_english(false);
    EXPECT_EQ(penvik::gemini_error(r.status, parse(r.body)), r.danish) << r.status << r.body;
    penvik::set_ui_english(true);
    EXPECT_EQ(penvik::gemini_error(r.status, parse(r.body)), r.english) << r.status << r.body;
  }
  // The language is shared by the whole process, so Danish is put back for the tests that follow.
  penvik::set_ui_english(false);
}

// Runs each request against a fake service in its own process. SetUp points KX_GEMINI_URL at it
// and stores the key; ask then makes a full run_gemini call, and the tests look at the answer, the
// requests received, the progress steps and the log.
class GeminiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    penvik::set_ui_english(false);
    // The process keeps a pointer to this member, so TearDown must clear it before the fixture is
    // destroyed.
    penvik::set_credential_store_for_testing(&store_);
    // Started here and not in the constructor, so that a build without the fake service skips
    // before trying to launch it. This is why server_ is optional.
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(home_.env(), "KX_GEMINI_URL");
    ASSERT_TRUE(store_.write(penvik::kCredentialGemini, "Gemini API", kKey));
  }
  void TearDown() override {
    penvik::set_credential_store_for_testing(nullptr);
    penvik::set_ui_english(false);
  }

  // Every call uses the same prompt and schema; only web search and the time limit vary. The
  // answer is returned as it came, failure included.
  penvik::AiResult ask(bool web, std::chrono::nanoseconds limit = 30s) {
    penvik::AiRequest r;
    r.prompt = "Hvad siger teksten?";
    r.schema = schema();
    r.web_search = web;
    r.time_limit = limit;
    r.progress.send_fn = [this](const Json& event) { steps_.push_back(event); };
    return penvik::run_gemini(r);
  }
  std::string log() const { return slurp(home_.data() / "log" / "penvik.log"); }

  penvik::testing::TempHome home_;
  penvik::FakeCredentialStore store_;
  std::optional<FakeProvider> server_;
  // Grows over all calls of ask within one test.
  std::vector<Json> steps_;
};

TEST_F(GeminiTest, SendsTheKeyInItsHeaderAndTheBodyToTheFirstModel) {
  server_->scenario(Json{{"gemini", Json::array({status(200, ok_answer())})}});
  auto answer = ask(false);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->value, parse(R"({"ok":true})"));
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // From here the single request is checked piece by piece; the path also shows that the first
  // model was asked.
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], kFirst);
  EXPECT_EQ(seen[0]["headers"]["x-goog-api-key"], kKey);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["body"], penvik::to_compact(penvik::gemini_request_body("Hvad siger teksten?",
                                                                            schema(), false)));
  // One call reports one step. Without web search it speaks of waiting, with it of searching and
  // reading.
  EXPECT_EQ(steps_,
            std::vector<Json>{parse(R"({"kind":"step","text":"Venter på svar fra Gemini"})")});
}

// The rules behind the rows: 429 and 503 move on to the second model; a 400 under web search is
// tried once more on the same model; anything else ends the call. The last answer decides the
// message, and a 429 gets the free-tier text only under web search.
TEST_F(GeminiTest, StatusTable) {
  const std::string free_tier =
      "Faktatjek og research kræver websøgning, og den er ikke med i Googles gratis kvote for din "
      "nøgle. Skær og Renskriv virker. Vælg Claude eller ChatGPT under Indstillinger, eller slå "
      "betaling til i Google AI Studio.";
  struct Row {
    std::string name;
    bool web;
    Json answers;
    std::optional<std::string> message;  // else the answer {"ok":true}
    // The models asked, in order. This tells a retry on the same model from a fallback to the
    // second one.
    std::vector<std::string> paths;
  };
  // In "400 under web search, then 429" two answers are scripted but three requests are expected,
  // since the retry's 429 still leads to the second model. The bodySize in the last row is 10 ×
  // 1024 × 1024 + 1, one byte over the limit.
  const Row rows[] = {
      {"429 then 200 uses the second model",
       false,
       Json::array({status(429, error_body("quota")), status(200, ok_answer())}),
       std::nullopt,
       {kFirst, kSecond}},
      {"503 then 429 without web search",
       false,
       Json::array({status(503), status(429, error_body("quota"))}),
       "Gemini-kvoten er brugt for nu. Prøv igen senere.",
       {kFirst, kSecond}},
      {"503 then 429 with web search",
       true,
       Json::array({status(503), status(429, error_body("quota"))}),
       free_tier,
       {kFirst, kSecond}},
      {"503 twice",
       false,
       Json::array({status(503), status(503)}),
       "Gemini er overbelastet lige nu. Prøv igen om lidt.",
       {kFirst, kSecond}},
      {"500 never asks the second model",
       true,
       Json::array({status(500, error_body("intern fejl")), status(200, ok_answer())}),
       "Gemini svarede med en fejl (500): intern fejl",
       {kFirst}},
      {"400 without web search is not retried",
       false,
       Json::array({status(400, error_body("bad schema")), status(200, ok_answer())}),
       "Gemini svarede med en fejl (400): bad schema",
       {kFirst}},
      {"400 under web search, retried once with success",
       true,
       Json::array({status(400, error_body("tools and schema")), status(200, ok_answer())}),
       std::nullopt,
       {kFirst, kFirst}},
      {"400 under web search twice, the key named",
       true,
       Json::array({status(400, error_body("x")), status(400, error_body("API key expired"))}),
       "Gemini afviste nøglen. Hent en ny i Google AI Studio.",
       {kFirst, kFirst}},
      {"400 under web search, then 500",
       true,
       Json::array({status(400, error_body("x")), status(500, error_body("y"))}),
       "Gemini svarede med en fejl (500): y",
       {kFirst, kFirst}},
      {"400 under web search, then 429",
       true,
       Json::array({status(400, error_body("x")), status(429)}),
       free_tier,
       {kFirst, kFirst, kSecond}},
      {"content parts are joined",
       false,
       Json::array({status(200, candidate_with(Json::array(
                                    {Json{{"text", R"({"ok")"}}, Json{{"text", ":true}"}}})))}),
       std::nullopt,
       {kFirst}},
      {"an HTML body counts as null",
       false,
       Json::array({Json{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}}}),
       "Gemini svarede med en fejl (502): ",
       {kFirst}},
      {"200 without candidates",
       false,
       Json::array({status(200, Json::object())}),
       "Svaret havde ikke den aftalte form.",
       {kFirst}},
      {"a body beyond 10 MiB counts as null",
       false,
       Json::array({Json{{"status", 200}, {"bodySize", 10'485'761}}}),
       "Svaret havde ikke den aftalte form.",
       {kFirst}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The service keeps its requests across scenarios, so this row's own start at the present
    // count.
    const std::size_t before = server_->requests().size();
    server_->scenario(Json{{"gemini", r.answers}});  // a new scenario starts from its first answer
    auto answer = ask(r.web);
    // A message means the call must fail with exactly that text; without one the answer must be
    // {"ok":true}.
    if (r.message) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, *r.message);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->value, parse(R"({"ok":true})"));
    }
    std::vector<std::string> paths;
    const auto seen = server_->requests();
    for (std::size_t i = before; i < seen.size(); ++i) paths.push_back(seen[i]["path"]);
    EXPECT_EQ(paths, r.paths);
  }
}

// The first request carries the schema as a field together with the search tool. When that gets a
// 400, the second drops the field and writes the schema into the prompt, while the search tool
// stays.
TEST_F(GeminiTest, RetryCarriesTheSchemaInThePromptAndNoStepOfItsOwn) {
  server_->scenario(Json{{"gemini", Json::array({status(400), status(200, ok_answer())})}});
  auto answer = ask(true);
  ASSERT_TRUE(answer) << answer.error().message;
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"],
            penvik::to_compact(penvik::gemini_request_body("Hvad siger teksten?", schema(), true)));
  // Inside the prompt the schema's keys are in alphabetical order (properties, required, type),
  // unlike in the first request, where they keep the order they were written in.
  const std::string retried =
      R"({"contents":[{"role":"user","parts":[{"text":"Hvad siger teksten?\n\nSvar KUN med JSON, der passer til dette skema, uden anden tekst:\n{\"properties\":{\"ok\":{\"type\":\"boolean\"}},\"required\":[\"ok\"],\"type\":\"object\"}"}]}],"generationConfig":{"temperature":0.2},"tools":[{"google_search":{}}]})";
  EXPECT_EQ(seen[1]["body"], retried);
  // Two requests were sent, yet the user sees one step.
  EXPECT_EQ(steps_, std::vector<Json>{parse(R"({"kind":"step","text":"Gemini søger og læser"})")});
}

TEST_F(GeminiTest, ATimeOutIsUnreachableAndAsksNoOtherModel) {
  // The service would answer 429 after 4 s, but the limit is 1 s. Had the 429 been seen, the
  // second model would have been asked.
  server_->scenario(Json{{"gemini", Json::array({Json{{"status", 429}, {"delayMs", 4000}}})}});
  auto answer = ask(false, 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Gemini kunne ikke nås: "))
      << answer.error().message;
  // Something must follow the prefix, so the cause of the failure is not lost.
  EXPECT_GT(answer.error().message.size(), std::string("Gemini kunne ikke nås: ").size());
  // Read before the English call below, which sends a request of its own.
  EXPECT_EQ(server_->requests().size(), 1u);

  penvik::set_ui_english(true);
  auto english = ask(false, 1s);
  ASSERT_FALSE(english);
  EXPECT_TRUE(english.error().message.starts_with("Gemini could not be reached: "));
}

TEST_F(GeminiTest, NoKeyAsksNothingAndSendsNoStep) {
  store_.remove(penvik::kCredentialGemini);
  // An answer that would succeed is ready, so the failure can only come from the key that is not
  // there.
  server_->scenario(Json{{"gemini", Json::array({status(200, ok_answer())})}});
  auto answer = ask(true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Gemini-hjælpen mangler din nøgle. Indsæt den under Indstillinger.");
  penvik::set_ui_english(true);
  EXPECT_EQ(ask(false).error().message, "Gemini needs your key. Paste it in Settings.");
  // Neither call got as far as the network, and no progress was reported for work that never
  // began.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(steps_.empty());
}

TEST_F(GeminiTest, LogsEachFailedStatusAndTheKeyOnlyTravelsInItsHeader) {
  // The 400 comes under web search and so is followed by a retry, which meets the 500. One call
  // thus gives two failures to log.
  server_->scenario(
      Json{{"gemini", Json::array({status(400, error_body("first " + std::string(600, 'x'))),
                                   status(500, error_body("second\nline"))})}});
  auto answer = ask(true);
  ASSERT_FALSE(answer);
  // The message for the user keeps the real line break; the log below does not.
  EXPECT_EQ(answer.error().message, "Gemini svarede med en fejl (500): second\nline");
  const std::string text = log();
  // "first " is 6 characters and 494 x's make 500, where the log cuts the message. The line break
  // in the searched text proves that nothing follows the cut.
  EXPECT_NE(text.find(" gemini 400: first " + std::string(494, 'x') + "\n"), std::string::npos)
      << text;
  // A line break in the message is written as a backslash and an n, so every failure stays one
  // line.
  EXPECT_NE(text.find(" gemini 500: second\\nline\n"), std::string::npos) << text;

  server_->scenario(Json{{"gemini", Json::array({status(200, ok_answer())})}});
  ASSERT_TRUE(ask(false));
  EXPECT_EQ(log(), text) << "a success writes nothing";

  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(answer.error().message.find(kKey), std::string::npos);
  for (const Json& step : steps_) EXPECT_EQ(step.dump().find(kKey), std::string::npos);
  // Covers the two failed requests and the one that succeeded: the key is absent from path and
  // body and present in the header.
  for (const Json& seen : server_->requests()) {
    EXPECT_EQ(seen["path"].get<std::string>().find(kKey), std::string::npos);
    EXPECT_EQ(seen["body"].get<std::string>().find(kKey), std::string::npos);
    EXPECT_EQ(seen["headers"]["x-goog-api-key"], kKey);
  }
}

}  // namespace
