// The quote check's text forms and verdicts, and the check of a list of
// sources with a fetcher that records what it was asked for.
#include "ai/quotecheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/language.h"

using penvik::CheckedSource;
using penvik::Json;
using penvik::SourceIn;

namespace {

TEST(NormalizeQuotes, Table) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"‘a’ ‚b′ `c", "'a' 'b' 'c"},
      {"“a” „b″ «c»", "\"a\" \"b\" \"c\""},
      {"a‐b‑c‒d–e—f―g−h", "a-b-c-d-e-f-g-h"},
      {"  To\n\tLinjer \u00a0og\u2003\u3000mere  ", "to linjer og mere"},
      {"a\u0085b\u1680c\u2028d\u2029e\u202ff\u205fg\u200ah", "a b c d e f g h"},
      // Not White_Space: the zero-width space stays.
      {"a\u200bb", "a\u200bb"},
      {"ÆØÅ ÉTÉ ΣΟΦΙΑ", "æøå été σοφια"},
      // Full lower case: İ becomes i and a combining dot, so the text grows.
      {"İSTANBUL", "i\u0307stanbul"},
      {"", ""},
      {" \n ", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(penvik::normalize_quotes(r.in), r.out) << r.in;
  EXPECT_GT(penvik::normalize_quotes("İİİ").size(), std::string("İİİ").size());
}

TEST(StripWhitespace, RemovesEveryWhiteSpaceCharacterOnly) {
  EXPECT_EQ(penvik::strip_whitespace(" a b\u00a0c\n\u3000d\u200b "), "abcd\u200b");
  EXPECT_EQ(penvik::strip_whitespace("“Æ”"), "“Æ”");
}

TEST(ClassifyQuote, Table) {
  struct Row {
    std::string quote;
    std::string page;
    std::string_view verdict;
  };
  const std::string page =
      "Ministeren sagde: \"Det er et godt forslag - men dyrt.\" Derefter gik hun.";
  const Row rows[] = {
      // Typographic marks and an en dash against straight ones and a hyphen, both ways.
      {"“Det er et godt forslag – men dyrt.”", page, penvik::kFound},
      {"sagde: \"Det er et godt forslag - men", "Ministeren sagde: „Det er et godt forslag — men",
       penvik::kFound},
      {"it's a ‘test’ case", "It’s a 'test' case", penvik::kFound},
      // Line break, no-break space, several spaces on the page.
      {"godt forslag men dyrt", "et godt\nforslag\u00a0men    dyrt", penvik::kFound},
      // Letter case.
      {"DET ER ET GODT FORSLAG", page, penvik::kFound},
      // Words run together by markup: only the second test finds them.
      {"Første punkt Andet punkt", "  Første punktAndet punkt ", penvik::kFound},
      {"Førstepunkt Andet punkt", "  Første punkt Andet punkt ", penvik::kFound},
      // Too short after trimming, even when on the page; eight is enough.
      {"Det.", page, penvik::kNotFound},
      {"\"   Det.  \"", page, penvik::kNotFound},
      {"godt for", page, penvik::kFound},
      {"godt fo", page, penvik::kNotFound},
      {"", page, penvik::kNotFound},
      // Quotation marks and a final full stop are trimmed; inner ones kept.
      {"\"Derefter gik hun.\"", "Derefter gik hun", penvik::kFound},
      {"'Derefter gik hun...'", "derefter gik hun", penvik::kFound},
      {"Derefter. gik hun", "Derefter gik hun", penvik::kNotFound},
      // Not on the page; no fuzzy matching of an ellipsis.
      {"Det er et dårligt forslag", page, penvik::kNotFound},
      {"Det er et […] forslag", page, penvik::kNotFound},
      // Lower case that grows the text lines up on both sides.
      {"İSTANBUL ER STOR", "i̇stanbul er stor", penvik::kFound},
  };
  for (const Row& r : rows) {
    penvik::PageForms forms(r.page);
    EXPECT_EQ(penvik::classify_quote(r.quote, &forms), r.verdict) << r.quote << " | " << r.page;
  }
  EXPECT_EQ(penvik::classify_quote("Det er et godt forslag", nullptr), penvik::kNotFetched);
  EXPECT_EQ(penvik::classify_quote("", nullptr), penvik::kNotFetched);
}

TEST(CheckedSourceJson, MembersInOrderAndTextsUnchanged) {
  const CheckedSource c{{"T \"1\"", "https://a.example/x", "“q”\n", "", "2024"}, "fundet"};
  EXPECT_EQ(penvik::to_compact(penvik::checked_source_json(c)),
            R"({"title":"T \"1\"","url":"https://a.example/x","quote":"“q”\n","publisher":"",)"
            R"("date":"2024","check":"fundet"})");
}

// A fetcher that records the URLs asked for and holds every fetch until all
// distinct URLs have started, so the check must start them all at once.
class Fetcher {
 public:
  Fetcher(std::map<std::string, std::optional<std::string>> pages, std::size_t together)
      : pages_(std::move(pages)), together_(together) {}

