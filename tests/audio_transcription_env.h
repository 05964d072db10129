// Test bed of transcription through the dispatcher: Debian's ffmpeg prepares
// recordings made here, the fake web service answers as Gemini on loopback,
// the key is in a credential store of the test's own and the dialogs are
// scripted. Calls can be left running while others are made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/prepare.h"
#include "audio/recovery.h"
#include "audio/tools.h"
#include "audio/transcription.h"
#include "document_env.h"
#include "fake_provider_env.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"
#include "shell/dialogs_fake.h"

namespace penvik::testing {

inline constexpr const char* kTranscriptionKey = "AIza-blocks-key-7e2a";

inline std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

inline std::string le32_bytes(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A 16 kHz mono 16-bit WAV whose samples are `data_bytes` bytes of a pattern
// that differs from block to block.
inline std::string pcm_wav(std::uint64_t data_bytes) {
  std::string samples(data_bytes, '\0');
  for (std::uint64_t i = 0; i + 1 < data_bytes; i += 2) {
    const auto v = static_cast<std::uint16_t>((i / 2 * 7) % 4001);
    samples[i] = static_cast<char>(v & 0xff);
    samples[i + 1] = static_cast<char>(v >> 8);
  }
  return "RIFF" + le32_bytes(static_cast<std::uint32_t>(36 + data_bytes)) + "WAVEfmt " +
         le32_bytes(16) + std::string("\x01\x00\x01\x00", 4) + le32_bytes(16000) +
         le32_bytes(32000) + std::string("\x02\x00\x10\x00", 4) + "data" +
         le32_bytes(static_cast<std::uint32_t>(data_bytes)) + samples;
}

inline bool have_ffmpeg() {
  return stdfs::exists("/usr/bin/ffmpeg") && stdfs::exists("/usr/bin/ffprobe");
}

// A call left running: its progress records and, once there, its answer.
struct RunningCall {
  std::mutex mutex;
  std::vector<Json> progress;
  std::optional<Reply> answer;
  std::vector<Json> records() {
    std::lock_guard lock(mutex);
    return progress;
  }
};

class TranscriptionBed : public DocumentBed {
 public:
  TranscriptionBed() : scoped_(dialogs) {
    static const bool registered = [] {
      register_audio_job_commands();
      register_audio_tool_commands();
      register_audio_prepare_commands();
      register_audio_transcription_commands();
      register_audio_recovery_commands();
      return true;
    }();
    (void)registered;
    env().set("KX_TEST", "1");
    env().unset("KX_AI");
    env().unset("KX_FFMPEG_SYSTEM_DIR");
    set_audio_resource_tools_for_testing(home() / "no-resources");
    reset_audio_state_for_testing();
    set_credential_store_for_testing(&store);
    (void)store.write(kCredentialGemini, "Gemini API", kTranscriptionKey);
    choose_provider("gemini");
  }
  ~TranscriptionBed() {
    // Runs still going end before the bed goes.
    reset_audio_state_for_testing();
    set_transcription_sleeper_for_testing({});
    set_credential_store_for_testing(nullptr);
    set_audio_resource_tools_for_testing(std::nullopt);
  }

  // Starts the fake service; false (with the reason) when it cannot run.
  bool serve(std::string* why) {
    if (!FakeProvider::available()) {
      *why = "fake_provider not built (cpp-httplib)";
      return false;
    }
    server.emplace();
    if (!server->error().empty()) {
      *why = server->error();
      return false;
    }
    server->point(env(), "KX_GEMINI_URL");
    return true;
  }
  void answers(Json list) {
    server->scenario(
        Json{{"interactionsKey", kTranscriptionKey}, {"interactions", std::move(list)}});
  }

  void choose_provider(std::optional<std::string> id) {
    Settings s = load_settings();
    s.aiProvider = std::move(id);
    ASSERT_TRUE(write_settings(s));
  }

  // The recording written to the library, opened and prepared by ffmpeg.
  std::string prepared(const std::string& name, const std::string& bytes) {
    write_bytes(library() / name, bytes);
    return prepare(library() / name);
  }
  std::string prepare(const stdfs::path& recording) {
    dialogs.script_pick(recording);
    Reply opened = invoke("pick_audio", Json::object());
    EXPECT_TRUE(opened && opened->is_string()) << message_of(opened);
    if (!opened || !opened->is_string()) return "";
    const std::string id = opened->get<std::string>();
    Reply ready = invoke("audio_prepare", Json{{"id", id}});
    EXPECT_TRUE(ready) << message_of(ready);
    return id;
  }
  stdfs::path folder(const std::string& id) const { return data() / "audio-jobs" / id; }

  // A call through the dispatcher with a progress channel, left running.
  std::shared_ptr<RunningCall> start(std::string_view name, const Json& args,
                                     std::string_view window = "main") {
    auto call = std::make_shared<RunningCall>();
    CallContext ctx;
    ctx.window = std::string(window);
    ctx.progress.send_fn = [call](const Json& record) {
      std::lock_guard lock(call->mutex);
      call->progress.push_back(record);
    };
    const bool known = dispatch_command(name, args, std::move(ctx), [call](Reply r) {
      std::lock_guard lock(call->mutex);
      call->answer = std::move(r);
    });
    EXPECT_TRUE(known) << name;
    return call;
  }
  Reply finish(const std::shared_ptr<RunningCall>& call) {
    if (!run_until(
            [&] {
              std::lock_guard lock(call->mutex);
              return call->answer.has_value();
            },
            120'000))
      return fail("no answer");
    std::lock_guard lock(call->mutex);
    return *call->answer;
  }
  // Waits until the service has seen `n` requests.
  bool requested(std::size_t n) {
    return wait_for([&] { return server->requests().size() >= n; });
  }
  // Like run_until, for a condition no event of the main loop announces.
  template <typename Pred>
  static bool wait_for(Pred done) {
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool held = run_until(done, 60'000);
    g_source_remove(tick);
    return held;
  }

  Reply transcribe(const std::string& id, const std::string& language = "da",
                   std::vector<Json>* progress = nullptr) {
    auto call =
        start("audio_transcribe", Json{{"id", id}, {"language", language}, {"progress", 1}});
    Reply r = finish(call);
    if (progress) *progress = call->records();
    return r;
  }

  ScriptedDialogs dialogs;
  FakeCredentialStore store;
  std::optional<FakeProvider> server;

 private:
  ScopedDialogsForTesting scoped_;
};

inline Json progress_of(std::uint64_t done, std::uint64_t total, std::uint64_t retry = 0,
                        std::uint64_t wait = 0) {
  return audio_progress_json({done, total, retry, wait});
}

}  // namespace penvik::testing
