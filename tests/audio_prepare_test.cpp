// Preparing a recording through the dispatcher: "pick_audio" answered by the
// scripted dialog, then "audio_prepare", with Debian's ffmpeg on real
// recordings and with small stand-ins trusted through the test digests.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "audio/prepare.h"
#include "audio/tools.h"
#include "core/states.h"
#include "document_env.h"
#include "platform/hash.h"
#include "shell/asset_scheme.h"
#include "shell/dialogs_fake.h"

namespace penvik::testing {
namespace {

using namespace std::string_literals;

// Checks the conversion of a recording into the 16 kHz mono WAV that the rest of the audio work
// uses. The first tests feed hand-built bytes to the WAV check and strings to the parser of
// durations. The next go through a job: pick, prepare, and in some cases cancel or close, with
// shell scripts in place of ffprobe and ffmpeg whose answers are files beside them, so a test sets
// the outcome by writing those files. The last group makes its recordings with the real tools and
// is skipped where they are not installed.
const std::string kFailure = "Lydfilen kunne ikke behandles.";
const std::string kOneTrack = "Vælg en fil med ét lydspor.";
const std::string kSixHours = "Optagelsen skal være højst seks timer og have en læsbar varighed.";
const std::string kStopped = "Lydbehandlingen blev afbrudt eller tog for lang tid.";
const std::string kUnreadable =
    "Lydfilen kan ikke læses. Den kan være beskadiget, krypteret eller bruge et lydformat, der "
    "ikke er understøttet.";

std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

// Writes the low byte first whatever the machine's own order. 16000 is 0x3E80 and becomes the
// bytes 80 3E 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The size is given apart from the body, so a case can claim more data than it holds.
std::string chunk(std::string_view id, std::string_view body, std::uint32_t size) {
  return std::string(id) + le32(size) + std::string(body);
}
// The two derived fields follow from the others: 16000 Hz, one channel and 16 bits give 32000
// bytes per second and 2 bytes per sample frame.
std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::string body = le16(tag) + le16(channels) + le32(rate) +
                           le32(rate * channels * bits / 8) + le16(channels * bits / 8) +
                           le16(bits);
  return chunk("fmt ", body, 16);
}
const std::string kGoodFmt = fmt(1, 1, 16000, 16);
// The total size in the RIFF header is left at zero and the good cases still pass, so the check
// must not depend on it.
std::string riff(const std::string& chunks) { return "RIFF" + le32(0) + "WAVE" + chunks; }

TEST(WavCheck, FindsTheDataOfSixteenKilohertzMonoPcmOnly) {
  TempHome home;
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<WavData> expected;
  };
  const std::string list = chunk("LIST", "INFOISFT", 8);
  // The offsets add up from the chunks: 12 bytes of RIFF header, 24 of format and 8 of data header
  // make 44. The LIST chunk adds 8 + 8 and gives 60; the odd chunk adds 8 + 3 and one byte of
  // padding and gives 56. That padding needs the "s" suffix, as a plain "\0" would be an empty
  // string.
  const std::vector<Case> cases = {
      {"plain", riff(kGoodFmt + chunk("data", "abcd", 4)), WavData{44, 4}},
      {"a LIST chunk before the data", riff(kGoodFmt + list + chunk("data", "ab", 2)),
       WavData{60, 2}},
      {"an odd chunk is padded",
       riff(kGoodFmt + chunk("odd ", "xyz", 3) + "\0"s + chunk("data", "ab", 2)), WavData{56, 2}},
      {"44,100 Hz", riff(fmt(1, 1, 44100, 16) + chunk("data", "ab", 2)), std::nullopt},
      {"stereo", riff(fmt(1, 2, 16000, 16) + chunk("data", "abcd", 4)), std::nullopt},
      {"8 bits", riff(fmt(1, 1, 16000, 8) + chunk("data", "ab", 2)), std::nullopt},
      {"float", riff(fmt(3, 1, 16000, 16) + chunk("data", "ab", 2)), std::nullopt},
      {"odd data size", riff(kGoodFmt + chunk("data", "abc", 3) + "\0"s), std::nullopt},
      {"data past the end", riff(kGoodFmt + chunk("data", "ab", 4)), std::nullopt},
      {"no format", riff(chunk("data", "ab", 2)), std::nullopt},
      {"a later fmt clears it", riff(kGoodFmt + fmt(1, 1, 44100, 16) + chunk("data", "ab", 2)),
       std::nullopt},
      {"a short fmt", riff(chunk("fmt ", "12345678", 8) + chunk("data", "ab", 2)), std::nullopt},
      {"no data", riff(kGoodFmt), std::nullopt},
      {"not WAVE", "RIFF" + le32(0) + "AVI " + kGoodFmt + chunk("data", "ab", 2), std::nullopt},
      {"short", "RIFF", std::nullopt},
  };
  for (const Case& c : cases) {
    write_bytes(home.home() / "a.wav", c.bytes);
    auto got = check_wav(home.home() / "a.wav");
    // Has to be an ASSERT, since the lines below read the expected value whenever the check
    // succeeded.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->offset, c.expected->offset) << c.what;
      EXPECT_EQ(got->size, c.expected->size) << c.what;
    } else {
      EXPECT_EQ(got.error().message, kFailure) << c.what;
    }
  }
  EXPECT_FALSE(check_wav(home.home() / "missing.wav"));
}

