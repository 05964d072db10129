// Saving transcripts and the unsaved ones jobs left behind, through the
// dispatcher: beside the recording with numbered names, elsewhere through the
// scripted save dialog, discarding, listing, recovering and forgetting.
// Nothing is ever written over an existing file. Also "audio_support" in the
// real program (`invoke`) with the key in a keyring of the test's own.
#include <gtest/gtest.h>

#include "audio/recovery.h"
#include "audio_transcription_env.h"
#include "fake_cli_env.h"
#include "invoke_env.h"
#include "own_keyring.h"

namespace penvik::testing {
namespace {

const std::string kFailure = "Lydfilen kunne ikke behandles.";
const std::string kExists =
    "Filen findes allerede. Vælg et nyt navn, så den eksisterende tekst bliver bevaret.";
const std::string kChanged = "Optagelsen er ændret eller flyttet. Vælg den igen.";

// Returns void because ASSERT_TRUE needs it; a failed spawn ends only this helper, and the calling
// test goes on. The command line is split by shell quoting rules but no shell runs it. Its error
// output is kept only to explain a non-zero status.
void run_or_fail(const std::string& command) {
  gint status = -1;
  gchar* err = nullptr;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, nullptr));
  EXPECT_EQ(status, 0) << command << "\n" << (err ? err : "");
  g_free(err);
}

class Saving : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without ffmpeg never
    // reaches code that needs the bed.
    if (!have_ffmpeg()) GTEST_SKIP() << "needs Debian's ffmpeg";
    bed_.emplace();
    std::string why;
    if (!bed_->serve(&why)) GTEST_SKIP() << why;
    bed_->answers(Json::array({Json{{"transcribe", true}}}));
  }
  // Dereferences without a check. That holds because SetUp either fills `bed_` or skips the test.
  TranscriptionBed& bed() { return *bed_; }
  stdfs::path interview() const { return bed_->library() / "Interview.m4a"; }
  // Interview.m4a, prepared and transcribed: its id and recovery text.
  std::pair<std::string, std::string> transcribed() {
    // Made once per library: three seconds of a sine tone as AAC. The single quotes keep a path
    // with spaces as one argument.
    if (!stdfs::exists(interview()))
      run_or_fail("ffmpeg -loglevel error -y -f lavfi -i sine=duration=3 -c:a aac '" +
                  interview().string() + "'");
    const std::string id = bed().prepare(interview());
    Reply r = bed().transcribe(id);
    // EXPECT rather than ASSERT, since the function returns a value. After a failed transcription
    // the caller still gets the id, with an empty text.
    EXPECT_TRUE(r && r->is_string()) << message_of(r);
    return {id, r && r->is_string() ? r->get<std::string>() : ""};
  }
  Reply save(const std::string& id, bool elsewhere) {
    return invoke("save_transcript", Json{{"id", id}, {"elsewhere", elsewhere}});
  }

  // Optional so that the bed is built in SetUp, after the ffmpeg check, and not together with the
  // fixture.
  std::optional<TranscriptionBed> bed_;
};

// The same job is saved three times. The first save takes the plain name, the next two find it
// occupied and get -2 and -3.
TEST_F(Saving, BesideTheRecordingUnderTheFirstFreeNumberedName) {
  const auto [id, text] = transcribed();
  // Only the start of the marker line is compared, up to the recording's name, so any further
  // fields are left open here.
  ASSERT_TRUE(text.starts_with("<!-- kx:lyd {\"audio\":\"Interview.m4a\""));
  const stdfs::path lib = bed().library();
  const stdfs::path names[] = {lib / "Interview.transskription.md",
                               lib / "Interview.transskription-2.md",
                               lib / "Interview.transskription-3.md"};
  for (const stdfs::path& name : names) {
    Reply r = save(id, false);
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(*r, Json(name.string()));
    EXPECT_EQ(read_bytes(name), text);
    // The first save already removes recovery.md, yet the second and third passes must write the
    // same text. The open job therefore has to keep its transcript available without that file.
    EXPECT_FALSE(stdfs::exists(bed().folder(id) / "recovery.md"));
  }
  EXPECT_EQ(*invoke("audio_recoveries", Json::object()), Json::array());
  ASSERT_TRUE(invoke("close_audio", Json{{"id", id}}));
  // Polled, because the folder need not be gone at the moment close_audio replies.
  EXPECT_TRUE(TranscriptionBed::wait_for([&] { return !stdfs::exists(bed().folder(id)); }));
  EXPECT_EQ(*invoke("audio_recoveries", Json::object()), Json::array());
}

