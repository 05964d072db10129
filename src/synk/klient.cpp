/*
 * Talks to the sync server over HTTP and turns its JSON answers into typed records. Requests other
 * than the event stream go through synk_send, which copies the client's prepared settings and adds
 * the bearer token. The answer then passes a status check, a body check and a strict reader before
 * a caller sees a record. Inner readers return a bare description of what was wrong, and as_answer
 * puts the common prefix in front of it. Blobs skip the JSON step and are checked against their
 * hash, while listen_events holds one long request open and reports sequence numbers line by line.
 */
#include "synk/klient.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/language.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "start/app.h"
#include "synk/fields.h"
#include "synk/kerne/filter.h"

namespace penvik::synk {
namespace {

using namespace std::chrono_literals;

// Request paths here begin with "/", so the server address must not end with one: "host//" becomes
// "host". An address of nothing but slashes becomes empty.
std::string trim_slashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

// The common prefix for an answer that arrived but could not be understood, as opposed to
// synk_no_connection, which covers answers that did not arrive properly.
std::unexpected<Error> unexpected_answer(std::string_view description) {
  return fail(trs("Uventet svar fra synkroniseringsserveren: ",
                  "Unexpected answer from the sync server: ") +
              std::string(description));
}

// `record` only names the record in the error text. Valid JSON of another kind, such as a list or
// a number, is refused here, so the readers can look up fields straight away.
Result<Json> parse_object(std::string_view text, std::string_view record) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object())
    return fail(std::string(record) + ": " + trs("ikke et JSON-objekt", "not a JSON object"));
  return value;
}

// Exactly 64 digits, lowercase only. Characters such as "/", "?" and "%" are refused with the
// rest, so an accepted value cannot change the shape of the URL it is put into.
bool is_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The inner readers answer the bare description; the public ones wrap it.
Result<Entry> entry_from(const Json& value) {
  if (!value.is_object()) return fail("Entry: " + trs("ikke et JSON-objekt", "not a JSON object"));
  // Fields are read one after another and the first failure ends the reading, so the message names
  // the first bad field and no half-filled Entry gets out. The other record readers follow the
  // same pattern.
  const Fields f(value, "Entry");
  Entry e;
  auto path = f.string("path");
  if (!path) return std::unexpected(path.error());
  e.path = std::move(*path);
  auto rev = f.unsigned_number("rev");
  if (!rev) return std::unexpected(rev.error());
  e.rev = *rev;
  // Unlike the other fields, the hash may be left out: a null pointer from get and a JSON null
  // both leave e.hash unset. The pointer has to be tested first, since the null test dereferences
  // it.
  auto hash = f.get("hash", false);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != nullptr && !(*hash)->is_null()) {
    // The hash becomes part of an authenticated blob URL.
    if (!(*hash)->is_string() || !is_hash((*hash)->get_ref<const std::string&>()))
      return f.wrong("hash", tr("null eller 64 små hexadecimale cifre",
                                "null or 64 lowercase hexadecimal digits"));
    e.hash = (*hash)->get<std::string>();
  }
  auto size = f.unsigned_number("size");
  if (!size) return std::unexpected(size.error());
  e.size = *size;
  auto device = f.string("device");
  if (!device) return std::unexpected(device.error());
  e.device = std::move(*device);
  auto seq = f.unsigned_number("seq");
  if (!seq) return std::unexpected(seq.error());
  e.seq = *seq;
  return e;
}

// Reads one batch of changes. The list may be empty, but "seq" and "more" are still read and must
// be valid.
Result<Changes> changes_from(std::string_view text) {
  auto value = parse_object(text, "Changes");
  if (!value) return std::unexpected(value.error());
  const Fields f(*value, "Changes");
  auto entries = f.get("entries");
  if (!entries) return std::unexpected(entries.error());
  if (!(*entries)->is_array()) return f.wrong("entries", tr("en liste", "an array"));
  Changes c;
  for (const Json& item : **entries) {
    auto e = entry_from(item);
    // One bad entry fails the whole batch. Skipping it would hand the caller a "seq" that covers a
    // change it was never told about.
    if (!e) return std::unexpected(e.error());
    c.entries.push_back(std::move(*e));
  }
  auto seq = f.unsigned_number("seq");
  if (!seq) return std::unexpected(seq.error());
  c.seq = *seq;
  auto more = f.boolean("more");
  if (!more) return std::unexpected(more.error());
  c.more = *more;
  return c;
}

