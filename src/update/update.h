// The portable edition's self-update: a thread that asks the maker's service
// for the manifest, and the download and minisign check of a newer version.
// A verified file waits in a private cache folder as PENDING_UPDATE until the
// program ends. The installed edition is updated the way it was installed
// and starts no thread; so does a development build.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace penvik {

// A Semantic Versioning 2.0.0 version.
struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
// Exactly major.minor.patch with optional "-pre" and "+build"; no "v".
std::optional<SemVersion> parse_semver(std::string_view text);
// Precedence, with the build metadata as the last tie-break (none lowest).
std::strong_ordering compare_semver(const SemVersion& a, const SemVersion& b);

// Whether the manifest's version (leading "v" characters allowed) is newer
// than `own`; false when either is not a version.
bool manifest_version_newer(std::string_view manifest_version, std::string_view own);

// This copy's entry in the manifest and the word of its file names.
struct UpdateEdition {
  std::string key;   // "linux-x86_64-portable"
  std::string word;  // "portable"
};
// The portable edition's; none for an installed copy or a development build.
std::optional<UpdateEdition> update_edition();

struct PendingUpdate {
  std::string version;  // as the manifest wrote it
  std::filesystem::path path;
  std::string signature;  // the signature text, to verify again before use
};
// A copy of PENDING_UPDATE.
std::optional<PendingUpdate> pending_update();

// The public key the downloads are checked with, as Base64 of the key file:
// the build's PENVIK_UPDATE_PUBLIC_KEY, or under test KX_UPDATE_KEY. Empty
// when there is none.
std::string update_public_key();

// The address prefix every download must begin with: the service base and "/".
std::string update_download_prefix();

// The folder the verified files are kept in (created 0700 when written).
std::filesystem::path update_folder();

// The request settings of one round (time limit, user agent, test CA).
HttpRequest update_request_template();

// One round: nothing, or the error text for the log (after "opdatering: ").
std::optional<std::string> check_for_update(const HttpRequest& client);

// Downloads, verifies and stores one version; nothing, or the error text.
std::optional<std::string> fetch_and_verify_update(const HttpRequest& client,
                                                   const std::string& version,
                                                   const std::string& url,
                                                   const std::string& signature,
                                                   const std::string& edition_word);

// Settings check and one round; answers the wait before the next.
std::chrono::seconds update_round();

// The thread body: 15 s, then rounds with their waits. `waiting` hears of each
// wait before it starts; `go_on` is asked after it, false ends the loop.
struct UpdateLoopHooks {
  std::function<void(std::chrono::seconds)> waiting;
  std::function<bool()> go_on;
};
void update_check_thread(const UpdateLoopHooks& hooks = {});

// Set-up: starts the thread once, in the portable edition with a public key.
void start_update_check();
// Whether this copy checks for updates at all: the portable edition with a
// public key. The setting acts only then.
bool updates_can_run();

// The last step of the program's end: takes PENDING_UPDATE and, in the
// portable edition, verifies the stored file again and puts it in place of
// the program file, which stays beside it as "<file>.old" until the next
// start. Asked for by "install_update_now", the new program is then started
// with "--efter-opdatering". Every outcome is logged; nothing is reported.
void install_pending_update();

// Binds "update_ready": the pending version, or null.
void register_update_commands();

// Tests only.
void clear_pending_update_for_testing();

}  // namespace penvik