// Three ways for the recording's path to stop meaning the recording that was prepared: new bytes
// under the old name, a link to another file, and no file. The first two count as changed, the
// last as not found.
TEST_F(Saving, ARecordingReplacedMovedOrDeletedIsNotSavedBeside) {
  const auto [id, text] = transcribed();
  write_bytes(bed().library() / "Andet.m4a", "andre bytes");

  write_bytes(interview(), "nye bytes under samme navn");
  EXPECT_EQ(message_of(save(id, false)), kChanged);
  // The name has to be free first, as create_symlink fails on an existing path.
  stdfs::remove(interview());
  stdfs::create_symlink(bed().library() / "Andet.m4a", interview());
  EXPECT_EQ(message_of(save(id, false)), kChanged);
  // Removes the link itself and leaves Andet.m4a alone, so the next save meets a missing
  // recording.
  stdfs::remove(interview());
  EXPECT_EQ(message_of(save(id, false)),
            "Optagelsen blev ikke fundet. Gem transskriptionen et andet sted.");

  EXPECT_EQ(read_bytes(bed().folder(id) / "recovery.md"), text) << "a failed save loses nothing";
  EXPECT_FALSE(stdfs::exists(bed().library() / "Interview.transskription.md"));
  set_ui_english(true);
  EXPECT_EQ(message_of(save(id, false)),
            "The recording was not found. Save the transcript elsewhere.");
}

