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

#include "http.h"
#include "json.h"
#include "result.h"
#include "synk/db.h"
#include "synk/kerne/records.h"

namespace penvik::synk {

inline constexpr std::string_view kSynkUserAgent = "PenVik/0.2.35";
inline constexpr std::size_t kSynkJsonCap = 10'485'760;
inline constexpr std::size_t kSynkBlobCap = 20'971'520;
// The event stream has no overall time limit, so one line may not grow
// without end either.
inline constexpr std::size_t kSynkEventLineCap = 65'536;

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
Result<Changes> fetch_changes(const SynkClient& client, std::uint64_t since);
Status upload_blob(const SynkClient& client, std::string_view hash, std::string bytes);
// The bytes, checked against their hash.
Result<std::string> download_blob(const SynkClient& client, std::string_view hash);
Result<CommitResult> commit(const SynkClient& client, const CommitRequest& request);
Result<std::vector<Trashed>> fetch_trash(const SynkClient& client);

// The change number of an event-stream line "data: 42", if it is one.
std::optional<std::uint64_t> event_seq(std::string_view line);

enum class StreamEnd { ended, stopped };

// GET /v1/lyt on a client of its own (20 s to connect, no overall limit, no
// user agent): every change number the server announces goes to `on_seq`,
// which returns false to stop. Ends `ended` when the server closes the
// stream, `stopped` when `on_seq` asked to; a failure when no 200 came, a
// line was longer than kSynkEventLineCap or not UTF-8, or the stream broke.
Result<StreamEnd> listen_events(const SynkClient& client,
                                const std::function<bool(std::uint64_t)>& on_seq,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace penvik::synk