TEST(WavCheck, SecondsAreDecimalNumbersOnly) {
  EXPECT_EQ(parse_seconds("21600.000000"), 21600.0);
  EXPECT_EQ(parse_seconds("3.5"), 3.5);
  EXPECT_EQ(parse_seconds("1e2"), 100.0);
  // The whole text must be the number: spaces at either end, a unit, a plus sign, hexadecimal and
  // a decimal comma are refused. Exponents are allowed above.
  for (const char* bad : {"N/A", "", " 3", "3 ", "3s", "+3", "0x10", "3,5"})
    EXPECT_FALSE(parse_seconds(bad)) << bad;
}

// ffprobe and ffmpeg stand-ins: ffprobe prints probe.json beside it;
// ffmpeg writes wav-head to its last argument, stretched (sparse) to
// wav-size, and waits while "slow" exists.
const std::string kFakeProbe = R"sh(#!/bin/sh
d=$(dirname "$0")
cat "$d/probe.json"
)sh";
// The loop leaves the last argument in "out". The file "started" is made before the sleep, so a
// test can tell that the conversion is under way. The tenth argument is taken as the input path,
// so a change in the order of ffmpeg's arguments must be followed here.
const std::string kFakeMpeg = R"sh(#!/bin/sh
d=$(dirname "$0")
for a; do out=$a; done
if [ -f "$d/slow" ]; then touch "$d/started"; sleep 300; fi
if [ -f "$d/touch-input" ]; then printf x >> "${10}"; fi
cat "$d/wav-head" > "$out"
truncate -s "$(cat "$d/wav-size")" "$out"
)sh";

