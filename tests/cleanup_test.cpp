// "claude_clean" through the real dispatcher with the fake `claude` tool: the
// prompt and schema the tool receives, the reading of the answer, and the
// cleaned text with its block of unclear places in both languages.
#include "ai/cleanup.h"

#include <gtest/gtest.h>

#include "model_command_env.h"

using penvik::Json;
using penvik::testing::answer_err;
using penvik::testing::answer_ok;
using penvik::testing::ModelCommandEnv;
using penvik::testing::test_fixture;

namespace {

// ReadsTheAnswer sets no language, so its rows rely on a new ModelCommandEnv speaking Danish. The
// English wording of the same refusal is checked at the end of the block test.
const std::string kFormDa = "Svaret havde ikke den aftalte form.";

Json clean_args(const std::string& text) { return Json{{"text", text}, {"progress", "channel"}}; }

TEST(CleanupCommand, PromptAndSchemaAsTheToolReceivesThem) {
  ModelCommandEnv env;
  for (const bool english : {false, true}) {
    env.english(english);
    env.answer_with(R"({"tekst":"Renskrevet.","uklare":[]})");
    const auto run = env.call("claude_clean", clean_args(test_fixture("model_text.md")));
    EXPECT_EQ(run.answer, answer_ok("Renskrevet.")) << run.raw;
    EXPECT_EQ(env.prompt_seen(),
              test_fixture(english ? "clean_prompt_en.txt" : "clean_prompt_da.txt"));
    // Both rounds compare with the same file: the prompt follows the interface language, the
    // schema does not.
    EXPECT_EQ(env.schema_seen(), test_fixture("clean_schema.json"));
  }
}

TEST(CleanupCommand, ReadsTheAnswer) {
  struct Row {
    std::string what;
    std::string answer;  // the model's structured answer, as written
    Json expected;       // {"ok": …} or {"err": …}
  };
  const auto ok = [](const std::string& text) { return answer_ok(text); };
  const auto err = answer_err;
  const std::string none = "Der kom ingen renskrevet tekst tilbage.";
  // The first four rows show the order of the steps: blanks are cut at both ends while the empty
  // line inside stays, and a text with nothing left is refused, whatever places came with it. A
  // left-out uklare counts as an empty list, but null is the wrong form. nr must be written as an
  // integer that fits in 32 unsigned bits: 4294967295 passes, 4294967296 does not, and neither do
  // 1.0 and 1e0, though their value is whole.
  const Row rows[] = {
      {"no uklare", R"({"tekst":"\n  Et afsnit.\n\nEt til. \n"})", ok("Et afsnit.\n\nEt til.")},
      {"an empty uklare, other members ignored", R"({"x":1,"tekst":" Et afsnit.\n","uklare":[]})",
       ok("Et afsnit.")},
      {"blanks only, even with places",
       R"({"tekst":" \n\t ","uklare":[{"nr":1,"teksten":"a","bud":"b"}]})", err(none)},
      {"an empty text", R"({"tekst":""})", err(none)},
      {"uklare null", R"({"tekst":"Tekst.","uklare":null})", err(kFormDa)},
      {"uklare no list", R"({"tekst":"Tekst.","uklare":{}})", err(kFormDa)},
      {"no tekst", R"({"uklare":[]})", err(kFormDa)},
      {"tekst twice", R"({"tekst":"a","tekst":"b"})", err(kFormDa)},
      {"a field twice in a place",
       R"({"tekst":"T.","uklare":[{"nr":1,"nr":1,"teksten":"a","bud":"b"}]})", err(kFormDa)},
      {"a place without bud", R"({"tekst":"T.","uklare":[{"nr":1,"teksten":"a"}]})", err(kFormDa)},
      {"nr -1", R"({"tekst":"T.","uklare":[{"nr":-1,"teksten":"a","bud":"b"}]})", err(kFormDa)},
      {"nr 2.5", R"({"tekst":"T.","uklare":[{"nr":2.5,"teksten":"a","bud":"b"}]})", err(kFormDa)},
      {"nr 1.0", R"({"tekst":"T.","uklare":[{"nr":1.0,"teksten":"a","bud":"b"}]})", err(kFormDa)},
      {"nr 1e0", R"({"tekst":"T.","uklare":[{"nr":1e0,"teksten":"a","bud":"b"}]})", err(kFormDa)},
      {"nr as text", R"({"tekst":"T.","uklare":[{"nr":"1","teksten":"a","bud":"b"}]})",
       err(kFormDa)},
      {"nr past 32 bits", R"({"tekst":"T.","uklare":[{"nr":4294967296,"teksten":"a","bud":"b"}]})",
       err(kFormDa)},
      {"the largest nr", R"({"tekst":"T.","uklare":[{"nr":4294967295,"teksten":"a","bud":"b"}]})",
       ok("T.\n\n<!-- Uklare steder:\n[?4294967295] Der stod: »a«. Bud: b.\n-->")},
      {"numbers as given, in order",
       R"({"tekst":"T.","uklare":[{"nr":2,"teksten":"a","bud":"b"},[2,"c","d"],{"bud":"f","teksten":"e","nr":7}]})",
       ok("T.\n\n<!-- Uklare steder:\n[?2] Der stod: »a«. Bud: b.\n[?2] Der stod: »c«. Bud: d.\n"
          "[?7] Der stod: »e«. Bud: f.\n-->")},
  };
  ModelCommandEnv env;
  // In the last row a place given as a list stands between two given as objects, and nothing is
  // sorted or renumbered: 2, 2 and 7 come out as written.
  for (const Row& r : rows) {
    env.answer_with(r.answer);
    const auto run = env.call("claude_clean", clean_args("t"));
    EXPECT_EQ(run.answer, r.expected) << r.what << "\n" << run.raw;
  }
}

// The Claude tool hands over objects only; the web services' answers may be
// lists or any other value, read here directly.
TEST(CleanedReader, ListsAndOtherValues) {
  struct Row {
    std::string answer;
    bool read;
    // Compared only when read is true.
    std::size_t places;
  };
  // In list form the position gives the meaning: the text first, then the places, and within a
  // place nr, teksten and bud. The places may be left out, which gives 0, but an item too many is
  // refused at either level, as is a place with an item too few.
  const Row rows[] = {
      {R"(["T.",[[3,"a","b"],{"nr":4,"teksten":"c","bud":"d"}]])", true, 2},
      {R"(["T."])", true, 0},
      {R"([])", false, 0},
      {R"(["T.",[],[]])", false, 0},
      {R"(["T.",null])", false, 0},
      {R"(["T.",[[3,"a"]]])", false, 0},
      {R"(["T.",[[3,"a","b","c"]]])", false, 0},
      {R"(["T.",[{"nr":1,"teksten":"a","bud":"b","bud":"c"}]])", false, 0},
      {R"([7])", false, 0},
      {R"("T.")", false, 0},
      {R"(null)", false, 0},
  };
  for (const Row& r : rows) {
    // The row with bud twice needs a parser that lets the repeat through, so that read_cleaned can
    // refuse it; one that kept a single value would hide it. value() needs each row to be valid
    // JSON.
    const auto cleaned = penvik::read_cleaned(penvik::parse_json_noting_repeats(r.answer).value());
    ASSERT_EQ(cleaned.has_value(), r.read) << r.answer;
    if (cleaned) {
      EXPECT_EQ(cleaned->uklare.size(), r.places) << r.answer;
    }
  }
}

TEST(CleanupCommand, TheBlockOfUnclearPlacesInBothLanguages) {
  // The values strain the block's line format: blanks around the first pair, a comment end inside
  // both texts of the second, and a bud in each that already ends in dots where the format adds
  // its own.
  const std::string answer =
      R"({"tekst":"\n\n  Vi gik ned til havet [?1] og så bølgerne.\n\nDet var koldt [?2].  \n",)"
      R"("uklare":[{"nr":1,"teksten":" havt. ","bud":" havet..."},{"nr":2,"teksten":"koldt -->","bud":"kold --> vist ..."}]})";
  ModelCommandEnv env;
  for (const bool english : {false, true}) {
    env.english(english);
    env.answer_with(answer);
    const auto run = env.call("claude_clean", clean_args("vi gik ned til havt"));
    const std::string expected = test_fixture(english ? "clean_block_en.md" : "clean_block_da.md");
    EXPECT_EQ(run.answer, answer_ok(expected)) << run.raw;
    // One comment, closed only at its very end.
    const std::string text = run.answer.value("ok", "");
    // find gives the first "-->", so its standing three characters before the end proves there is
    // no earlier one. An answer without "ok" gives an empty text and fails too, since 0 - 3 wraps
    // to a value other than npos.
    EXPECT_EQ(text.find("-->"), text.size() - 3) << text;
  }
  env.english(true);
  env.answer_with(R"({"tekst":"T.","uklare":null})");
  EXPECT_EQ(env.call("claude_clean", clean_args("t")).answer,
            answer_err("The answer was not in the expected format."));
  env.answer_with(R"({"tekst":" "})");
  EXPECT_EQ(env.call("claude_clean", clean_args("t")).answer,
            answer_err("No cleaned-up text came back."));
}

TEST(CleanupCommand, ItsOwnStepComesFirstThenTheTools) {
  ModelCommandEnv env;
  const std::string fetch =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"WebFetch","input":{"url":"https://www.dr.dk/x"}}]}})";
  for (const bool english : {false, true}) {
    env.english(english);
    env.answer_with(R"({"tekst":"T."})", {fetch});
    const auto run = env.call("claude_clean", clean_args("t"));
    // Exactly two, so neither step is reported twice. The assert also guards the two indexes
    // below.
    ASSERT_EQ(run.progress.size(), 2u) << run.raw;
    EXPECT_EQ(run.progress[0],
              (Json{{"kind", "step"}, {"text", english ? "Reading the text" : "Læser teksten"}}));
    EXPECT_EQ(run.progress[1],
              (Json{{"kind", "step"}, {"text", english ? "Reading dr.dk/x" : "Læser dr.dk/x"}}));
  }
}