// The "result" tag decides which other field is read: "ok" needs "entry", "conflict" looks at
// "current", and another tag is an error rather than a guess.
Result<CommitResult> commit_result_from(std::string_view text) {
  auto value = parse_object(text, "CommitResult");
  if (!value) return std::unexpected(value.error());
  const Fields f(*value, "CommitResult");
  auto tag = f.string("result");
  if (!tag) return std::unexpected(tag.error());
  CommitResult r;
  if (*tag == "ok") {
    // Set only in this branch, so r.ok is what tells the two outcomes apart; r.entry can be filled
    // in both.
    r.ok = true;
    auto entry = f.get("entry");
    if (!entry) return std::unexpected(entry.error());
    auto e = entry_from(**entry);
    if (!e) return std::unexpected(e.error());
    r.entry = std::move(*e);
  } else if (*tag == "conflict") {
    // A conflict may come without a current entry. Missing and null are treated alike and leave
    // r.entry as it was constructed, so callers must be ready for a conflict that carries no
    // entry.
    auto current = f.get("current", false);
    if (!current) return std::unexpected(current.error());
    if (*current != nullptr && !(*current)->is_null()) {
      auto e = entry_from(**current);
      if (!e) return std::unexpected(e.error());
      r.entry = std::move(*e);
    }
  } else {
    return f.wrong("result", "\"ok\" / \"conflict\"");
  }
  return r;
}

Result<Trashed> trashed_from(const Json& value) {
  if (!value.is_object())
    return fail("Trashed: " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, "Trashed");
  Trashed t;
  auto path = f.string("path");
  if (!path) return std::unexpected(path.error());
  t.path = std::move(*path);
  auto rev = f.unsigned_number("rev");
  if (!rev) return std::unexpected(rev.error());
  t.rev = *rev;
  auto device = f.string("device");
  if (!device) return std::unexpected(device.error());
  t.device = std::move(*device);
  // Read as a signed number, unlike rev and size, which refuse negative values.
  auto deleted = f.signed_number("deleted");
  if (!deleted) return std::unexpected(deleted.error());
  t.deleted = *deleted;
  auto hash = f.string("hash");
  if (!hash) return std::unexpected(hash.error());
  t.hash = std::move(*hash);
  auto size = f.unsigned_number("size");
  if (!size) return std::unexpected(size.error());
  t.size = *size;
  return t;
}

