// What a model or a service answers, through the real dispatcher with the
// fake tools and the fake web service: an answer of any size is refused
// before it can reach the text, each field that lands in the text has a
// limit of its own, and no key the service echoes reaches a message, the log
// or what feedback sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ai/ai.h"
#include "model_command_env.h"

using penvik::Json;
using penvik::testing::answer_err;
using penvik::testing::answer_ok;
using penvik::testing::GeminiOnFakeServer;
using penvik::testing::ModelCommandEnv;

namespace {

const std::string kFormDa = "Claudes svar havde ikke den aftalte form.";
const std::string kAnswerFormDa = "Svaret havde ikke den aftalte form.";
const std::string kInit = R"({"type":"system","subtype":"init","apiKeySource":"none"})";
constexpr std::size_t kFiftyMegabytes = 50'000'000;

const std::string kText = "Folketinget har 179 medlemmer. Valget var i 2022.\n";

Json text_args(const std::string& text) { return Json{{"text", text}, {"progress", "channel"}}; }

// One claim of the fact-check of kText whose explanation is `explanation`.
std::string claim_answer(const std::string& explanation) {
  return penvik::to_compact(Json{{"claims", Json::array({Json{{"quote", "Valget var i 2022."},
                                                      {"verdict", "korrekt"},
                                                      {"explanation", explanation},
                                                      {"sources", Json::array()}}})}});
}

bool web_fakes_available(std::string& why) {
  if (!penvik::testing::FakeProvider::available()) {
    why = "fake_provider not built (cpp-httplib)";
    return false;
  }
  if (!std::filesystem::exists("/usr/bin/secret-tool")) {
    why = "secret-tool is not installed";
    return false;
  }
  return true;
}

TEST(AnswerSize, FiftyMegabytesFromEitherToolAreRefusedAndNothingIsWritten) {
  ModelCommandEnv env;
  const Json big{{"big", kFiftyMegabytes},
                 {"head", R"({"type":"result","is_error":false,"structured_output":{"claims":[)"
                          R"({"quote":"Valget var i 2022.","verdict":"korrekt","explanation":")"},
                 {"tail", R"(","sources":[]}]}})"}};
  env.cli().scenario(Json{{"claude", {{"steps", Json::array({Json{{"line", kInit}}, big})}}}});
  auto run = env.call("claude_factcheck", text_args(kText));
  EXPECT_EQ(run.answer, answer_err(kAnswerFormDa)) << run.raw.substr(0, 400);

  env.cli().install("codex");
  env.cli().env().set("KX_AI", "codex");
  Json to_answer = big;
  to_answer["head"] = R"({"claims":[{"quote":"Valget var i 2022.","verdict":"korrekt","explanation":")";
  to_answer["tail"] = R"(","sources":[]}]})";
  to_answer["to_answer"] = true;
  env.cli().scenario(Json{{"codex", {{"steps", Json::array({to_answer})}}}});
  run = env.call("claude_factcheck", text_args(kText));
  EXPECT_EQ(run.answer, answer_err(kAnswerFormDa)) << run.raw.substr(0, 400);
}

TEST(AnswerSize, FiftyMegabytesFromTheServiceAreRefusedAndSoIsAnOverlongField) {
  std::string why;
  if (!web_fakes_available(why)) GTEST_SKIP() << why;
  ModelCommandEnv env;
  GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  gemini.answers(Json::array({Json{{"bodySize", kFiftyMegabytes}}}));
  auto run = env.call("claude_factcheck", text_args(kText));
  EXPECT_EQ(run.answer, answer_err(kAnswerFormDa)) << run.raw.substr(0, 400);

  // Well inside the body cap, but an explanation no model writes for a claim.
  gemini.answer_with(claim_answer(std::string(3'000'000, 'e')));
  run = env.call("claude_factcheck", text_args(kText));
  EXPECT_EQ(run.answer, answer_err(kFormDa)) << run.raw.substr(0, 400);
}

