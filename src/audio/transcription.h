// Transcribing a prepared recording block by block: audio.wav is cut into
// 54-second blocks, each sent with one second of its neighbours on either
// side, the words that start inside the block are kept, and recovery.md is
// rewritten after every block so that a stop loses at most the block in
// flight. A later run continues from the next block with the same language.
// Also "audio_support": whether the chosen provider can transcribe at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/jobs.h"
#include "audio/transcribe.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

inline constexpr std::uint64_t kBlockBytes = 1'728'000;  // 54 s of 16 kHz 16-bit mono
inline constexpr std::uint64_t kContextBytes = 32'000;   // 1 s on either side

// Where block `index` of `data_bytes` of samples lies, in bytes of the data
// chunk and in milliseconds.
struct BlockSpan {
  std::uint64_t start = 0;          // the block's own first byte
  std::uint64_t end = 0;            // its own end, cut to the data
  std::uint64_t request_start = 0;  // with the context before it
  std::uint64_t request_end = 0;    // with the context after it
  std::uint64_t request_ms = 0;     // the request's length, rounded up
  std::uint64_t own_from_ms = 0;    // words starting in [own_from_ms, own_to_ms) are kept
  std::uint64_t own_to_ms = 0;
  bool last = false;
  bool operator==(const BlockSpan&) const = default;
};
std::uint64_t block_count(std::uint64_t data_bytes);
BlockSpan block_span(std::uint64_t index, std::uint64_t data_bytes);

// The samples as a complete 16 kHz mono 16-bit PCM WAV file.
std::string wav_block(std::string_view samples);

// The record sent on the progress channel after each block and around each
// wait before a retry.
struct AudioProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t retry = 0;
  std::uint64_t waitSeconds = 0;
};
Json audio_progress_json(const AudioProgress& progress);

// A resumed run must keep the language of the blocks already done; the
// requested language is stored when it may go on.
Status check_resume_language(Poisonable<std::optional<std::string>>& language,
                             std::uint64_t completed, std::string_view requested);

// Whether the registry still holds this very job (false once it was closed).
bool job_is_open(const AudioJob& job);

// Transcribes the job from its next block: the whole recovery text, or one
// finished message. The caller holds `busy`; the run never clears it. Blocks.
Result<std::string> transcribe_job(const std::shared_ptr<AudioJob>& job,
                                   const std::string& language, const ProgressChannel& progress);

// {provider, ready, detail}: whether the chosen provider can transcribe.
Json audio_support_json();

// Binds "audio_transcribe" and "audio_support".
void register_audio_transcription_commands();

// Tests only: the waits before a retry go to `sleep` (none: real sleeping).
void set_transcription_sleeper_for_testing(Sleeper sleep);

}  // namespace penvik
