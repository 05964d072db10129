// Transcribing one block: the exact request body, the retries with their
// waits told to a recording sleeper, cancels, the status messages (against
// the fake service running as a real process on loopback), and the reading
// of the answer's timed words.
#include "audio/transcribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http.h"
#include "core/language.h"
#include "fake_provider_env.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"

using penvik::Json;
using penvik::WordSegment;
using penvik::testing::FakeProvider;
using namespace std::chrono_literals;

namespace {

// SetUp stores this key and answers() tells the fake to expect it. The two have to agree, or the
// fake refuses the request, as TheFakeRefusesAnotherKey shows.
constexpr const char* kKey = "AIza-transcribe-key-41c9";
// One text covers a bad offset, a bad answer and an unreadable body, so tests on all three levels
// compare with it. The plain TEST cases do not choose a language themselves: they need Danish in
// force, which is why TearDown switches back to it.
const std::string kInvalid =
    "Gemini gav en transskription med ugyldig tekst eller ugyldige tidskoder. Prøv igen.";
const std::string kStopped = "Transskriptionen blev stoppet.";

// The result is unwrapped without a check, so pass only literals that are known to parse.
Json parse(std::string_view text) { return penvik::parse_json(text).value(); }

// A 16 kHz mono 16-bit WAV of `ms` milliseconds of silence.
std::string wav_of(std::uint64_t ms) {
  // 16,000 samples a second of 2 bytes each make 32 bytes a millisecond: 2,500 ms gives 80,000
  // bytes.
  const auto data = static_cast<std::uint32_t>(ms * 32);
  // WAV numbers are little-endian. Shifting the bytes out one at a time gives that order on any
  // host: 16000 (0x3e80) becomes 80 3e 00 00.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
  };
  // The RIFF size counts what follows its own field: 36 bytes of remaining header plus the
  // samples, so 32,036 for one second. The 16 is the length of the PCM format chunk.
  std::string w = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16);
  // The explicit length 4 is needed because the literals hold zero bytes; without it the string
  // would end at the first one. The fields are PCM, one channel, the sample rate, the byte rate, 2
  // bytes a frame and 16 bits a sample.
  w += std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) +
       std::string("\x02\x00\x10\x00", 4);
  w += "data" + u32(data) + std::string(data, '\0');
  return w;
}

// The comparison is on text, not on parsed JSON, so key order and the lack of spaces are part of
// the contract. "auto" sends an empty language list; the field is not left out.
TEST(TranscriptionBody, GoldenFormsForEachLanguage) {
  // Bytes that need "+", "/" and padding in base64.
  const std::string wav =
      "\xfb\xff\xbf"
      "a";
  const std::pair<std::string, std::string> rows[] = {
      {"da",
       R"({"generation_config":{"transcription_config":{"language_codes":["da-DK"],"mode":{"timestamp_granularities":["word"],"type":"verbatim"}}},"input":[{"data":"+/+/YQ==","mime_type":"audio/wav","type":"audio"}],"model":"gemini-3.5-transcribe","store":false})"},
      {"en",
       R"({"generation_config":{"transcription_config":{"language_codes":["en-US"],"mode":{"timestamp_granularities":["word"],"type":"verbatim"}}},"input":[{"data":"+/+/YQ==","mime_type":"audio/wav","type":"audio"}],"model":"gemini-3.5-transcribe","store":false})"},
      {"auto",
       R"({"generation_config":{"transcription_config":{"language_codes":[],"mode":{"timestamp_granularities":["word"],"type":"verbatim"}}},"input":[{"data":"+/+/YQ==","mime_type":"audio/wav","type":"audio"}],"model":"gemini-3.5-transcribe","store":false})"},
  };
  // The length of 1000 ms is merely one inside the limits; it does not appear in the body.
  for (const auto& [language, body] : rows)
    EXPECT_EQ(penvik::transcription_body(wav, 1000, language), body) << language;
}