TEST(AnswerSize, EachFieldThatLandsInTheTextHasItsLimit) {
  using penvik::kNoteChars;
  using penvik::kQuoteChars;
  using penvik::kShortChars;
  using penvik::kTitleChars;
  using penvik::kUrlChars;
  auto source = [](std::size_t title, std::size_t url, std::size_t quote, std::size_t date) {
    return Json{{"title", std::string(title, 't')},
                {"url", "https://a.example/" + std::string(url - 18, 'u')},
                {"quote", std::string(quote, 'q')},
                {"date", std::string(date, '1')}};
  };
  auto finding = [](std::size_t summary, const Json& src) {
    return penvik::to_compact(
        Json{{"findings", Json::array({Json{{"summary", std::string(summary, 's')}, {"source", src}}})}});
  };
  struct Row {
    std::string what;
    std::string command;
    Json args;
    std::string answer;  // the model's structured answer
    Json reply;          // {"ok": …} or {"err": …}
  };
  const std::string ok_expl(kNoteChars - 1, 'e');
  const std::string wide_expl = [] {
    std::string s;
    for (std::size_t i = 0; i < kNoteChars; ++i) s += "ø";  // twice the bytes, as many characters
    return s;
  }();
  const Json research_args{{"question", "q"}, {"text", "x"}, {"progress", "channel"}};
  const std::string small = "byen er stor";
  const Row rows[] = {
      {"an explanation at the limit, counted in characters", "claude_factcheck", text_args(kText),
       claim_answer(wide_expl),
       answer_ok(Json::array({Json{{"quote", "Valget var i 2022."},
                                   {"verdict", "korrekt"},
                                   {"explanation", wide_expl},
                                   {"sources", Json::array()}}}))},
      {"an explanation past it", "claude_factcheck", text_args(kText),
       claim_answer(ok_expl + "ee"), answer_err(kFormDa)},
      {"a verdict past its limit", "claude_factcheck", text_args(kText),
       penvik::to_compact(Json{{"claims", Json::array({Json::array({"Valget var i 2022.",
                                                            std::string(kShortChars + 1, 'v'), "e"})})}}),
       answer_err(kFormDa)},
      {"a summary past its limit", "claude_research", research_args,
       finding(kNoteChars + 1, source(5, 40, 20, 4)), answer_err(kFormDa)},
      {"a title past its limit", "claude_research", research_args,
       finding(10, source(kTitleChars + 1, 40, 20, 4)), answer_err(kFormDa)},
      {"an address past its limit", "claude_research", research_args,
       finding(10, source(5, kUrlChars + 1, 20, 4)), answer_err(kFormDa)},
      {"a quote past its limit", "claude_research", research_args,
       finding(10, source(5, 40, kQuoteChars + 1, 4)), answer_err(kFormDa)},
      {"a date past its limit", "claude_research", research_args,
       finding(10, source(5, 40, 20, kShortChars + 1)), answer_err(kFormDa)},
      {"a reason for a cut past its limit", "claude_cut",
       Json{{"text", kText}, {"much", false}, {"progress", "channel"}},
       penvik::to_compact(Json{{"cuts", Json::array({Json{{"quote", "Valget var i 2022."},
                                                  {"reason", std::string(kNoteChars + 1, 'r')}}})}}),
       answer_err(kFormDa)},
      {"a clean-up many times the text it replaces", "claude_clean", text_args(small),
       penvik::to_compact(Json{{"tekst", std::string(penvik::kCleanFactor * small.size() +
                                                 penvik::kCleanSlackBytes + 1,
                                             'b')}}),
       answer_err(kAnswerFormDa)},
      {"a clean-up that only grows a little", "claude_clean", text_args(small),
       penvik::to_compact(Json{{"tekst", "Byen er stor."},
                       {"uklare", Json::array({Json{{"nr", 1}, {"teksten", "stor"}, {"bud", "stor"}}})}}),
       answer_ok("Byen er stor.\n\n<!-- Uklare steder:\n[?1] Der stod: »stor«. Bud: stor.\n-->")},
  };
  ModelCommandEnv env;
  for (const Row& r : rows) {
    env.answer_with(r.answer);
    const auto run = env.call(r.command, r.args);
    EXPECT_EQ(run.answer, r.reply) << r.what << "\n" << run.raw.substr(0, 400);
  }
}

// Every line the program wrote to its log, and what feedback would send.
std::string feedback_log(ModelCommandEnv& env) {
  const auto run = env.call("feedback_log", Json::object());
  return run.answer.contains("ok") && run.answer["ok"].is_string() ? run.answer["ok"].get<std::string>()
                                                                   : run.raw;
}

