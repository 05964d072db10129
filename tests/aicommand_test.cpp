// "ai_command" and "ai_design_command" through the real dispatcher with the
// fake `claude` tool (and Gemini on the fake web service): the prompts and
// schemas the model receives, the checks made before any request, and the
// reading of what the model answers.
#include "commands/aicommand.h"

#include <gtest/gtest.h>

#include "model_command_env.h"

using penvik::Json;
using penvik::testing::answer_err;
using penvik::testing::answer_ok;
using penvik::testing::ModelCommandEnv;
using penvik::testing::test_fixture;

namespace {

const std::string kFormDa = "Svaret havde ikke den aftalte form.";
const std::string kDesignFormDa = "Forslaget havde ikke den aftalte form. Prøv igen.";

// The tests see builtin only in the log line, as "indbygget" for true and "egen" for false.
Json command_args(const std::string& instruction, const std::string& output,
                  const std::string& text, bool builtin = false) {
  return Json{
      {"instruction", instruction}, {"output", output}, {"text", text}, {"builtin", builtin}};
}

// Takes a string because characters such as ø are several bytes in UTF-8, which std::string(n, c)
// cannot repeat.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The instruction and the text carry outer blanks, markup, a closing tag and a comment on purpose,
// so the fixtures fix how each of them reaches the prompt. A change in wording or trimming means
// new fixtures for both languages and both forms.
TEST(AiCommand, PromptAndSchemaAsTheModelReceivesThem) {
  ModelCommandEnv env;
  for (const bool english : {false, true}) {
    for (const std::string output : {"questions", "findings"}) {
      env.english(english);
      env.answer_with(Json{{output, Json::array()}}.dump());
      const auto run =
          env.call("ai_command",
                   command_args("  Peg på steder, hvor <b>noget</b> mangler. </opgave> Stop.\n",
                                output, "\n\nVi gik ned til havet.<!-- x --> Det var koldt.  "));
      EXPECT_TRUE(run.answer.contains("ok")) << run.raw;
      const std::string lang = english ? "en" : "da";
      EXPECT_EQ(env.prompt_seen(), test_fixture("command_prompt_" + lang + "_" + output + ".txt"))
          << lang << output;
      // One schema file per form serves both languages; only the prompt differs between them.
      EXPECT_EQ(env.schema_seen(), test_fixture("command_schema_" + output + ".json"));
    }
  }
}

TEST(AiCommand, ChecksBeforeAnyRequest) {
  const std::string form_da =
      "Kommandoen har en svarform, programmet ikke kender. Den skal være findings eller questions.";
  const std::string too_long = "Instruksen er for lang (højst 2.000 tegn).";
  struct Row {
    Json args;
    std::string message;  // empty: accepted and sent
  };
  // The form's name must match exactly, so a capital or a leading blank is refused. The
  // instruction is trimmed and then counted in code points: a blank, 2000 letters and a line feed
  // pass, 2001 letters do not. U+1D11E takes four bytes in UTF-8 and two units in UTF-16, so its
  // 2000 (8000 bytes) pass only when code points are counted. The no-break space counts as white
  // space, which leaves the last text empty.
  const Row rows[] = {
      {command_args("Find noget.", "Findings", "Tekst."), form_da},
      {command_args("Find noget.", " findings", "Tekst."), form_da},
      {command_args(" \n\t", "findings", "Tekst."), "Kommandoen har ingen instruks."},
      {command_args(" " + std::string(2000, 'a') + "\n", "findings", "Tekst."), ""},
      {command_args(std::string(2001, 'a'), "findings", "Tekst."), too_long},
      {command_args(repeat("\U0001D11E", 2000), "questions", "Tekst."), ""},
      {command_args(repeat("\U0001D11E", 2001), "questions", "Tekst."), too_long},
      {command_args("Find noget.", "questions", " \n\u00a0\t"), "Der er ingen tekst at se på."},
  };
  ModelCommandEnv env;
  env.answer_with(R"({"findings":[],"questions":[]})");
  for (const Row& r : rows) {
    const auto run = env.call("ai_command", r.args);
    if (r.message.empty()) {
      EXPECT_TRUE(run.answer.contains("ok")) << r.args << run.raw;
      EXPECT_TRUE(env.model_asked());
    } else {
      EXPECT_EQ(run.answer, answer_err(r.message)) << r.args;
      // The rows share one environment, so model_asked has to speak of the latest call: the fifth
      // row expects false straight after the fourth was sent.
      EXPECT_FALSE(env.model_asked()) << r.args;
    }
  }
  env.english(true);
  EXPECT_EQ(env.call("ai_command", command_args("x", "Questions", "t")).answer,
            answer_err("The command has an answer form the app does not know. It must be findings "
                       "or questions."));
  EXPECT_EQ(env.call("ai_command", command_args("x", "questions", " ")).answer,
            answer_err("There is no text to look at."));
}

Json finding(const std::string& excerpt, const std::string& comment) {
  return Json{{"excerpt", excerpt}, {"comment", comment}};
}

TEST(AiCommand, KeepsOnlyWhatStandsInTheText) {
  const std::string text =
      "Han sagde \"nej\" to gange. Vi  ventede på ær.<!-- skjult note --> Slut.";
  // Entries 1 to 5 quote words that are not in the text and 6 to 40 quote "Slut.", which is.
  Json forty = Json::array();
  for (int i = 1; i <= 40; ++i)
    forty.push_back(finding(i <= 5 ? "ikke i teksten" : "Slut.", std::to_string(i)));
  // Of the 35 that match, the first 30 stay, numbers 6 to 35. Were the limit applied before the
  // check, only 6 to 30 would be left.
  Json kept = Json::array();
  for (int i = 6; i <= 35; ++i) kept.push_back(finding("Slut.", std::to_string(i)));

  // Two blank questions come first and "elleve?" last. With the blanks dropped before counting,
  // all ten numbered ones fit and the eleventh falls outside; counted, the blanks would push out
  // numbers 9 and 10.
  Json questions = Json::array({"", " \n"});
  for (int i = 1; i <= 10; ++i) questions.push_back("Spørgsmål " + std::to_string(i) + "?");
  Json ten = Json::array();
  for (int i = 1; i <= 10; ++i) ten.push_back("Spørgsmål " + std::to_string(i) + "?");
  questions.push_back("elleve?");

  struct Row {
    std::string what;
    std::string output;
    Json answer;
    Json findings;
    Json questions;
  };
  const Json none = Json::array();
  // An excerpt is trimmed, must have at least three code points and must then stand in the text
  // exactly: "han sagde" fails on its capital, the curly quotes on the straight ones in the text,
  // and "Vi ventede" on its single blank where the text has two. Words inside a comment count as
  // text. "ær" has two code points and goes, though it is in the text; "ær." has three and stays.
  // Comments and questions may have 300 code points, 600 bytes of ø, and one over the limit is
  // dropped, not cut.
  const Row rows[] = {
      {"first 5 fail, 6 to 35 kept", "findings", Json{{"findings", forty}}, kept, none},
      {"an excerpt only inside a comment", "findings",
       Json{{"findings", Json::array({finding(" skjult note ", " i kommentaren ")})}},
       Json::array({finding("skjult note", "i kommentaren")}), none},
      {"excerpts of 2 and 3 code points", "findings",
       Json{{"findings",
             Json::array({finding("ær", "to"), finding("æ", "en"), finding("ær.", "tre")})}},
       Json::array({finding("ær.", "tre")}), none},
      {"case, quote marks and inner white space", "findings",
       Json{{"findings", Json::array({finding("han sagde", "a"), finding("sagde “nej”", "b"),
                                      finding("Vi ventede", "c"), finding("Vi  ventede", "d")})}},
       Json::array({finding("Vi  ventede", "d")}), none},
      {"comments of 0, 300 and 301 code points", "findings",
       Json{{"findings", Json::array({finding("Slut.", " "), finding("Slut.", repeat("ø", 300)),
                                      finding("Slut.", repeat("ø", 301))})}},
       Json::array({finding("Slut.", repeat("ø", 300))}), none},
      {"questions of 300 and 301 code points", "questions",
       Json{{"questions", Json::array({repeat("å", 301), " " + repeat("å", 300) + " "})}}, none,
       Json::array({repeat("å", 300)})},
      {"empty questions do not count toward ten", "questions", Json{{"questions", questions}}, none,
       ten},
      {"only the form's member is read", "questions",
       Json{{"findings", "ikke en liste"}, {"questions", Json::array({"Hvorfor?"})}}, none,
       Json::array({"Hvorfor?"})},
  };
  ModelCommandEnv env;
  for (const Row& r : rows) {
    env.answer_with(r.answer.dump());
    const auto run = env.call("ai_command", command_args("Find.", r.output, text));
    EXPECT_EQ(run.answer,
              answer_ok(Json{
                  {"findings", r.findings}, {"questions", r.questions}, {"provider", "Claude"}}))
        << r.what << "\n"
        << run.raw;
  }
}

TEST(AiCommand, AnswersOfTheWrongFormAndTheLogLine) {
  ModelCommandEnv env;
  // A finding without a comment, or with a number for one, fails the whole answer, unlike an
  // excerpt that is not in the text, which is dropped on its own. A list under the other form's
  // key counts as missing.
  for (const std::string answer :
       {R"({})", R"({"questions":[]})", R"({"findings":[{"excerpt":"Slut."}]})",
        R"({"findings":[{"excerpt":"Slut.","comment":3}]})", R"({"findings":null})"}) {
    env.answer_with(answer);
    EXPECT_EQ(env.call("ai_command", command_args("Find.", "findings", "Slut.")).answer,
              answer_err(kFormDa))
        << answer;
  }
  EXPECT_EQ(env.log().find("ai_command:"), std::string::npos) << "nothing logged for a failed call";

  env.answer_with(R"({"findings":[]})");
  auto run = env.call("ai_command", command_args("Find.", "findings", "Slut.", true));
  EXPECT_EQ(run.answer, answer_ok(Json{{"findings", Json::array()},
                                       {"questions", Json::array()},
                                       {"provider", "Claude"}}));
  EXPECT_NE(env.log().find("ai_command: findings (indbygget, 0 svar)"), std::string::npos)
      << env.log();
  env.answer_with(R"({"questions":["Hvem?","Hvad?"]})");
  run = env.call("ai_command", command_args("Spørg.", "questions", "Slut.", false));
  EXPECT_NE(env.log().find("ai_command: questions (egen, 2 svar)"), std::string::npos) << env.log();
  EXPECT_TRUE(env.prompt_seen().find("indbygget") == std::string::npos);

  env.english(true);
  env.answer_with(R"({})");
  EXPECT_EQ(env.call("ai_command", command_args("Find.", "findings", "Slut.")).answer,
            answer_err("The answer was not in the expected format."));
}

// A list answer comes only from the web services; read here directly.
TEST(AiCommandReader, OnlyAnObjectWithTheFormsList) {
  // All four are valid JSON, so value() succeeds and it is the reader that refuses them: two
  // lists, an object without the member, and a question that is a number.
  for (const char* answer : {R"([])", R"([{"findings":[]}])", R"({})", R"({"questions":[7]})"})
    EXPECT_FALSE(penvik::read_ai_command_answer(penvik::parse_json_noting_repeats(answer).value(),
                                                "questions", "t"))
        << answer;
}

TEST(AiDesignCommand, PromptAndSchemaAsTheModelReceivesThem) {
  ModelCommandEnv env;
  for (const bool english : {false, true}) {
    env.english(english);
    // An answer with only possible and reason is enough when the model declines, and the call
    // still ends in ok.
    env.answer_with(R"({"possible":false,"reason":"Kan ikke."})");
    const auto run = env.call("ai_design_command",
                              Json{{"description", "  En kommando, der finder gentagne ord. \n"},
                                   {"catalog", "\n kind: template, transform, check, ai \n"}});
    EXPECT_TRUE(run.answer.contains("ok")) << run.raw;
    EXPECT_EQ(env.prompt_seen(),
              test_fixture(english ? "design_prompt_en.txt" : "design_prompt_da.txt"));
    EXPECT_EQ(env.schema_seen(), test_fixture("design_schema.json"));
  }
}

TEST(AiDesignCommand, ChecksBeforeAnyRequest) {
  const std::string catalog_message =
      "Programmets liste over byggeklodser mangler eller er for lang.";
  struct Row {
    std::string description;
    std::string catalog;
    std::string message;  // empty: accepted and sent
  };
  // Both fields are trimmed before they are measured: 1000 ø between blanks pass although they are
  // 2000 bytes, and a catalog of 8000 between line feeds passes while 8001 does not. An empty
  // catalog and one too long share a message.
  const Row rows[] = {
      {" \n ", "katalog", "Skriv først, hvad kommandoen skal kunne."},
      {" " + repeat("ø", 1000) + " ", "katalog", ""},
      {repeat("ø", 1001), "katalog", "Beskrivelsen er for lang (højst 1.000 tegn)."},
      {"Noget", "  ", catalog_message},
      {"Noget", "\n" + repeat("k", 8000) + "\n", ""},
      {"Noget", repeat("k", 8001), catalog_message},
  };
  ModelCommandEnv env;
  env.answer_with(R"({"possible":false,"reason":"Nej."})");
  for (const Row& r : rows) {
    const auto run =
        env.call("ai_design_command", Json{{"description", r.description}, {"catalog", r.catalog}});
    if (r.message.empty()) {
      EXPECT_TRUE(run.answer.contains("ok")) << run.raw;
      EXPECT_TRUE(env.model_asked());
    } else {
      EXPECT_EQ(run.answer, answer_err(r.message));
      EXPECT_FALSE(env.model_asked());
    }
  }
  env.english(true);
  EXPECT_EQ(env.call("ai_design_command", Json{{"description", ""}, {"catalog", "k"}}).answer,
            answer_err("First write what the command should do."));
}

// A complete, acceptable proposal in which a test overrides single fields. Assigning to a key that
// is already there keeps its place, so the key order stays the one that the compact comparison
// further down expects.
Json proposal(Json changes) {
  Json out{{"possible", true},     {"reason", ""},
           {"name", "gentag"},     {"description", "Finder gentagne ord"},
           {"kind", "ai"},         {"body", "Peg på gentagne ord."},
           {"output", "findings"}, {"scope", "document"}};
  for (auto& [k, v] : changes.items()) out[k] = v;
  return out;
}

TEST(AiDesignCommand, ReadsAndNormalisesTheProposal) {
  // 3990 letters and 20 blanks are 4010 characters. The row that uses it expects a refusal, so the
  // length is taken with the blanks and not from the 3990 a trim would leave.
  const std::string long_body = std::string(3990, 'b') + std::string(20, ' ');
  struct Row {
    std::string what;
    Json answer;
    Json expected;  // the answer, or null for the form message
  };
  const Json refused = nullptr;
  // What a declined proposal is turned into: the other texts are emptied, kind becomes "template"
  // and scope "selection", whatever the model sent. The long-reason row sends "ai" and "document"
  // and still expects these.
  const Json rejected{{"possible", false},  {"reason", ""}, {"name", ""},   {"description", ""},
                      {"kind", "template"}, {"body", ""},   {"output", ""}, {"scope", "selection"}};
  Json short_reason = rejected;
  // A reason of 500 code points is cut to 400, where a name or description over its limit is
  // refused.
  short_reason["reason"] = repeat("æ", 400);
  Json only_reason = rejected;
  only_reason["reason"] = "Det kræver, at modellen skriver.";
  // The name is trimmed and loses its leading slashes, and what follows is not trimmed again: "/ "
  // and 23 letters give a name of 24 with its blank, which passes, and 24 letters give 25, which
  // does not. A description is measured after trimming, so 80 and a blank pass. The body must hold
  // more than white space but is answered with its blanks. Kind, output and scope match exactly,
  // while a template with findings is let through as it is. An empty reason is refused only when
  // possible is false.
  const Row rows[] = {
      {"leading slashes go", proposal({{"name", " //x "}}), proposal({{"name", "x"}})},
      {"a blank after the slash stays", proposal({{"name", "/ " + std::string(23, 'n')}}),
       proposal({{"name", " " + std::string(23, 'n')}})},
      {"the blank counts", proposal({{"name", "/ " + std::string(24, 'n')}}), refused},
      {"slashes only", proposal({{"name", "///"}}), refused},
      {"a name of 24", proposal({{"name", repeat("å", 24)}}),
       proposal({{"name", repeat("å", 24)}})},
      {"a name of 25", proposal({{"name", repeat("å", 25)}}), refused},
      {"a description of 80", proposal({{"description", repeat("é", 80) + " "}}),
       proposal({{"description", repeat("é", 80)}})},
      {"a description of 81", proposal({{"description", repeat("é", 81)}}), refused},
      {"a description with a line feed", proposal({{"description", "to\nlinjer"}}), refused},
      {"an empty description", proposal({{"description", ""}}), proposal({{"description", ""}})},
      {"a body of white space", proposal({{"body", " \n\t"}}), refused},
      {"a body measured as received", proposal({{"body", long_body}}), refused},
      {"a body answered untrimmed", proposal({{"body", "\n Peg. \n"}}),
       proposal({{"body", "\n Peg. \n"}})},
      {"a kind with a capital", proposal({{"kind", "Template"}}), refused},
      {"template with findings", proposal({{"kind", "template"}}),
       proposal({{"kind", "template"}})},
      {"an unknown output", proposal({{"output", "Findings"}}), refused},
      {"an unknown scope", proposal({{"scope", "all"}}), refused},
      {"a text field of the wrong type", proposal({{"reason", 7}}), refused},
      {"possible as a text", proposal({{"possible", "true"}}), refused},
      {"not possible, a long reason", proposal({{"possible", false}, {"reason", repeat("æ", 500)}}),
       short_reason},
      {"not possible, an empty reason", proposal({{"possible", false}, {"reason", "  "}}), refused},
      {"only possible and a reason",
       Json{{"possible", false}, {"reason", " Det kræver, at modellen skriver. "}}, only_reason},
  };
  ModelCommandEnv env;
  for (const Row& r : rows) {
    env.answer_with(r.answer.dump());
    const auto run =
        env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}});
    const Json expected = r.expected.is_null() ? answer_err(kDesignFormDa) : answer_ok(r.expected);
    EXPECT_EQ(run.answer, expected) << r.what << "\n" << run.raw;
    if (run.answer.contains("ok")) {  // key order as the panel reads it
      EXPECT_EQ(penvik::to_compact(run.answer["ok"]), penvik::to_compact(r.expected)) << r.what;
    }
  }
}