TEST(TranscriptionBody, LimitsOfLengthSizeAndLanguage) {
  // Each limit is tried on both sides: 1 to 60,000 ms, 1 to 12,582,912 bytes (12 MiB), and the
  // exact lower-case names "da", "en" and "auto". One value out of range is enough for a refusal.
  struct Row {
    std::uint64_t ms;
    std::size_t bytes;
    std::string language;
    bool accepted;
  };
  const Row rows[] = {
      {60'000, 10, "da", true},
      {1, 1, "en", true},
      {60'001, 10, "da", false},
      {0, 10, "da", false},
      {1000, 12'582'912, "auto", true},
      {1000, 12'582'913, "auto", false},
      {1000, 0, "da", false},
      {1000, 10, "DA", false},
      {1000, 10, "", false},
      {1000, 10, "da-DK", false},
  };
  // The audio is just a run of "x", and 10 bytes pass as 60,000 ms. So the builder neither reads a
  // WAV header nor compares the size with the stated length.
  for (const Row& r : rows)
    EXPECT_EQ(penvik::transcription_body(std::string(r.bytes, 'x'), r.ms, r.language).has_value(),
              r.accepted)
        << r.ms << " " << r.bytes << " " << r.language;
}

TEST(RetryAfter, OnlyAPlusAndDigitsCount) {
  // Readable values are held between 1 and 120 seconds, so "0" gives 1 and "600" gives 120. The
  // largest 64-bit number still reads and is cut to 120, but one more overflows and counts as
  // unreadable. Nothing means that the caller falls back on its own wait.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> rows[] = {
      {"7", 7},
      {"0", 1},
      {"120", 120},
      {"121", 120},
      {"600", 120},
      {"+3", 3},
      {"0003", 3},
      {"18446744073709551615", 120},
      {"18446744073709551616", std::nullopt},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3.5", std::nullopt},
      {"3 s", std::nullopt},
      {"++3", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, seconds] : rows)
    EXPECT_EQ(penvik::retry_after_seconds(value), seconds) << value.value_or("(absent)");
}

TEST(HasAlphanumeric, AnyScriptsLettersAndDigits) {
  // Number signs such as ½ and Ⅻ count as well as plain digits, in any script. Bytes that are not
  // valid UTF-8 give false and no error.
  const std::pair<std::string, bool> rows[] = {
      {"", false}, {" ,.!?—«»", false}, {"a", true},       {"7", true},
      {"ø", true}, {"中", true},        {"٣", true},       {"½", true},
      {"Ⅻ", true}, {"\xff\xfe", false}, {"- \t\n", false}, {"… x", true},
  };
  for (const auto& [text, expected] : rows)
    EXPECT_EQ(penvik::has_alphanumeric(text), expected) << text;
}

TEST(ParseOffset, SecondsToMilliseconds) {
  const std::uint64_t block = 60'000;
  // The value must be a JSON string of plain decimal seconds ending in "s". Signs, blanks, hex,
  // "inf" and "nan" are listed because common number parsers accept them. The overrun allowed past
  // the block is 100 ms: 60.100 s is cut to 60,000, while 60.101 s is refused.
  const std::pair<Json, std::optional<std::uint64_t>> rows[] = {
      {"12.5s", 12'500},      {"12.480s", 12'480},       {"0s", 0},
      {"0.0005s", 1},                               // half rounds away from zero
      {"0.0004s", 0},         {"60.050s", 60'000},  // between B and B + 100 ms: cut to B
      {"60.100s", 60'000},    {"60.101s", std::nullopt}, {"12.5", std::nullopt},
      {"-1s", std::nullopt},  {"infs", std::nullopt},    {"nans", std::nullopt},
      {"s", std::nullopt},    {" 1s", std::nullopt},     {"1s ", std::nullopt},
      {"0x1s", std::nullopt}, {12.5, std::nullopt},      {nullptr, std::nullopt},
  };
  for (const auto& [value, ms] : rows) {
    auto got = penvik::parse_offset(value, block);
    if (ms) {
      // ASSERT is used because the next line dereferences the result; it ends the whole test at
      // the first row that fails this way.
      ASSERT_TRUE(got) << value.dump();
      EXPECT_EQ(*got, *ms) << value.dump();
    } else {
      ASSERT_FALSE(got) << value.dump();
      EXPECT_EQ(got.error().message, kInvalid);
    }
  }
}

// An answer with one model_output step holding one text item.
Json answer_with(const std::string& text, std::optional<Json> annotations) {
  Json item{{"type", "text"}, {"text", text}};
  // Without annotations the key is left out altogether. That is a different case from an empty
  // object, which the parser refuses even when the text would otherwise do.
  if (annotations) item["annotations"] = *annotations;
  return Json{
      {"status", "completed"},
      {"steps", Json::array({Json{{"type", "model_output"}, {"content", Json::array({item})}}})}};
}
// `speaker` absent when nothing; a JSON null is sent as null.
Json word(const std::string& text, const std::string& start, const std::string& end,
          std::optional<Json> speaker = std::nullopt) {
  Json w{{"type", "word_info"}, {"text", text}, {"start_offset", start}, {"end_offset", end}};
  // The value is stored as given, even with a wrong type, so rows can send a number or null as the
  // speaker.
  if (speaker) w["speaker"] = *speaker;
  return w;
}

TEST(ParseTranscription, ValidAndInvalidAnswers) {
  // Both words end inside the 1000 ms block that the loop passes to the parser, so rows that reuse
  // them do not fail on time.
  const Json hej = word("Hej", "0.100s", "0.400s", "spk_1");
  const Json verden = word("verden", "0.500s", "0.900s", "spk_1");
  struct Row {
    std::string name;
    Json answer;
    std::optional<std::vector<WordSegment>> words;  // nothing: invalid
  };
  const std::vector<WordSegment> both{{"Hej", "spk_1", 100, 400}, {"verden", "spk_1", 500, 900}};
  // Words are matched against the text in order, and what lies between or after them may hold no
  // letters. "Hej, verden." leaves ", " and "." and passes; "Hej store verden" leaves "store" and
  // fails. An empty step list is a valid answer without words, but steps that hold no text item
  // are not. The offset of 1.101 s is 101 ms past the block, one more than is allowed.
  const Row rows[] = {
      {"two words cover the text", answer_with("Hej, verden.", Json::array({hej, verden})), both},
      {"letters after the last word", answer_with("Hej, verden.", Json::array({hej})),
       std::nullopt},
      {"a word not in the text",
       answer_with("Hej, verden.", Json::array({hej, verden, word("igen", "1s", "1.2s")})),
       std::nullopt},
      {"letters skipped between words", answer_with("Hej store verden", Json::array({hej, verden})),
       std::nullopt},
      {"other annotations are skipped",
       answer_with("Hej, verden.", Json::array({Json{{"type", "note"}}, hej, 7, verden})), both},
      {"blanks without annotations", answer_with(" \n\t ", std::nullopt),
       std::vector<WordSegment>{}},
      {"a word without annotations", answer_with("Hej", std::nullopt), std::nullopt},
      {"annotations not a list", answer_with("Hej", Json::object()), std::nullopt},
      {"status in_progress",
       [&] {
         // Starts from the valid answer and changes the status alone, so that nothing else can be
         // the reason for the refusal.
         Json a = answer_with("Hej, verden.", Json::array({hej, verden}));
         a["status"] = "in_progress";
         return a;
       }(),
       std::nullopt},
      {"empty steps", parse(R"({"status":"completed","steps":[]})"), std::vector<WordSegment>{}},
      {"no steps", parse(R"({"status":"completed"})"), std::nullopt},
      {"no model_output step",
       parse(R"({"status":"completed","steps":[{"type":"thought","content":[]}]})"), std::nullopt},
      {"only an empty model_output content",
       parse(R"({"status":"completed","steps":[{"type":"model_output","content":[]}]})"),
       std::nullopt},
      {"a content item that is not text",
       parse(
           R"({"status":"completed","steps":[{"type":"model_output","content":[{"type":"image","text":""}]}]})"),
       std::nullopt},
      {"no speaker, null speaker",
       answer_with(
           "a b", Json::array({word("a", "0s", "0.1s"), word("b", "0.2s", "0.3s", Json(nullptr))})),
       std::vector<WordSegment>{{"a", std::nullopt, 0, 100}, {"b", std::nullopt, 200, 300}}},
      {"speaker spk-1", answer_with("a", Json::array({word("a", "0s", "0.1s", "spk-1")})),
       std::nullopt},
      {"speaker a number", answer_with("a", Json::array({word("a", "0s", "0.1s", Json(1))})),
       std::nullopt},
      {"speaker of 32 bytes",
       answer_with("a", Json::array({word("a", "0s", "0.1s", std::string(32, 'S'))})),
       std::vector<WordSegment>{{"a", std::string(32, 'S'), 0, 100}}},
      {"speaker of 33 bytes",
       answer_with("a", Json::array({word("a", "0s", "0.1s", std::string(33, 'S'))})),
       std::nullopt},
      {"start after end", answer_with("a", Json::array({word("a", "0.2s", "0.1s")})), std::nullopt},
      {"offset past the block", answer_with("a", Json::array({word("a", "0s", "1.101s")})),
       std::nullopt},
      {"empty word", answer_with("a", Json::array({word("", "0s", "0.1s")})), std::nullopt},
      {"word of 1,001 bytes",
       answer_with(std::string(1001, 'a'),
                   Json::array({word(std::string(1001, 'a'), "0s", "0.1s")})),
       std::nullopt},
      {"text over 100,000 bytes", answer_with(std::string(100'001, ' '), std::nullopt),
       std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = penvik::parse_transcription(r.answer, 1000);
    if (r.words) {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(*got, *r.words) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      // The caller gets the same message whatever was wrong with the answer; the row's name tells
      // which case failed.
      EXPECT_EQ(got.error().message, kInvalid) << r.name;
    }
  }
}

TEST(ParseTranscription, TextsAcrossItemsAndStepsCountTogether) {
  // Two items of 50,000 bytes joined by one line feed pass 100,000.
  const std::string half(50'000, ' ');
  Json content =
      Json::array({Json{{"type", "text"}, {"text", half}}, Json{{"type", "text"}, {"text", half}}});
  Json answer{{"status", "completed"},
              {"steps", Json::array({Json{{"type", "model_output"}, {"content", content}}})}};
  EXPECT_FALSE(penvik::parse_transcription(answer, 1000));
  // One byte less gives 50,000 + 1 + 49,999 = 100,000, which is the limit itself and still
  // accepted.
  answer["steps"][0]["content"][1]["text"] = std::string(49'999, ' ');
  EXPECT_TRUE(penvik::parse_transcription(answer, 1000));
}

TEST(ParseTranscription, AtMostTenThousandWords) {
  // The count runs over all items together: 10,001 words become items of 5,000, 5,000 and 1, and
  // are refused by that last word.
  for (const std::size_t n : {10'000u, 10'001u}) {
    // Split over two items so that neither list passes its own limit.
    Json steps = Json::array();
    std::size_t left = n;
    Json content = Json::array();
    while (left > 0) {
      const std::size_t here = std::min<std::size_t>(left, 5'000);
      Json notes = Json::array();
      std::string text;
      for (std::size_t i = 0; i < here; ++i) {
        // Two bytes a word keep the text near 20,000 bytes, far below the limit on text, so that
        // limit cannot decide the result.
        text += "a ";
        // Start and end are equal, and the same for all the words. The parser accepts words of no
        // length and repeated times.
        notes.push_back(word("a", "0s", "0s"));
      }
      content.push_back(Json{{"type", "text"}, {"text", text}, {"annotations", notes}});
      left -= here;
    }
    Json answer{{"status", "completed"},
                {"steps", Json::array({Json{{"type", "model_output"}, {"content", content}}})}};
    EXPECT_EQ(penvik::parse_transcription(answer, 1000).has_value(), n == 10'000u) << n;
  }
}

// ---- Against the fake service ------------------------------------------------

struct Sleeps {
  std::vector<std::chrono::milliseconds> steps;
  std::chrono::milliseconds total() const {
    std::chrono::milliseconds sum{0};
    for (auto s : steps) sum += s;
    return sum;
  }
};

// Runs transcribe_block against a fake service with a fake credential store. A test sets the
// service's replies with answers(), calls run(), and then reads the result together with reports_,
// sleeps_ and the requests the service saw. Those records build up over several runs in one test
// unless they are cleared.
class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, so it must work when nothing
    // was set up.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    penvik::set_ui_english(false);
    // The store is installed for the whole process as a pointer to a member of this fixture.
    // TearDown has to take it out before the member is destroyed.
    penvik::set_credential_store_for_testing(&store_);
    // Built here and not with the fixture, so that no FakeProvider is made before the check that
    // it is available.
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(home_.env(), "KX_GEMINI_URL");
    ASSERT_TRUE(store_.write(penvik::kCredentialGemini, "Gemini API", kKey));
  }
  void TearDown() override {
    penvik::set_credential_store_for_testing(nullptr);
    penvik::set_ui_english(false);
  }

  void answers(Json list) {
    // Replaces the replies but not the log of requests. When attempts outnumber the replies the
    // last one is used again, which is how a single 429 in the list answers three attempts.
    server_->scenario(Json{{"interactionsKey", kKey}, {"interactions", std::move(list)}});
  }

  // The default of 2,500 ms makes the fake answer with three words, starting at 0, 1 and 2
  // seconds.
  penvik::Result<std::vector<WordSegment>> run(std::uint64_t ms = 2'500,
                                               std::string language = "da") {
    return penvik::transcribe_block(
        wav_of(ms), ms, language, cancel_,
        [this](unsigned retry, std::uint64_t s) { reports_.emplace_back(retry, s); },
        [this](std::chrono::milliseconds step) {
          // Records the step and returns at once, so a test of a 120 second wait takes no such
          // time.
          sleeps_.steps.push_back(step);
          // Cancels from inside the wait after a fixed number of steps, which needs no second
          // thread and no timing.
          if (cancel_after_ && sleeps_.steps.size() == *cancel_after_) cancel_ = true;
        });
  }

  penvik::testing::TempHome home_;
  penvik::FakeCredentialStore store_;
  std::optional<FakeProvider> server_;
  // Atomic because CancelDuringARealOneSecondWait sets it from another thread while
  // transcribe_block reads it.
  std::atomic<bool> cancel_{false};
  std::optional<std::size_t> cancel_after_;
  // Pairs of retry number and seconds. A wait is reported with its length when it starts and with
  // 0 when it is over.
  std::vector<std::pair<unsigned, std::uint64_t>> reports_;
  Sleeps sleeps_;
};

// Has the fake make up the words from the length of the audio it receives.
Json generated() { return Json{{"transcribe", true}}; }
Json status_with(int code, std::optional<std::string> retry_after = std::nullopt) {
  // The "x" is the service's own error text. The messages the tests expect do not contain it, so
  // it must not reach the user.
  Json a{{"status", code}, {"json", Json{{"error", {{"message", "x"}}}}}};
  if (retry_after) a["headers"] = Json{{"Retry-After", *retry_after}};
  return a;
}

TEST_F(TranscribeTest, SendsTheBodyWithTheKeyInItsHeaderAndReadsTheWords) {
  answers(Json::array({generated()}));
  auto words = run(2'500, "auto");
  ASSERT_TRUE(words) << words.error().message;
  // The fake's words last half a second each, so the third one ends exactly with the block.
  const std::vector<WordSegment> expected{
      {"ord0", "A", 0, 500}, {"ord1", "A", 1000, 1500}, {"ord2", "A", 2000, 2500}};
  EXPECT_EQ(*words, expected);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/v1beta/interactions");
  EXPECT_EQ(seen[0]["headers"]["x-goog-api-key"], kKey);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // Builds the body a second time from the same audio and compares the bytes; its exact form is
  // pinned by TranscriptionBody.
  EXPECT_EQ(seen[0]["body"], *penvik::transcription_body(wav_of(2'500), 2'500, "auto"));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(TranscribeTest, TheFakeRefusesAnotherKey) {
  answers(Json::array({generated()}));
  // Overwrites the key from SetUp, while the fake still expects kKey.
  ASSERT_TRUE(store_.write(penvik::kCredentialGemini, "Gemini API", "another-key"));
  auto words = run();
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message,
            "Gemini afviste adgangen. Kontrollér din nøgle og adgang til transskription i Google "
            "AI Studio.");
}

TEST_F(TranscribeTest, TheFakeGeneratesOneWordASecondWithTurnsEvery20Seconds) {
  answers(Json::array({generated()}));
  auto words = run(45'300, "en");
  ASSERT_TRUE(words) << words.error().message;
  // Words start at seconds 0 to 45, which makes 46.
  ASSERT_EQ(words->size(), 46u);
  for (std::size_t s = 0; s < words->size(); ++s) {
    const WordSegment& w = (*words)[s];
    EXPECT_EQ(w.text, "ord" + std::to_string(s));
    // Seconds 0 to 19 belong to A, 20 to 39 to B, and 40 to 45 to A again.
    EXPECT_EQ(w.speaker, (s / 20) % 2 == 0 ? "A" : "B") << s;
    EXPECT_EQ(w.start_ms, s * 1000);
  }
  // The last word starts at 45,000 ms and would run to 45,500.
  EXPECT_EQ(words->back().end_ms, 45'300u);  // cut at the block's end
}

TEST_F(TranscribeTest, TheFakeChecksTheBodyByteForByte) {
  answers(Json::array({generated()}));
  const std::string good = *penvik::transcription_body(wav_of(1000), 1000, "da");
  std::string spaced = good;
  // A blank after the opening brace leaves the JSON's meaning as it was, so the 400 shows that the
  // fake compares the text.
  spaced.insert(1, " ");
  std::string reordered = good;
  reordered.replace(reordered.find(R"("model":"gemini-3.5-transcribe","store":false)"),
                    std::string(R"("model":"gemini-3.5-transcribe","store":false)").size(),
                    R"("store":false,"model":"gemini-3.5-transcribe")");
  // "ab" is two bytes and encodes to "YWI=", so there is padding to take away.
  std::string unpadded = *penvik::transcription_body("ab", 1000, "da");
  unpadded.replace(unpadded.find("YWI="), 4, "YWI");
  const std::pair<std::string, int> rows[] = {
      {good, 200}, {spaced, 400}, {reordered, 400}, {unpadded, 400}};
  for (const auto& [body, status] : rows) {
    // Sent directly because transcribe_block builds its own body and could not send the altered
    // ones. Address, headers and CA file therefore have to be filled in by hand.
    penvik::HttpRequest request;
    request.method = "POST";
    request.url = server_->base() + "/v1beta/interactions";
    request.headers = {{"x-goog-api-key", kKey}, {"content-type", "application/json"}};
    request.body = body;
    request.ca_file = server_->ca();
    auto response = penvik::http_exchange(request);
    ASSERT_TRUE(response) << response.error().message;
    // The message is cut because one second of audio is over 42,000 characters of base64.
    EXPECT_EQ(response->status, status) << body.substr(0, 80);
  }
}

TEST_F(TranscribeTest, RefusedBlocksAndAMissingKeySendNothing) {
  answers(Json::array({generated()}));
  const std::string limits =
      "Lydprøven skal være en WAV-blok på højst ét minut. Vælg dansk, engelsk eller automatisk "
      "sprog.";
  struct Row {
    std::uint64_t ms;
    std::string language;
    std::string message;
  };
  // The longest block allowed goes through; it is the one request counted at the end of the test.
  ASSERT_TRUE(run(60'000).has_value());
  const Row rows[] = {{60'001, "da", limits}, {0, "da", limits}, {1000, "DA", limits}};
  for (const Row& r : rows) {
    // The audio is the same valid second in each row, so the refusal comes from the stated length
    // or the language.
    auto got = penvik::transcribe_block(wav_of(1000), r.ms, r.language, cancel_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.message);
  }
  // Comes after the refused blocks, because from here on a run stops at the missing key.
  ASSERT_TRUE(store_.remove(penvik::kCredentialGemini));
  auto no_key = run();
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message,
            "Gemini mangler din nøgle. Indsæt den under AI-hjælp i indstillingerne.");
  EXPECT_EQ(server_->requests().size(), 1u);  // only the 60,000 ms block
}

TEST_F(TranscribeTest, RetriesWaitAndReport) {
  using Reports = std::vector<std::pair<unsigned, std::uint64_t>>;
  const std::string quota =
      "Geminis kvote er brugt op. Vent og prøv igen, eller kontrollér kvoten i Google AI Studio.";
  const std::string denied =
      "Gemini afviste adgangen. Kontrollér din nøgle og adgang til transskription i Google AI "
      "Studio.";
  struct Row {
    std::string name;
    Json answers;
    Reports reports;
    std::optional<std::string> message;  // else the words came
    std::size_t requests;
  };
  // 429 and the 5xx codes are tried up to three times; 401, 403, 404 and 201 end at once. Without
  // a readable Retry-After the waits are 60 and 60 seconds after a 429, and 5 and then 10 after a
  // 5xx. That is why "-3" and the date give 5, while "+3" gives 3.
  const Row rows[] = {
      {"503 with retry-after 7",
       Json::array({status_with(503, "7"), generated()}),
       {{1, 7}, {1, 0}},
       std::nullopt,
       2},
      {"retry-after 0 waits 1",
       Json::array({status_with(503, "0"), generated()}),
       {{1, 1}, {1, 0}},
       std::nullopt,
       2},
      {"retry-after 600 waits 120",
       Json::array({status_with(502, "600"), generated()}),
       {{1, 120}, {1, 0}},
       std::nullopt,
       2},
      {"retry-after +3",
       Json::array({status_with(504, "+3"), generated()}),
       {{1, 3}, {1, 0}},
       std::nullopt,
       2},
      {"retry-after -3",
       Json::array({status_with(503, "-3"), generated()}),
       {{1, 5}, {1, 0}},
       std::nullopt,
       2},
      {"retry-after a date",
       Json::array({status_with(503, "Wed, 21 Oct 2015 07:28:00 GMT"), generated()}),
       {{1, 5}, {1, 0}},
       std::nullopt,
       2},
      {"three 429", Json::array({status_with(429)}), {{1, 60}, {1, 0}, {2, 60}, {2, 0}}, quota, 3},
      {"three 500",
       Json::array({status_with(500)}),
       {{1, 5}, {1, 0}, {2, 10}, {2, 0}},
       "Gemini kunne ikke transskribere nu (HTTP 500). Prøv igen senere.",
       3},
      {"401 is not retried", Json::array({status_with(401), generated()}), {}, denied, 1},
      {"403 is not retried", Json::array({status_with(403), generated()}), {}, denied, 1},
      {"404",
       Json::array({status_with(404)}),
       {},
       "Gemini kan ikke transskribere med denne forbindelse. Kontrollér adgang til Gemini 3.5 "
       "Transcribe i Google AI Studio.",
       1},
      {"201",
       Json::array({status_with(201)}),
       {},
       "Gemini kunne ikke transskribere nu (HTTP 201). Prøv igen senere.",
       1},
  };
  for (const Row& r : rows) {
    // The rows share one fixture, so the records of the row before must go first.
    reports_.clear();
    sleeps_ = {};
    answers(r.answers);
    // The fake's log keeps growing over the rows; the difference from this count is what the row
    // itself sent.
    const std::size_t before = server_->requests().size();
    auto got = run();
    if (r.message) {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message, *r.message) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message;
      EXPECT_EQ(got->size(), 3u) << r.name;
    }
    EXPECT_EQ(reports_, r.reports) << r.name;
    std::uint64_t waited = 0;
    // The closing reports carry 0 and add nothing. For three 500 answers the sum is 5 + 10 = 15
    // seconds, which is 75 steps.
    for (const auto& [retry, seconds] : r.reports) waited += seconds;
    EXPECT_EQ(sleeps_.total(), std::chrono::seconds(waited)) << r.name;
    // Waits are cut into equal short steps so that a cancel is noticed between two of them and not
    // after the full wait.
    for (auto step : sleeps_.steps) EXPECT_EQ(step, 200ms) << r.name;
    EXPECT_EQ(server_->requests().size() - before, r.requests) << r.name;
  }
}

TEST_F(TranscribeTest, MessagesInEnglish) {
  // The messages follow this setting for the whole process; TearDown puts it back.
  penvik::set_ui_english(true);
  answers(Json::array({status_with(429)}));
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Gemini's quota is exhausted. Wait and try again, or check your quota in Google AI "
            "Studio.");
  // A 502 is retried like the others, so this message comes after the last attempt. The waits go
  // to the recording sleeper.
  answers(Json::array({status_with(502)}));
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Gemini could not transcribe right now (HTTP 502). Try again later.");
  answers(Json::array({Json{{"body", "not json"}}}));
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Gemini returned invalid transcript text or timestamps. Try again.");
}

TEST_F(TranscribeTest, UnreadableAnswersAreInvalid) {
  // The third row is one byte over 2 MiB (2,097,152). The last would be a valid answer without
  // words if "status" came once; many JSON parsers would quietly keep one of the two, but here a
  // repeated key makes the answer invalid.
  const Json rows[] = {
      Json{{"body", "not json"}},
      Json{{"bodyHex", "7b 22 73 22 3a 22 ff 22 7d"}},  // {"s":"\xff"}
      Json{{"bodySize", 2'097'153}},
      Json{{"body", R"({"status":"completed","status":"completed","steps":[]})"}},
  };
  for (const Json& answer : rows) {
    answers(Json::array({answer}));
    auto got = run();
    ASSERT_FALSE(got) << answer.dump();
    EXPECT_EQ(got.error().message, kInvalid) << answer.dump();
  }
}

TEST_F(TranscribeTest, NoAnswerIsNotRetriedAndTellsNothingOfTheClient) {
  penvik::testing::ScopedEnv env;
  // A port nothing listens on: the connection is refused.
  env.set("KX_GEMINI_URL", "https://127.0.0.1:1");
  auto got = run();
  ASSERT_FALSE(got);
  // The exact match also shows that neither the address nor an error text from the HTTP client
  // gets into the message.
  EXPECT_EQ(got.error().message, "Gemini kunne ikke nås. Kontrollér forbindelsen og prøv igen.");
  // A failed connection starts no wait, unlike a 5xx answer.
  EXPECT_TRUE(reports_.empty());
}

TEST_F(TranscribeTest, CancelBeforeAnAttemptOrDuringAWait) {
  // Set before the call: the flag is looked at before the first attempt, so the service sees no
  // request.
  cancel_ = true;
  answers(Json::array({generated()}));
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kStopped);
  EXPECT_TRUE(server_->requests().empty());

  // Set during the first 200 ms step of a 7 s wait: no further step.
  cancel_ = false;
  cancel_after_ = 1;
  answers(Json::array({status_with(503, "7"), generated()}));
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kStopped);
  // The full 7 seconds would have been 35 steps.
  EXPECT_EQ(sleeps_.steps.size(), 1u);
  // A cancelled wait gets no closing report with 0, so code that shows a countdown must also end
  // it when the call returns.
  EXPECT_EQ(reports_, (std::vector<std::pair<unsigned, std::uint64_t>>{{1, 7}}));
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(TranscribeTest, CancelDuringARealOneSecondWait) {
  answers(Json::array({status_with(503, "1"), generated()}));
  std::thread canceller;
  // No sleeper is passed, so this is the real wait, with the cancel coming from a second thread.
  auto got = penvik::transcribe_block(wav_of(1000), 1000, "en", cancel_,
                                      [&](unsigned, std::uint64_t seconds) {
                                        // The report of 0 at the end of a wait must not start a
                                        // thread: assigning to a std::thread that is still
                                        // joinable ends the program.
                                        if (seconds > 0)
                                          canceller = std::thread([this] {
                                            std::this_thread::sleep_for(100ms);
                                            cancel_ = true;
                                          });
                                      });
  // Joined before the first ASSERT, which returns on failure: destroying a joinable thread ends
  // the program, and the thread writes to a member of the fixture.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kStopped);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The key as `make test-cpp` stores it: in the real keyring under its own name.
TEST_F(TranscribeTest, ReadsTheKeyFromTheSecretService) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus; run under `make test-cpp`";
  penvik::SecretServiceStore keyring;
  // The result has two layers: a failed lookup means that the keyring cannot be used, while a
  // lookup that works but holds nothing means that no key was stored. The second case is
  // remembered so that the key can be removed again.
  auto before = keyring.lookup(penvik::kCredentialGemini);
  if (!before) GTEST_SKIP() << "no unlocked keyring";
  // Takes out the fake store that SetUp installed; otherwise run() would find the key there and
  // the keyring would not be tested.
  penvik::set_credential_store_for_testing(nullptr);
  ASSERT_TRUE(keyring.write(penvik::kCredentialGemini, "Gemini API", kKey));
  answers(Json::array({generated()}));
  auto got = run(1000);
  // Leave a developer's own keyring as it was.
  if (*before)
    keyring.write(penvik::kCredentialGemini, "Gemini API", **before);
  else
    keyring.remove(penvik::kCredentialGemini);
  // Checked after the keyring is restored, because a failing ASSERT returns at once and would
  // leave the test key behind.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
