/*
 * Moves a transcript kept as recovery text into a Markdown file of the user's, either from an open
 * job or from a folder left under audio-jobs. For an open job the text comes from the job's memory
 * and goes beside the recording or to a path from the save dialog. For a left folder the id is
 * first checked against a fresh listing, and the text is then read from disk. Both routes create
 * the file through write_new_atomic, and the recovery copy on disk is removed only after that
 * write succeeded.
 */
#include "audio/recovery.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "audio/jobs.h"
#include "audio/tools.h"
#include "core/command.h"
#include "core/datafolder.h"
#include "core/json.h"
#include "core/language.h"
#include "core/states.h"
#include "core/text.h"
#include "document/document.h"
#include "files/files.h"
#include "platform/paths.h"
#include "shell/dialogs.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Bounds the search in save_beside, so a folder full of earlier transcripts ends in an error and
// not in an endless loop.
constexpr int kMaxNumberedName = 999;
// The first line of a recovery text holds a JSON object between this prefix of 12 bytes and the
// suffix of 4; recovered_file_name relies on their sum.
constexpr std::string_view kLinePrefix = "<!-- kx:lyd ";
constexpr std::string_view kLineSuffix = " -->";

Error file_exists_error() {
  return Error(
      trs("Filen findes allerede. Vælg et nyt navn, så den eksisterende tekst bliver bevaret.",
          "The file already exists. Choose a new name to keep the existing text."));
}

Error chosen_write_error() {
  return Error(
      trs("Transskriptionen kunne ikke gemmes. Vælg en mappe med plads og skriverettigheder.",
          "Could not save the transcript. Choose a writable folder with enough space."));
}

Error beside_write_error() {
  return Error(trs(
      "Transskriptionen kunne ikke gemmes ved lydfilen. Kontrollér plads og skriverettigheder.",
      "Could not save the transcript beside the audio. Check disk space and write permissions."));
}

Error recording_changed_error() {
  return Error(trs("Optagelsen er ændret eller flyttet. Vælg den igen.",
                   "The recording changed or moved. Select it again."));
}

// Tells a taken name from every other write failure: write_chosen then asks for a new name, and
// save_beside tries the next number.
bool already_exists(const SaveError& error) {
  return error.kind == SaveError::Kind::Io && error.os_error == EEXIST;
}

// The save dialog for a transcript; none when cancelled.
Result<std::optional<fs::path>> ask_where(const std::string& owner, std::string title,
                                          std::string name) {
  // Three outcomes: an error when the dialog failed, an empty optional when the user cancelled or
  // the path came back empty, and otherwise the path. Callers must test both levels before using
  // it.
  SaveFileRequest request;
  request.owner = owner;
  request.title = std::move(title);
  request.filter = {"Markdown", {"md"}};
  request.default_name = std::move(name);
  auto chosen = dialogs().pick_save_path(request);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::optional<fs::path>();
  return chosen;
}

// Creates the chosen file; an existing one is kept whatever the dialog asked.
Status write_chosen(const fs::path& path, std::string_view text) {
  // That the file exists is learned from the write's own error, not from a check before it, so a
  // file that appears in between is still noticed.
  auto written = write_new_atomic(path, text);
  if (written) return {};
  if (already_exists(written.error())) return std::unexpected(file_exists_error());
  return std::unexpected(chosen_write_error());
}

Reply written_answer(const fs::path& path) {
  // The same converted string goes to allow_path and into the answer, so the page gets exactly the
  // path that was allowed.
  const std::string text = path_to_page(path.native());
  allow_path(text);
  return Json(text);
}

// Beside the recording, still the one that was transcribed: the first free
// of stem.transskription.md, stem.transskription-2.md ... -999.md.
Result<fs::path> save_beside(AudioJob& job, std::string_view text) {
  std::optional<PreparedAudio> prepared;
  {
    // The preparation is copied in its own scope, so the lock is released before the recording is
    // hashed, which can take long for a large file.
    auto stored = job.prepared.lock();
    if (!stored || !**stored) return std::unexpected(audio_failure());
    prepared = **stored;
  }
  // The path is compared first because it is cheap. A recording that no longer resolves is
  // reported as missing; one that now resolves elsewhere, for instance through a link, is reported
  // as changed.
  auto canonical = canonical_path(job.recording);
  if (!canonical) return std::unexpected(recording_missing_error());
  if (!same_path(*canonical, job.recording)) return std::unexpected(recording_changed_error());
  // Reads the whole recording. Setting the job's cancel flag stops the hash, and the save then
  // ends with audio_failure() before anything is written.
  auto stamp = file_sha256(job.recording, &job.cancel);
  if (!stamp) return std::unexpected(stamp.error());
  // The same path can hold new contents, so the digest must equal the one stamped at preparation;
  // otherwise the transcript could land beside a recording it does not belong to.
  if (*stamp != prepared->stamp) return std::unexpected(recording_changed_error());

  const fs::path folder = job.recording.parent_path();
  // Only the last extension is dropped: "talk.final.m4a" gives the stem "talk.final" and the file
  // "talk.final.transskription.md".
  const std::string stem = job.recording.stem().native();
  if (folder.empty() || stem.empty()) return std::unexpected(audio_failure());
  // The first name carries no number. With "talk.transskription.md" and "talk.transskription-2.md"
  // present, n = 1 and n = 2 fail as existing and n = 3 creates "talk.transskription-3.md".
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    const std::string name =
        stem + (n == 1 ? ".transskription.md" : ".transskription-" + std::to_string(n) + ".md");
    const fs::path target = folder / name;
    auto written = write_new_atomic(target, text);
    if (written) return target;
    // A full disk or a missing permission would fail for the other numbers too, so only a taken
    // name continues the loop.
    if (!already_exists(written.error())) return std::unexpected(beside_write_error());
  }
  return std::unexpected(audio_failure());
}

