// Where FFmpeg comes from: digests of files, the candidate folders in order,
// the system's programs, and the writer's own choice through the dispatcher.
// The programs here are small scripts trusted through the test digests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/jobs.h"
#include "audio/tools.h"
#include "core/states.h"
#include "document_env.h"
#include "platform/hash.h"
#include "shell/dialogs_fake.h"

namespace penvik::testing {
namespace {

// Builds folders of small shell scripts named ffmpeg and ffprobe and checks which folder is
// accepted and which one the search picks. ToolsBed points the expected digests, the system folder
// and the resource folder at its own temporary home, so a test starts without usable tools and
// adds the candidates it needs. verify_audio_tools judges one folder, while find_audio_tools goes
// through the candidates and remembers the one that passed. That memory outlives a bed, so it is
// reset before and after each one.
const std::string kNoTools =
    "Lydimport kræver FFmpeg. Installér pakken ffmpeg, eller vælg en mappe med ffmpeg i "
    "Lyd-panelet.";
const std::string kNotTrusted =
    "Filerne er hverken systemets FFmpeg eller den kontrollerede build.";
const std::string kFailure = "Lydfilen kunne ikke behandles.";

// A success becomes "<ok>", so a test that expects an error message fails with readable text
// instead of reading an error that isn't there.
std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

// Has to give the same text on each call: the bed computes its digests from this string, and the
// installed files are written from it. Any first argument but -version makes the script exit
// quietly with 0.
std::string fake_program(std::string_view name) {
  return "#!/bin/sh\nif [ \"$1\" = -version ]; then echo '" + std::string(name) +
         " version 5.1.6-0+deb12u1 Copyright (c) 2000-2024'; exit 0; fi\nexit 0\n";
}

void install_program(const stdfs::path& folder, std::string_view name, const std::string& body) {
  write_bytes(folder / name, body);
  // Amounts to mode 0755: everyone can run it, but only the owner can write. The system check
  // depends on that last part.
  stdfs::permissions(folder / name, stdfs::perms::owner_all | stdfs::perms::group_read |
                                        stdfs::perms::group_exec | stdfs::perms::others_read |
                                        stdfs::perms::others_exec);
}

class ToolsBed : public DocumentBed {
 public:
  ToolsBed() : scoped_(dialogs) {
    // Each test builds a bed, but the commands are registered once per process, through the
    // static's initialiser.
    static const bool registered = [] {
      register_audio_tool_commands();
      return true;
    }();
    (void)registered;
    env().set("KX_TEST", "1");
    env().set("KX_FFMPEG_SHA256", sha256_hex(fake_program("ffmpeg")));
    env().set("KX_FFPROBE_SHA256", sha256_hex(fake_program("ffprobe")));
    // An empty folder takes the system's place, so an FFmpeg installed on the machine can't
    // satisfy a test that expects none.
    env().set("KX_FFMPEG_SYSTEM_DIR", (home() / "system").string());
    stdfs::create_directories(home() / "system");
    set_audio_resource_tools_for_testing(home() / "resources" / "audio-tools");
    reset_audio_state_for_testing();
  }
  ~ToolsBed() {
    set_audio_resource_tools_for_testing(std::nullopt);
    reset_audio_state_for_testing();
  }
  // A folder holding the trusted pair.
  stdfs::path trusted(const stdfs::path& folder) {
    install_program(folder, "ffmpeg", fake_program("ffmpeg"));
    install_program(folder, "ffprobe", fake_program("ffprobe"));
    return folder;
  }
  void choose_in_settings(const stdfs::path& folder) {
    // Loads first and changes one field, so the other settings are written back as they were.
    Settings s = load_settings();
    s.audioToolsDir = folder;
    ASSERT_TRUE(write_settings(s));
  }
  ScriptedDialogs dialogs;

