// Preparing a recording: ffprobe checks it has one audio track and a readable
// duration of at most six hours, ffmpeg converts that track to 16 kHz mono
// 16-bit PCM (audio.wav in the job folder), and the result is checked against
// the probed duration and stamped with the recording's SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/jobs.h"
#include "core/result.h"

namespace penvik {

struct WavData {
  std::uint64_t offset = 0;  // where the data chunk's samples start
  std::uint64_t size = 0;    // bytes of samples
};

// The data chunk of a PCM WAV file of 1 channel, 16,000 Hz and 16 bits;
// audio_failure() for anything else.
Result<WavData> check_wav(const std::filesystem::path& path);

// A decimal number as ffprobe writes a duration; nothing when unreadable.
std::optional<double> parse_seconds(std::string_view text);

// The preparation of a job whose `busy` the caller claimed; clears `busy` as
// its last act, whatever the outcome. Blocks: for the blocking pool.
Result<PreparedAudio> prepare_job(std::shared_ptr<AudioJob> job, const std::string& id);

// Binds "audio_prepare".
void register_audio_prepare_commands();

}  // namespace penvik