TEST(CleanupCommand, WithNoProviderReadyItSaysSo) {
  ModelCommandEnv env(false);
  // secret-tool reaches the keyring over the session bus, so cutting the bus keeps whatever the
  // test machine has stored out of the result.
  penvik::testing::without_session_bus(env);
  env.english(true);
  const auto run = env.call("claude_clean", clean_args("t"));
  EXPECT_EQ(
      run.answer,
      answer_err("AI help is not set up. Choose Claude, ChatGPT, Gemini or Mistral in Settings."))
      << run.raw;
}

TEST(CleanupCommand, GeminiAnswersTheSameShape) {
  // GTEST_SKIP returns from the test, so a machine without the fake server or secret-tool reports
  // a skip and not a failure.
  if (!penvik::testing::FakeProvider::available())
    GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
  if (!std::filesystem::exists("/usr/bin/secret-tool"))
    GTEST_SKIP() << "secret-tool is not installed";
  ModelCommandEnv env;
  penvik::testing::GeminiOnFakeServer gemini(env);
  ASSERT_EQ(gemini.error(), "");
  // A list answer reaches the reader through a web service.
  gemini.answer_with(R"(["Det var koldt [?1].\n",[[1,"kolt","koldt"]]])");
  // The command keeps its name whichever provider answers; here the text comes from the fake
  // Gemini server.
  const auto run = env.call("claude_clean", clean_args("det var kolt"));
  EXPECT_EQ(
      run.answer,
      answer_ok(
          "Det var koldt [?1].\n\n<!-- Uklare steder:\n[?1] Der stod: »kolt«. Bud: koldt.\n-->"))
      << run.raw;
  // One request means the list form was accepted at once, without asking again.
  ASSERT_EQ(gemini.requests().size(), 1u);
}

}  // namespace
