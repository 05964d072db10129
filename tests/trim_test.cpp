// "claude_cut" through the real dispatcher with the fake `claude` tool: the
// prompt and schema the tool receives, the reading of its answer, the check of
// every proposal against the text as sent, progress and the log.
#include "ai/trim.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model_command_env.h"

using penvik::Json;
using penvik::testing::answer_err;
using penvik::testing::answer_ok;
using penvik::testing::ModelCommandEnv;
using penvik::testing::test_fixture;

namespace {

// Rows that expect this text expect the whole answer to be refused, not one proposal dropped from
// it.
const std::string kFormDa = "Svaret havde ikke den aftalte form.";

// Carries all three keys, since the command refuses a call without `much` before it asks the
// model.
Json cut_args(const std::string& text, bool much = false) {
  return Json{{"text", text}, {"much", much}, {"progress", "channel"}};
}

TEST(TrimCommand, PromptAndSchemaAsTheToolReceivesThem) {
  ModelCommandEnv env;
  const std::string text = test_fixture("model_text.md");
  struct Row {
    bool much;
    bool english;
    std::string fixture;
  };
  // The rows change the amount of cutting and the interface language together, while the schema
  // must be the same in both runs.
  for (const Row& r :
       {Row{false, false, "cut_prompt_few.txt"}, Row{true, true, "cut_prompt_much_en.txt"}}) {
    env.english(r.english);
    // An empty list is a valid answer, so the call succeeds and what is left to compare is what
    // the tool was sent.
    env.answer_with(R"({"cuts":[]})");
    const auto run = env.call("claude_cut", cut_args(text, r.much));
    EXPECT_EQ(run.answer, answer_ok(Json::array())) << run.raw;
    EXPECT_EQ(env.prompt_seen(), test_fixture(r.fixture)) << r.fixture;
    EXPECT_EQ(env.schema_seen(), test_fixture("cuts_schema.json"));
  }
}

// Two kinds of bad proposal are kept apart here: one with the wrong shape makes the command fail,
// while one that is well formed but too short or not in the text is left out and the others are
// returned.
TEST(TrimCommand, ReadsAndChecksEveryProposal) {
  // The sample text holds a repeated sentence, straight quotation marks, a double space and a
  // comment between two sentences, because the rows below depend on each of them. Tidying the text
  // would change what the rows prove.
  const std::string text =
      "Det var og blev en lang dag. Han sagde \"nej\" tre gange.\n"
      "Vi  ventede.<!-- note --> Så gik vi hjem. Det var og blev en lang dag.";
  struct Row {
    std::string what;
    std::string answer;  // the model's structured answer, as written
    Json expected;       // the answer of the command, or its message as a string
  };
  // Trimming comes before the length check: " og " is four characters as written, but trimming
  // leaves "og", two letters, so it is dropped, while "Det" with three stays. The reason is
  // returned as written, so " kort " keeps its blanks. A repeated key matters just where it is
  // read: two `quote` keys fail, two `x` keys do not.
  const Row rows[] = {
      {"an element without reason fails the whole answer",
       R"({"cuts":[{"quote":"lang dag","reason":"r"},{"quote":"Så gik vi hjem."}]})", kFormDa},
      {"a repeated key fails", R"({"cuts":[{"quote":"lang dag","reason":"r","quote":"lang dag"}]})",
       kFormDa},
      {"a reason that is no string fails", R"({"cuts":[{"quote":"lang dag","reason":7}]})",
       kFormDa},
      {"an array of three fails", R"({"cuts":[["lang dag","r","x"]]})", kFormDa},
      {"cuts that is no list fails", R"({"cuts":{"quote":"lang dag","reason":"r"}})", kFormDa},
      {"no cuts member fails", R"({"forslag":[]})", kFormDa},
      {"the two-string form is read, other keys ignored",
       R"({"cuts":[["lang dag","gentaget"],{"reason":"fyld","x":1,"x":2,"quote":"Så gik vi hjem."}],"n":2})",
       Json::parse(
           R"([{"quote":"lang dag","reason":"gentaget"},{"quote":"Så gik vi hjem.","reason":"fyld"}])")},
      {"two letters dropped, three kept",
       R"({"cuts":[{"quote":"og","reason":"a"},{"quote":"Det","reason":"b"},{"quote":" og ","reason":"c"}]})",
       Json::parse(R"([{"quote":"Det","reason":"b"}])")},
      {"blanks around a quote are trimmed",
       R"({"cuts":[{"quote":"  \n tre gange.\t","reason":" kort "}]})",
       Json::parse(R"([{"quote":"tre gange.","reason":" kort "}])")},
      {"case, quote marks and inner white space must match",
       R"({"cuts":[{"quote":"det var og blev","reason":"a"},{"quote":"sagde “nej”","reason":"b"},)"
       R"({"quote":"Vi ventede.","reason":"c"},{"quote":"Vi  ventede.","reason":"d"}]})",
       Json::parse(R"([{"quote":"Vi  ventede.","reason":"d"}])")},
      {"a quote across a comment is not in the text",
       R"({"cuts":[{"quote":"ventede. Så gik","reason":"a"}]})", Json::array()},
      {"the same quote twice comes back twice",
       R"({"cuts":[{"quote":"Det var og blev en lang dag.","reason":"a"},{"quote":"Det var og blev en lang dag.","reason":"b"}]})",
       Json::parse(
           R"([{"quote":"Det var og blev en lang dag.","reason":"a"},{"quote":"Det var og blev en lang dag.","reason":"b"}])")},
  };
  ModelCommandEnv env;
  for (const Row& r : rows) {
    env.answer_with(r.answer);
    const auto run = env.call("claude_cut", cut_args(text));
    // A JSON string in `expected` means an error message and an array means success. The two
    // cannot be confused, because the command's successful answers here are arrays.
    const Json expected = r.expected.is_string() ? answer_err(r.expected) : answer_ok(r.expected);
    EXPECT_EQ(run.answer, expected) << r.what << "\n" << run.raw;
  }
}

TEST(TrimCommand, AnEmptyListIsLoggedAndTheFormMessageFollowsTheLanguage) {
  ModelCommandEnv env;
  env.answer_with(R"({"cuts":[]})");
  // Even an empty text goes through to a logged answer; it is not refused as an argument.
  auto run = env.call("claude_cut", cut_args(""));
  EXPECT_EQ(run.answer, answer_ok(Json::array())) << run.raw;
  EXPECT_NE(env.log().find("claude: cuts (0 svar)"), std::string::npos) << env.log();

  env.answer_with(R"({"cuts":[{"quote":"abc","reason":"r"},{"quote":"xyz","reason":"r"}]})");
  run = env.call("claude_cut", cut_args("abc"));
  EXPECT_EQ(run.answer, answer_ok(Json::parse(R"([{"quote":"abc","reason":"r"}])"))) << run.raw;
  // The text is "abc", so "xyz" is dropped and one proposal comes back, yet the log must say 2.
  // The number differs from the 0 logged earlier, so the first line cannot satisfy this search.
  EXPECT_NE(env.log().find("claude: cuts (2 svar)"), std::string::npos)
      << "counted before the check";

  env.english(true);
  // The short form needs two strings, quote and reason. With one string the shape is wrong,
  // although "abc" does stand in the text.
  env.answer_with(R"({"cuts":[["abc"]]})");
  run = env.call("claude_cut", cut_args("abc"));
  EXPECT_EQ(run.answer, answer_err("The answer was not in the expected format.")) << run.raw;
}

TEST(TrimCommand, ItsOwnStepComesFirstThenTheTools) {
  ModelCommandEnv env;
  // A tool use reported during the run. Its query, "hav", has to turn up in the second progress
  // step, after the translated word for searching.
  const std::string search =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"WebSearch","input":{"query":"hav"}}]}})";
  for (const bool english : {false, true}) {
    env.english(english);
    env.answer_with(R"({"cuts":[]})", {search});
    const auto run = env.call("claude_cut", cut_args("Vi gik ned til havet."));
    // Must stop the test on failure, since the lines below index the first two steps.
    ASSERT_EQ(run.progress.size(), 2u) << run.raw;
    EXPECT_EQ(run.progress[0],
              (Json{{"kind", "step"}, {"text", english ? "Reading the text" : "Læser teksten"}}));
    EXPECT_EQ(run.progress[1],
              (Json{{"kind", "step"}, {"text", english ? "Searching: hav" : "Søger: hav"}}));
    // The instructions stay Danish in an English interface.
    EXPECT_TRUE(env.prompt_seen().starts_with("Du er en erfaren dansk redaktør.")) << english;
  }
}

