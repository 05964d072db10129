/*
 * Turns a job's recording into a checked audio.wav that the page can play. The recording is
 * hashed, probed with ffprobe, converted with ffmpeg to 16 kHz mono 16-bit sound, measured and
 * hashed again, in that order, and a failure at any of these steps ends the preparation. The
 * result is opened to the page and stored in the job only after the checks have passed. The
 * command claims the job first, and prepare_job gives the claim back however it ends.
 */
#include "audio/prepare.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include "audio/tools.h"
#include "core/command.h"
#include "core/datafolder.h"
#include "core/json.h"
#include "core/language.h"
#include "platform/paths.h"
#include "shell/asset_scheme.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Six hours: 6 x 3600.
constexpr double kMaxSeconds = 21600.0;
// 16,000 samples a second x 2 bytes x 1 channel; it holds only for the format check_wav accepts.
constexpr double kBytesPerSecond = 32000.0;

// Covers a file without sound as well as one with several tracks.
Error one_track_error() {
  return Error(trs("Vælg en fil med ét lydspor.", "Choose a file with one audio track."));
}

Error duration_error() {
  return Error(trs("Optagelsen skal være højst seks timer og have en læsbar varighed.",
                   "The recording must be at most six hours with a readable duration."));
}

// Lowest byte first: 80 3E 00 00 reads as 0x3E80, which is 16000.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Walks the chunks up to "data" and answers where the samples start and how many bytes they take.
// The length field in the RIFF header is not consulted; the real file length sets the bounds.
Result<WavData> check_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(audio_failure());
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return std::unexpected(audio_failure());
  const auto length = static_cast<std::uint64_t>(end);
  in.seekg(0);
  std::array<unsigned char, 12> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size()) ||
      std::string_view(reinterpret_cast<char*>(head.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(head.data()) + 8, 4) != "WAVE") {
    return std::unexpected(audio_failure());
  }
  std::uint64_t pos = 12;
  // Set by "fmt ", which must therefore come before "data".
  bool accepted = false;
  for (;;) {
    std::array<unsigned char, 8> header{};
    in.seekg(static_cast<std::streamoff>(pos));
    // A file that ends before "data" is refused here. Each round moves at least 8 bytes on, so the
    // walk ends.
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
      return std::unexpected(audio_failure());
    const std::string_view id(reinterpret_cast<char*>(header.data()), 4);
    // Held in 64 bits, so adding a size near 4 GiB to the position cannot wrap and slip past the
    // bound below.
    const std::uint64_t size = le32(header.data() + 4);
    const std::uint64_t body = pos + 8;
    if (body + size > length) return std::unexpected(audio_failure());
    if (id == "fmt ") {
      if (size < 16) return std::unexpected(audio_failure());
      std::array<unsigned char, 16> fmt{};
      if (!in.read(reinterpret_cast<char*>(fmt.data()), fmt.size()))
        return std::unexpected(audio_failure());
      // Uncompressed PCM (1), one channel, 16000 Hz, 16 bits. A longer "fmt " is fine; its first
      // 16 bytes decide.
      accepted = le16(fmt.data()) == 1 && le16(fmt.data() + 2) == 1 &&
                 le32(fmt.data() + 4) == 16000 && le16(fmt.data() + 14) == 16;
    } else if (id == "data") {
      // An odd size would split a 16-bit sample. Size 0 passes here and is refused by the duration
      // check in prepare_job.
      if (!accepted || size % 2 != 0) return std::unexpected(audio_failure());
      return WavData{body, size};
    }
    // Chunks start at even offsets: a 5-byte chunk at 36 is followed by the next at 36 + 8 + 5 + 1
    // = 50.
    pos = body + size + (size % 2);
  }
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "12.5s" is refused. "inf", "nan" and negative values do
  // parse, and the caller has to rule them out.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects `busy` to be claimed already. Holding the job by value keeps its folder in place until
