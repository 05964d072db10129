/*
 * Runs a prepared recording through the transcription request block by block and answers the two
 * page commands. The command claims the job and hands it to transcribe_job, which cuts a span,
 * wraps its samples as a WAV, sends it, keeps the words the block owns and appends them to the
 * text so far. After each block the transcript, the completed count and the recovery text go into
 * the job and then to disk, and a later run picks up from the first two.
 */
#include "audio/transcription.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/providers.h"
#include "audio/prepare.h"
#include "audio/transcript.h"
#include "core/language.h"
#include "core/states.h"
#include "files/files.h"
#include "platform/credentials.h"

namespace penvik {
namespace {

constexpr std::uint64_t kBytesPerMs = 32;

std::mutex g_sleeper_mutex;
Sleeper g_sleeper;

// Returns a copy taken under the lock, so a run can sleep without holding the mutex.
Sleeper current_sleeper() {
  std::lock_guard lock(g_sleeper_mutex);
  return g_sleeper ? g_sleeper : Sleeper(sleep_for_real);
}

// Lowest byte first, as WAV wants: 16 gives 10 00 00 00. The braces build the string from a list
// of chars, so zero bytes are kept.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

// Adds the remainder test instead of b - 1, so a large `a` cannot overflow.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

Error not_gemini_error() {
  return Error(trs("Den valgte AI-forbindelse kan ikke transskribere lydfiler her endnu.",
                   "The selected AI connection cannot transcribe audio files here yet."));
}

Error provider_changed_error() {
  return Error(trs("AI-valget er ændret. Transskriptionen er stoppet.",
                   "The AI selection changed. Transcription stopped."));
}

Error no_segments_error() {
  return Error(trs("Ingen færdige lyddele endnu.", "No completed audio segments yet."));
}

Error language_changed_error() {
  return Error(trs(
      "Fortsæt med samme sprog som de færdige lyddele. Åbn optagelsen igen for at begynde forfra "
      "med et andet sprog.",
      "Continue with the language used for completed segments. Reopen the recording to start "
      "over with another language."));
}

// Reads the setting anew on each call; with no provider configured the comparison is false.
bool gemini_chosen() { return configured_provider() == Provider::gemini; }

void send_audio_progress(const ProgressChannel& channel, const AudioProgress& progress) {
  try {
    channel.send(audio_progress_json(progress));
  } catch (...) {
    // The page went away; the run goes on without it.
  }
}

}  // namespace

// A started block counts: 1,728,001 bytes give 2, and no bytes give 0.
std::uint64_t block_count(std::uint64_t data_bytes) { return ceil_div(data_bytes, kBlockBytes); }

// Block 1 of 2,000,000 bytes: start 1,728,000 and end 2,000,000, request from 1,696,000 to
// 2,000,000, which is 304,000 bytes or 9,500 ms. It owns the words starting from 54,000 up to
// 62,500 ms, and it is the last.
BlockSpan block_span(std::uint64_t index, std::uint64_t data_bytes) {
  BlockSpan b;
  b.start = index * kBlockBytes;
  b.end = std::min(b.start + kBlockBytes, data_bytes);
  // Block 0 has no context before it; the test keeps the unsigned subtraction from wrapping.
  b.request_start = b.start >= kContextBytes ? b.start - kContextBytes : 0;
  b.request_end = std::min(b.end + kContextBytes, data_bytes);
  b.request_ms = ceil_div(b.request_end - b.request_start, kBytesPerMs);
  b.own_from_ms = b.start / kBytesPerMs;
  // kBlockBytes is a whole 54,000 ms, so an inner block ends exactly where the next one begins and
  // no start time has two owners. Rounding up matters only at the end of the data, where a partial
  // millisecond still belongs to the last block.
  b.own_to_ms = ceil_div(b.end, kBytesPerMs);
  b.last = data_bytes <= b.start + kBlockBytes;
  return b;
}

std::string wav_block(std::string_view samples) {
  const auto n = static_cast<std::uint32_t>(samples.size());
  std::string out;
  out.reserve(44 + samples.size());
  // The RIFF size counts what follows its own 8 bytes: 36 more header bytes plus the samples. The
  // sizes are 32-bit, which a block of at most 56 s (1,792,000 bytes) stays far below.
  out += "RIFF" + le32(n + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16'000) +
         le32(32'000) + le16(2) + le16(16) + "data" + le32(n);
  out += samples;
  return out;
}

Json audio_progress_json(const AudioProgress& progress) {
  Json out = Json::object();
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["retry"] = progress.retry;
  out["waitSeconds"] = progress.waitSeconds;
  return out;
}

// Compares and stores under one lock. With no block completed any language replaces the stored
// one; after that "en" against a stored "da" is refused and the stored value stays.
Status check_resume_language(Poisonable<std::optional<std::string>>& language,
                             std::uint64_t completed, std::string_view requested) {
  auto stored = language.lock();
  if (!stored) return std::unexpected(audio_failure());
  if (completed != 0 && !(**stored && **stored == requested))
    return std::unexpected(language_changed_error());
  **stored = std::string(requested);
  return {};
}

// Compares addresses, not ids, so another job in the registry does not count as this one. A
// registry that cannot be locked counts as closed.
bool job_is_open(const AudioJob& job) {
  auto jobs = audio_state().jobs.lock();
  if (!jobs) return false;
  return std::any_of((*jobs)->begin(), (*jobs)->end(),
                     [&](const auto& entry) { return entry.second.get() == &job; });
}

// A stop is not an error once a block is finished: the loop breaks and the stored recovery text is
// returned as a success, with its notice inside. When the completed count already equals the
// total, the loop is skipped and that same text comes back.
Result<std::string> transcribe_job(const std::shared_ptr<AudioJob>& job,
                                   const std::string& language, const ProgressChannel& progress) {
  AudioJob& j = *job;
  if (!gemini_chosen()) return std::unexpected(not_gemini_error());
  {
    auto provider = j.provider.lock();
    if (!provider) return std::unexpected(audio_failure());
    **provider = Provider::gemini;
  }
  PreparedAudio prepared;
  {
    auto stored = j.prepared.lock();
    if (!stored || !**stored) return std::unexpected(audio_failure());
    // Copied so that the lock is not held through the network exchanges below.
    prepared = ***stored;
  }
  auto data = check_wav(j.folder / "audio.wav");
  if (!data) return std::unexpected(audio_failure());
  std::ifstream wav(j.folder / "audio.wav", std::ios::binary);
  if (!wav) return std::unexpected(audio_failure());

  const std::uint64_t total = block_count(data->size);
  const std::uint64_t first = j.completed.load();
  if (auto checked = check_resume_language(j.language, first, language); !checked)
    return std::unexpected(checked.error());
  // Sent before the first request so a resumed run shows its finished blocks at once.
  send_audio_progress(progress, {first, total, 0, 0});

  std::string working;
  if (first == 0) {
    working = transcript_heading();
  } else {
    // The text of the finished blocks, which new paragraphs are appended to.
    auto stored = j.transcript.lock();
    if (!stored) return std::unexpected(audio_failure());
    working = **stored;
  }

  const Sleeper sleep = current_sleeper();
  for (std::uint64_t i = first; i < total; ++i) {
    if (j.cancel.load()) break;
    // Asked again before each block, so no further audio goes out after the choice changes.
    // Finished blocks stay in the job.
    if (!gemini_chosen()) return std::unexpected(provider_changed_error());

    const BlockSpan span = block_span(i, data->size);
    std::string samples(span.request_end - span.request_start, '\0');
    // seekg does nothing on a stream marked as failed, so the state is reset first. Span positions
    // count from the first sample, hence the added data offset.
    wav.clear();
    wav.seekg(static_cast<std::streamoff>(data->offset + span.request_start));
    if (!wav || !wav.read(samples.data(), static_cast<std::streamsize>(samples.size())))
      return std::unexpected(audio_failure());
    std::string block = wav_block(samples);
    samples = std::string();

    auto words = transcribe_block(
        block, span.request_ms, language, j.cancel,
        [&](unsigned retry, std::uint64_t seconds) {
          // `done` stays at i while waiting, since block i is not finished yet.
          send_audio_progress(progress, {i, total, retry, seconds});
        },
        sleep);
    // A stop that lands between two blocks (or in the pause before a retry)
    // ends the run as one that lands while a block is on its way: the
    // finished blocks are kept and offered.
    if (!words && j.cancel.load() && i > 0) break;
    if (!words) return std::unexpected(words.error());
    // Closed while the block was in flight: nobody is left to save it.
    if (j.cancel.load() && !job_is_open(j)) break;

    // If a stop arrived while the answer was on its way and the job is still open, the block is
    // kept all the same; the check at the top of the loop then ends the run.
    std::vector<WordSegment> kept;
    const std::uint64_t base_ms = span.request_start / kBytesPerMs;
    for (WordSegment& word : *words) {
      // Word times count from the request, context included. In block 1 the base is 53,000 ms: a
      // word at 600 lies at 53,600 and is dropped, being block 0's to keep, while one at 1,000
      // lies at 54,000 and is kept.
      const std::uint64_t at = base_ms + word.start_ms;
      if (at >= span.own_from_ms && at < span.own_to_ms) kept.push_back(std::move(word));
    }
    write_block(span.request_start, prepared.name, static_cast<std::size_t>(i), kept, working);
    {
      // The transcript is stored before the count goes up, so a run that reads the count finds
      // text that covers it.
      auto stored = j.transcript.lock();
      if (!stored) return std::unexpected(audio_failure());
      **stored = working;
    }
    j.completed.store(i + 1);
    // Marked complete only with the last block; until then the notice heads the text.
    std::string text = recovery_text(prepared, span.last, working);
    {
      auto recovery = j.recovery.lock();
      if (!recovery) return std::unexpected(audio_failure());
      **recovery = std::move(text);
    }
    send_audio_progress(progress, {i + 1, total, 0, 0});
    {
      auto recovery = j.recovery.lock();
      if (!recovery || !**recovery) return std::unexpected(audio_failure());
      // A failed write ends the run with an error, but the count is already raised, so a later run
      // starts at the next block.
      if (!write_atomic(j.folder / "recovery.md", ***recovery))
        return std::unexpected(audio_failure());
    }
  }

  auto recovery = j.recovery.lock();
  if (!recovery) return std::unexpected(audio_failure());
  // Reached with nothing stored when the run stopped before its first block or the recording has
  // no samples.
  if (!**recovery || (**recovery)->empty()) return std::unexpected(no_segments_error());
  return ***recovery;
}

// `ready` needs both Gemini as the provider and a stored key; the other branches only choose which
// explanation the page shows, the last one for no provider at all.
Json audio_support_json() {
  const std::optional<Provider> provider = configured_provider();
  // Only whether a key is there matters; the key goes at once.
  const bool has_key = read_credential(kCredentialGemini).has_value();
  bool ready = false;
  std::string detail;
  if (provider == Provider::gemini && has_key) {
    ready = true;
    detail =
        trs("Lyden sendes til Gemini med din nøgle fra Google AI Studio. Din kvote og eventuelle "
            "betaling gælder.",
            "Audio is sent to Gemini using your Google AI Studio key. Your quota and any billing "
            "apply.");
  } else if (provider == Provider::gemini) {
    detail = trs("Gemini mangler din nøgle. Indsæt den under AI-hjælp i indstillingerne.",
                 "Gemini needs your key. Add it under AI help in Settings.");
  } else if (provider == Provider::codex) {
    detail = trs("Lydimport gennem ChatGPT er ikke færdig i appen endnu. Gemini kan skrive lydfiler "
                 "ud: vælg det under AI-hjælp i indstillingerne, hvis du vil bruge det.",
                 "Audio import through ChatGPT is not ready in the app yet. Gemini can transcribe "
                 "audio files: choose it under AI help in Settings if you want to use it.");
  } else if (provider) {
    const std::string name(provider_name(*provider));
    detail = trs(name + " kan ikke skrive lydfiler ud her. Det kan Gemini: vælg det under AI-hjælp i "
                        "indstillingerne, hvis du vil bruge det.",
                 name + " can't transcribe audio files here. Gemini can: choose it under AI help in "
                        "Settings if you want to use it.");
  } else {
    detail = trs("AI-hjælp er ikke sat op. Lydfiler skrives ud af Gemini med din egen nøgle: vælg "
                 "Gemini under AI-hjælp i indstillingerne.",
                 "AI help isn't set up. Audio files are transcribed by Gemini with your own key: "
                 "choose Gemini under AI help in Settings.");
  }
  Json out = Json::object();
  write_provider(out, "provider", provider);
  out["ready"] = ready;
  out["detail"] = detail;
  return out;
}

namespace {

Reply audio_transcribe(const CallContext& ctx, const Json& args) {
  auto job = claim_window_job(ctx.window, string_argument(args, "id"));
  if (!job) return std::unexpected(job.error());
  // Declared outside the try, so it lives until the function returns, also when an exception is
  // turned into the failure message.
  BusyRelease release{**job};
  try {
    auto text = transcribe_job(*job, string_argument(args, "language"), ctx.progress);
    if (!text) return std::unexpected(text.error());
    return Json(std::move(*text));
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

Reply audio_support(const CallContext&, const Json&) {
  try {
    return audio_support_json();
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

}  // namespace

void register_audio_transcription_commands() {
  bind_command("audio_transcribe", audio_transcribe);
  bind_command("audio_support", audio_support);
}

void set_transcription_sleeper_for_testing(Sleeper sleep) {
  // An empty `sleep` brings back real sleeping. A run already under way keeps the sleeper it
  // copied at its start.
  std::lock_guard lock(g_sleeper_mutex);
  g_sleeper = std::move(sleep);
}

}  // namespace penvik