Reply save_transcript(const CallContext& ctx, const Json& args) {
  auto found = claim_window_job(ctx.window, string_argument(args, "id"));
  if (!found) return std::unexpected(found.error());
  AudioJob& job = **found;
  // The guard stands outside the try block, so the claim on the job lasts through the dialog, the
  // write and the catch below.
  BusyRelease release{job};
  try {
    // The text is copied under the lock and the lock dropped at once, because the save dialog may
    // stay open for a long time.
    std::string text;
    {
      auto recovery = job.recovery.lock();
      if (!recovery || !**recovery || (**recovery)->empty())
        return std::unexpected(audio_failure());
      text = ***recovery;
    }
    fs::path written;
    // A missing "elsewhere" counts as false, which saves beside the recording.
    if (args.value("elsewhere", false)) {
      auto chosen =
          ask_where(ctx.window, trs("Gem transskription", "Save transcript"), "Transskription.md");
      if (!chosen) return std::unexpected(chosen.error());
      // Cancelling answers null and leaves recovery.md and the text in memory, so the user can
      // save later.
      if (!*chosen) return Json(nullptr);
      if (auto ok = write_chosen(**chosen, text); !ok) return std::unexpected(ok.error());
      written = **chosen;
    } else {
      auto beside = save_beside(job, text);
      if (!beside) return std::unexpected(beside.error());
      written = *beside;
    }
    // Reached only once the transcript is written. A failed removal is ignored because the save
    // itself succeeded; the leftover would then be listed as unsaved when the job is no longer
    // open.
    std::error_code ignored;
    fs::remove(job.folder / "recovery.md", ignored);
    return written_answer(written);
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

Reply audio_discard(const CallContext& ctx, const Json& args) {
  auto job = find_window_job(ctx.window, string_argument(args, "id"));
  if (!job) return std::unexpected(job.error());
  if ((*job)->busy.load()) return std::unexpected(audio_failure());
  // The file goes first and the text in memory last: if the removal fails, the job still has its
  // transcript. A recovery.md that does not exist is no error for fs::remove.
  std::error_code ec;
  fs::remove((*job)->folder / "recovery.md", ec);
  if (ec) return std::unexpected(audio_failure());
  auto recovery = (*job)->recovery.lock();
  if (!recovery) return std::unexpected(audio_failure());
  (*recovery)->reset();
  return Json(nullptr);
}

Reply audio_recoveries(const CallContext&, const Json&) {
  Json out = Json::array();
  for (const std::string& id : list_audio_recoveries()) out.push_back(id);
  return out;
}

Reply audio_recover(const CallContext& ctx, const Json& args) {
  try {
    // The id is resolved through recovery_folder before any file is touched, so the read and the
    // later removal stay within a listed folder.
    auto folder = recovery_folder(string_argument(args, "id"));
    if (!folder) return std::unexpected(folder.error());
    std::ifstream in(*folder / "recovery.md", std::ios::binary);
    std::ostringstream bytes;
    // Streaming an empty file inserts no characters and sets the fail bit, so an empty recovery.md
    // is refused along with an unreadable one.
    if (!in || !(bytes << in.rdbuf())) return std::unexpected(audio_failure());
    const std::string text = bytes.str();
    if (!is_utf8(text)) return std::unexpected(audio_failure());
    auto chosen =
        ask_where(ctx.window, trs("Gem gendannet transskription", "Save recovered transcript"),
                  recovered_file_name(text));
    if (!chosen) return std::unexpected(chosen.error());
    // Cancelling leaves the folder as it was, and the transcript is listed again next time.
    if (!*chosen) return Json(nullptr);
    if (auto ok = write_chosen(**chosen, text); !ok) return std::unexpected(ok.error());
    // The whole folder is removed, not only recovery.md, and only after the write. If that fails,
    // the user still gets the saved path and the entry stays in the listing.
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return written_answer(**chosen);
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

Reply audio_forget_recovery(const CallContext&, const Json& args) {
  auto folder = recovery_folder(string_argument(args, "id"));
  if (!folder) return std::unexpected(folder.error());
  // Unlike in audio_recover, a failed removal is reported here, since removing the folder is all
  // that was asked.
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) {
    return fail(trs("Den ugemte transskription kunne ikke slettes. Prøv igen.",
                    "The unsaved transcript could not be deleted. Try again."));
  }
  return Json(nullptr);
}

}  // namespace

std::optional<std::string> scan_recovery_dir(const fs::path& entry,
                                             const std::set<std::string, std::less<>>& open_ids) {
  const std::string name = path_to_page(entry.filename().native());
  // The name is tested before the disk is touched. Ids of open jobs are left out because those
  // jobs still own their folders.
  if (!is_job_id(name) || open_ids.contains(name)) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow links, so a recovery.md that is a link, a folder or absent does
  // not count as a transcript.
  const fs::file_status status = fs::symlink_status(entry / "recovery.md", ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  return name;
}

std::vector<std::string> list_audio_recoveries() {
  std::vector<std::string> out;
  auto data = data_folder();
  if (!data) return out;
  std::set<std::string, std::less<>> open_ids;
  // The job table is locked only while the ids are copied, not during the walk through the folder.
  if (auto jobs = audio_state().jobs.lock()) {
    for (const auto& entry : **jobs) open_ids.insert(entry.first);
  }
  std::error_code ec;
  // A folder that cannot be opened, such as one not yet created, gives an empty list and not an
  // error. A walk that fails midway returns the ids found so far.
  fs::directory_iterator it(*data / "audio-jobs", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto id = scan_recovery_dir(it->path(), open_ids)) out.push_back(std::move(*id));
  }
  return out;
}

Result<fs::path> recovery_folder(std::string_view id) {
  if (!is_job_id(id)) return std::unexpected(audio_failure());
  // Membership in a fresh listing also rejects the ids of open jobs, so recovering or forgetting
  // cannot delete a folder that a job is using.
  const auto listed = list_audio_recoveries();
  if (std::find(listed.begin(), listed.end(), id) == listed.end())
    return std::unexpected(audio_failure());
  auto data = data_folder();
  if (!data) return std::unexpected(audio_failure());
  // The parent is resolved first, so that the comparison below fails only when the job's own
  // folder leads elsewhere. Without this, a data folder reached through a link would make every id
  // fail.
  auto jobs = canonical_path(*data / "audio-jobs");
  if (!jobs) return std::unexpected(audio_failure());
  const fs::path folder = *jobs / std::string(id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
    return std::unexpected(audio_failure());
  auto canonical = canonical_path(folder);
  if (!canonical || !same_path(*canonical, folder)) return std::unexpected(audio_failure());
  return folder;
}

std::string recovered_file_name(std::string_view text) {
  const std::string fallback = "Transskription.md";
  std::string_view line = text.substr(0, text.find('\n'));
  // Accepts a first line that ends in CRLF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // 16 is the prefix's 12 bytes plus the suffix's 4. A line of 15 could match both by sharing the
  // one space between them, and cutting both off would then remove more than the line holds.
  if (line.size() < 16 || !line.starts_with(kLinePrefix) || !line.ends_with(kLineSuffix))
    return fallback;
  line.remove_prefix(kLinePrefix.size());
  line.remove_suffix(kLineSuffix.size());
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return fallback;
  auto audio = parsed->find("audio");
  if (audio == parsed->end() || !audio->is_string()) return fallback;
  const std::string& name = audio->get_ref<const std::string&>();
  // The name comes from the file's text, so one with a separator or colon is refused and cannot
  // point the dialog to another folder.
  if (name.find_first_of("/\\:") != std::string::npos) return fallback;
  const fs::path path(name);
  if (!path.has_filename() || name == "." || name == "..") return fallback;
  // An "audio" value of "interview.m4a" gives "interview.transskription.md".
  const std::string stem = path.stem().string();
  if (stem.empty()) return fallback;
  return stem + ".transskription.md";
}

void register_audio_recovery_commands() {
  bind_command("save_transcript", save_transcript);
  bind_command("audio_discard", audio_discard);
  bind_command("audio_recoveries", audio_recoveries);
  bind_command("audio_recover", audio_recover);
  bind_command("audio_forget_recovery", audio_forget_recovery);
}

}  // namespace penvik
