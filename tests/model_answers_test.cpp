// What a model or a service answers, through the real dispatcher with the
// fake tools and the fake web service: an answer of any size is refused
// before it can reach the text, each field that lands in the text has a
// limit of its own, and no key the service echoes reaches a message, the log
// or what feedback sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// Whichever provider answered, and whatever was wrong with the answer.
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
  EXPECT_EQ(run.answer, answer_err(kAnswerFormDa)) << run.raw.substr(0, 400);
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
       claim_answer(ok_expl + "ee"), answer_err(kAnswerFormDa)},
      {"a verdict past its limit", "claude_factcheck", text_args(kText),
       penvik::to_compact(Json{{"claims", Json::array({Json::array({"Valget var i 2022.",
                                                            std::string(kShortChars + 1, 'v'), "e"})})}}),
       answer_err(kAnswerFormDa)},
      {"a summary past its limit", "claude_research", research_args,
       finding(kNoteChars + 1, source(5, 40, 20, 4)), answer_err(kAnswerFormDa)},
      {"a title past its limit", "claude_research", research_args,
       finding(10, source(kTitleChars + 1, 40, 20, 4)), answer_err(kAnswerFormDa)},
      {"an address past its limit", "claude_research", research_args,
       finding(10, source(5, kUrlChars + 1, 20, 4)), answer_err(kAnswerFormDa)},
      {"a quote past its limit", "claude_research", research_args,
       finding(10, source(5, 40, kQuoteChars + 1, 4)), answer_err(kAnswerFormDa)},
      {"a date past its limit", "claude_research", research_args,
       finding(10, source(5, 40, 20, kShortChars + 1)), answer_err(kAnswerFormDa)},
      {"a reason for a cut past its limit", "claude_cut",
       Json{{"text", kText}, {"much", false}, {"progress", "channel"}},
       penvik::to_compact(Json{{"cuts", Json::array({Json{{"quote", "Valget var i 2022."},
                                                  {"reason", std::string(kNoteChars + 1, 'r')}}})}}),
       answer_err(kAnswerFormDa)},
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

// What the model wrote, with characters that only disturb a text as shown:
// one that turns the text's direction so "gpj.exe" reads "exe.jpg", an
// isolate, a mark, a NUL and another C0 control, and the other invisible
// format characters: a zero-width space, a soft hyphen, a byte order mark.
// As JSON text.
const std::string kHostile =
    R"(Kommunen\u202Egpj.exe\u2066x\u2069 \u200Fog\u0000 \u0007u\u200Bd\u00AD\uFEFF)";
const std::string kHostileClean = "Kommunengpj.exex og ud";

bool holds_hidden_control(const std::string& text) {
  for (const char* c : {"\u202E", "\u2066", "\u2069", "\u200F", "\u200B", "\u00AD", "\uFEFF"})
    if (text.find(c) != std::string::npos) return true;
  return text.find('\0') != std::string::npos || text.find('\a') != std::string::npos;
}

TEST(ModelText, NoControlOrDirectionCharacterLeavesAnAnswer) {
  const Json research_args{{"question", "q"}, {"text", "x"}, {"progress", "channel"}};
  const Json hostile = penvik::parse_json("\"" + kHostile + "\"").value();
  struct Row {
    std::string what;
    std::string command;
    Json args;
    Json answer;                // the model's structured answer
    std::string pointer;        // where a cleaned field stands in the reply
    Json expected;              // what stands there
  };
  const Row rows[] = {
      {"a source's title, quote and the summary of a finding", "claude_research", research_args,
       Json{{"findings",
             Json::array({Json{{"summary", hostile},
                               {"source", Json{{"title", hostile},
                                               {"url", "https://a.example/side"},
                                               {"quote", hostile},
                                               {"publisher", hostile}}}}})}},
       "/0/source/title", kHostileClean},
      {"a claim's explanation, and its quote found in the text once cleaned", "claude_factcheck",
       text_args(kText),
       Json{{"claims", Json::array({Json{{"quote", "Valget var\u2066 i 2022."},
                                         {"verdict", "korrekt"},
                                         {"explanation", hostile},
                                         {"sources", Json::array()}}})}},
       "/0", Json{{"quote", "Valget var i 2022."},
                  {"verdict", "korrekt"},
                  {"explanation", kHostileClean},
                  {"sources", Json::array()}}},
      {"a clean-up's text and its unclear places; tabs and line breaks stay", "claude_clean",
       text_args("byen er stor\n\thavnen er lille"),
       Json{{"tekst", "Byen er stor.\u202E\n\tHavnen er lille.\r\n"},
            {"uklare", Json::array({Json{{"nr", 1}, {"teksten", hostile}, {"bud", hostile}}})}},
       "", "Byen er stor.\n\tHavnen er lille.\n\n<!-- Uklare steder:\n[?1] Der stod: »" +
               kHostileClean + "«. Bud: " + kHostileClean + ".\n-->"},
      {"a cut's reason, and its quote found in the text once cleaned", "claude_cut",
       Json{{"text", kText}, {"much", false}, {"progress", "channel"}},
       Json{{"cuts", Json::array({Json{{"quote", "Valget\u200F var i 2022."}, {"reason", hostile}}})}},
       "", Json::array({Json{{"quote", "Valget var i 2022."}, {"reason", kHostileClean}}})},
  };
  ModelCommandEnv env;
  for (const Row& r : rows) {
    env.answer_with(penvik::to_compact(r.answer));
    const auto run = env.call(r.command, r.args);
    ASSERT_TRUE(run.answer.contains("ok")) << r.what << "\n" << run.raw.substr(0, 600);
    const Json& reply = run.answer["ok"];
    EXPECT_FALSE(holds_hidden_control(penvik::to_compact(reply))) << r.what << "\n" << penvik::to_compact(reply);
    EXPECT_EQ(reply.at(Json::json_pointer(r.pointer)), r.expected) << r.what;
  }
}