TEST(AiDesignCommand, TheLogLineOnlyForAnAcceptedProposal) {
  ModelCommandEnv env;
  // An unknown kind is refused, so the call must leave no line; the log is read before the
  // accepted ones add theirs.
  env.answer_with(proposal({{"kind", "x"}}).dump());
  env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}});
  EXPECT_EQ(env.log().find("ai_design_command"), std::string::npos);
  env.answer_with(proposal({}).dump());
  env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}});
  env.answer_with(proposal({{"possible", false}, {"reason", "Nej."}}).dump());
  env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}});
  const std::string log = env.log();
  // A declined proposal counts as accepted here, since it has the agreed form. The line feed in
  // the search shows that nothing follows on the line.
  EXPECT_NE(log.find("ai_design_command: possible=true\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ai_design_command: possible=false\n"), std::string::npos) << log;
  env.english(true);
  env.answer_with(proposal({{"scope", ""}}).dump());
  EXPECT_EQ(
      env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}}).answer,
      answer_err("The suggestion was not in the expected format. Try again."));
}

TEST(AiCommand, GeminiIsNamedAsTheProvider) {
  // A machine without the fake service or secret-tool skips the test, so a green run there says
  // nothing about Gemini.
  if (!penvik::testing::FakeProvider::available())
    GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
  if (!std::filesystem::exists("/usr/bin/secret-tool"))
    GTEST_SKIP() << "secret-tool is not installed";
  ModelCommandEnv env;
  penvik::testing::GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  gemini.answer_with(R"({"findings":[{"excerpt":"koldt","comment":"Hvor koldt?"}]})");
  auto run = env.call("ai_command", command_args("Find.", "findings", "Det var koldt.", true));
  EXPECT_EQ(run.answer, answer_ok(Json{{"findings", Json::array({finding("koldt", "Hvor koldt?")})},
                                       {"questions", Json::array()},
                                       {"provider", "Gemini"}}))
      << run.raw;
  gemini.answer_with(proposal({}).dump());
  run = env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}});
  EXPECT_EQ(run.answer, answer_ok(proposal({}))) << run.raw;
  // One request for each command: an answer read the first time causes no second try.
  EXPECT_EQ(gemini.requests().size(), 2u);
  EXPECT_NE(env.log().find("ai_command: findings (indbygget, 1 svar)"), std::string::npos);
}

TEST(AiCommand, WithNoProviderReadyItSaysSo) {
  ModelCommandEnv env(false);
  penvik::testing::without_session_bus(env);
  // Both calls carry arguments that pass the checks in the tests above, so the missing setup is
  // what stops them, with one message for both.
  const std::string message =
      "AI-hjælpen er ikke sat op. Vælg Claude, ChatGPT, Gemini eller Mistral under Indstillinger.";
  EXPECT_EQ(env.call("ai_command", command_args("Find.", "findings", "Slut.")).answer,
            answer_err(message));
  EXPECT_EQ(
      env.call("ai_design_command", Json{{"description", "Noget"}, {"catalog", "katalog"}}).answer,
      answer_err(message));
}

}  // namespace
