// The records every language-model connection shares: providers read from
// text and written as JSON, progress records on a command's channel, and the
// written form of answer schemas.
#include "ai/ai.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

using penvik::Json;
using penvik::Provider;

namespace {

// Reads in binary so line ends stay as stored. A file that cannot be opened gives an empty string,
// which shows up as a failed comparison, not as a read error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PENVIK_TEST_DATA) + "/ai/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Providers, ReadLenientlyAndStrictly) {
  struct Row {
    std::string text;
    std::optional<Provider> lenient;
    std::optional<Provider> strict;
  };
  // The lenient reader ignores case but does not trim: "GEMINI" and "CoDeX" are read, " claude" is
  // not. The strict one takes the exact id alone. "ChatGPT" fails in both, since it is the display
  // name and the id is "codex".
  const Row rows[] = {
      {"GEMINI", Provider::gemini, std::nullopt},
      {" claude", std::nullopt, std::nullopt},
      {"claude ", std::nullopt, std::nullopt},
      {"ChatGPT", std::nullopt, std::nullopt},
      {"chatgpt", std::nullopt, std::nullopt},
      {"Claude", Provider::claude, std::nullopt},
      {"claude", Provider::claude, Provider::claude},
      {"CoDeX", Provider::codex, std::nullopt},
      {"codex", Provider::codex, Provider::codex},
      {"mistral", Provider::mistral, Provider::mistral},
      {"", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(penvik::parse_provider(r.text), r.lenient) << '"' << r.text << '"';
    EXPECT_EQ(penvik::parse_provider_strict(r.text), r.strict) << '"' << r.text << '"';
  }
}

TEST(Providers, IdsNamesAndTheJsonForm) {
  std::vector<std::string> ids, names;
  for (Provider p : penvik::kProviders) {
    ids.emplace_back(penvik::provider_id(p));
    names.emplace_back(penvik::provider_name(p));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "mistral"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "ChatGPT", "Gemini", "Mistral"}));

  Json out = Json::object();
  // A provider that is not set keeps its key with null, instead of leaving the key out.
  penvik::write_provider(out, "chosen", std::nullopt);
  penvik::write_provider(out, "provider", Provider::codex);
  EXPECT_EQ(penvik::to_compact(out), R"({"chosen":null,"provider":"codex"})");
}

TEST(Progress, RecordsAreSentAsExactJsonText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    penvik::ProgressEvent event;
    std::string text;
  };
  // JSON has no form for NaN or infinity, so they go out as null, each without disturbing the
  // other figure. Whole numbers keep a decimal, 1 as 1.0, and the line feed is escaped while ø is
  // not.
  const Row rows[] = {
      {penvik::UsageEvent{0.25, 0.5}, R"({"kind":"usage","fiveHour":0.25,"sevenDay":0.5})"},
      {penvik::UsageEvent{nan, 1}, R"({"kind":"usage","fiveHour":null,"sevenDay":1.0})"},
      {penvik::UsageEvent{0, -inf}, R"({"kind":"usage","fiveHour":0.0,"sevenDay":null})"},
      {penvik::StepEvent{"Søger: \"vejr\"\nnu"}, R"({"kind":"step","text":"Søger: \"vejr\"\nnu"})"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> sent;
    penvik::ProgressChannel channel{
        [&sent](const Json& record) { sent.push_back(penvik::to_compact(record)); }};
    penvik::send_progress(channel, r.event);
    EXPECT_EQ(sent, std::vector<std::string>{r.text});
  }
}

// There is nothing to expect here: the test passes when no exception leaves send_progress, first
// with a receiver that throws and then with a channel made without one.
TEST(Progress, AChannelThatIsGoneIsIgnored) {
  penvik::ProgressChannel gone{[](const Json&) { throw std::runtime_error("window closed"); }};
  penvik::send_progress(gone, penvik::StepEvent{"x"});
  penvik::send_progress(penvik::ProgressChannel{}, penvik::UsageEvent{1, 2});
}

TEST(Schemas, AListSchemaIsWrittenWithSortedMembersAtEveryLevel) {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json::object();
  // reason is added before quote, so the written text can only come out sorted if schema_text
  // sorts; insertion order would give reason first.
  item["properties"]["reason"] = Json{{"type", "string"}};
  item["properties"]["quote"] = Json{{"type", "string"}};
  item["required"] = Json::array({"quote", "reason"});
  const Json schema = penvik::list_schema("cuts", item);
  EXPECT_EQ(penvik::schema_text(schema), fixture("cuts_schema.json"));
  // The value itself keeps the order it was built in.
  EXPECT_EQ(schema.begin().key(), "type");
}

}  // namespace