// The same steps of a search the model reports are shown as they are, less
// such characters.
TEST(ModelText, AStepTheModelReportsIsCleanedToo) {
  ModelCommandEnv env;
  const std::string search =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"WebSearch","input":{"query":"byen\u202Egpj.exe"}}]}})";
  env.answer_with(R"({"cuts":[]})", {search});
  const auto run = env.call("claude_cut", Json{{"text", kText}, {"much", false}, {"progress", "channel"}});
  EXPECT_EQ(run.answer, answer_ok(Json::array())) << run.raw;
  EXPECT_NE(std::find(run.progress.begin(), run.progress.end(),
                      Json{{"kind", "step"}, {"text", "Søger: byengpj.exe"}}),
            run.progress.end())
      << run.raw;
}

// A service's error text is the model's side too: the message shows it
// cleaned, and penvik.log, which keeps what happened, shows each such
// character escaped, never raw.
TEST(ModelText, AServiceErrorReachesTheLogWithItsControlsEscaped) {
  std::string why;
  if (!web_fakes_available(why)) GTEST_SKIP() << why;
  ModelCommandEnv env;
  GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  const Json hostile = penvik::parse_json("\"" + kHostile + "\"").value();
  gemini.answers(
      Json::array({Json{{"status", 500}, {"json", Json{{"error", {{"message", hostile}}}}}}}));
  const auto run =
      env.call("claude_cut", Json{{"text", kText}, {"much", false}, {"progress", "channel"}});
  EXPECT_EQ(run.answer, answer_err("Gemini svarede med en fejl (500): " + kHostileClean))
      << run.raw;
  const std::string log = env.log();
  EXPECT_NE(log.find(R"(gemini 500: Kommunen\u202egpj.exe\u2066x\u2069 \u200fog\u0000 \u0007u\u200bd\u00ad\ufeff)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(holds_hidden_control(log)) << log;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// `text` inside a JSON string as bytes, only quotes and backslashes escaped.
std::string raw_json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(WrongForm, EveryProviderSaysSoInTheSameWords) {
  std::string why;
  if (!web_fakes_available(why)) GTEST_SKIP() << why;
  ModelCommandEnv env;
  GeminiOnFakeServer web(env);
  ASSERT_EQ(web.error(), "");
  ASSERT_TRUE(web.add_mistral(env, "mistralKEYwithoutShapeQRSTUVWXYZ"));
  env.cli().install("codex");
  struct Fault {
    std::string what;
    std::string answer;  // the model's answer text, as bytes
  };
  const std::string nested = std::string(600, '[') + std::string(600, ']');
  const Fault faults[] = {
      {"an empty list", "[]"},
      {"null", "null"},
      {"a number", "42"},
      {"a boolean", "true"},
      {"a JSON string", R"("Valget var i 2022.")"},
      {"nested too deeply", R"({"cuts":)" + nested + "}"},
      {"not UTF-8", "{\"cuts\":[{\"quote\":\"Valget var i 2022.\",\"reason\":\"\xff\xfe\"}]}"},
      {"a raw NUL",
       std::string("{\"cuts\":[{\"quote\":\"Valget var i 2022.\",\"reason\":\"a\0b\"}]}", 56)},
  };
  const Json cut{{"text", kText}, {"much", false}, {"progress", "channel"}};
  for (const Fault& f : faults) {
    env.cli().scenario(Json{
        {"claude",
         {{"steps",
           Json::array(
               {Json{{"line", kInit}},
                Json{{"hex", hex_of(R"({"type":"result","is_error":false,"structured_output":)" +
                                    f.answer + "}\n")}}})}}},
        {"codex", {{"steps", Json::array({Json{{"answer_hex", hex_of(f.answer)}}})}}}});
    web.routes(Json{
        {"gemini",
         Json::array({Json{{"bodyHex", hex_of(R"({"candidates":[{"content":{"parts":[{"text":)" +
                                              raw_json_string(f.answer) + "}]}}]}")}}})},
        {"mistral",
         Json::array({Json{{"bodyHex", hex_of(R"({"choices":[{"message":{"content":)" +
                                              raw_json_string(f.answer) + "}}]})")}}})}});
    for (const char* provider : {"claude", "codex", "gemini", "mistral"}) {
      env.cli().env().set("KX_AI", provider);
      auto run = env.call("claude_cut", cut);
      EXPECT_EQ(run.answer, answer_err(kAnswerFormDa)) << f.what << " from " << provider << "\n"
                                                       << run.raw.substr(0, 400);
      // Mistral has no web search, so it never gets as far as a fact-check's answer.
      if (std::string_view(provider) == "mistral") continue;
      run = env.call("claude_factcheck", text_args(kText));
      EXPECT_EQ(run.answer, answer_err(kAnswerFormDa))
          << f.what << " from " << provider << ", a fact-check\n"
          << run.raw.substr(0, 400);
    }
  }
}

// One table of the shapes a service has been seen to write a key in, and an
// ordinary message beside them that must come through as it is.
TEST(ServiceKeys, AKeyInAnyShapeTheServiceWritesItIsMasked) {
  std::string why;
  if (!web_fakes_available(why)) GTEST_SKIP() << why;
  ModelCommandEnv env;
  GeminiOnFakeServer web(env);
  ASSERT_EQ(web.error(), "");
  // No digit in it, nor in the base64 of "ida:" and it.
  const std::string key = "qkBjIushzdZNejJFGFpPnrjtXjEBcXuX";
  ASSERT_TRUE(web.add_mistral(env, key));
  env.cli().env().set("KX_AI", "mistral");
  // The key with `between` between its characters, each written by `as`.
  auto spread = [&](const std::string& between, auto as) {
    std::string out;
    for (unsigned char c : key) out += (out.empty() ? "" : between) + as(c);
    return out;
  };
  auto plain = [](unsigned char c) { return std::string(1, static_cast<char>(c)); };
  auto hex = [](unsigned char c) {
    return hex_of(std::string(1, static_cast<char>(c))).substr(0, 2);
  };
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string fours;
  for (std::size_t i = 0; i < key.size(); i += 4)
    fours += (fours.empty() ? "" : ",") + key.substr(i, 4);
  struct Shape {
    std::string what;
    std::string echoed;  // what the service wrote between "<" and ">"
    std::string shown;   // what the message shows there
  };
  const std::string kMasked = "********";
  const Shape shapes[] = {
      {"split into lines of seven",
       key.substr(0, 7) + "\n" + key.substr(7, 7) + "\n" + key.substr(14, 7) + "\r\n" +
           key.substr(21),
       kMasked},
      {"percent-encoded whole", spread("", [&](unsigned char c) { return "%" + hex(c); }), kMasked},
      {"percent-encoded, upper and lower case mixed", "%71%6b" + key.substr(2), kMasked},
      {"base64 of user:key", "aWRhOnFrQmpJdXNoemRaTmVqSkZHRnBQbnJqdFhqRUJjWHVY", kMasked},
      {"spaced out", spread(" ", plain), kMasked},
      {"dotted", spread(".", plain), kMasked},
      {"a piece of it, spaced out over lines", "B j I u\n s h z d Z N", kMasked},
      {"groups of four joined by commas", fours, kMasked},
      {"a zero-width space between every character", spread("\u200B", plain), kMasked},
      {"a JSON escape of every character",
       spread("", [&](unsigned char c) { return "\\u00" + hex(c); }), kMasked},
      {"an HTML entity of every character",
       spread("", [](unsigned char c) { return "&#" + std::to_string(c) + ";"; }), kMasked},
      {"upper-cased", upper, kMasked},
      {"an ordinary message, with no key in it",
       "model mistral-medium-latest: 3 fields, see https://docs.example/api#errors (id 7f3a-19bc)",
       "model mistral-medium-latest: 3 fields, see https://docs.example/api#errors (id 7f3a-19bc)"},
  };
  const Json cut{{"text", kText}, {"much", false}, {"progress", "channel"}};
  for (const Shape& s : shapes) {
    web.mistral_answers(Json::array(
        {Json{{"status", 422}, {"json", Json{{"message", "Bad key <" + s.echoed + "> given"}}}}}));
    const auto run = env.call("claude_cut", cut);
    EXPECT_EQ(run.answer,
              answer_err("Mistral svarede med en fejl (422): Bad key <" + s.shown + "> given"))
        << s.what << "\n"
        << run.raw.substr(0, 400);
  }
  const std::string log = env.log();
  const std::string sent = feedback_log(env);
  for (const Shape& s : shapes) {
    const std::string logged =
        "mistral 422: Mistral svarede med en fejl (422): Bad key <" + s.shown + "> given";
    EXPECT_NE(log.find(logged), std::string::npos) << s.what << "\n" << log;
    EXPECT_NE(sent.find(logged), std::string::npos) << s.what << "\n" << sent;
    if (s.shown == s.echoed) continue;
    const std::string first_line = s.echoed.substr(0, s.echoed.find('\n'));
    EXPECT_EQ(log.find(first_line), std::string::npos) << s.what << "\n" << log;
    EXPECT_EQ(sent.find(first_line), std::string::npos) << s.what << "\n" << sent;
  }
}

}  // namespace