// Four dialog outcomes in a row on one job: an occupied name, a cancel, a folder that doesn't
// exist and a free name. Each of the first three must leave recovery.md in place, and only the
// successful write removes it.
TEST_F(Saving, ElsewhereNeverReplacesAFile) {
  const auto [id, text] = transcribed();
  const stdfs::path existing = bed().home() / "valgt.md";
  write_bytes(existing, "eksisterende tekst");

  bed().dialogs.script_pick(existing);
  EXPECT_EQ(message_of(save(id, true)), kExists);
  EXPECT_EQ(read_bytes(existing), "eksisterende tekst");
  const auto asked = bed().dialogs.asked_to_save();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Gem transskription");
  EXPECT_EQ(asked[0].default_name, "Transskription.md");
  EXPECT_EQ(asked[0].filter.name, "Markdown");
  EXPECT_EQ(asked[0].filter.extensions, std::vector<std::string>{"md"});
  EXPECT_FALSE(asked[0].folder);

  // An empty pick plays a cancelled dialog. The command then succeeds with null instead of giving
  // an error, so a caller can tell a cancel from a failed write.
  bed().dialogs.script_pick(std::nullopt);
  Reply cancelled = save(id, true);
  ASSERT_TRUE(cancelled) << message_of(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(read_bytes(bed().folder(id) / "recovery.md"), text);

  // The folder "ingen mappe" is never created, so the write fails after a name has been picked.
  bed().dialogs.script_pick(bed().home() / "ingen mappe" / "x.md");
  EXPECT_EQ(message_of(save(id, true)),
            "Transskriptionen kunne ikke gemmes. Vælg en mappe med plads og skriverettigheder.");
  EXPECT_EQ(read_bytes(bed().folder(id) / "recovery.md"), text);

  const stdfs::path chosen = bed().home() / "ny.md";
  bed().dialogs.script_pick(chosen);
  Reply saved = save(id, true);
  ASSERT_TRUE(saved) << message_of(saved);
  EXPECT_EQ(*saved, Json(chosen.string()));
  EXPECT_EQ(read_bytes(chosen), text);
  EXPECT_FALSE(stdfs::exists(bed().folder(id) / "recovery.md"));
}

TEST_F(Saving, DiscardingThrowsTheTextAwayAndNothingIsLeftToSave) {
  write_bytes(bed().library() / "Ren.wav", pcm_wav(64'000));
  const std::string fresh = bed().prepare(bed().library() / "Ren.wav");
  // A job that is prepared but not transcribed has nothing to save and gets the general failure,
  // the same answer as after a discard further down.
  EXPECT_EQ(message_of(save(fresh, false)), kFailure) << "no text yet";

  const auto [id, text] = transcribed();
  ASSERT_TRUE(stdfs::exists(bed().folder(id) / "recovery.md"));
  // The last argument names another window than the one that opened the job. The refusal must come
  // before anything is removed, which the next check confirms.
  EXPECT_EQ(message_of(invoke("audio_discard", Json{{"id", id}}, "andet")),
            "Lydfilen er ikke åben i dette vindue.");
  EXPECT_TRUE(stdfs::exists(bed().folder(id) / "recovery.md"));
  Reply r = invoke("audio_discard", Json{{"id", id}});
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(stdfs::exists(bed().folder(id) / "recovery.md"));
  // Unlike a save, after which the text can be saved again, a discard also drops what the open job
  // held.
  EXPECT_EQ(message_of(save(id, false)), kFailure);
  // Discarding doesn't end the job; it is still open and has to be closed before its folder goes.
  ASSERT_TRUE(invoke("close_audio", Json{{"id", id}}));
  EXPECT_TRUE(TranscriptionBed::wait_for([&] { return !stdfs::exists(bed().folder(id)); }));
}

// ---- Unsaved transcripts of closed jobs ----------------------------------------

std::string line_naming(const std::string& audio) {
  // Ends with the newline, so a row that wants a carriage return has to insert it before the last
  // character.
  return "<!-- kx:lyd " + to_compact(Json{{"audio", audio}, {"complete", false}}) + " -->\n";
}

// Only the last extension is cut, so "a.b.wav" gives the stem "a.b". Names with a slash, backslash
// or drive colon, the name ".." and an empty name fall back to the default, as does a marker whose
// audio isn't a string, that isn't an object, or that lacks the space before its end. A line
// ending in CR LF still counts as well formed.
TEST(RecoveredFileName, TheRecordingsStemFromAWellFormedLineOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {line_naming("Møde 1.m4a") + "**x**\n", "Møde 1.transskription.md"},
      {line_naming("Møde 1.m4a").insert(line_naming("Møde 1.m4a").size() - 1, "\r"),
       "Møde 1.transskription.md"},
      {line_naming("lyd"), "lyd.transskription.md"},
      {line_naming("a.b.wav"), "a.b.transskription.md"},
      {line_naming("..\\x.m4a"), "Transskription.md"},
      {line_naming("mappe/x.m4a"), "Transskription.md"},
      {line_naming("C:x.m4a"), "Transskription.md"},
      {line_naming(".."), "Transskription.md"},
      {line_naming(""), "Transskription.md"},
      {"<!-- kx:lyd {\"audio\":7} -->\n", "Transskription.md"},
      {"<!-- kx:lyd [] -->\n", "Transskription.md"},
      {"<!-- kx:lyd {\"audio\":\"x.wav\"}-->\n", "Transskription.md"},
      {"# Transskription\n", "Transskription.md"},
      {"", "Transskription.md"},
  };
  for (const auto& [text, name] : rows) EXPECT_EQ(recovered_file_name(text), name) << text;
}

class Recoveries : public ::testing::Test {
 protected:
  stdfs::path jobs() const { return bed.data() / "audio-jobs"; }
  // A job folder left behind with this recovery.md.
  void left(const std::string& id, const std::string& text) {
    // Relies on write_bytes to create the missing folders on the way to the file.
    write_bytes(jobs() / id / "recovery.md", text);
  }
  // A job open in "main" whose folder holds recovery.md as well.
  std::string open_job() {
    // Goes through the scripted dialog, because pick_audio takes its path from there and answers
    // with the new job's id.
    write_bytes(bed.library() / "Åben.wav", pcm_wav(3200));
    bed.dialogs.script_pick(bed.library() / "Åben.wav");
    Reply r = invoke("pick_audio", Json::object());
    EXPECT_TRUE(r && r->is_string()) << message_of(r);
    const std::string id = r && r->is_string() ? r->get<std::string>() : "";
    // Planted by hand so that the folder looks just like one left behind. Only the job being open
    // can then keep it off the list.
    write_bytes(jobs() / id / "recovery.md", "åben");
    return id;
  }

  TranscriptionBed bed;
};

// Every folder but 1-2-3 misses one condition: "tmp" isn't a job id, 4-5-6 has a directory named
// recovery.md, 7-8-9 and 1-1-1 have no such file, 3-3-3 has a link, and 5-5-5 is itself a file.
TEST_F(Recoveries, OnlyPlainRecoveryFilesOfClosedJobsAreListed) {
  EXPECT_EQ(*invoke("audio_recoveries", Json::object()), Json::array()) << "no audio-jobs yet";
  left("1-2-3", "tekst");
  left("tmp", "tekst");
  stdfs::create_directories(jobs() / "4-5-6" / "recovery.md");
  write_bytes(jobs() / "7-8-9" / "audio.wav", "lyd");
  write_bytes(jobs() / "1-1-1" / "andet.md", "tekst");
  stdfs::create_directories(jobs() / "3-3-3");
  // The link points to a recovery file that is listed in its own right, so being a link is the
  // only ground for leaving 3-3-3 out.
  stdfs::create_symlink(jobs() / "1-2-3" / "recovery.md", jobs() / "3-3-3" / "recovery.md");
  write_bytes(jobs() / "5-5-5", "en fil");
  const std::string open = open_job();
  EXPECT_EQ(*invoke("audio_recoveries", Json::object()), Json::array({"1-2-3"}));
  // Closing a job whose folder still holds recovery.md keeps the folder, where a job with its text
  // saved loses it on close.
  ASSERT_TRUE(invoke("close_audio", Json{{"id", open}}));
  Json now = *invoke("audio_recoveries", Json::object());
  // Sorted so that the comparison doesn't depend on the order in which the folders are listed.
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, Json::array({"1-2-3", open})) << "listed once no window has it";
}

TEST_F(Recoveries, RecoverOffersTheRecordingsNameAndRemovesTheFolderAfterTheWrite) {
  const std::string text = line_naming("Møde 1.m4a") + "**Ufuldstændig transskription**\n\n# T\n";
  left("1-2-3", text);
  left("4-4-4", line_naming("..\\x.m4a"));
  left("5-5-5", "ingen linje\n");

  // Each id is offered once and cancelled, which gives three recorded dialogs in this order. The
  // checks below pick them out by index.
  for (const char* id : {"1-2-3", "4-4-4", "5-5-5"}) {
    bed.dialogs.script_pick(std::nullopt);
    Reply r = invoke("audio_recover", Json{{"id", id}});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(stdfs::exists(jobs() / id / "recovery.md")) << "a cancel keeps it";
  }
  const auto asked = bed.dialogs.asked_to_save();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].default_name, "Møde 1.transskription.md");
  EXPECT_EQ(asked[1].default_name, "Transskription.md");
  EXPECT_EQ(asked[2].default_name, "Transskription.md");
  EXPECT_EQ(asked[0].title, "Gem gendannet transskription");
  EXPECT_EQ(asked[0].filter.extensions, std::vector<std::string>{"md"});

  const stdfs::path existing = bed.home() / "findes.md";
  write_bytes(existing, "min tekst");
  bed.dialogs.script_pick(existing);
  EXPECT_EQ(message_of(invoke("audio_recover", Json{{"id", "1-2-3"}})), kExists);
  EXPECT_EQ(read_bytes(existing), "min tekst");
  EXPECT_TRUE(stdfs::exists(jobs() / "1-2-3" / "recovery.md"));

  const stdfs::path chosen = bed.home() / "Møde 1.transskription.md";
  bed.dialogs.script_pick(chosen);
  Reply r = invoke("audio_recover", Json{{"id", "1-2-3"}});
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ(*r, Json(chosen.string()));
  // The whole file is carried over unchanged, marker line included.
  EXPECT_EQ(read_bytes(chosen), text);
  // The job's whole folder goes, not only recovery.md, and only now that the text is written
  // elsewhere.
  EXPECT_FALSE(stdfs::exists(jobs() / "1-2-3"));
  Json now = *invoke("audio_recoveries", Json::object());
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, Json::array({"4-4-4", "5-5-5"}));
}

