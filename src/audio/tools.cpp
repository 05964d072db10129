/*
 * Decides which folder's ffmpeg and ffprobe may run, and provides the file hash this rests on.
 * find_audio_tools takes the settings' folder, the resource folder and the system folder in that
 * order, passes each to verify_audio_tools and stores the first that passes in the shared audio
 * state, where later calls find it. The system folder is judged by ownership, permissions and the
 * version answer, the others by digest. pick_audio_tools puts a folder of the user's through the
 * same check, then saves it and replaces the stored one.
 */
#include "audio/tools.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "audio/jobs.h"
#include "core/command.h"
#include "core/language.h"
#include "core/states.h"
#include "platform/hash.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "shell/dialogs.h"

#ifndef PENVIK_FFMPEG_SHA256
#define PENVIK_FFMPEG_SHA256 ""
#endif
#ifndef PENVIK_FFPROBE_SHA256
#define PENVIK_FFPROBE_SHA256 ""
#endif

namespace penvik {
namespace {

namespace fs = std::filesystem;

// Guards g_resource_override, which the test setter writes and resource_folder reads.
std::mutex g_resource_mutex;
std::optional<fs::path> g_resource_override;  // tests only

bool testing() { return std::getenv("KX_TEST") != nullptr; }

// A test double's value, read only under KX_TEST.
std::optional<std::string> test_value(const char* name) {
  if (!testing()) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string trusted_digest(bool probe) {
  if (auto v = test_value(probe ? "KX_FFPROBE_SHA256" : "KX_FFMPEG_SHA256")) return *v;
  return probe ? PENVIK_FFPROBE_SHA256 : PENVIK_FFMPEG_SHA256;
}

fs::path system_folder() {
  if (auto v = test_value("KX_FFMPEG_SYSTEM_DIR")) return *v;
  return "/usr/bin";
}

std::optional<fs::path> resource_folder() {
  {
    std::lock_guard lock(g_resource_mutex);
    // The override is used as it is; "resources/audio-tools" is not appended to it.
    if (g_resource_override) return *g_resource_override;
  }
  std::error_code ec;
  // The link names the running program itself, whatever the working directory: a program at
  // /opt/app/main gives /opt/app/resources/audio-tools.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path() / "resources" / "audio-tools";
}

Error no_tools_error() {
  return Error(trs(
      "Lydimport kræver FFmpeg. Installér pakken ffmpeg, eller vælg en mappe med ffmpeg i "
      "Lyd-panelet.",
      "Audio import needs FFmpeg. Install the ffmpeg package, or select a folder with ffmpeg in "
      "the Audio panel."));
}

Error chosen_folder_error() {
  return Error(trs("Filerne er hverken systemets FFmpeg eller den kontrollerede build.",
                   "The files are neither the system's FFmpeg nor the verified build."));
}

bool digest_matches(const fs::path& file, bool probe) {
  auto digest = file_sha256(file);
  const std::string trusted = trusted_digest(probe);
  // Both values must be 64 digits long, so a failed hash or a trusted value of another length
  // matches nothing. The comparison is exact and file_sha256 writes lowercase, so the trusted
  // digest must be lowercase too.
  return digest && digest->size() == 64 && trusted.size() == 64 && *digest == trusted;
}

// A program the package manager installed: a regular file of root's that
// only root may write, which answers "-version" as the FFmpeg program does.
bool system_program_ok(const fs::path& file, std::string_view name) {
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the regular-file test. These checks come
  // before the program is started: mode 0755 owned by root passes, 0775 fails on the group's write
  // bit.
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  // The child slot and the flag are local and the flag is never set, so no job can cancel this
  // run; it has the 30 seconds given here.
  Poisonable<std::optional<Child>> child;
  const std::atomic<bool> never{false};
  auto out = run_tool(child, never, file, {"-version"}, std::chrono::seconds(30));
  if (!out) return false;
  // Only the first line counts, and it must begin with the program's own name, so ffprobe placed
  // under the name ffmpeg is refused.
  const std::string first_line = out->substr(0, out->find('\n'));
  return first_line.starts_with(std::string(name) + " version");
}

bool is_system_folder(const fs::path& folder) {
  // Both sides are resolved, so a link to the system folder gets the system check and not the
  // digest check.
  auto a = canonical_path(folder);
  auto b = canonical_path(system_folder());
  return a && b && same_path(*a, *b);
}

}  // namespace

Result<std::string> file_sha256(const fs::path& path, const std::atomic<bool>* cancel) {
  // O_CLOEXEC keeps the descriptor out of programs that are started while the file is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(audio_failure());
  // The context frees itself on each return, but the descriptor is closed by hand after the loop;
  // errors inside the loop must therefore leave by break, not by return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(65536);
  while (ok) {
    // Tested before each block, so a cancel takes effect after at most one more read of 64 KiB.
    if (cancel != nullptr && cancel->load()) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is repeated; it is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
    return std::unexpected(audio_failure());
  return hex_lower(digest.data(), length);
}

bool verify_audio_tools(const fs::path& folder) {
  if (is_system_folder(folder)) {
    return system_program_ok(folder / "ffmpeg", "ffmpeg") &&
           system_program_ok(folder / "ffprobe", "ffprobe");
  }
  // ffprobe is not read once ffmpeg failed.
  return digest_matches(folder / "ffmpeg", false) && digest_matches(folder / "ffprobe", true);
}

Result<fs::path> find_audio_tools() {
  // Held through the checks: a second caller waits and gets the stored folder.
  auto tools = audio_state().tools.lock();
  if (!tools) return std::unexpected(audio_failure());
  // A stored folder is returned without a new check.
  if (**tools) return ***tools;
  std::vector<fs::path> candidates;
  // The user's choice comes before the other two. A candidate that fails is passed over silently,
  // so a chosen folder that no longer passes does not block the rest.
  if (auto chosen = load_settings().audioToolsDir) candidates.push_back(*chosen);
  if (auto resources = resource_folder()) candidates.push_back(*resources);
  candidates.push_back(system_folder());
  for (const fs::path& folder : candidates) {
    if (verify_audio_tools(folder)) {
      **tools = folder;
      return folder;
    }
  }
  // A failure is not stored, so the next call tries the candidates again, for instance after the
  // package was installed.
  return std::unexpected(no_tools_error());
}

namespace {

Reply audio_tools_ready(const CallContext&, const Json&) {
  try {
    // No usable folder answers false and not an error. The first call does the full checks, which
    // may hash or start the programs.
    return Json(find_audio_tools().has_value());
  } catch (...) {
    return std::unexpected(audio_failure());
  }
}

Reply pick_audio_tools(const CallContext&, const Json&) {
  // Programs have no extension here: any file shown, only its folder is used.
  OpenFileRequest request;
  request.title = trs("Vælg FFmpeg", "Select FFmpeg");
  auto picked = dialogs().pick_file(request);
  // A cancelled dialog and a failed one both answer false and change nothing.
  if (!picked || !*picked) return Json(false);
  const fs::path folder = (*picked)->parent_path();
  if (folder.empty()) return std::unexpected(audio_failure());
  bool passed = false;
  try {
    passed = verify_audio_tools(folder);
  } catch (...) {
    return std::unexpected(audio_failure());
  }
  if (!passed) return std::unexpected(chosen_folder_error());
  // The settings are loaded afresh so that the other fields are kept. They are written before the
  // stored folder changes, so a failed write leaves the folder in use as it was.
  Settings settings = load_settings();
  settings.audioToolsDir = folder;
  if (auto written = write_settings(settings); !written) return std::unexpected(written.error());
  // Without this, find_audio_tools would go on returning a folder stored earlier in the run.
  auto tools = audio_state().tools.lock();
  if (!tools) return std::unexpected(audio_failure());
  **tools = folder;
  return Json(true);
}

}  // namespace

void register_audio_tool_commands() {
  bind_command("audio_tools_ready", audio_tools_ready);
  bind_command("pick_audio_tools", pick_audio_tools);
}

// Takes effect only while no folder is stored, since find_audio_tools returns a stored one first.
void set_audio_resource_tools_for_testing(std::optional<fs::path> folder) {
  std::lock_guard lock(g_resource_mutex);
  g_resource_override = std::move(folder);
}

}  // namespace penvik
