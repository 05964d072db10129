/*
 * Checks how lists of authors with their text spans are written as JSON and read back. The writers
 * must give one exact compact form. Two readers share the rules for shape: read_authorships takes
 * a parsed value, as from a command's arguments, and read_authorships_text takes stored text and
 * is stricter about the JSON itself. read_value and read_error parse first and go through the
 * former, so a test that concerns both readers calls the text reader beside them.
 */
#include "history/authorship.h"

#include <gtest/gtest.h>

namespace penvik {
namespace {

Authorship ane(std::vector<Span> spans) {
  return Authorship{Author{AuthorKind::Human, "Ane", std::nullopt}, std::move(spans)};
}

std::vector<Authorship> read_value(std::string_view json) {
  auto parsed = parse_json(json);
  EXPECT_TRUE(parsed) << json;
  auto list = read_authorships(*parsed);
  EXPECT_TRUE(list) << json << ": " << list.error().message;
  return list ? *list : std::vector<Authorship>{};
}

// If the value is accepted against expectation the result is empty. An empty message holds none of
// the expected parts, so the case fails in the caller too, with its JSON shown.
std::string read_error(std::string_view json) {
  auto parsed = parse_json(json);
  EXPECT_TRUE(parsed) << json;
  auto list = read_authorships(*parsed);
  EXPECT_FALSE(list) << json;
  return list ? std::string() : list.error().message;
}

TEST(Authorship, WriterFormIsCompactWithKeysInOrder) {
  std::vector<Authorship> list{
      ane({{0, 5}, {9, 7}}),
      Authorship{Author{AuthorKind::Ai, "Claude", "model-1"}, {}},
      Authorship{Author{AuthorKind::Reference, "", std::nullopt}, {{3, 4}}},
  };
  // A missing identifier is written as null and not left out, and no spans as an empty list. The
  // span from 9 to 7 goes out as it came: the writer neither orders nor drops spans.
  EXPECT_EQ(*authorships_to_json(list),
            R"([{"author":{"kind":"human","name":"Ane","identifier":null},"spans":[{"start":0,"end":5},{"start":9,"end":7}]},)"
            R"({"author":{"kind":"ai","name":"Claude","identifier":"model-1"},"spans":[]},)"
            R"({"author":{"kind":"reference","name":"","identifier":null},"spans":[{"start":3,"end":4}]}])");
  EXPECT_EQ(*authorships_to_json({}), "[]");

  // Round trip through both readers, order and duplicates kept.
  list.push_back(list.front());
  auto text = *authorships_to_json(list);
  EXPECT_EQ(*read_authorships_text(text), list);
  EXPECT_EQ(read_value(text), list);
}

TEST(Authorship, FieldWritersUseTheCallersKeys) {
  Json answer = Json::object();
  write_authors_field(answer, {ane({{1, 2}})});
  write_author_json(answer, "me", Author{AuthorKind::Human, "Bo", std::nullopt});
  write_span_json(answer, "staleBlocks", {});
  Json arr = Json::array();
  write_authorship_json(arr, ane({}));
  // The keys come out in the order the fields were added, which is what lets the whole text be
  // compared.
  EXPECT_EQ(to_compact(answer),
            R"({"authors":[{"author":{"kind":"human","name":"Ane","identifier":null},"spans":[{"start":1,"end":2}]}],)"
            R"("me":{"kind":"human","name":"Bo","identifier":null},"staleBlocks":[]})");
  EXPECT_EQ(arr.size(), 1u);
}

TEST(Authorship, ReadersAcceptObjectAndPositionalForms) {
  auto expected = std::vector<Authorship>{
      Authorship{Author{AuthorKind::Ai, "M", std::nullopt}, {{4, 2}}}};  // start after end is kept
  // In order: no identifier; a null identifier and a span given by position; author and entry
  // given by position; the kind as an object with one key and null; and unknown keys, which are
  // skipped at each level. The same value must come from all five.
  const char* forms[] = {
      R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":4,"end":2}]}])",
      R"([{"author":{"kind":"ai","name":"M","identifier":null},"spans":[[4,2]]}])",
      R"([[["ai","M",null],[{"start":4,"end":2}]]])",
      R"([{"author":{"kind":{"ai":null},"name":"M"},"spans":[[4,2]]}])",
      R"([{"x":[1,{"y":2}],"author":{"kind":"ai","name":"M","z":{}},"spans":[{"start":4,"end":2,"w":[]}]}])",
  };
  for (const char* form : forms) {
    EXPECT_EQ(read_value(form), expected) << form;
    EXPECT_EQ(*read_authorships_text(form), expected) << form;
  }
  EXPECT_TRUE(read_value("[]").empty());
  auto ws = read_authorships_text(" [] \t\r\n");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->empty());
}

TEST(Authorship, ReadersRefuseWhatDoesNotFit) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Values by position must have the exact number of elements: one too few and one too many are
  // both refused. Kinds are matched by letter case. A null name is an error though a null
  // identifier is not. 1e2 is refused although it equals 100, since a number written with an
  // exponent is read as floating point.
  const Case cases[] = {
      {R"({"author":1})", "expected a sequence"},
      {R"([5])", "expected struct Authorship"},
      {R"([[{"kind":"ai","name":"M"}]])", "invalid length 1, expected struct Authorship with 2 elements"},
      {R"([[{"kind":"ai","name":"M"},[],1]])", "invalid length 3"},
      {R"([{"spans":[]}])", "missing field `author`"},
      {R"([{"author":{"kind":"ai","name":"M"}}])", "missing field `spans`"},
      {R"([[["ai","M"],[]]])", "struct Author with 3 elements"},
      {R"([{"author":{"kind":"Human","name":"M"},"spans":[]}])", "unknown variant `Human`, expected one of `human`, `ai`, `reference`"},
      {R"([{"author":{"kind":{"ai":1},"name":"M"},"spans":[]}])", "invalid type"},
      {R"([{"author":{"kind":5,"name":"M"},"spans":[]}])", "invalid type"},
      {R"([{"author":{"kind":"ai","name":null},"spans":[]}])", "invalid type: null"},
      {R"([{"author":{"kind":"ai","name":"M","identifier":3},"spans":[]}])", "invalid type"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":-1,"end":2}]}])", "invalid value: integer `-1`"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":1.5,"end":2}]}])", "invalid type: floating point"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":1e2,"end":2}]}])", "invalid type: floating point"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":"1","end":2}]}])", "invalid type: string"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[{"start":1}]}])", "missing field `end`"},
      {R"([{"author":{"kind":"ai","name":"M"},"spans":[[1]]}])", "struct Span with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(read_error(c.json).find(c.message_part), std::string::npos)
        << c.json << " gave " << read_error(c.json);
  }
}