// Both commands must refuse an id unless it is on the list. The ids here cover an open job, a job
// that doesn't exist, one without recovery.md, and malformed ones such as "1-2", "1--3" and the
// empty string.
TEST_F(Recoveries, AnIdThatIsNotListedDeletesNothing) {
  left("1-2-3", "tekst");
  write_bytes(jobs() / "4-5-6" / "audio.wav", "lyd");
  // Seen from audio-jobs, "../settings-kopi" leads to this real recovery.md, so the id has to be
  // refused for its form and not because the file is missing.
  write_bytes(bed.data() / "settings-kopi" / "recovery.md", "y");
  left("tmp", "tekst");
  const std::string open = open_job();
  for (const std::string& id :
       {open, std::string("7-8-9"), std::string("4-5-6"), std::string("tmp"),
        std::string("../settings-kopi"), std::string("1-2"), std::string("1--3"),
        std::string("1-2-3-4"), std::string("")}) {
    EXPECT_EQ(message_of(invoke("audio_recover", Json{{"id", id}})), kFailure) << id;
    EXPECT_EQ(message_of(invoke("audio_forget_recovery", Json{{"id", id}})), kFailure) << id;
  }
  // The refusals come before any save dialog is shown.
  EXPECT_TRUE(bed.dialogs.asked_to_save().empty());
  for (const stdfs::path& kept : {jobs() / "1-2-3" / "recovery.md", jobs() / "4-5-6" / "audio.wav",
                                  bed.data() / "settings-kopi" / "recovery.md",
                                  jobs() / "tmp" / "recovery.md", jobs() / open / "recovery.md"})
    EXPECT_TRUE(stdfs::exists(kept)) << kept;

  // The same command with a listed id does delete, so the refusals above were due to the ids.
  Reply forgot = invoke("audio_forget_recovery", Json{{"id", "1-2-3"}});
  ASSERT_TRUE(forgot) << message_of(forgot);
  EXPECT_TRUE(forgot->is_null());
  EXPECT_FALSE(stdfs::exists(jobs() / "1-2-3"));
  EXPECT_TRUE(stdfs::exists(jobs() / "4-5-6"));
}