TEST(ServiceKeys, NoMessageLogLineOrFeedbackHoldsAKeyTheServiceEchoes) {
  std::string why;
  if (!web_fakes_available(why)) GTEST_SKIP() << why;
  ModelCommandEnv env;
  GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  const std::string stored = "AIza-test-key-5c1d";  // the key GeminiOnFakeServer stores
  const std::string mistral_key = "mistralKEYwithoutShapeQRSTUVWXYZ";
  ASSERT_TRUE(gemini.add_mistral(env, mistral_key));
  const std::string offered_gemini = "AIzaSyOffered0123456789abcdefghijklmno";
  const std::string offered_mistral = "offeredMistralKeyABCDEFGHIJKLMNOP";
  auto echo = [](int status, const std::string& key, bool mistral) {
    const std::string text = "Bad request for " + key + " (…" + key.substr(6) + ")";
    return Json::array({Json{{"status", status},
                             {"json", mistral ? Json{{"message", text}}
                                              : Json{{"error", {{"message", text}}}}}}});
  };
  const std::vector<std::string> keys{stored, mistral_key, offered_gemini, offered_mistral};
  auto holds_a_key = [&](const std::string& text) {
    for (const std::string& k : keys)
      if (text.find(k) != std::string::npos || text.find(k.substr(6)) != std::string::npos)
        return true;
    return false;
  };
  std::vector<std::string> messages;
  auto failed = [&](const penvik::testing::ModelRun& run, const std::string& start) {
    ASSERT_TRUE(run.answer.contains("err")) << run.raw;
    const std::string message = run.answer["err"].get<std::string>();
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_FALSE(holds_a_key(message)) << message;
    messages.push_back(message);
  };

  const Json cut{{"text", kText}, {"much", false}, {"progress", "channel"}};
  for (int status : {400, 500}) {
    gemini.answers(echo(status, stored, false));
    failed(env.call("claude_cut", cut),
           "Gemini svarede med en fejl (" + std::to_string(status) + "): Bad request for ");
  }
  // With web search a 400 is asked once more; both answers echo the key.
  gemini.answers(echo(400, stored, false));
  failed(env.call("claude_factcheck", text_args(kText)), "Gemini svarede med en fejl (400)");
  gemini.answers(echo(400, offered_gemini, false));
  failed(env.call("gemini_set_key", Json{{"key", offered_gemini}}),
         "Gemini svarede med en fejl (400): Bad request for ");

  env.cli().env().set("KX_AI", "mistral");
  gemini.mistral_answers(echo(422, mistral_key, true));
  failed(env.call("claude_cut", cut), "Mistral svarede med en fejl (422): Bad request for ");
  gemini.mistral_answers(echo(422, offered_mistral, true));
  failed(env.call("mistral_set_key", Json{{"key", offered_mistral}}),
         "Mistral svarede med en fejl (422): Bad request for ");

  const std::string log = env.log();
  ASSERT_NE(log.find("gemini 400: Bad request for "), std::string::npos) << log;
  ASSERT_NE(log.find("mistral 422: "), std::string::npos) << log;
  std::size_t start = 0;
  for (std::size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', start)) {
    const std::string line = log.substr(start, nl - start);
    EXPECT_FALSE(holds_a_key(line)) << line;
    start = nl + 1;
  }
  const std::string sent = feedback_log(env);
  EXPECT_NE(sent.find("gemini 400"), std::string::npos) << sent;
  EXPECT_FALSE(holds_a_key(sent)) << sent;
}

TEST(ServiceKeys, MaskingKeepsOrdinaryTextAndTakesWhatLooksLikeAKey) {
  struct Row {
    std::string text;
    std::string masked;
  };
  const Row rows[] = {
      {"Bad request for AIzaSyB0123456789abcdefghijklmnopqrstu.", "Bad request for ********."},
      {"Authorization: Bearer abc123def", "Authorization: Bearer ********"},
      {"key sk-ant-api03-AAAAAAAAAAAAAAAAAAAAAAAAAAAA9 here", "key ******** here"},
      {"Rate limit: 429 for model gemini-flash-latest, try again in 30s.",
       "Rate limit: 429 for model gemini-flash-latest, try again in 30s."},
      {"Donaudampfschifffahrtsgesellschaftskapitän ringer", "Donaudampfschifffahrtsgesellschaftskapitän ringer"},
      {"the stored secret-key-no-shape and a piece: key-no-shape", "the stored ******** and a piece: ********"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(penvik::mask_keys(r.text, {"secret-key-no-shape"}), r.masked) << r.text;
}

}  // namespace