class PrepareBed : public DocumentBed {
 public:
  PrepareBed() : scoped_(dialogs) {
    static const bool registered = [] {
      register_audio_job_commands();
      register_audio_tool_commands();
      register_audio_prepare_commands();
      return true;
    }();
    (void)registered;
    env().set("KX_TEST", "1");
    env().set("KX_FFMPEG_SYSTEM_DIR", (home() / "system").string());
    set_audio_resource_tools_for_testing(home() / "no-resources");
    reset_audio_state_for_testing();
  }
  ~PrepareBed() {
    // The override is not part of the HOME and would outlast this bed, so it is taken back by
    // hand.
    set_audio_resource_tools_for_testing(std::nullopt);
    reset_audio_state_for_testing();
  }
  stdfs::path fakes() const { return home() / "fakes"; }
  // The stand-ins as the chosen folder, with a probe answer and a WAV of
  // `seconds` of sound.
  void use_fakes(const Json& probe, double seconds) {
    // May be called again within a test: the scripts come out the same and the probe answer and
    // the WAV size are replaced.
    for (auto [name, body] : {std::pair{"ffprobe", kFakeProbe}, std::pair{"ffmpeg", kFakeMpeg}}) {
      write_bytes(fakes() / name, body);
      stdfs::permissions(fakes() / name, stdfs::perms::owner_all);
    }
    // The digests are taken from the very texts written above, so an edit to a script needs no
    // other change.
    env().set("KX_FFMPEG_SHA256", sha256_hex(kFakeMpeg));
    env().set("KX_FFPROBE_SHA256", sha256_hex(kFakeProbe));
    // Loads the settings and changes one field, so that whatever else the bed has stored in them
    // survives the write.
    Settings s = load_settings();
    s.audioToolsDir = fakes();
    ASSERT_TRUE(write_settings(s));
    write_bytes(fakes() / "probe.json", probe.dump());
    wav_seconds(seconds);
  }
  void wav_seconds(double seconds) {
    // One second is 16000 samples of 2 bytes, so 32000 bytes: 96.9 seconds become 3,100,800. Six
    // hours are 691,200,000 bytes, well within the 32-bit size field.
    const auto size = static_cast<std::uint32_t>(std::llround(seconds * 32000));
    // The head is the 44 bytes up to the sound and promises the full size. The script then
    // stretches the file to 44 bytes more than that, so the promise holds without any sound being
    // written.
    write_bytes(fakes() / "wav-head", riff(kGoodFmt + "data" + le32(size)));
    write_bytes(fakes() / "wav-size", std::to_string(44ull + size));
  }
  std::string open(const stdfs::path& recording) {
    dialogs.script_pick(recording);
    Reply r = invoke("pick_audio", Json::object());
    EXPECT_TRUE(r && r->is_string()) << message_of(r);
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  Reply prepare(const std::string& id) { return invoke("audio_prepare", Json{{"id", id}}); }
  ScriptedDialogs dialogs;

 private:
  ScopedDialogsForTesting scoped_;
};

// A video stream always comes first, so the tracks must be counted by type and not by the number
// of streams. A null duration leaves out the whole "format" object, not just its value.
Json probe_of(const Json& duration, int audio_streams = 1) {
  Json streams = Json::array({Json{{"codec_type", "video"}}});
  for (int i = 0; i < audio_streams; ++i) streams.push_back(Json{{"codec_type", "audio"}});
  Json out{{"programs", Json::array()}, {"streams", streams}};
  if (!duration.is_null()) out["format"] = Json{{"duration", duration}};
  return out;
}

TEST(AudioPrepare, TheProbedDurationMustBeReadableAndAtMostSixHours) {
  PrepareBed bed;
  write_bytes(bed.library() / "lang.wav", "RIFF optagelse");
  struct Case {
    Json duration;
    double wav_seconds;
    std::string expected;
  };
  // The duration must be a string with a finite number above zero and at most 21600; the JSON
  // number 100 is refused. The WAV may differ from it by 3 seconds at 100 seconds and by 12 at
  // 600, which fits an allowance of 2 percent but at least 3 seconds. Just outside that, at 96.9,
  // 103.1 and 587.9, the conversion counts as failed.
  const std::vector<Case> cases = {
      {"21600.000000", 21600.0, "<ok>"}, {"21600.500000", 21600.0, kSixHours},
      {"N/A", 100.0, kSixHours},         {nullptr, 100.0, kSixHours},
      {"0.000000", 1.0, kSixHours},      {"-5", 1.0, kSixHours},
      {"inf", 1.0, kSixHours},           {100, 100.0, kSixHours},
      {"100.000000", 97.0, "<ok>"},      {"100.000000", 96.9, kFailure},
      {"100.000000", 103.0, "<ok>"},     {"100.000000", 103.1, kFailure},
      {"600.000000", 588.0, "<ok>"},     {"600.000000", 587.9, kFailure},
  };
  for (const Case& c : cases) {
    bed.use_fakes(probe_of(c.duration), c.wav_seconds);
    const std::string id = bed.open(bed.library() / "lang.wav");
    Reply r = bed.prepare(id);
    EXPECT_EQ(message_of(r), c.expected) << c.duration << " " << c.wav_seconds;
    if (r) {
      // The answer carries the length of the converted WAV, not the probed one: 97.0 where the
      // probe said 100.
      EXPECT_EQ((*r)["duration"], Json(c.wav_seconds));
    }
    // There are fourteen cases and at most eight jobs may be open, so each is closed before the
    // next is opened.
    ASSERT_TRUE(invoke("close_audio", Json{{"id", id}}));
  }
}

TEST(AudioPrepare, OneAudioTrackOnly) {
  PrepareBed bed;
  write_bytes(bed.library() / "a.mp4", "video");
  for (int tracks : {0, 2}) {
    bed.use_fakes(probe_of("10.0", tracks), 10.0);
    EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "a.mp4"))), kOneTrack) << tracks;
  }
  // An empty list of streams means no audio track and gets that message. An answer without the
  // list, or one that is not JSON, is a failure of the probe and gets the general one.
  bed.use_fakes(Json{{"streams", Json::array()}}, 10.0);
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "a.mp4"))), kOneTrack);
  bed.use_fakes(Json{{"format", Json{{"duration", "10.0"}}}}, 10.0);
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "a.mp4"))), kFailure);
  write_bytes(bed.fakes() / "probe.json", "not json");
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "a.mp4"))), kFailure);
}