  penvik::PageFetch fn() {
    return [this](std::string_view url) -> std::optional<std::string> {
      std::unique_lock lock(mutex_);
      asked_.emplace_back(url);
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return asked_.size() >= together_; }))
        waited_out_ = true;
      auto it = pages_.find(std::string(url));
      if (it == pages_.end()) throw std::runtime_error("no such page");
      return it->second;
    };
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    auto sorted = asked_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  bool waited_out() const { return waited_out_; }

 private:
  std::map<std::string, std::optional<std::string>> pages_;
  std::size_t together_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> asked_;
  bool waited_out_ = false;
};

struct Steps {
  std::vector<Json> records;
  penvik::ProgressChannel channel() {
    penvik::ProgressChannel c;
    c.send_fn = [this](const Json& r) { records.push_back(r); };
    return c;
  }
};

TEST(CheckSources, EachDistinctUrlOnceAllAtOnceVerdictsInInputOrder) {
  penvik::set_ui_english(false);
  const std::string a = "https://a.example/side";
  Fetcher fetcher(
      {
          {a, "Første sætning står her. Anden sætning står også her."},
          {"https://A.example/side", "Noget helt andet på denne side."},
          {"https://a.example/side/", std::nullopt},
      },
      3);
  const std::vector<SourceIn> sources{
      {"1", a, "Første sætning står her.", "P", "D"},
      {"2", "https://a.example/side/", "Første sætning står her.", "", ""},
      {"3", a, "Tredje sætning findes ikke.", "", ""},
      {"4", "https://A.example/side", "noget helt andet", "", ""},
      {"5", a, "Anden sætning", "", ""},
      {"6", "https://fejl.example/", "Første sætning står her.", "", ""},
  };
  // Four distinct URLs, one of which throws: three must be waiting together.
  Steps steps;
  const auto checked = penvik::check_sources(sources, steps.channel(), fetcher.fn());
  EXPECT_FALSE(fetcher.waited_out()) << "fetches ran one after another";
  EXPECT_EQ(fetcher.asked(),
            (std::vector<std::string>{"https://A.example/side", "https://a.example/side",
                                      "https://a.example/side/", "https://fejl.example/"}));
  ASSERT_EQ(checked.size(), sources.size());
  const std::string_view want[] = {penvik::kFound, penvik::kNotFetched, penvik::kNotFound,
                                   penvik::kFound, penvik::kFound,      penvik::kNotFetched};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(checked[i].check, want[i]) << i;
    EXPECT_EQ(checked[i].source.title, sources[i].title);
    EXPECT_EQ(checked[i].source.quote, sources[i].quote);
    EXPECT_EQ(checked[i].source.url, sources[i].url);
  }
  EXPECT_EQ(checked[0].source.publisher, "P");
  EXPECT_EQ(checked[0].source.date, "D");
  ASSERT_EQ(steps.records.size(), 1u);
  EXPECT_EQ(penvik::to_compact(steps.records[0]),
            R"({"kind":"step","text":"Tjekker citaterne på 4 sider"})");
}

TEST(CheckSources, OnePageKeepsThePluralAndEnglishIsEnglish) {
  for (const bool english : {false, true}) {
    penvik::set_ui_english(english);
    Fetcher fetcher({{"https://a.example/", "en side"}}, 1);
    Steps steps;
    const auto checked = penvik::check_sources(
        {{"t", "https://a.example/", "x", "", ""}, {"t", "https://a.example/", "y", "", ""}},
        steps.channel(), fetcher.fn());
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_EQ(fetcher.asked().size(), 1u);
    ASSERT_EQ(steps.records.size(), 1u);
    EXPECT_EQ(steps.records[0]["text"],
              english ? "Checking the quotes on 1 pages" : "Tjekker citaterne på 1 sider");
  }
  penvik::set_ui_english(false);
}

TEST(CheckSources, EmptyListFetchesNothingAndSendsNoStep) {
  Fetcher fetcher({}, 1);
  Steps steps;
  EXPECT_TRUE(penvik::check_sources({}, steps.channel(), fetcher.fn()).empty());
  EXPECT_TRUE(fetcher.asked().empty());
  EXPECT_TRUE(steps.records.empty());
}

TEST(CheckSources, RealFetchRefusesLocalAndPlainAddresses) {
  Steps steps;
  const auto checked =
      penvik::check_sources({{"t", "http://example.com/", "Første sætning står her.", "", ""},
                             {"t", "https://127.0.0.1/", "Første sætning står her.", "", ""},
                             {"t", "https://localhost/", "Første sætning står her.", "", ""},
                             {"t", "ikke en adresse", "", "", ""}},
                            steps.channel());
  ASSERT_EQ(checked.size(), 4u);
  for (const CheckedSource& c : checked) EXPECT_EQ(c.check, penvik::kNotFetched) << c.source.url;
}

}  // namespace