TEST(TrimCommand, ArgumentsAreCheckedBeforeTheModelIsAsked) {
  ModelCommandEnv env;
  // `much` is left out on purpose. It has no default at this level, even though the helper above
  // gives it one.
  const auto run = env.call("claude_cut", Json{{"text", "abc"}, {"progress", "channel"}});
  EXPECT_EQ(run.answer,
            answer_err("invalid args `much` for command `claude_cut`: command claude_cut "
                       "missing required key much"))
      << run.raw;
  EXPECT_FALSE(env.model_asked());
}

// An exception thrown inside the step must come back as an ordinary error: the given prefix
// followed by the exception's own text, here "pool closed".
TEST(ModelStep, AnExceptionBecomesTheStoppedMessage) {
  const auto stopped = penvik::run_model_step(
      []() -> penvik::Result<int> { throw std::runtime_error("pool closed"); },
      "Claude-kaldet stoppede uventet: ");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Claude-kaldet stoppede uventet: pool closed");
  // A normal return passes through unchanged, and the prefix is not used.
  const auto fine = penvik::run_model_step([]() -> penvik::Result<int> { return 4; }, "x: ");
  EXPECT_EQ(fine, 4);
}

}  // namespace

namespace {

TEST(TrimCommand, WithNoProviderReadyItSaysSo) {
  // The setup has to leave no provider ready before the call, so that the answer is the advice to
  // choose one and not a failure from a provider.
  ModelCommandEnv env(false);
  penvik::testing::without_session_bus(env);
  const auto run = env.call("claude_cut", cut_args("Vi gik ned til havet."));
  EXPECT_EQ(run.answer,
            answer_err("AI-hjælpen er ikke sat op. Vælg Claude, ChatGPT, Gemini eller Mistral "
                       "under Indstillinger."))
      << run.raw;
}

// The checks on proposals do not depend on who answered: " lang dag " is trimmed and found in the
// text, while "kort" is not in it and is dropped.
TEST(TrimCommand, GeminiAnswersTheSameShape) {
  if (!penvik::testing::FakeProvider::available())
    GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
  if (!std::filesystem::exists("/usr/bin/secret-tool"))
    GTEST_SKIP() << "secret-tool is not installed";
  ModelCommandEnv env;
  penvik::testing::GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  gemini.answer_with(
      R"({"cuts":[{"quote":" lang dag ","reason":"fyld"},{"quote":"kort","reason":"x"}]})");
  const auto run = env.call("claude_cut", cut_args("Det var en lang dag."));
  EXPECT_EQ(run.answer, answer_ok(Json::parse(R"([{"quote":"lang dag","reason":"fyld"}])")))
      << run.raw;
  // One request to the fake server and none to the Claude tool shows that the chosen provider
  // alone was used.
  ASSERT_EQ(gemini.requests().size(), 1u);
  EXPECT_FALSE(env.model_asked()) << "the Claude tool stays out of it";
}

}  // namespace

namespace {

// Answers other than objects come only from the web services.
TEST(CutReader, OnlyAnObjectWithAListOfCuts) {
  // All five parse as JSON, and `.value()` relies on that, so a refusal comes from `read_cuts` and
  // not from the parser. The second is a list of well-formed proposals, refused because the object
  // around it is absent.
  for (const char* answer :
       {R"([])", R"([{"quote":"abc","reason":"r"}])", R"("cuts")", R"(null)", R"({"cuts":null})"})
    EXPECT_FALSE(penvik::read_cuts(penvik::parse_json_noting_repeats(answer).value())) << answer;
  // An empty list is a success with size 0, which callers must be able to tell from a refused
  // answer.
  EXPECT_EQ(penvik::read_cuts(penvik::parse_json_noting_repeats(R"({"cuts":[]})").value())->size(),
            0u);
}

}  // namespace