TEST(AudioPrepare, ARecordingChangedDuringTheConversionIsRefused) {
  PrepareBed bed;
  write_bytes(bed.library() / "a.wav", "RIFF optagelse");
  bed.use_fakes(probe_of("10.0"), 10.0);
  write_bytes(bed.fakes() / "touch-input", "");
  const std::string id = bed.open(bed.library() / "a.wav");
  EXPECT_EQ(message_of(bed.prepare(id)), kFailure);
  auto job = find_window_job("main", id);
  ASSERT_TRUE(job);
  // A refused conversion must leave no prepared result on the job, and must give up the busy mark,
  // or the job could not be tried again.
  EXPECT_FALSE((*job)->prepared.lock().value()->has_value());
  EXPECT_FALSE((*job)->busy.load());
}

TEST(AudioPrepare, ACancelStopsTheConversionAndTheJobCanBePreparedAgain) {
  PrepareBed bed;
  write_bytes(bed.library() / "a.wav", "RIFF optagelse");
  bed.use_fakes(probe_of("10.0"), 10.0);
  write_bytes(bed.fakes() / "slow", "");
  const std::string id = bed.open(bed.library() / "a.wav");

  // Shared with the callback, so the place for the answer still exists if the reply comes after
  // this function has returned early.
  auto answer = std::make_shared<std::optional<Reply>>();
  CallContext ctx;
  // Dispatched without waiting for the reply, as the conversion must still be running when the
  // next calls are made.
  ASSERT_TRUE(dispatch_command("audio_prepare", Json{{"id", id}}, ctx,
                               [answer](Reply r) { *answer = std::move(r); }));
  // The conversion runs on the blocking pool; the marker is not a main-loop event.
  for (int i = 0; i < 6000 && !stdfs::exists(bed.fakes() / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stdfs::exists(bed.fakes() / "started"));
  // One preparation at a time for each job. The second call is answered at once and does not
  // disturb the first.
  EXPECT_EQ(message_of(bed.prepare(id)), kFailure) << "busy";
  ASSERT_TRUE(invoke("audio_cancel", Json{{"id", id}}));
  // The first call is still answered, with the message for a stopped run, and the job is free
  // again only after that.
  ASSERT_TRUE(run_until([&] { return answer->has_value(); }));
  EXPECT_EQ(message_of(**answer), kStopped);

  // Without this the second conversion would sleep as well.
  stdfs::remove(bed.fakes() / "slow");
  Reply again = bed.prepare(id);
  // Success here also shows that the earlier cancel does not stick to the job; a flag still set
  // would stop the new run.
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ((*again)["duration"], Json(10.0));
}

// ---- Debian's ffmpeg --------------------------------------------------------

bool have_real_tools() {
  // The absolute paths are those of Debian's packages. A copy elsewhere on the PATH does not
  // count, and the tests are then skipped and not failed.
  return stdfs::exists("/usr/bin/ffmpeg") && stdfs::exists("/usr/bin/ffprobe") &&
         stdfs::exists("/usr/bin/espeak-ng");
}

// Starts the program without a shell, by GLib's splitting of the quoted line, and waits for it. An
// ASSERT in here ends the helper but not the calling test, which goes on and fails at its next use
// of the recording.
void run_or_fail(const std::string& command) {
  gint status = -1;
  gchar* err = nullptr;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, nullptr));
  EXPECT_EQ(status, 0) << command << "\n" << (err ? err : "");
  g_free(err);
}

class RealBed : public PrepareBed {
 public:
  // Undoes the redirection made by the base class, so the installed tools are found again.
  RealBed() { env().unset("KX_FFMPEG_SYSTEM_DIR"); }
};

