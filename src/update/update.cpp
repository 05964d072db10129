/*
 * Looks for a newer version in the background, downloads and verifies it, and later swaps it in
 * for the running program file. start_update_check starts a thread that alternates between waiting
 * and update_round; a round reads the manifest, and fetch_and_verify_update stores the file and
 * records it in g_pending. install_pending_update takes that record and verifies the stored bytes
 * again before the swap. g_pending is shared between threads and is reached under its mutex. In
 * the checking functions a returned text is a fault for the log, and an empty optional means there
 * was none, not that an update was found.
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/endpoints.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/clock.h"
#include "platform/desktop_entry.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "update/minisign.h"
#include "windows/autostart.h"
#include "windows/quit.h"

#ifndef PENVIK_UPDATE_PUBLIC_KEY
// A build can define the key from outside; in update_public_key a test key, when present, goes
// before it.
#define PENVIK_UPDATE_PUBLIC_KEY ""
#endif

namespace penvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kManifestPath = "/opdatering/latest.json";
constexpr std::size_t kManifestCap = 65'536;
// 100 MiB. It limits the download and also the reading back at install time, so the two should
// change together.
constexpr std::size_t kDownloadCap = 104'857'600;
constexpr auto kFirstWait = 15s;
// Six hours, after a round without a fault or with checking switched off; a fault shortens the
// wait to the ten minutes below.
constexpr auto kQuietWait = 21'600s;
constexpr auto kRetryWait = 600s;

// Held just long enough to copy, set or clear g_pending, and not during network or file work.
std::mutex g_pending_mutex;
std::optional<PendingUpdate> g_pending;  // PENDING_UPDATE

struct Platform {
  std::string signature;
  std::string url;
};

struct Manifest {
  std::string version;
  std::map<std::string, Platform> platforms;
};

// A record of two string-valued or object-valued fields, given as an object
// (unknown keys skipped) or as an array in field order.
template <typename Read>
bool read_fields(const Json& j, const std::array<const char*, 2>& names, Read&& read) {
  if (j.is_array()) {
    if (j.size() != 2) return false;
    return read(0, j[0]) && read(1, j[1]);
  }
  if (!j.is_object()) return false;
  // Goes by the order of `names`, not of the object, so the index tells `read` which field it has.
  // A missing field fails the whole record.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = j.find(names[i]);
    if (it == j.end() || !read(i, *it)) return false;
  }
  return true;
}

std::optional<Platform> read_platform(const Json& j) {
  Platform p;
  const bool ok = read_fields(j, {"signature", "url"}, [&](std::size_t i, const Json& v) {
    if (!v.is_string()) return false;
    (i == 0 ? p.signature : p.url) = v.get<std::string>();
    return true;
  });
  if (!ok) return std::nullopt;
  return p;
}

std::optional<Manifest> read_manifest(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  Manifest m;
  const bool ok = read_fields(*parsed, {"version", "platforms"}, [&](std::size_t i, const Json& v) {
    if (i == 0) {
      if (!v.is_string()) return false;
      m.version = v.get<std::string>();
      return true;
    }
    if (!v.is_object()) return false;
    for (const auto& [key, entry] : v.items()) {
      auto platform = read_platform(entry);
      // One malformed platform entry rejects the whole manifest, even when it belongs to an
      // edition other than this one.
      if (!platform) return false;
      m.platforms[key] = std::move(*platform);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return m;
}

std::string_view without_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// False for an empty text; numeric_part relies on that, as std::stoull throws when there are no
// digits.
bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so std::stoull
  // cannot overflow. A twenty-digit number is refused even where it would fit. "0" passes, "01"
  // does not.
  if (!ascii_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

// Splits at the dots: "rc.1" gives "rc" and "1". An empty part fails, and so do "rc..1", "rc." and
// an empty text. `numbers_plain` is set for pre-release parts and left off for build parts, where
// "01" is allowed.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numbers_plain) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-';
        }))
      return std::nullopt;
    // A numeric pre-release identifier has no leading zero.
    if (numbers_plain && ascii_digits(part) && part.size() > 1 && part[0] == '0')
      return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = ascii_digits(a), bn = ascii_digits(b);
  // Compared as text of digits, so length is no limit and nothing can overflow. "9" is below "10"
  // because it is shorter.
  if (an && bn) {
    // Numerically: without leading zeros the longer is larger.
    const std::string_view as =
        std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bs =
        std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = as.size() <=> bs.size(); c != 0) return c;
    if (auto c = as <=> bs; c != 0) return c;
    // Equal numbers are told apart by their leading zeros: "01" ranks above "1". This can matter
    // for build parts, as pre-release parts have no such zeros.
    return a.size() <=> b.size();
  }
  // A number ranks below a word, so "1" comes before "rc".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When the shared parts are equal the longer list is larger: "rc" comes before "rc.1".
  return a.size() <=> b.size();
}

// The first fault of bytes that are not UTF-8, in the words the log uses.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Limits for the second byte, narrowed for four lead bytes. After E0 and F0 the raised lower
    // limit shuts out overlong forms, after ED the lowered upper limit shuts out surrogates, and
    // after F4 it stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    auto invalid = [&](std::size_t len) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
             std::to_string(i);
    };
    // No width was set, so the byte cannot start a character: a stray continuation byte, C0, C1 or
    // F5 and above.
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      // The text ends inside a character, which is worded differently from a wrong byte. The bytes
      // 41 E2 82 give "incomplete" from index 1; 41 E2 28 give an invalid sequence of 1 byte from
      // index 1.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

std::string status_text(int status) { return "http status: " + std::to_string(status); }

// Whatever is not too_large is called interrupted, so the caller has to rule out a complete body
// first.
std::string body_fault(HttpBody state) {
  return state == HttpBody::too_large ? "svaret er for stort" : "svaret blev afbrudt";
}

// The private folder: made 0700, and refused when it is a link or someone
// else's.
std::optional<std::string> prepare_folder(const stdfs::path& folder) {
  (void)make_dirs(folder.parent_path(), 0700);
  // A folder left from an earlier run is no failure here; what stands at that path is examined
  // next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return folder.string() + ": " + std::strerror(errno);
  // lstat looks at the link itself, so a link to a folder fails the S_ISDIR test. chmod follows
  // links and therefore comes after this test.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return folder.string() + ": mappen er ikke programmets egen";
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return folder.string() + ": " + std::strerror(errno);
  return std::nullopt;
}


// The minisign check of a downloaded file: the signature over `bytes` with
// the program's key, and a trusted comment naming this version and edition.
std::optional<std::string> verify_update_bytes(std::string_view bytes, const std::string& version,
                                               const std::string& signature,
                                               const std::string& edition_word) {
  // The key is Base64 around the whole two-line minisign text, whose second line is Base64 again.
  // This undoes the outer layer and parse_minisign_public_key the inner one. The strict decoder
  // refuses white space, hence the trimming.
  const auto key_text = base64_decode_strict(trim_white_space(update_public_key()));
  if (!key_text) return "den offentlige nøgle kunne ikke læses";
  if (auto fault = utf8_fault(*key_text)) return *fault;
  const auto key = parse_minisign_public_key(*key_text);
  if (!key) return key.error().message;

  // The manifest's signature is wrapped the same way, around the four lines of a signature file.
  const auto decoded = base64_decode_strict(trim_white_space(signature));
  if (!decoded) return "signaturen kunne ikke læses";
  if (auto fault = utf8_fault(*decoded)) return *fault;
  const auto parsed = parse_minisign_signature(*decoded);
  if (!parsed) return parsed.error().message;
  if (!minisign_verify(*key, *parsed, bytes)) return "signaturen passer ikke";

  const std::string plain_version(without_leading_v(version));
  // Version "v1.4.0" with the word "portable" gives "file:Penvik_1.4.0_x64-portable". A correctly
  // signed file of an older version, offered under a newer number, does not carry this name and is
  // refused.
  const std::string expected = "file:Penvik_" + plain_version + "_x64-" + edition_word;
  bool named = false;
  // The comment is a row of fields parted by tabs, and one of them must equal the expected name in
  // full. Searching for it as a substring would also accept a longer name that contains it.
  for (std::string_view rest = parsed->trusted_comment;;) {
    const std::size_t tab = rest.find('\t');
    if (trim_white_space(rest.substr(0, tab)) == expected) named = true;
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!named) return "signaturen hører til en anden version eller udgave";
  return std::nullopt;
}

}  // namespace

std::optional<SemVersion> parse_semver(std::string_view text) {
  SemVersion v;
  // The build part is cut off before the dash is looked for, since it may hold dashes itself:
  // "1.2.3+a-b" has no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = numeric_part(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVersion& a, const SemVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A pre-release ranks below its release.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build parts count as a last resort, unlike in Semantic Versioning's own precedence: "1.2.0+2"
  // ranks above "1.2.0+1", and both rank above "1.2.0".
  return compare_lists(a.build, b.build);
}

// A version that does not parse, on either side, counts as not newer, and so do an equal and an
// older one. Leading "v"s are dropped from the manifest's version but not from the program's own.
bool manifest_version_newer(std::string_view manifest_version, std::string_view own) {
  const auto latest = parse_semver(without_leading_v(manifest_version));
  const auto mine = parse_semver(own);
  return latest && mine && compare_semver(*latest, *mine) == std::strong_ordering::greater;
}

// The key finds the entry in the manifest; the word goes into the stored file's name and the name
// expected in the signature. Without an edition nothing is downloaded or installed.
std::optional<UpdateEdition> update_edition() {
  if (!is_portable()) return std::nullopt;
  return UpdateEdition{"linux-x86_64-portable", "portable"};
}

// Hands out a copy, so the caller can go on using it while another thread replaces or takes the
// record.
std::optional<PendingUpdate> pending_update() {
  std::lock_guard lock(g_pending_mutex);
  return g_pending;
}

void clear_pending_update_for_testing() {
  std::lock_guard lock(g_pending_mutex);
  g_pending.reset();
}

std::string update_public_key() {
  if (auto key = test_update_key()) return *key;
  return PENVIK_UPDATE_PUBLIC_KEY;
}

// The closing slash matters to the prefix test in check_for_update: without it, a longer host or
// path name that begins the same way would match.
std::string update_download_prefix() { return service_endpoint(Service::maker).base + "/"; }

stdfs::path update_folder() { return user_cache_dir() / kAppIdentifier / "opdatering"; }

HttpRequest update_request_template() {
  // The manifest request and the download both start from a copy of this and add their own URL and
  // size cap. The 300 seconds thus apply to each of them.
  HttpRequest r;
  r.time_limit = 300s;
  r.user_agent = std::string("PenVik/") + kProductVersion;
  r.ca_file = service_endpoint(Service::maker).ca_file;
  return r;
}

std::optional<std::string> check_for_update(const HttpRequest& client) {
  const std::string own_version = kProductVersion;
  HttpRequest request = client;
  request.url = service_endpoint(Service::maker).base + std::string(kManifestPath);
  request.body_cap = kManifestCap;
  auto response = http_exchange(request);
  if (!response) return "manifest: " + response.error().message;
  // A redirect is not followed; it fails like an error status.
  if (response->status >= 300) return "manifest: " + status_text(response->status);
  auto text = http_body_text(*response);
  if (!text) return "manifest: " + text.error().message;

  // From here to the download, a reason not to update is no fault: an unreadable manifest, no
  // newer version, no entry for this edition or a URL outside the prefix gives an empty result.
  // update_round then waits six hours instead of ten minutes.
  const auto edition = update_edition();
  if (!edition) return std::nullopt;
  const auto manifest = read_manifest(*text);
  if (!manifest) return std::nullopt;
  if (!manifest_version_newer(manifest->version, own_version)) return std::nullopt;
  const auto entry = manifest->platforms.find(edition->key);
  if (entry == manifest->platforms.end()) return std::nullopt;
  if (!entry->second.url.starts_with(update_download_prefix())) return std::nullopt;
  {
    // The inner block releases the lock before fetch_and_verify_update, which takes the same
    // non-recursive mutex. A version already waiting is not fetched again; a different one goes on
    // and replaces it.
    std::lock_guard lock(g_pending_mutex);
    if (g_pending && g_pending->version == manifest->version) return std::nullopt;
  }
  return fetch_and_verify_update(client, manifest->version, entry->second.url,
                                 entry->second.signature, edition->word);
}

std::optional<std::string> fetch_and_verify_update(const HttpRequest& client,
                                                   const std::string& version,
                                                   const std::string& url,
                                                   const std::string& signature,
                                                   const std::string& edition_word) {
  HttpRequest request = client;
  request.url = url;
  request.body_cap = kDownloadCap;
  auto response = http_exchange(request);
  if (!response) return "hent: " + response.error().message;
  if (response->status >= 300) return "hent: " + status_text(response->status);
  if (response->body_state != HttpBody::complete)
    return "hent: " + body_fault(response->body_state);
  const std::string& bytes = response->body;

  // Verified in memory before anything reaches the disk, so a refused download leaves no file
  // behind.
  if (auto fault = verify_update_bytes(bytes, version, signature, edition_word)) return *fault;
  const stdfs::path folder = update_folder();
  if (auto fault = prepare_folder(folder)) return *fault;
  // The version becomes part of a file name. check_for_update has had it parsed by then, which
  // leaves letters, digits, dots, dashes and "+", but no slash. A leading "v" stays in the name.
  const stdfs::path path = folder / ("penvik-" + version + "-" + edition_word);
  if (auto written = write_atomic(path, bytes, {}, 0600); !written)
    return written.error().message();

  write_log("opdatering " + version + " hentet og efterprøvet");
  {
    std::lock_guard lock(g_pending_mutex);
    // Recorded once the file is in place, with the signature kept for the second check at install
    // time.
    g_pending = PendingUpdate{version, path, signature};
  }
  // Sent after the record is set and the lock released, so a listener that asks "update_ready"
  // finds the version and does not block on the mutex.
  emit_event("update-ready", Json(version));
  return std::nullopt;
}

std::chrono::seconds update_round() {
  // Settings are loaded anew in each round, so switching checks on or off takes effect at the next
  // one without a restart.
  if (!load_settings().checkUpdates) return kQuietWait;
  if (auto fault = check_for_update(update_request_template())) {
    write_log("opdatering: " + *fault);
    return kRetryWait;
  }
  return kQuietWait;
}

void update_check_thread(const UpdateLoopHooks& hooks) {
  std::chrono::seconds wait = kFirstWait;
  for (;;) {
    // The deadline is fixed before the hook is called, so time spent in the hook counts towards
    // the wait.
    const std::int64_t deadline = monotonic_ms() + std::chrono::milliseconds(wait).count();
    if (hooks.waiting) hooks.waiting(wait);
    sleep_until_monotonic(deadline);
    // Asked after the sleep and before the round, so a stop comes before any network work. Without
    // this hook the loop runs until the process ends.
    if (hooks.go_on && !hooks.go_on()) return;
    wait = update_round();
  }
}

bool updates_can_run() { return update_edition() && !update_public_key().empty(); }

void start_update_check() {
  static std::once_flag once;
  // Tested outside call_once, so a call made while updates cannot run does not use up the flag,
  // and a later call can still start the thread.
  if (!updates_can_run()) return;
  std::call_once(
      once, [] { spawn_guarded_thread("opdatering", [] { update_check_thread(); }).detach(); });
}

namespace {

// The portable edition swaps its own program file. The stored file is
// checked once more and the new program is written from the bytes that were
// checked, so a file changed in the cache after the download never runs.
void install_portable_update(const PendingUpdate& pending, const std::string& edition_word,
                             bool restart) {
  const auto exe = running_program_file();
  if (!exe) return;
  FileSystem& fs = file_system();

  auto bytes = read_whole_file(pending.path, nullptr, kDownloadCap);
  if (!bytes) {
    write_log("opdatering: " + pending.path.string() + ": " + std::strerror(bytes.error()));
    return;
  }
  if (auto fault = verify_update_bytes(*bytes, pending.version, pending.signature, edition_word)) {
    write_log("opdatering: " + *fault);
    return;
  }

  // The former program is kept beside the new one as ".old", so it can be put back if writing
  // fails. After a successful swap it stays there until the next swap removes it.
  stdfs::path old = *exe;
  old += ".old";
  (void)fs.unlink(old);
  // The new file gets the program file's permissions.
  unsigned mode = 0755;
  // Read before the rename, while the path still leads to the current program. The mask keeps the
  // permission bits and drops the file type; 0755 serves when stat fails.
  if (auto st = fs.stat(*exe)) mode = st->st_mode & 07777;
  // Linux lets a running program's file be renamed, and the process goes on with it under the new
  // name. This frees the program's path for the new file.
  if (auto moved = fs.rename(*exe, old); !moved) {
    write_log(std::string("FEJL opdatering: exe'en kunne ikke flyttes: ") +
              std::strerror(moved.error()));
    return;
  }
  if (auto written = write_new_atomic(*exe, *bytes, mode); !written) {
    (void)fs.rename(old, *exe);
    const SaveError& e = written.error();
    // An error number of 0 means the system gave no reason, so the error's own text is used.
    const std::string why = e.os_error != 0 ? std::strerror(e.os_error) : e.detail;
    write_log("FEJL opdatering: den nye exe kunne ikke lægges ind: " + why);
    return;
  }
  (void)fs.unlink(pending.path);
  write_log("opdatering " + pending.version + " lagt ind (flytbar udgave)");
  if (restart) {
    ChildSpec spec;
    // The path was taken before the swap and now leads to the new program.
    spec.argv = {exe->string(), "--efter-opdatering"};
    // Not started: the writer starts the program by hand.
    (void)start_detached(spec);
  }
}

}  // namespace

void register_update_commands() {
  // Gives the same version that the "update-ready" event carries, or null when nothing waits, for
  // a caller that was not listening then.
  bind_command("update_ready", [](const CallContext&, const Json&) -> Reply {
    auto pending = pending_update();
    return pending ? Json(pending->version) : Json(nullptr);
  });
}

void install_pending_update() {
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(g_pending_mutex);
    // Taken and emptied in one step under the lock, so a second call finds nothing to install. The
    // record is gone even when the install fails; a later check can then download the version
    // again.
    pending = std::exchange(g_pending, std::nullopt);
  }
  if (!pending) return;
  const bool restart = restart_after_update();
  // Only the portable edition checks for updates; an installed copy is
  // updated the way it was installed.
  const auto edition = update_edition();
  if (!edition) return;
  install_portable_update(*pending, edition->word, restart);
}

}  // namespace penvik
