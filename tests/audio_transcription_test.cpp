// Transcribing a whole recording block by block through the dispatcher:
// recordings made here and prepared by Debian's ffmpeg, the fake service as
// Gemini on loopback, progress records, recovery.md after each block,
// resuming, stopping, and the provider checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "audio/transcript.h"
#include "audio/transcription.h"
#include "audio_transcription_env.h"

namespace penvik::testing {
namespace {

const std::string kFailure = "Lydfilen kunne ikke behandles.";
const std::string kNoSegments = "Ingen færdige lyddele endnu.";
// It stands between the recovery line and the heading as long as blocks are missing, so the tests
// look for it to tell a partial transcript from a whole one.
const std::string kNotice = "**Ufuldstændig transskription**\n\n";

// ---- Geometry -----------------------------------------------------------------

TEST(BlockGeometry, BlocksContextAndOwnSpans) {
  // At 16 kHz mono 16-bit a second is 32,000 bytes and a millisecond 32. The values of a span read
  // in this order: the block's own bytes from and to, the bytes sent from and to, the length sent
  // in ms, the own time from and to in ms, and whether the block is the last.
  struct Row {
    std::uint64_t data;
    std::uint64_t index;
    BlockSpan span;
  };
  const Row rows[] = {
      // One whole block: no context to either side.
      {1'728'000, 0, {0, 1'728'000, 0, 1'728'000, 54'000, 0, 54'000, true}},
      // One byte more: two blocks, the second a second back into the first.
      {1'728'001, 0, {0, 1'728'000, 0, 1'728'001, 54'001, 0, 54'000, false}},
      {1'728'001, 1, {1'728'000, 1'728'001, 1'696'000, 1'728'001, 1'001, 54'000, 54'001, true}},
      // A middle block: a second on either side, 56 s at most.
      {5'184'000, 1, {1'728'000, 3'456'000, 1'696'000, 3'488'000, 56'000, 54'000, 108'000, false}},
      {5'184'000, 2, {3'456'000, 5'184'000, 3'424'000, 5'184'000, 55'000, 108'000, 162'000, true}},
  };
  // A length that is no whole number of ms is rounded up. The one-byte block sends 1,728,001 -
  // 1,696,000 = 32,001 bytes, which is 1000.03 ms and becomes 1,001. The middle block sends
  // 3,488,000 - 1,696,000 = 1,792,000 bytes, or 56,000 ms.
  for (const Row& r : rows)
    EXPECT_EQ(block_span(r.index, r.data), r.span) << r.data << " " << r.index;
  // The count is the data divided by 1,728,000, rounded up, so one byte past a block's end opens
  // another block and an empty recording has none.
  EXPECT_EQ(block_count(0), 0u);
  EXPECT_EQ(block_count(1'728'000), 1u);
  EXPECT_EQ(block_count(1'728'001), 2u);
  EXPECT_EQ(block_count(5'184'000), 3u);
}

TEST(BlockGeometry, AWavBlockIsAComplete16kMonoFile) {
  // The size after RIFF counts what follows it: 36 bytes of header and 2 of samples, so 38. The
  // strings with zero bytes are given an explicit length, since a plain literal would end at the
  // first zero. They hold format 1 (PCM) with one channel, then 2 bytes a frame with 16 bits a
  // sample.
  const std::string expected = "RIFF" + le32_bytes(38) + "WAVEfmt " + le32_bytes(16) +
                               std::string("\x01\x00\x01\x00", 4) + le32_bytes(16000) +
                               le32_bytes(32000) + std::string("\x02\x00\x10\x00", 4) + "data" +
                               le32_bytes(2) + "ab";
  EXPECT_EQ(wav_block("ab"), expected);
  // With no samples just the two sizes differ: 36 replaces 38 and 0 replaces 2. The 32 bytes from
  // offset 8 run from WAVE through the word data and stay the same.
  EXPECT_EQ(wav_block(""),
            expected.substr(0, 4) + le32_bytes(36) + expected.substr(8, 32) + le32_bytes(0));
}

// ---- Through the dispatcher -----------------------------------------------------

// One word at each (offset in seconds, text), speaker A.
Json words_answer(const std::vector<std::pair<std::string, std::string>>& words) {
  // The full text and the word annotations are built from the same list, so the two agree. Start
  // and end offset are equal, which gives a word no length: the block it falls to then depends on
  // a single instant.
  std::string text;
  Json notes = Json::array();
  for (const auto& [at, word] : words) {
    if (!text.empty()) text += " ";
    text += word;
    notes.push_back(Json{{"type", "word_info"},
                         {"text", word},
                         {"start_offset", at},
                         {"end_offset", at},
                         {"speaker", "A"}});
  }
  Json item{{"type", "text"}, {"text", text}, {"annotations", notes}};
  Json step{{"type", "model_output"}, {"content", Json::array({item})}};
  return Json{{"json", Json{{"status", "completed"}, {"steps", Json::array({step})}}}};
}
// Long enough for a loaded machine to act while a block is on its way.

Json generated() { return Json{{"transcribe", true}}; }

// An answer that stays on its way until the test releases it.
struct HeldAnswer {
  // The answer is held until this path exists, and release() creates it. A gate stays open once
  // released, so an answer to be held later needs a path of its own.
  stdfs::path gate;
  Json answer() const { return Json{{"transcribe", true}, {"holdFile", gate.string()}}; }
  void release() const { std::ofstream(gate) << "go"; }
};

class Transcription : public ::testing::Test {
 protected:
  // The bed is built here and not as a plain member, so a machine without ffmpeg skips before any
  // of its state is set up. A skip in SetUp keeps the test body from running, and bed() is
  // therefore not reached while the optional is empty.
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "needs Debian's ffmpeg";
    bed_.emplace();
    std::string why;
    if (!bed_->serve(&why)) GTEST_SKIP() << why;
  }
  TranscriptionBed& bed() { return *bed_; }
  // The samples of the job's audio.wav.
  std::string samples(const std::string& id) {
    const stdfs::path wav = bed().folder(id) / "audio.wav";
    // The place of the samples is taken from the parsed file and not assumed to be byte 44, since
    // ffmpeg wrote this file and a WAV may hold other chunks before its data.
    auto data = check_wav(wav);
    EXPECT_TRUE(data);
    return data ? read_bytes(wav).substr(data->offset, data->size) : "";
  }
  // The index counts the requests since the service started: a new list of answers does not reset
  // it. A request that was not made gives an empty body, so the comparison fails instead of
  // reading past the end.
  std::string body_of(std::size_t request) {
    const auto seen = bed().server->requests();
    return request < seen.size() ? seen[request]["body"].get<std::string>() : "";
  }
  std::string recovery_md(const std::string& id) {
    return read_bytes(bed().folder(id) / "recovery.md");
  }

  std::optional<TranscriptionBed> bed_;
};

// The text after the recovery line (and the notice, when there is one).
std::string body_after_line(const std::string& text) {
  // The first line holds the file's name and whether the transcript is complete, so it changes
  // between runs while the text after it can be compared. Without a newline, find gives npos, npos
  // + 1 wraps to 0 and the whole text is kept.
  std::string rest = text.substr(text.find('\n') + 1);
  if (rest.starts_with(kNotice)) rest.erase(0, kNotice.size());
  return rest;
}

TEST_F(Transcription, FiftyFourSecondsAreOneCompleteBlock) {
  const std::string id = bed().prepared("Et.wav", pcm_wav(1'728'000));
  bed().answers(Json::array({generated()}));
  std::vector<Json> progress;
  Reply r = bed().transcribe(id, "da", &progress);
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ(progress, (std::vector<Json>{progress_of(0, 1), progress_of(1, 1)}));
  ASSERT_EQ(bed().server->requests().size(), 1u);
  // The body sent is compared with one built from the job's own audio.wav. With a single block
  // there is no neighbour to take context from, so it holds the whole recording and exactly 54,000
  // ms.
  EXPECT_EQ(body_of(0), *transcription_body(wav_block(samples(id)), 54'000, "da"));
  const std::string text = r->get<std::string>();
  EXPECT_EQ(text, recovery_md(id)) << "the answer is what recovery.md holds";
  EXPECT_TRUE(text.starts_with("<!-- kx:lyd {\"audio\":\"Et.wav\",\"complete\":true,")) << text;
  EXPECT_EQ(text.find("Ufuldstændig"), std::string::npos);
  EXPECT_TRUE(body_after_line(text).starts_with("# Transskription\n\n[00:00:00](Et.wav#t=0.000)"));
  EXPECT_NE(text.find("ord53"), std::string::npos);
}

TEST_F(Transcription, TheSecondBlockOfOneSampleMoreTakesTheWordsFrom54Seconds) {
  // ffmpeg keeps whole samples: 54 s and one sample.
  const std::string id = bed().prepared("Kant.wav", pcm_wav(1'728'002));
  bed().answers(Json::array({
      words_answer({{"53.999s", "tidlig"}, {"54.000s", "grænse"}}),
      words_answer({{"0.999s", "før"}, {"1.000s", "efter"}}),
  }));
  std::vector<Json> progress;
  Reply r = bed().transcribe(id, "da", &progress);
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ(progress, (std::vector<Json>{progress_of(0, 2), progress_of(1, 2), progress_of(2, 2)}));
  const std::string all = samples(id);
  ASSERT_EQ(all.size(), 1'728'002u);
  // Block 0 would send a second past its end but the recording has just one more sample, so it
  // sends everything: 1,728,002 / 32 is 54,000.06 ms, rounded up to 54,001. Block 1 begins a
  // second early, at byte 1,696,000, and sends 32,002 bytes, which round up to 1,001 ms.
  ASSERT_EQ(bed().server->requests().size(), 2u);
  EXPECT_EQ(body_of(0), *transcription_body(wav_block(all), 54'001, "da"));
  EXPECT_EQ(body_of(1), *transcription_body(wav_block(all.substr(1'696'000)), 1'001, "da"));
  // A word belongs to the block whose own span holds its start, with the start of the span
  // included and the end not. Block 0 keeps 53.999 and drops 54.000. Offsets in block 1 count from
  // 53 s, so 0.999 is 53.999 and dropped, while 1.000 is 54.000 and kept. No word comes twice. The
  // number in the speaker's name is the block's, counted from 1.
  EXPECT_EQ(body_after_line(r->get<std::string>()),
            "# Transskription\n\n"
            "[00:00:53](Kant.wav#t=53.999) **Taler 1.A**\n\ntidlig\n\n"
            "[00:00:54](Kant.wav#t=54.000) **Taler 2.A**\n\nefter\n\n");
}

TEST_F(Transcription, NoSamplesSendNothingAndSayNoSegmentsAreDone) {
  const std::string id = bed().prepared("Kort.wav", pcm_wav(64'000));
  // The job is prepared from two seconds of sound and its audio.wav then replaced by one with a
  // valid header and no samples, so the run gets past preparation and meets a block count of 0.
  write_bytes(bed().folder(id) / "audio.wav", pcm_wav(0));
  bed().answers(Json::array({generated()}));
  std::vector<Json> progress;
  EXPECT_EQ(message_of(bed().transcribe(id, "da", &progress)), kNoSegments);
  EXPECT_EQ(progress, std::vector<Json>{progress_of(0, 0)});
  EXPECT_TRUE(bed().server->requests().empty());
  EXPECT_FALSE(stdfs::exists(bed().folder(id) / "recovery.md"));
  // The text follows the language set when the call is made. That this second call gives the same
  // answer also shows that the first one left the job free.
  set_ui_english(true);
  EXPECT_EQ(message_of(bed().transcribe(id, "da")), "No completed audio segments yet.");
}

TEST_F(Transcription, AStoppedRunContinuesWithTheSameLanguageOnly) {
  const std::string id = bed().prepared("Tre.wav", pcm_wav(3 * kBlockBytes));
  // The third answer is an error the run does not retry, so the request count stops at three. The
  // two blocks before it are already in recovery.md, and that is what the next run continues from.
  bed().answers(Json::array(
      {generated(), generated(), Json{{"status", 400}, {"json", Json{{"error", "x"}}}}}));
  EXPECT_EQ(message_of(bed().transcribe(id)),
            "Gemini kan ikke transskribere med denne forbindelse. Kontrollér adgang til Gemini 3.5 "
            "Transcribe i Google AI Studio.");
  ASSERT_EQ(bed().server->requests().size(), 3u);
  const std::string after_two = recovery_md(id);
  EXPECT_NE(after_two.find("\"complete\":false"), std::string::npos) << after_two;
  EXPECT_NE(after_two.find(kNotice), std::string::npos);
  EXPECT_NE(after_two.find("**Taler 2.A**"), std::string::npos);

  EXPECT_EQ(message_of(bed().transcribe(id, "en")),
            "Fortsæt med samme sprog som de færdige lyddele. Åbn optagelsen igen for at begynde "
            "forfra med et andet sprog.");
  EXPECT_EQ(bed().server->requests().size(), 3u) << "refused before any request";
  EXPECT_EQ(recovery_md(id), after_two);

  bed().answers(Json::array({generated()}));
  std::vector<Json> progress;
  Reply r = bed().transcribe(id, "da", &progress);
  ASSERT_TRUE(r) << message_of(r);
  // The first record starts at 2 of 3: the finished blocks count as done and are not sent again.
  EXPECT_EQ(progress, (std::vector<Json>{progress_of(2, 3), progress_of(3, 3)}));
  ASSERT_EQ(bed().server->requests().size(), 4u);
  // Request 3 is the fourth since the service started and carries the last block. It begins 32,000
  // bytes before the block for context and has nothing after it, so it lasts 54 + 1 = 55 seconds.
  EXPECT_EQ(body_of(3), *transcription_body(wav_block(samples(id).substr(2 * kBlockBytes - 32'000)),
                                            55'000, "da"));
  const std::string text = r->get<std::string>();
  EXPECT_EQ(text, recovery_md(id));
  EXPECT_NE(text.find("\"complete\":true"), std::string::npos);
  EXPECT_EQ(text.find("Ufuldstændig"), std::string::npos);
  const std::string before = body_after_line(after_two);
  const std::string now = body_after_line(text);
  EXPECT_TRUE(now.starts_with(before)) << "continues the stored transcript";
  EXPECT_GT(now.size(), before.size());
  // The search starts at 1 to step over the heading at position 0; a second one would mean that
  // the resumed run had begun a new transcript inside the old.
  EXPECT_EQ(now.find("# Transskription", 1), std::string::npos) << "one heading";
  EXPECT_NE(now.find("**Taler 3.A**"), std::string::npos);
}

TEST_F(Transcription, ACancelKeepsTheBlockInFlightAClosedJobDropsIt) {
  const std::string bytes = pcm_wav(5 * kBlockBytes);
  // Two gates are needed because the first file still exists when the second run starts, and would
  // let its fourth answer through at once.
  const HeldAnswer first{bed().home() / "first-go"};
  const HeldAnswer second{bed().home() / "second-go"};
  Json answers = Json::array({generated(), generated(), generated(), first.answer()});

  const std::string kept = bed().prepared("Fem.wav", bytes);
  bed().answers(answers);
  auto run =
      bed().start("audio_transcribe", Json{{"id", kept}, {"language", "da"}, {"progress", 1}});
  // The fourth request is sent after block 2 is stored, so from here until the release recovery.md
  // does not change and can be read while the run goes on.
  ASSERT_TRUE(bed().requested(4));
  // Block 3 is on its way; recovery.md holds blocks 0 to 2.
  const std::string three = recovery_md(kept);
  EXPECT_NE(three.find("**Taler 3.A**"), std::string::npos);
  EXPECT_EQ(three.find("**Taler 4.A**"), std::string::npos);
  EXPECT_NE(three.find(kNotice), std::string::npos);
  // The cancel has to come before the release. The other way round the run could take block 3 as
  // an ordinary answer and send block 4 before it saw the stop.
  ASSERT_TRUE(invoke("audio_cancel", Json{{"id", kept}}));
  first.release();
  Reply r = bed().finish(run);
  ASSERT_TRUE(r) << message_of(r);
  const std::string text = r->get<std::string>();
  EXPECT_EQ(text, recovery_md(kept));
  EXPECT_NE(text.find("\"complete\":false"), std::string::npos);
  EXPECT_NE(text.find("**Taler 4.A**"), std::string::npos) << "block 3 kept";
  EXPECT_EQ(bed().server->requests().size(), 4u) << "no block after the cancel";
  EXPECT_EQ(run->records().back(), progress_of(4, 5));

  const std::string closed = bed().prepared("Fem igen.wav", bytes);
  answers.back() = second.answer();
  bed().answers(answers);
  run = bed().start("audio_transcribe", Json{{"id", closed}, {"language", "da"}, {"progress", 1}});
  // Four requests of the first run and four of this one make eight. The held answer is again the
  // fourth, so both halves stop at the same point and differ just in how they are stopped.
  ASSERT_TRUE(bed().requested(8));
  ASSERT_TRUE(invoke("close_audio", Json{{"id", closed}}));
  second.release();
  r = bed().finish(run);
  ASSERT_TRUE(r) << message_of(r);
  const std::string dropped = r->get<std::string>();
  EXPECT_NE(dropped.find("**Taler 3.A**"), std::string::npos);
  EXPECT_EQ(dropped.find("**Taler 4.A**"), std::string::npos) << "block 3 dropped";
  EXPECT_EQ(bed().server->requests().size(), 8u);
  // The run held the last reference: its release keeps recovery.md alone.
  ASSERT_TRUE(TranscriptionBed::wait_for(
      [&] { return !stdfs::exists(bed().folder(closed) / "audio.wav"); }));
  EXPECT_EQ(recovery_md(closed), dropped);
  // The cancelled job has a recovery.md too but is still open, and is not listed; the closed one
  // is.
  EXPECT_EQ(*invoke("audio_recoveries", Json::object()), Json::array({closed}));
}

// A stop between two blocks (here in the pause before a retry) ends the run
// as a stop while a block is on its way does: the finished block is kept and
// the run answers the transcript so far, not the error of a run stopped
// before any block.
TEST_F(Transcription, AStopBetweenBlocksKeepsTheFinishedOnes) {
  std::atomic<bool> pausing{false};
  std::promise<void> stopped;
  // The future is shared and waited on by reference because a pause may call the sleeper more than
  // once. After set_value each further wait returns at once.
  std::shared_future<void> go = stopped.get_future().share();
  set_transcription_sleeper_for_testing([&](std::chrono::milliseconds) {
    pausing.store(true);
    // Bounded only so that a failing test cannot hang.
    go.wait_for(std::chrono::minutes(2));
  });
  const std::string id = bed().prepared("Pause.wav", pcm_wav(2 * kBlockBytes));
  // The 503 asks for a pause of 7 seconds, which is where the stop arrives. The last answer is
  // there so that a retry made in spite of the stop would succeed and show up as a third request.
  bed().answers(Json::array(
      {generated(), Json{{"status", 503}, {"headers", Json{{"Retry-After", "7"}}}}, generated()}));
  auto run = bed().start("audio_transcribe", Json{{"id", id}, {"language", "da"}, {"progress", 1}});
  ASSERT_TRUE(TranscriptionBed::wait_for([&] { return pausing.load(); }));
  ASSERT_TRUE(invoke("audio_cancel", Json{{"id", id}}));
  stopped.set_value();
  Reply r = bed().finish(run);
  ASSERT_TRUE(r) << message_of(r);
  const std::string text = r->get<std::string>();
  EXPECT_EQ(text, recovery_md(id));
  EXPECT_NE(text.find("\"complete\":false"), std::string::npos) << text;
  EXPECT_NE(text.find("**Taler 1.A**"), std::string::npos) << "block 0 kept";
  EXPECT_EQ(bed().server->requests().size(), 2u) << "no retry after the stop";
}

TEST_F(Transcription, OnlyGeminiTranscribesAndAChangedChoiceStopsBeforeTheNextBlock) {
  const std::string id = bed().prepared("To.wav", pcm_wav(2 * kBlockBytes));
  const HeldAnswer held{bed().home() / "go"};
  bed().answers(Json::array({held.answer()}));
  bed().choose_provider("mistral");
  EXPECT_EQ(message_of(bed().transcribe(id)),
            "Den valgte AI-forbindelse kan ikke transskribere lydfiler her endnu.");
  bed().choose_provider(std::nullopt);
  EXPECT_EQ(message_of(bed().transcribe(id)),
            "Den valgte AI-forbindelse kan ikke transskribere lydfiler her endnu.");
  EXPECT_TRUE(bed().server->requests().empty());

  bed().choose_provider("gemini");
  auto run = bed().start("audio_transcribe", Json{{"id", id}, {"language", "da"}, {"progress", 1}});
  ASSERT_TRUE(bed().requested(1));
  // The choice changes while block 0 is held, and the release comes after it, so the new choice is
  // in place when the run turns to block 1. The answer in hand is still stored, but unlike a
  // cancel the run ends with an error.
  bed().choose_provider("claude");
  held.release();
  EXPECT_EQ(message_of(bed().finish(run)), "AI-valget er ændret. Transskriptionen er stoppet.");
  EXPECT_EQ(bed().server->requests().size(), 1u);
  const std::string one = recovery_md(id);
  EXPECT_NE(one.find("**Taler 1.A**"), std::string::npos) << "block 0 stays";
  EXPECT_NE(one.find(kNotice), std::string::npos);
}

TEST_F(Transcription, OneCommandAtATimeWorksOnAJob) {
  const std::string id = bed().prepared("Travl.wav", pcm_wav(2 * kBlockBytes));
  const HeldAnswer held{bed().home() / "go"};
  bed().answers(Json::array({held.answer(), generated()}));
  auto run = bed().start("audio_transcribe", Json{{"id", id}, {"language", "da"}, {"progress", 1}});
  ASSERT_TRUE(bed().requested(1));
  // The held answer keeps the job busy during these four calls, which are refused with the same
  // general message. The records checked further down show that the refusals did not disturb the
  // run.
  EXPECT_EQ(message_of(bed().transcribe(id)), kFailure);
  EXPECT_EQ(message_of(invoke("audio_discard", Json{{"id", id}})), kFailure);
  EXPECT_EQ(message_of(invoke("save_transcript", Json{{"id", id}, {"elsewhere", false}})),
            kFailure);
  EXPECT_EQ(message_of(invoke("audio_prepare", Json{{"id", id}})), kFailure);
  held.release();
  Reply r = bed().finish(run);
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_NE(r->get<std::string>().find("\"complete\":true"), std::string::npos);
  EXPECT_EQ(run->records(),
            (std::vector<Json>{progress_of(0, 2), progress_of(1, 2), progress_of(2, 2)}));
  // Every block done: the stored text again, with nothing sent.
  std::vector<Json> again;
  Reply same = bed().transcribe(id, "da", &again);
  ASSERT_TRUE(same) << message_of(same);
  EXPECT_EQ(*same, *r);
  EXPECT_EQ(again, std::vector<Json>{progress_of(2, 2)});
  EXPECT_EQ(bed().server->requests().size(), 2u);
}

TEST_F(Transcription, WaitsBeforeARetryAreReportedWithTheBlockInHand) {
  std::vector<std::chrono::milliseconds> slept;
  std::mutex slept_mutex;
  // The pause is slept in steps, so the test adds them up and does not depend on their number or
  // size. The list has a lock because the sleeper may be called from another thread than the
  // test's.
  set_transcription_sleeper_for_testing([&](std::chrono::milliseconds step) {
    std::lock_guard lock(slept_mutex);
    slept.push_back(step);
  });
  const std::string id = bed().prepared("Vent.wav", pcm_wav(96'000));
  bed().answers(
      Json::array({Json{{"status", 503}, {"headers", Json{{"Retry-After", "7"}}}}, generated()}));
  std::vector<Json> progress;
  Reply r = bed().transcribe(id, "auto", &progress);
  ASSERT_TRUE(r) << message_of(r);
  // The third value is the number of the retry and the fourth the seconds to wait. The record with
  // 1 and 0 tells that the pause is over and the request is being made again; done stays at 0
  // until the block is finished.
  EXPECT_EQ(progress, (std::vector<Json>{progress_of(0, 1), progress_of(0, 1, 1, 7),
                                         progress_of(0, 1, 1, 0), progress_of(1, 1)}));
  std::chrono::milliseconds total{0};
  for (auto s : slept) total += s;
  EXPECT_EQ(total, std::chrono::milliseconds(7000));
  EXPECT_EQ(bed().server->requests().size(), 2u);
}

// What the service wrote is model text: no control or direction character of
// it reaches the transcript, recovery.md or the file saved beside the
// recording; a word made only of them is no word.
TEST_F(Transcription, NoControlOrDirectionCharacterReachesTheTranscriptOrItsFiles) {
  const std::string id = bed().prepared("Lyd.wav", pcm_wav(64'000));
  bed().answers(Json::array({words_answer({{"0.100s", "Hej"},
                                           {"0.300s", "\u2066slut\u2069"},
                                           {"0.500s", "\u202Everden\u200F"},
                                           {"0.600s", "\u202E"},
                                           {"0.650s", "\u200Bhelt\u00AD\uFEFF"},
                                           {"0.680s", "\u200B"},
                                           {"0.700s", "ud\xC2\x85\x7F\x07!"}})}));
  Reply r = bed().transcribe(id);
  ASSERT_TRUE(r) << message_of(r);
  const std::string expected =
      "# Transskription\n\n[00:00:00](Lyd.wav#t=0.100) **Taler 1.A**\n\nHej slut verden helt ud\\!\n\n";
  // The words at 0.600 and 0.680 consist of hidden characters alone and leave no extra space
  // behind. In the last word the bytes C2 85 are one control character in UTF-8, and the visible !
  // is escaped for Markdown. One speaker in one block gives a single paragraph, with the time of
  // its first word.
  EXPECT_EQ(body_after_line(r->get<std::string>()), expected);
  EXPECT_EQ(body_after_line(recovery_md(id)), expected);
  Reply saved = invoke("save_transcript", Json{{"id", id}, {"elsewhere", false}});
  ASSERT_TRUE(saved && saved->is_string()) << message_of(saved);
  EXPECT_EQ(body_after_line(read_bytes(saved->get<std::string>())), expected);
}

}  // namespace
}  // namespace penvik::testing