TEST(Authorship, StoredTextIsReadStrictly) {
  // A repeated key: refused in a stored text, the last one wins in an argument.
  const char* twice =
      R"([{"author":{"kind":"human","name":"A"},"spans":[],"spans":[{"start":1,"end":2}]}])";
  EXPECT_FALSE(read_authorships_text(twice));
  std::vector<Authorship> last_wins{
      Authorship{Author{AuthorKind::Human, "A", std::nullopt}, {{1, 2}}}};
  EXPECT_EQ(read_value(twice), last_wins);
  // Nothing but white space may follow the value, an empty text is not an empty list, and a byte
  // order mark in front is refused.
  EXPECT_FALSE(read_authorships_text("[] x"));
  EXPECT_FALSE(read_authorships_text(""));
  EXPECT_FALSE(read_authorships_text("\xEF\xBB\xBF[]"));
}

TEST(Authorship, OnlyFilesWithATrailerKeepTheirAuthors) {
  std::vector<Authorship> list{ane({{0, 3}})};
  EXPECT_EQ(authors_to_store(list, true), list);
  // The flag tells whether the file has a trailer. Without one the list is emptied, not reported
  // as an error.
  EXPECT_TRUE(authors_to_store(list, false).empty());
}

}  // namespace
}  // namespace penvik