// ---- Readiness in the real program --------------------------------------------

class AudioSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env().set("KX_TEST", "1");
    // Cleared so that a value from the surrounding environment can't reach the program.
    cli_.env().unset("KX_AI");
    cli_.env().set("KX_SPROG", "da");
  }
  // Without a provider the aiProvider key is left out of settings.json altogether. Returns what
  // stands under "ok", or a null value for an error or an unexpected number of answers, so the
  // caller's comparison fails instead of the test crashing.
  Json support(const std::optional<std::string>& provider) {
    Json settings = Json::object();
    if (provider) settings["aiProvider"] = *provider;
    write_bytes(cli_.data() / "settings.json", to_compact(settings));
    const InvokeRun run = run_invoke({"audio_support", "{}"});
    const auto answers = run.answers();
    EXPECT_EQ(answers.size(), 1u) << run.err;
    return answers.size() == 1 && answers[0].contains("ok") ? answers[0]["ok"] : Json();
  }
  FakeCliEnv cli_;
};

TEST_F(AudioSupport, TellsWhatTheChosenProviderMeansForAudio) {
  if (!stdfs::exists("/usr/bin/secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  OwnKeyring keyring(cli_.home(), true);
  ASSERT_EQ(keyring.error(), "");
  // Points the program at the test's own keyring, which holds no key yet. The first rows depend on
  // that.
  cli_.env().set("DBUS_SESSION_BUS_ADDRESS", keyring.address());

  const auto other = [](const std::string& name) {
    return name + " kan ikke skrive lydfiler ud her. Det kan Gemini: vælg det under AI-hjælp i "
                  "indstillingerne, hvis du vil bruge det.";
  };
  const std::string none =
      "AI-hjælp er ikke sat op. Lydfiler skrives ud af Gemini med din egen nøgle: vælg Gemini under "
      "AI-hjælp i indstillingerne.";
  const std::string ready =
      "Lyden sendes til Gemini med din nøgle fra Google AI Studio. Din kvote og eventuelle "
      "betaling gælder.";
  struct Row {
    std::optional<std::string> setting;
    Json answer;
  };
  // "Gemini" with a capital gets the same answer as no setting at all, so provider names are
  // matched exactly.
  const Row rows[] = {
      {"gemini",
       Json{{"provider", "gemini"},
            {"ready", false},
            {"detail", "Gemini mangler din nøgle. Indsæt den under AI-hjælp i indstillingerne."}}},
      {"codex", Json{{"provider", "codex"},
                     {"ready", false},
                     {"detail",
                      "Lydimport gennem ChatGPT er ikke færdig i appen endnu. Gemini kan skrive "
                      "lydfiler ud: vælg det under AI-hjælp i indstillingerne, hvis du vil bruge "
                      "det."}}},
      {"claude", Json{{"provider", "claude"}, {"ready", false}, {"detail", other("Claude")}}},
      {"mistral", Json{{"provider", "mistral"}, {"ready", false}, {"detail", other("Mistral")}}},
      {std::nullopt, Json{{"provider", nullptr}, {"ready", false}, {"detail", none}}},
      {"Gemini", Json{{"provider", nullptr}, {"ready", false}, {"detail", none}}},
  };
  for (const Row& r : rows) {
    const Json got = support(r.setting);
    EXPECT_EQ(to_compact(got), to_compact(r.answer)) << r.setting.value_or("(none)");
  }

  // Stored only after the rows have run, so the gemini question gets both answers: not ready
  // without the key, ready with it.
  ASSERT_TRUE(secret_tool_store(keyring.address(), "Penvik/Gemini", "AIza-support-key-93b0"));
  EXPECT_EQ(to_compact(support("gemini")),
            to_compact(Json{{"provider", "gemini"}, {"ready", true}, {"detail", ready}}));
  EXPECT_EQ(support("claude")["ready"], false) << "a key does not make another provider ready";

  // Only the language changes. The key stays in the keyring, so gemini must still be ready.
  cli_.env().set("KX_SPROG", "en");
  EXPECT_EQ(to_compact(support("gemini")),
            to_compact(Json{{"provider", "gemini"},
                            {"ready", true},
                            {"detail",
                             "Audio is sent to Gemini using your Google AI Studio key. Your quota "
                             "and any billing apply."}}));
  EXPECT_EQ(support("codex")["detail"],
            "Audio import through ChatGPT is not ready in the app yet. Gemini can transcribe audio "
            "files: choose it under AI help in Settings if you want to use it.");
  EXPECT_EQ(support("mistral")["detail"],
            "Mistral can't transcribe audio files here. Gemini can: choose it under AI help in "
            "Settings if you want to use it.");
  EXPECT_EQ(support(std::nullopt)["detail"],
            "AI help isn't set up. Audio files are transcribed by Gemini with your own key: choose "
            "Gemini under AI help in Settings.");
}

}  // namespace
}  // namespace penvik::testing