// The top level is a list here, so parse_object does not fit. An empty list gives an empty vector
// and is no error, while one unreadable item fails the whole list.
Result<std::vector<Trashed>> trash_from(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return fail(trs("ikke en JSON-liste", "not a JSON array"));
  std::vector<Trashed> out;
  for (const Json& item : *value) {
    auto t = trashed_from(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Both fields are required. The expiry is passed on as the server gave it and is not compared with
// the local clock.
Result<PairingCode> pairing_code_from(std::string_view text) {
  auto value = parse_object(text, "PairingCode");
  if (!value) return std::unexpected(value.error());
  const Fields f(*value, "PairingCode");
  PairingCode p;
  auto code = f.string("code");
  if (!code) return std::unexpected(code.error());
  p.code = std::move(*code);
  auto expires = f.signed_number("expires");
  if (!expires) return std::unexpected(expires.error());
  p.expires = *expires;
  return p;
}

// The answer to a registration. Without both id and token the device could not use its new
// registration, so neither may be missing.
Result<DeviceToken> device_token_from(std::string_view text) {
  auto value = parse_object(text, "DeviceToken");
  if (!value) return std::unexpected(value.error());
  const Fields f(*value, "DeviceToken");
  DeviceToken d;
  auto id = f.string("id");
  if (!id) return std::unexpected(id.error());
  d.id = std::move(*id);
  auto token = f.string("token");
  if (!token) return std::unexpected(token.error());
  d.token = std::move(*token);
  return d;
}

Result<ShareLink> share_link_from(const Json& value) {
  if (!value.is_object())
    return fail("ShareLink: " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, "ShareLink");
  ShareLink l;
  auto id = f.string("id");
  if (!id) return std::unexpected(id.error());
  l.id = std::move(*id);
  auto name = f.string("name");
  if (!name) return std::unexpected(name.error());
  l.name = std::move(*name);
  auto rev = f.unsigned_number("rev");
  if (!rev) return std::unexpected(rev.error());
  l.rev = *rev;
  // From here on the fields may be null: a link can come without times, token or text. guest_link
  // relies on this when it reads the token as an optional.
  auto updated = f.nullable_signed("updated");
  if (!updated) return std::unexpected(updated.error());
  l.updated = *updated;
  auto last_seen = f.nullable_signed("last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  l.last_seen = *last_seen;
  auto token = f.nullable_string("token");
  if (!token) return std::unexpected(token.error());
  l.token = std::move(*token);
  auto text = f.nullable_string("text");
  if (!text) return std::unexpected(text.error());
  l.text = std::move(*text);
  return l;
}

Result<ShareInfo> share_info_from(const Json& value) {
  if (!value.is_object())
    return fail("ShareInfo: " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, "ShareInfo");
  ShareInfo s;
  auto id = f.string("id");
  if (!id) return std::unexpected(id.error());
  s.id = std::move(*id);
  auto title = f.string("title");
  if (!title) return std::unexpected(title.error());
  s.title = std::move(*title);
  auto created = f.signed_number("created");
  if (!created) return std::unexpected(created.error());
  s.created = *created;
  auto expires = f.signed_number("expires");
  if (!expires) return std::unexpected(expires.error());
  s.expires = *expires;
  auto revoked = f.boolean("revoked");
  if (!revoked) return std::unexpected(revoked.error());
  s.revoked = *revoked;
  auto links = f.get("links");
  if (!links) return std::unexpected(links.error());
  if (!(*links)->is_array()) return f.wrong("links", tr("en liste", "an array"));
  // Links are read by share_link_from, and one bad link fails the share as a whole, so a share is
  // not shown with some of its links silently gone.
  for (const Json& item : **links) {
    auto l = share_link_from(item);
    if (!l) return std::unexpected(l.error());
    s.links.push_back(std::move(*l));
  }
  // Null is accepted here and kept as such, whereas title, the two times and "revoked" must be
  // present with the right type.
  auto base = f.nullable_string("base");
  if (!base) return std::unexpected(base.error());
  s.base = std::move(*base);
  return s;
}

// Same rules as trash_from: the top level must be a list, an empty one is valid, and the first
// unreadable share fails the call.
Result<std::vector<ShareInfo>> share_list_from(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return fail(trs("ikke en JSON-liste", "not a JSON array"));
  std::vector<ShareInfo> out;
  for (const Json& item : *value) {
    auto s = share_info_from(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Wraps an inner reader's description in the unexpected-answer message.
template <typename T>
Result<T> as_answer(Result<T> read) {
  // Only the message is carried over into the new error. This belongs at the outermost reader:
  // applied at an inner one as well, the prefix would appear twice.
  if (!read) return unexpected_answer(read.error().message);
  return read;
}

// A request whose answer is a JSON record: the expected statuses give the
// body text, any other status its message.
Result<std::string> expect_text(const SynkClient& client, std::string_view method,
                                std::string_view path, std::initializer_list<int> statuses,
                                std::vector<HttpHeader> headers = {}, std::string body = {}) {
  auto response = synk_send(client, method, path, std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  // Statuses are compared one by one, so a success code that is not listed counts as a failure
  // too. With {201}, for example, an answer of 200 ends in synk_request_error.
  for (int s : statuses)
    if (response->status == s) return synk_body_text(*response);
  return fail(synk_request_error(*response));
}

// A request whose answer body is not read.
Status expect_status(const SynkClient& client, std::string_view method, std::string_view path,
                     int status, std::vector<HttpHeader> headers = {}, std::string body = {}) {
  auto response = synk_send(client, method, path, std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  // The status must match exactly. With 204 expected, even a 200 is reported as an error.
  if (response->status != status) return fail(synk_request_error(*response));
  return {};
}

// Passed along with each JSON body. A non-empty header list also keeps synk_send from adding its
// own empty Content-Type.
const HttpHeader kJsonType{"Content-Type", "application/json"};

}  // namespace

// Collects the two halves of the configuration from separate places: the address from the sync
// database, the token from the credential store. Each has its own message when missing, because
// the user must do different things about it.
Result<SynkConfig> synk_config(SynkDb& db) {
  auto server = meta_get(db, "server");
  if (!server) return std::unexpected(server.error());
  // Two levels: the outer Result says whether the database could be read, the inner optional
  // whether an address is stored. No stored address means sync is off, not that something broke.
  if (!*server)
    return fail(
        trs("Synkroniseringen er ikke slået til. Slå den til under Indstillinger, "
            "Synkronisering, og prøv igen.",
            "Sync is not turned on. Turn it on under Settings, Sync, and try again."));
  auto token = read_credential(kCredentialSynk);
  if (!token)
    return fail(
        trs("Enheden er ikke forbundet til synkserveren. Forbind igen under "
            "Indstillinger, Synkronisering.",
            "This device is not connected to the sync server. Connect again under "
            "Settings, Sync."));
  return SynkConfig{std::move(**server), std::move(*token)};
}

// Builds a client without touching the network or the database, so it also serves where the
// address or token is not stored yet. An empty token is allowed and makes synk_send leave out the
// Authorization header.
SynkClient synk_agent(std::string_view server, std::string_view token) {
  SynkClient c;
  c.server = trim_slashes(server);
  c.token = std::string(token);
  // Part of the settings that synk_send copies, so it applies to each request sent that way, blobs
  // included. listen_events sets its own limits instead.
  c.agent.time_limit = 60s;
  c.agent.user_agent = std::string(kSynkUserAgent);
  c.agent.max_redirects = 0;  // a redirect could carry the token elsewhere
  return c;
}

// The usual way to a client: open the database, read address and token, and build the client from
// them. Each call reads both afresh, so a client made earlier keeps its old token after a new
// registration.
Result<SynkClient> synk_client() {
  SynkConfig config;
  {
    auto db = open_synk_db();
    if (!db) return std::unexpected(db.error());
    auto read = synk_config(*db);
    if (!read) return std::unexpected(read.error());
    config = std::move(*read);
  }  // closed before any request
  return synk_agent(config.server, config.token);
}

std::string synk_no_connection(std::string_view description) {
  return trs("Ingen forbindelse til synkroniseringsserveren: ",
             "No connection to the sync server: ") +
         std::string(description);
}

// Turns a refused answer into a message for the user, trying the most useful one first: the fixed
// text for 401, then the server's own "fejl" text, then the bare status, such as "The sync server
// answered 500."
std::string synk_request_error(const HttpResponse& response) {
  std::optional<std::string> server_text;
  // An error body counts only as JSON text within the JSON cap (a blob
  // request allows more).
  auto text = http_body_text(response);
  if (text && text->size() <= kSynkJsonCap) {
    // Parsing is only an attempt here. A body that is not JSON, not an object or lacks a "fejl"
    // string is no error of its own; the message just falls back to the status.
    if (auto value = parse_json(*text); value && value->is_object()) {
      const auto it = value->find("fejl");
      if (it != value->end() && it->is_string()) server_text = it->get<std::string>();
    }
  }
  // Tested before the server's text is used, so an unknown device is always told to connect again,
  // whatever the body says.
  if (response.status == 401)
    return trs("Synkroniseringsserveren kender ikke denne enhed længere. Forbind igen.",
               "The sync server no longer knows this device. Connect again.");
  if (server_text) return trs("Synkroniseringsserveren: ", "The sync server: ") + *server_text;
  return trs("Synkroniseringsserveren svarede ", "The sync server answered ") +
         std::to_string(response.status) + ".";
}

// A response of whatever status is a success here; only a failed exchange is an error. Callers
// must therefore check the status before they read the body.
Result<HttpResponse> synk_send(const SynkClient& client, std::string_view method,
                               std::string_view path, std::vector<HttpHeader> headers,
                               std::string body, std::size_t cap) {
  // A copy, so the method, URL, token and headers of one request do not stay behind in the client,
  // which is const and can be used for the next one.
  HttpRequest r = client.agent;
  r.method = std::string(method);
  r.url = client.server + std::string(path);
  r.body = std::move(body);
  r.body_cap = cap;
  // Without a token the header is left out rather than sent empty. This suits register_device,
  // whose answer is what brings the token.
  if (!client.token.empty()) r.headers.push_back({"Authorization", "Bearer " + client.token});
  // A POST without a body goes without a type, not libcurl's form type.
  if (headers.empty() && r.method == "POST" && r.body.empty())
    r.headers.push_back({"Content-Type", ""});
  for (HttpHeader& h : headers) r.headers.push_back(std::move(h));
  auto response = http_exchange(r);
  if (!response) return fail(synk_no_connection(response.error().message));
  return response;
}

// For use after the status check. A body that cannot be had as text is reported as a connection
// error, although the status itself did arrive.
Result<std::string> synk_body_text(const HttpResponse& response) {
  auto text = http_body_text(response);
  if (!text) return fail(synk_no_connection(text.error().message));
  return text;
}

Result<Entry> read_entry(const Json& value) { return as_answer(entry_from(value)); }
Result<Changes> read_changes(std::string_view text) { return as_answer(changes_from(text)); }
Result<CommitResult> read_commit_result(std::string_view text) {
  return as_answer(commit_result_from(text));
}
Result<std::vector<Trashed>> read_trash(std::string_view text) {
  return as_answer(trash_from(text));
}
Result<PairingCode> read_pairing_code(std::string_view text) {
  return as_answer(pairing_code_from(text));
}
Result<DeviceToken> read_device_token(std::string_view text) {
  return as_answer(device_token_from(text));
}

// An absent hash is written as an explicit null, so the object has the same four keys in each
// request.
std::string commit_body(const CommitRequest& request) {
  Json body = Json::object();
  body["path"] = request.path;
  body["base_rev"] = request.base_rev;
  body["hash"] = request.hash ? Json(*request.hash) : Json(nullptr);
  body["size"] = request.size;
  return to_compact(body);
}

// Only 201 counts as registered. Without a pairing code, "code" is sent as null rather than left
// out. The returned token is not stored here; that is up to the caller.
Result<DeviceToken> register_device(const SynkClient& client, std::string_view name,
                                    const std::optional<std::string>& code) {
  Json body = Json::object();
  body["name"] = std::string(name);
  body["code"] = code ? Json(*code) : Json(nullptr);
  auto text = expect_text(client, "POST", "/v1/enheder", {201}, {kJsonType}, to_compact(body));
  if (!text) return std::unexpected(text.error());
  return read_device_token(*text);
}

// Asks for the device list and uses only the status: 200 means yes and 403 means no. Other
// statuses, 401 among them, are errors and must not be taken for a no.
Result<bool> is_owner_device(const SynkClient& client) {
  auto response = synk_send(client, "GET", "/v1/enheder");
  if (!response) return std::unexpected(response.error());
  if (response->status == 200) return true;
  if (response->status == 403) return false;
  return fail(synk_request_error(*response));
}

// A best effort: the result is dropped on purpose, so the caller can go on when the server cannot
// be reached, but it does not learn whether the server removed the device.
void forget_device(const SynkClient& client) {
  (void)expect_status(client, "DELETE", "/v1/enheder/mig", 204);
}

Result<PairingCode> new_pairing_code(const SynkClient& client) {
  // A POST with neither headers nor body, so it takes the branch in synk_send that sets an empty
  // Content-Type.
  auto text = expect_text(client, "POST", "/v1/parringskode", {200});
  if (!text) return std::unexpected(text.error());
  return read_pairing_code(*text);
}

// Gives one batch after `since`. It does not follow "more"; a caller that wants the rest asks
// again.
Result<Changes> fetch_changes(const SynkClient& client, std::uint64_t since, bool* too_large) {
  auto response = synk_send(client, "GET", "/v1/aendringer?siden=" + std::to_string(since), {}, {});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(synk_request_error(*response));
  // Written before the body is read, so the caller can tell an oversized answer from other
  // failures even though the call returns an error. If the exchange or the status fails first, the
  // variable is left untouched and must have been set beforehand.
  if (too_large != nullptr) *too_large = response->body_state == HttpBody::too_large;
  auto text = synk_body_text(*response);
  if (!text) return std::unexpected(text.error());
  return read_changes(*text);
}

// The hash goes into the path as it stands and is not recomputed from the bytes, so the two must
// belong together when this is called.
Status upload_blob(const SynkClient& client, std::string_view hash, std::string bytes) {
  return expect_status(client, "PUT", "/v1/blob/" + std::string(hash), 204,
                       {{"Content-Type", "application/octet-stream"}}, std::move(bytes));
}

Result<std::string> download_blob(const SynkClient& client, std::string_view hash) {
  // Blobs get their own cap instead of the default one for JSON answers.
  auto response = synk_send(client, "GET", "/v1/blob/" + std::string(hash), {}, {}, kSynkBlobCap);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(synk_request_error(*response));
  // Comes before the hash check, so a body that was cut short is reported as a connection problem
  // and not as wrong content.
  if (auto whole = http_body_whole(*response); !whole)
    return fail(synk_no_connection(whole.error().message));
  // The content must hash to the very name it was asked for, compared as text, so damaged or
  // swapped content does not reach the caller.
  if (hash_hex(response->body) != hash)
    return fail(trs("Indholdet fra synkroniseringsserveren passede ikke til sin hash.",
                    "The content from the sync server did not match its hash."));
  return std::move(response->body);
}

// A conflict is a successful Result in which r.ok is not set by the reader. Callers must look at
// it as well; an error here means that the exchange, the status or the reading failed.
Result<CommitResult> commit(const SynkClient& client, const CommitRequest& request) {
  // The tag decides, not which of the two statuses came.
  auto text =
      expect_text(client, "POST", "/v1/commit", {200, 409}, {kJsonType}, commit_body(request));
  if (!text) return std::unexpected(text.error());
  return read_commit_result(*text);
}

Result<std::vector<Trashed>> fetch_trash(const SynkClient& client) {
  auto text = expect_text(client, "GET", "/v1/papirkurv", {200});
  if (!text) return std::unexpected(text.error());
  return read_trash(*text);
}

// Parsing happens out here because share_info_from takes a parsed value. The parse error is
// therefore wrapped by hand, while as_answer wraps the rest, and both end up with the same prefix.
Result<ShareInfo> read_share_info(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return unexpected_answer(value.error().message);
  return as_answer(share_info_from(*value));
}

Result<std::vector<ShareInfo>> read_share_list(std::string_view text) {
  return as_answer(share_list_from(text));
}

// Days and from are optional and go out as null when unset, so the keys are the same in each
// request.
std::string share_create_body(const ShareCreateBody& body) {
  Json out = Json::object();
  out["title"] = body.title;
  out["text"] = body.text;
  out["names"] = body.names;
  out["days"] = body.days ? Json(*body.days) : Json(nullptr);
  out["from"] = body.from ? Json(*body.from) : Json(nullptr);
  return to_compact(out);
}

Result<ShareInfo> read_share_body(const HttpResponse& response) {
  auto text = synk_body_text(response);
  if (!text) return std::unexpected(text.error());
  return read_share_info(*text);
}

// The id is percent-encoded, so a "/" or "?" in it stays part of the one path segment and cannot
// lead the request to another address.
std::string share_path(std::string_view id) { return "/v1/delinger/" + percent_encode(id); }

// The token stands after "#", the part of a URL that browsers do not send to the server when they
// open the page. A link without a token gives an address that ends at the "#".
std::string guest_link(const SynkClient& client, const ShareLink& link) {
  return client.server + "/del#" + link.token.value_or("");
}

Result<ShareInfo> create_share(const SynkClient& client, const ShareCreateBody& body) {
  auto response = synk_send(client, "POST", "/v1/delinger", {kJsonType}, share_create_body(body));
  if (!response) return std::unexpected(response.error());
  if (response->status != 201) return fail(synk_request_error(*response));
  return read_share_body(*response);
}

Result<std::vector<ShareInfo>> list_shares(const SynkClient& client) {
  auto text = expect_text(client, "GET", "/v1/delinger", {200});
  if (!text) return std::unexpected(text.error());
  return read_share_list(*text);
}

Result<ShareInfo> fetch_share(const SynkClient& client, std::string_view id) {
  auto response = synk_send(client, "GET", share_path(id));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(synk_request_error(*response));
  return read_share_body(*response);
}

Status delete_share(const SynkClient& client, std::string_view id) {
  return expect_status(client, "DELETE", share_path(id), 204);
}

// The "/stop" is added after share_path has encoded the id, so its slash remains a real separator.
Status stop_share(const SynkClient& client, std::string_view id) {
  return expect_status(client, "POST", share_path(id) + "/stop", 204);
}

// Reads the number from one line of the event stream: "data: 42" with a trailing carriage return
// gives 42. Blank lines, other fields and data that is not a plain number give nothing, which is
// no error.
std::optional<std::uint64_t> event_seq(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  std::string_view rest = line.substr(5);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  // One leading plus is accepted, so "+7" reads as 7. from_chars would refuse it, and the digit
  // test on the next line turns away a second sign or a minus.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole rest must have been used, so "12x" gives nothing instead of 12. A number too large
  // for 64 bits sets ec and gives nothing either.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Blocks until the stream ends, on_seq returns false or something fails. It does not reconnect;
// the result tells the caller whether it stopped the stream itself or the server ended it.
Result<StreamEnd> listen_events(const SynkClient& client,
                                const std::function<bool(std::uint64_t)>& on_seq,
                                const std::atomic<bool>* cancel) {
  // Built from scratch rather than from client.agent, whose 60 seconds would cut off a stream
  // meant to stay open. The ban on redirects must be repeated here, since this request carries the
  // token too.
  HttpRequest r;
  r.method = "GET";
  r.url = client.server + "/v1/lyt";
  r.time_limit = 0ms;
  r.connect_limit = 20s;
  r.max_redirects = 0;
  r.cancel = cancel;
  r.body_cap = kSynkEventLineCap;
  if (!client.token.empty()) r.headers.push_back({"Authorization", "Bearer " + client.token});
  r.headers.push_back({"Accept", "text/event-stream"});
  bool stopped = false;
  bool not_text = false;
  bool flooded = false;
  // Every line spends from the allowance, which refills at the rate.
  double allowance = kSynkEventBurst;
  std::int64_t refilled_ms = monotonic_ms();
  r.on_line = [&](std::string_view line) {
    const std::int64_t now = monotonic_ms();
    // Adds the share of the per-second rate that has passed, up to the burst: 500 ms bring half of
    // kSynkEventsPerSecond. Fractions are kept, so lines that come close together still earn their
    // part.
    allowance = std::min(kSynkEventBurst, allowance + static_cast<double>(now - refilled_ms) *
                                                          kSynkEventsPerSecond / 1000);
    refilled_ms = now;
    // Tested before the line is decoded or passed on, so blank lines and lines without a number
    // count towards the limit as well.
    if (allowance < 1) {
      flooded = true;
      return false;
    }
    allowance -= 1;
    if (!is_utf8(line)) {
      not_text = true;
      return false;
    }
    // A line without a number keeps the stream going; only on_seq can ask for a stop. It is called
    // from inside the running exchange, before the next line is handled.
    if (auto seq = event_seq(line); seq && !on_seq(*seq)) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto response = http_exchange(r);
  if (!response) return fail(synk_no_connection(response.error().message));
  if (response->status != 200) return fail(synk_request_error(*response));
  // The flags tell why on_line ended the stream. They are read after the status check, so a
  // refused request is reported by its status and not by what its body looked like.
  if (not_text)
    return fail(synk_no_connection(
        trs("Svaret fra serveren er ikke UTF-8-tekst.", "The server's answer is not UTF-8 text.")));
  if (flooded)
    return fail(synk_no_connection(
        trs("Serveren sendte flere meldinger om ændringer, end synken tager imod.",
            "The server sent more change notices than sync takes.")));
  // Must come before the check for a whole body: a stream broken off at the caller's wish is a
  // normal end, not a lost connection.
  if (stopped) return StreamEnd::stopped;
  if (auto whole = http_body_whole(*response); !whole)
    return fail(synk_no_connection(whole.error().message));
  return StreamEnd::ended;
}

}  // namespace penvik::synk
