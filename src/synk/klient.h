// The client side of the sync server's protocol: where the address and the
// device token come from, the one HTTP set-up every request uses, the
// messages a failed request turns into, the records the server sends and one
// call per endpoint. Every call blocks; none runs on the interface thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "synk/db.h"
#include "synk/kerne/records.h"

namespace penvik::synk {

inline constexpr std::string_view kSynkUserAgent = "PenVik/0.2.35";
inline constexpr std::size_t kSynkJsonCap = 10'485'760;
inline constexpr std::size_t kSynkBlobCap = 20'971'520;
// The event stream has no overall time limit, so one line may not grow
// without end either.
inline constexpr std::size_t kSynkEventLineCap = 65'536;
// What a stream's lines may cost: a burst of this many, then this many a
// second. A server that sends more (a flood of "data: 1") is left, and the
// listener waits before it connects again.
inline constexpr double kSynkEventBurst = 200;
inline constexpr double kSynkEventsPerSecond = 20;

struct SynkClient {
  std::string server;  // no trailing "/"
  std::string token;   // empty: no Authorization header
  // The settings every request starts from (time limit, user agent, cap).
  HttpRequest agent;
};

struct SynkConfig {
  std::string server;
  std::string token;
};

// The stored server address (meta `server`) and the device token from the
// credential store, or why there is none.
Result<SynkConfig> synk_config(SynkDb& db);

// A client for `server` and `token`: 60 s for each whole exchange, the
// program's user agent, system CAs, no redirects followed.
SynkClient synk_agent(std::string_view server, std::string_view token);

// Opens synk.sqlite, reads the configuration and closes it again before any
// request is made.
Result<SynkClient> synk_client();

// The message of an answer whose status the caller did not expect.
std::string synk_request_error(const HttpResponse& response);

// "Ingen forbindelse til synkroniseringsserveren: " and the description.
std::string synk_no_connection(std::string_view description);

// One request as every endpoint makes it: URL = server + `path`, the bearer
// token, the given headers and body. A failure is the no-connection message;
// a status is an answer. `cap` bounds the body kept.
Result<HttpResponse> synk_send(const SynkClient& client, std::string_view method,
                               std::string_view path, std::vector<HttpHeader> headers = {},
                               std::string body = {}, std::size_t cap = kSynkJsonCap);

// The body of an answer with an expected status as text, or the
// no-connection message when it could not be read whole.
Result<std::string> synk_body_text(const HttpResponse& response);

// Records. Each reader refuses a missing required key, a repeated key and a
// value of the wrong kind with "Uventet svar fra synkroniseringsserveren: ".
struct Changes {
  std::vector<Entry> entries;
  std::uint64_t seq = 0;
  bool more = false;
};

struct CommitRequest {
  std::string path;
  std::uint64_t base_rev = 0;
  std::optional<std::string> hash;  // none: delete the path
  std::uint64_t size = 0;
};

struct CommitResult {
  bool ok = false;
  std::optional<Entry> entry;  // ok: the path's new state; else the server's, if any
};

struct Trashed {
  std::string path;
  std::uint64_t rev = 0;
  std::string device;
  std::int64_t deleted = 0;  // seconds since 1970
  std::string hash;
  std::uint64_t size = 0;
};

struct PairingCode {
  std::string code;
  std::int64_t expires = 0;
};

struct DeviceToken {
  std::string id;
  std::string token;
};

Result<Entry> read_entry(const Json& value);
Result<Changes> read_changes(std::string_view text);
Result<CommitResult> read_commit_result(std::string_view text);
Result<std::vector<Trashed>> read_trash(std::string_view text);
Result<PairingCode> read_pairing_code(std::string_view text);
Result<DeviceToken> read_device_token(std::string_view text);

// The commit body, keys in the order path, base_rev, hash, size.
std::string commit_body(const CommitRequest& request);

// Endpoints.
// POST /v1/enheder; the client's token, when not empty, is the owner key.
Result<DeviceToken> register_device(const SynkClient& client, std::string_view name,
                                    const std::optional<std::string>& code);
// GET /v1/enheder: 200 true, 403 false.
Result<bool> is_owner_device(const SynkClient& client);
// DELETE /v1/enheder/mig; the outcome is dropped.
void forget_device(const SynkClient& client);
Result<PairingCode> new_pairing_code(const SynkClient& client);
// `too_large`, when given, tells whether the page was over the JSON cap.
Result<Changes> fetch_changes(const SynkClient& client, std::uint64_t since,
                              bool* too_large = nullptr);
Status upload_blob(const SynkClient& client, std::string_view hash, std::string bytes);
// The bytes, checked against their hash.
Result<std::string> download_blob(const SynkClient& client, std::string_view hash);
Result<CommitResult> commit(const SynkClient& client, const CommitRequest& request);
Result<std::vector<Trashed>> fetch_trash(const SynkClient& client);

// Shares. The server keeps the account's shares, each with one link per
// guest and the guest's present text.
struct ShareLink {
  std::string id;
  std::string name;
  std::uint64_t rev = 0;
  std::optional<std::int64_t> updated;    // when the guest last saved
  std::optional<std::int64_t> last_seen;  // when the guest last opened the link
  std::optional<std::string> token;       // only in the answer to a creation
  std::optional<std::string> text;        // none counts as an empty text
};

struct ShareInfo {
  std::string id;
  std::string title;
  std::int64_t created = 0;
  std::int64_t expires = 0;  // seconds since 1970
  bool revoked = false;
  std::vector<ShareLink> links;
  std::optional<std::string> base;
};

struct ShareCreateBody {
  std::string title;
  std::string text;
  std::vector<std::string> names;
  std::optional<std::uint32_t> days;
  std::optional<std::string> from;  // the writer's name shown to the guests
};

Result<ShareInfo> read_share_info(std::string_view text);
Result<std::vector<ShareInfo>> read_share_list(std::string_view text);
// Compact, keys in the order title, text, names, days, from.
std::string share_create_body(const ShareCreateBody& body);
// The answer of a request that had its expected status, as one share.
Result<ShareInfo> read_share_body(const HttpResponse& response);
// "/v1/delinger/" and the share id as one percent-encoded path segment, so
// that no id can reach another endpoint with the device's token.
std::string share_path(std::string_view id);
// The link a guest opens: the server address, "/del#" and the link's token.
std::string guest_link(const SynkClient& client, const ShareLink& link);

// POST /v1/delinger: 201 and the new share.
Result<ShareInfo> create_share(const SynkClient& client, const ShareCreateBody& body);
// GET /v1/delinger: every share of the account, in the server's order.
Result<std::vector<ShareInfo>> list_shares(const SynkClient& client);
// GET /v1/delinger/<id>.
Result<ShareInfo> fetch_share(const SynkClient& client, std::string_view id);
// DELETE /v1/delinger/<id>: 204.
Status delete_share(const SynkClient& client, std::string_view id);
// POST /v1/delinger/<id>/stop: 204.
Status stop_share(const SynkClient& client, std::string_view id);

// The change number of an event-stream line "data: 42", if it is one.
std::optional<std::uint64_t> event_seq(std::string_view line);

enum class StreamEnd { ended, stopped };

// GET /v1/lyt on a client of its own (20 s to connect, no overall limit, no
// user agent): every change number the server announces goes to `on_seq`,
// which returns false to stop. Ends `ended` when the server closes the
// stream, `stopped` when `on_seq` asked to; a failure when no 200 came, a
// line was longer than kSynkEventLineCap or not UTF-8, the stream broke, or
// its lines came faster than kSynkEventBurst and kSynkEventsPerSecond allow.
Result<StreamEnd> listen_events(const SynkClient& client,
                                const std::function<bool(std::uint64_t)>& on_seq,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace penvik::synk