 private:
  // Declared after `dialogs` on purpose: it is built from them and is destroyed before them.
  ScopedDialogsForTesting scoped_;
};

TEST(FileDigest, ReadsTheWholeFileInBlocksAndStopsOnCancel) {
  TempHome home;
  write_bytes(home.home() / "empty", "");
  std::string big(200'000, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all full 64 KiB stretches alike. Adding
  // i / 65536 shifts each stretch by one, so a block read twice or out of order changes the
  // digest. 200,000 bytes make three such stretches and a rest of 3,392.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65536);
  write_bytes(home.home() / "big", big);

  EXPECT_EQ(file_sha256(home.home() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256(home.home() / "big").value(), sha256_hex(big));
  std::atomic<bool> cancel{true};
  // Even a file without content must fail when the flag is already set, so the flag has to be
  // looked at before the end of the file counts as success.
  EXPECT_EQ(file_sha256(home.home() / "empty", &cancel).error().message, kFailure);
  cancel = false;
  EXPECT_TRUE(file_sha256(home.home() / "big", &cancel));
  EXPECT_EQ(file_sha256(home.home() / "missing").error().message, kFailure);
  EXPECT_EQ(file_sha256(home.home()).error().message, kFailure) << "a folder";
}

TEST(AudioTools, AChosenFolderOneByteOffFallsThroughToTheResourceFolder) {
  ToolsBed bed;
  const stdfs::path chosen = bed.trusted(bed.home() / "chosen");
  // The extra space leaves the script's behaviour as it was and changes only its digest.
  install_program(chosen, "ffmpeg", fake_program("ffmpeg") + " ");
  bed.choose_in_settings(chosen);
  const stdfs::path resources = bed.trusted(bed.home() / "resources" / "audio-tools");

  EXPECT_EQ(find_audio_tools().value(), resources);
  EXPECT_EQ(load_settings().audioToolsDir, chosen) << "the setting stays";
  Reply ready = invoke("audio_tools_ready", Json::object());
  ASSERT_TRUE(ready) << message_of(ready);
  EXPECT_EQ(*ready, Json(true));
}

TEST(AudioTools, WithoutAPassingCandidateAudioImportAsksForFFmpeg) {
  ToolsBed bed;
  // ffmpeg alone, and a pair whose ffprobe is another program.
  install_program(bed.home() / "resources" / "audio-tools", "ffmpeg", fake_program("ffmpeg"));
  bed.trusted(bed.home() / "chosen");
  // Runs without trouble but holds ffmpeg's text, so it fails as ffprobe. Each program is held to
  // its own digest.
  install_program(bed.home() / "chosen", "ffprobe", fake_program("ffmpeg"));
  bed.choose_in_settings(bed.home() / "chosen");

  EXPECT_FALSE(verify_audio_tools(bed.home() / "resources" / "audio-tools"));
  EXPECT_FALSE(verify_audio_tools(bed.home() / "chosen"));
  EXPECT_EQ(find_audio_tools().error().message, kNoTools);
  EXPECT_EQ(*invoke("audio_tools_ready", Json::object()), Json(false));

  set_ui_english(true);
  EXPECT_EQ(find_audio_tools().error().message,
            "Audio import needs FFmpeg. Install the ffmpeg package, or select a folder with "
            "ffmpeg in the Audio panel.");
  // The language outlives this bed, so it is put back for the tests that follow.
  set_ui_english(false);
}

TEST(AudioTools, WithoutBuiltInDigestsOnlyTheSystemIsTrusted) {
  ToolsBed bed;
  bed.env().unset("KX_FFMPEG_SHA256");
  bed.env().unset("KX_FFPROBE_SHA256");
  // The same pair passes elsewhere with the digests set. Without them a folder other than the
  // system's has nothing to be measured against.
  EXPECT_FALSE(verify_audio_tools(bed.trusted(bed.home() / "chosen")));
}

TEST(AudioTools, AFolderThatPassedIsKeptForTheRun) {
  ToolsBed bed;
  const stdfs::path resources = bed.trusted(bed.home() / "resources" / "audio-tools");
  ASSERT_EQ(find_audio_tools().value(), resources);
  // The second search still answers with the deleted folder, which shows that it reuses the
  // earlier result and doesn't check the files again.
  stdfs::remove_all(resources);
  EXPECT_EQ(find_audio_tools().value(), resources);
  // A run of the vanished program then fails plainly.
  Poisonable<std::optional<Child>> child;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(
      run_tool(child, cancel, resources / "ffprobe", {}, std::chrono::seconds(30)).error().message,
      kFailure);
}

TEST(AudioTools, TheSystemsProgramsAreTrustedWhenOnlyRootMayChangeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system check needs files owned by root";
  ToolsBed bed;
  const stdfs::path system = bed.trusted(bed.home() / "system");
  bed.env().unset("KX_FFMPEG_SHA256");  // no digests are asked of the system
  EXPECT_TRUE(verify_audio_tools(system));
  EXPECT_EQ(find_audio_tools().value(), system);

  struct Case {
    std::string what;
    std::function<void()> spoil;
  };
  // Each case breaks one condition of the system check. The link leads to a correct program and is
  // refused for being a link, and the failing answer prints a plausible version line but exits
  // with 1.
  const std::vector<Case> cases = {
      {"group may write", [&] { ::chmod((system / "ffprobe").c_str(), 0775); }},
      {"others may write", [&] { ::chmod((system / "ffmpeg").c_str(), 0757); }},
      {"owned by a user", [&] { ASSERT_EQ(::chown((system / "ffmpeg").c_str(), 1000, 0), 0); }},
      {"a link",
       [&] {
         install_program(bed.home() / "elsewhere", "ffprobe", fake_program("ffprobe"));
         stdfs::remove(system / "ffprobe");
         stdfs::create_symlink(bed.home() / "elsewhere" / "ffprobe", system / "ffprobe");
       }},
      {"another program's answer",
       [&] { install_program(system, "ffprobe", fake_program("ffmpeg")); }},
      {"a failing answer",
       [&] { install_program(system, "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5'\nexit 1\n"); }},
      {"ffprobe missing", [&] { stdfs::remove(system / "ffprobe"); }},
  };
  // The folder is rebuilt and must pass before each case spoils it, so one case can't hide behind
  // another's damage.
  for (const Case& c : cases) {
    stdfs::remove_all(system);
    bed.trusted(system);
    ASSERT_TRUE(verify_audio_tools(system)) << c.what;
    c.spoil();
    EXPECT_FALSE(verify_audio_tools(system)) << c.what;
  }
}

TEST(AudioTools, TheRealSystemFFmpegPasses) {
  ToolsBed bed;
  // Drops the bed's empty replacement so that the machine's own folder is the one examined.
  bed.env().unset("KX_FFMPEG_SYSTEM_DIR");
  if (!stdfs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "Debian's ffmpeg is not installed";
  EXPECT_TRUE(verify_audio_tools("/usr/bin"));
  EXPECT_EQ(find_audio_tools().value(), "/usr/bin");
}

TEST(AudioTools, TheWritersChoiceIsCheckedThenStored) {
  ToolsBed bed;
  // Cancelled: false, nothing changes.
  bed.dialogs.script_pick(std::nullopt);
  Reply cancelled = invoke("pick_audio_tools", Json::object());
  ASSERT_TRUE(cancelled) << message_of(cancelled);
  // A cancelled dialog is a successful false, kept apart from the error that a refused folder
  // gives.
  EXPECT_EQ(*cancelled, Json(false));
  EXPECT_EQ(load_settings().audioToolsDir, std::nullopt);

  // A folder of other programs: refused, nothing stored.
  install_program(bed.home() / "wrong", "ffmpeg", "#!/bin/sh\n");
  install_program(bed.home() / "wrong", "ffprobe", "#!/bin/sh\n");
  // The writer picks a file, and it is the folder around it that gets checked.
  bed.dialogs.script_pick(bed.home() / "wrong" / "ffmpeg");
  EXPECT_EQ(message_of(invoke("pick_audio_tools", Json::object())), kNotTrusted);
  EXPECT_EQ(load_settings().audioToolsDir, std::nullopt);
  EXPECT_EQ(find_audio_tools().error().message, kNoTools);

  // Any file of the trusted folder serves.
  const stdfs::path good = bed.trusted(bed.home() / "good");
  bed.dialogs.script_pick(good / "ffprobe");
  Reply picked = invoke("pick_audio_tools", Json::object());
  ASSERT_TRUE(picked) << message_of(picked);
  EXPECT_EQ(*picked, Json(true));
  // The folder is stored, not the picked ffprobe.
  EXPECT_EQ(load_settings().audioToolsDir, good);
  EXPECT_EQ(find_audio_tools().value(), good);
  const auto asked = bed.dialogs.asked();
  // The cancelled and the refused attempts count as well, since each of them opened a dialog.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Vælg FFmpeg");
}

}  // namespace
}  // namespace penvik::testing
