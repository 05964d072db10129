// Transcribing one WAV block with Gemini's interactions endpoint: the
// request, its retries with their waits, and the reading of the timed words
// of the answer. Blocks its thread for the whole exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

inline constexpr std::string_view kTranscribeModel = "gemini-3.5-transcribe";
inline constexpr std::uint64_t kBlockMaxMs = 60'000;
inline constexpr std::uint64_t kBlockMaxBytes = 12'582'912;

struct WordSegment {
  std::string text;
  std::optional<std::string> speaker;
  std::uint64_t start_ms = 0;  // from the start of the block
  std::uint64_t end_ms = 0;
  bool operator==(const WordSegment&) const = default;
};

// Told (retry, seconds) before a wait and (retry, 0) after it.
using RetryReporter = std::function<void(unsigned retry, std::uint64_t seconds)>;
// Sleeps one step of a wait; tests pass one that records instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds step);

// The request body, compact with keys in byte order; nothing for a block
// outside the limits or a language other than "da", "en" and "auto".
std::optional<std::string> transcription_body(std::string_view wav, std::uint64_t length_ms,
                                              std::string_view language);

// The wait a "retry-after" value asks for, in seconds (0 counts as 1, above
// 120 as 120); nothing when the value is not an optional "+" and digits.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value);

// One block: its words, or one finished message.
Result<std::vector<WordSegment>> transcribe_block(std::string_view wav, std::uint64_t length_ms,
                                                  std::string_view language,
                                                  const std::atomic<bool>& cancel,
                                                  const RetryReporter& report,
                                                  const Sleeper& sleep = sleep_for_real);

// The words of a 200 answer for a block of `block_ms`, or the invalid-answer
// message. Every letter and digit of the text must lie in a timed word.
Result<std::vector<WordSegment>> parse_transcription(const Json& answer, std::uint64_t block_ms);

// "12.480s" as milliseconds, rounded half away from zero and cut to the
// block; refused above the block's end plus 100 ms.
Result<std::uint64_t> parse_offset(const Json& value, std::uint64_t block_ms);

// Whether the UTF-8 text holds a letter or digit of any script.
bool has_alphanumeric(std::string_view text);

// The messages other parts of transcription show.
std::string transcription_stopped_message();
std::string invalid_transcription_message();

}  // namespace penvik