TEST(AudioPrepareReal, ADanishSentenceIsConvertedAndStamped) {
  if (!have_real_tools()) GTEST_SKIP() << "needs Debian's ffmpeg and espeak-ng";
  RealBed bed;
  const stdfs::path speech = bed.library() / "Sætning.wav";
  run_or_fail("espeak-ng -v da -w '" + speech.string() +
              "' 'Det her er en dansk sætning, læst op af en maskine.'");
  const std::string id = bed.open(speech);
  Reply r = bed.prepare(id);
  ASSERT_TRUE(r) << message_of(r);
  const stdfs::path wav = bed.data() / "audio-jobs" / id / "audio.wav";
  auto data = check_wav(wav);
  ASSERT_TRUE(data);
  // The player's address: the loopback server's, with a token of its own.
  const std::string address = r->value("playbackAddress", std::string());
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/audio\.wav)")))
      << address;
  // The stamp is the digest of the recording as picked, not of the converted WAV. The address is
  // compared with itself here, because its port and token differ from run to run and the pattern
  // above has checked its form.
  const Json expected = {{"id", id},
                         {"name", "Sætning.wav"},
                         {"duration", static_cast<double>(data->size) / 32000.0},
                         {"playbackPath", wav.string()},
                         {"playbackAddress", address},
                         {"stamp", sha256_hex(read_bytes(speech))}};
  // Compared as text, since comparing the JSON values might not show a different order of keys.
  EXPECT_EQ(to_compact(*r), to_compact(expected)) << "keys in order";
  // More than 32000 bytes is more than one second of sound, so an empty or cut-off conversion
  // would not pass.
  EXPECT_GT(data->size, 32000u);
  EXPECT_TRUE(asset_allow_list().admit(wav.string()));
  EXPECT_NE(playback_server().port(), 0);
  ASSERT_TRUE(invoke("close_audio", Json{{"id", id}}));
  EXPECT_FALSE(asset_allow_list().admit(wav.string()));
  // Closed with the recording: nothing listens for it any more.
  EXPECT_EQ(playback_server().port(), 0);
}

TEST(AudioPrepareReal, VideosNeedExactlyOneAudioTrackAndTextIsUnreadable) {
  if (!have_real_tools()) GTEST_SKIP() << "needs Debian's ffmpeg and espeak-ng";
  RealBed bed;
  const std::string lib = bed.library().string();
  const std::string ff = "ffmpeg -loglevel error -y ";
  const std::string video = "-f lavfi -i testsrc=duration=4:size=64x64:rate=5 ";
  const std::string sine = "-f lavfi -i sine=duration=4 ";
  run_or_fail(ff + video + sine + "-c:v mpeg4 -c:a aac '" + lib + "/en.mp4'");
  // The explicit maps are needed to get both sine tracks into the file, as ffmpeg by default picks
  // a single audio stream.
  run_or_fail(ff + video + sine + sine + "-map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac '" + lib +
              "/to.mp4'");
  run_or_fail(ff + video + "-c:v mpeg4 '" + lib + "/stum.mp4'");
  write_bytes(bed.library() / "tekst.mp3", "Det her er ikke lyd.\n");

  Reply one = bed.prepare(bed.open(bed.library() / "en.mp4"));
  ASSERT_TRUE(one) << message_of(one);
  // Encoding to AAC works in whole frames and adds padding, so the length is compared with some
  // slack.
  EXPECT_NEAR((*one)["duration"].get<double>(), 4.0, 0.2);
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "to.mp4"))), kOneTrack);
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "stum.mp4"))), kOneTrack);
  // The name makes it an audio file for the dialog, but the content is plain text, so it is the
  // tools that reject it.
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "tekst.mp3"))), kUnreadable);
}

// The result of the tool check is remembered for the run of the program, so the page is still told
// that the tools are ready after the folder is gone. The missing program then shows up when the
// conversion tries to use it, as an ordinary refusal.
TEST(AudioPrepare, AToolsFolderRemovedAfterItsCheckFailsPlainly) {
  PrepareBed bed;
  write_bytes(bed.library() / "a.wav", "RIFF optagelse");
  bed.use_fakes(probe_of("10.0"), 10.0);
  ASSERT_TRUE(*invoke("audio_tools_ready", Json::object()) == Json(true));
  stdfs::remove_all(bed.fakes());
  EXPECT_EQ(*invoke("audio_tools_ready", Json::object()), Json(true)) << "kept for the run";
  EXPECT_EQ(message_of(bed.prepare(bed.open(bed.library() / "a.wav"))), kFailure);
}

}  // namespace
}  // namespace penvik::testing