// the work is done, even if the window closes meanwhile.
Result<PreparedAudio> prepare_job(std::shared_ptr<AudioJob> job, const std::string& id) {
  BusyRelease release{*job};
  auto tools = find_audio_tools();
  if (!tools) return std::unexpected(tools.error());
  auto first_stamp = file_sha256(job->recording, &job->cancel);
  if (!first_stamp) return std::unexpected(audio_failure());

  const std::string recording = job->recording.string();
  // The protocol whitelist keeps ffprobe to local files, even when the recording refers to other
  // addresses.
  auto probed = run_tool(*job, *tools / "ffprobe",
                         {"-v", "error", "-protocol_whitelist", "file", "-show_entries",
                          "stream=codec_type:format=duration", "-of", "json", recording},
                         std::chrono::seconds(30));
  if (!probed) return std::unexpected(probed.error());
  auto parsed = parse_json(*probed);
  if (!parsed) return std::unexpected(audio_failure());
  const Json& probe = *parsed;
  if (!probe.is_object() || !probe.contains("streams") || !probe["streams"].is_array())
    return std::unexpected(audio_failure());
  const auto& streams = probe["streams"];
  const auto audio = std::count_if(streams.begin(), streams.end(), [](const Json& s) {
    return s.is_object() && s.contains("codec_type") && s["codec_type"] == "audio";
  });
  // Other kinds of streams do not matter: a video with one audio track passes.
  if (streams.empty() || audio != 1) return std::unexpected(one_track_error());
  std::optional<double> seconds;
  // ffprobe writes the duration as text in its JSON; anything else leaves `seconds` empty and ends
  // in duration_error.
  if (probe.contains("format") && probe["format"].is_object() &&
      probe["format"].contains("duration") && probe["format"]["duration"].is_string()) {
    seconds = parse_seconds(probe["format"]["duration"].get<std::string>());
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kMaxSeconds)
    return std::unexpected(duration_error());

  const fs::path wav = job->folder / "audio.wav";
  // Made by the program, so that the tool writes into a file of the owner's
  // alone (it keeps the mode of a file it overwrites).
  prepare_private_file(wav);
  // The cut at 21601 seconds lies one second above the maximum, so an overlong track comes out too
  // long and is refused below, instead of being shortened to a length that would pass.
  auto converted = run_tool(
      *job, *tools / "ffmpeg",
      {"-nostdin",  "-hide_banner", "-loglevel", "error", "-xerror",   "-y",  "-protocol_whitelist",
       "file",      "-i",           recording,   "-map",  "0:a:0",     "-vn", "-ac",
       "1",         "-ar",          "16000",     "-c:a",  "pcm_s16le", "-t",  "21601",
       wav.string()},
      std::chrono::seconds(300));
  if (!converted) return std::unexpected(converted.error());
  auto data = check_wav(wav);
  if (!data) return std::unexpected(data.error());
  const double duration = static_cast<double>(data->size) / kBytesPerSecond;
  // Two percent, but at least 3 seconds: a 60-second recording may differ by 3, one of 600 seconds
  // by 12. A larger gap means that the conversion lost or added sound.
  const double tolerance = std::max(*seconds * 0.02, 3.0);
  if (duration <= 0 || duration > kMaxSeconds || std::abs(duration - *seconds) > tolerance)
    return std::unexpected(audio_failure());

  // The stamp must belong to the audio that audio.wav holds.
  auto second_stamp = file_sha256(job->recording, &job->cancel);
  if (!second_stamp || *second_stamp != *first_stamp) return std::unexpected(audio_failure());
  // A cancel that came after ffmpeg ended had no tool to stop, so it is caught here, before the
  // file is opened to the page.
  if (job->cancel.load()) return std::unexpected(audio_failure());
  if (!job->recording.has_filename()) return std::unexpected(audio_failure());

  PreparedAudio prepared;
  prepared.id = id;
  prepared.name = path_to_page(job->recording.filename().native());
  prepared.duration = duration;
  prepared.playbackPath = path_to_page(wav.native());
  prepared.stamp = *first_stamp;
  asset_allow_list().allow(wav, false);
  // Without it the recording still transcribes; the player shows its own error.
  if (auto address = playback_server().address_for(wav)) prepared.playbackAddress = *address;
  // Kept in the job too, so later commands can read the result without preparing again.
  auto stored = job->prepared.lock();
  if (!stored) return std::unexpected(audio_failure());
  **stored = prepared;
  return prepared;
}

namespace {

Reply audio_prepare(const CallContext& ctx, const Json& args) {
  const std::string id = string_argument(args, "id");
  auto job = claim_window_job(ctx.window, id);
  if (!job) return std::unexpected(job.error());
  // The claim is released while an exception unwinds prepare_job, so the job can be tried again
  // after this failure.
  try {
    auto prepared = prepare_job(std::move(*job), id);
    if (!prepared) return std::unexpected(prepared.error());
    return prepared_audio_json(*prepared);
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

}  // namespace

void register_audio_prepare_commands() { bind_command("audio_prepare", audio_prepare); }

}  // namespace penvik
