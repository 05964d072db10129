/*
 * Carries the page's sync commands: connecting to a server, previewing, starting, restoring from
 * the bin and disconnecting. A connection lives in three places that must agree: rows in the sync
 * database, a token in the credential store, and the status in SynkState that the page is shown.
 * Connect, preview and disconnect hold the round mutex while they touch the database, which keeps
 * them apart from a running round; the status has its own mutex, taken inside the round's where
 * both are needed. Work on a running service goes through control messages, and results return to
 * the page as JSON.
 */
#include "synk/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "core/panic.h"
#include "core/states.h"
#include "core/text.h"
#include "platform/credentials.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "synk/fields.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/overfoer.h"
#include "synk/kerne/runde.h"
#include "synk/kerne/sti.h"

namespace penvik::synk {
namespace {

std::string address_message() {
  return trs("Serverens adresse skal begynde med https://",
             "The server address must begin with https://");
}

// The part of an address after the scheme, up to its path, query or fragment.
std::string_view authority_of(std::string_view address, std::size_t scheme_len) {
  const std::string_view rest = address.substr(scheme_len);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool all_digits(std::string_view s) {
  // An empty port is no port: the colon in "localhost:" then stays on the host, and the address is
  // refused.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Accepts https to a host without a login part, and plain http only to this machine itself. Gives
// back the address without surrounding white space or trailing slashes, the form that is later
// stored.
Result<std::string> check_server_address(std::string_view typed) {
  std::string_view address = trim_white_space(typed);
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.size() <= 6) return fail(address_message());
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (address.starts_with(kHttps)) {
    // A user name or password would be stored, shown in the status log and
    // sent as a login.
    if (authority_of(address, kHttps.size()).find('@') != std::string_view::npos)
      return fail(address_message());
    return std::string(address);
  }
  if (!address.starts_with(kHttp)) return fail(address_message());
  std::string_view host = authority_of(address, kHttp.size());
  // Cuts off a port only when digits alone follow the last colon. "[::1]:8080" becomes "[::1]",
  // while in "[::1]" the last colon is followed by "1]", so the address stays whole.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && all_digits(host.substr(colon + 1)))
    host = host.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return fail(address_message());
  return std::string(address);
}

std::string device_name_or_default(std::string_view typed) {
  const std::string_view name = trim_white_space(typed);
  return name.empty() ? std::string("Pc") : std::string(name);
}

// The guess used when the server does not answer the ownership question: a device that registered
// with an owner key and no pairing code is taken for an owner.
bool owner_when_unknown(bool with_code, bool with_owner_key) { return !with_code && with_owner_key; }

// Two clients are used in turn: the first carries the owner key and registers the device, the
// second carries the token just received and asks whether that device is an owner. Failing to get
// the second answer does not fail the registration.
Result<Registration> register_device_at(std::string_view server, std::string_view name,
                                        const std::optional<std::string>& code,
                                        const std::optional<std::string>& owner_key) {
  // The owner key goes out once, in this request, and is kept nowhere.
  auto device = register_device(synk_agent(server, owner_key.value_or("")), name, code);
  if (!device) return std::unexpected(device.error());
  Registration out{std::move(*device), false};
  if (auto owner = is_owner_device(synk_agent(server, out.device.token))) {
    out.owner = *owner;
  } else {
    // An empty owner key counts as none, as it does in the request above.
    out.owner = owner_when_unknown(code.has_value(), owner_key && !owner_key->empty());
  }
  return out;
}

// Replaces whatever connection was stored before. The caller holds the round mutex, since a round
// would otherwise work on tables that change beneath it.
Status store_connection(SynkDb& db, std::string_view server, std::string_view name,
                        const Registration& registration) {
  // Cleared first, so that what was recorded against an earlier server is not compared with the
  // new one.
  if (auto cleared = clear_synk_db(db); !cleared) return cleared;
  // The token goes in before the rows: restore_synk_at_start takes a server and a device row as
  // proof of a connection, so those must not be there without a token.
  if (auto written = write_credential(kCredentialSynk, name, registration.device.token); !written)
    return written;
  // "started" is "0" because connecting does not begin the syncing; synk_start sets it to "1"
  // later.
  const std::pair<std::string_view, std::string_view> meta[] = {
      {"server", server},
      {"device", name},
      {"device_id", registration.device.id},
      {"owner", registration.owner ? "1" : "0"},
      {"started", "0"},
  };
  for (const auto& [key, value] : meta)
    if (auto put = meta_put(db, key, value); !put) return put;
  return {};
}

// Makes sure that the Documents folder and the marker file in it exist, and gives back the folder.
// It can be called again on a folder that is already prepared.
Result<std::filesystem::path> prepare_sync_root() {
  auto root = documents_dir();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (auto text = error_text(ec)) return fail(*text);
  // O_EXCL: a marker already there, or a link in its place, is left alone.
  const std::filesystem::path marker = *root / kMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The existing marker's content is not looked at.
    if (errno == EEXIST) return *root;
    return fail(trs("Markørfilen kunne ikke laves: ", "The marker file could not be created: ") +
                errno_text(errno));
  }
  std::size_t done = 0;
  int err = 0;
  // One write may take only part of the text, so the loop continues from what is done, and a call
  // interrupted by a signal is tried again.
  while (done < kMarkerText.size()) {
    const ssize_t n = ::write(fd, kMarkerText.data() + done, kMarkerText.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error can show up as late as the close. It is reported only when no earlier error is
  // held, so the first cause is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written marker would pass for the user's own and never be redone.
    ::unlink(marker.c_str());
    return fail(trs("Markørfilen kunne ikke laves: ", "The marker file could not be created: ") +
                errno_text(err));
  }
  return *root;
}

Json preview_counts_json(const PreviewCounts& counts) {
  Json skipped = Json::array();
  // One [path, reason] pair for each skipped file.
  for (const auto& [path, reason] : counts.skipped) skipped.push_back(Json::array({path, reason}));
  Json out = Json::object();
  out["same"] = counts.same;
  out["upload"] = counts.upload;
  out["download"] = counts.download;
  out["merge"] = counts.merge;
  out["deleteLocal"] = counts.delete_local;
  out["deleteRemote"] = counts.delete_remote;
  out["skipped"] = std::move(skipped);
  return out;
}

// Runs the same preparation and classification a round starts from, but only counts the outcomes
// and carries none of them out. The preparation does write to the database, so the caller must
// hold the round mutex.
Result<PreviewCounts> preview_round(const std::filesystem::path& root, SynkDb& db,
                                    const SynkClient& client) {
  auto prepared = prepare_pass(root, db, client);
  if (!prepared) return std::unexpected(prepared.error());
  PreviewCounts counts;
  for (const std::string& key : prepared->keys) {
    switch (classify_key(key, prepared->base, prepared->local, prepared->remote)) {
      case PlanAction::same:
        ++counts.same;
        break;
      case PlanAction::upload:
      // A revived file is a transfer like the others to the user, so it is counted as an upload or
      // a download.
      case PlanAction::revive_upload:
        ++counts.upload;
        break;
      case PlanAction::download:
      case PlanAction::revive_download:
        ++counts.download;
        break;
      case PlanAction::merge:
        ++counts.merge;
        break;
      case PlanAction::delete_local:
        ++counts.delete_local;
        break;
      case PlanAction::delete_remote:
        ++counts.delete_remote;
        break;
    }
  }
  counts.skipped = std::move(prepared->summary.skipped);
  return counts;
}

Json trashed_json(const Trashed& item) {
  Json out = Json::object();
  out["path"] = item.path;
  out["rev"] = item.rev;
  out["device"] = item.device;
  out["deleted"] = item.deleted;
  out["hash"] = item.hash;
  out["size"] = item.size;
  return out;
}

// Turns the bin entry the page sends back into the type trashed_json wrote, using the same six
// keys. The first field that is missing or of the wrong type ends the check, and its error is the
// one reported.
Result<Trashed> trashed_from_page(const Json& item) {
  // Gives a field's error the form of an ordinary argument error for this command, so the page
  // sees which argument was wrong.
  auto refused = [](const Error& e) {
    return std::unexpected(invalid_args_error("synk_restore", "item", e.message));
  };
  if (!item.is_object()) return refused(Error(type_mismatch_reason(item, ArgType::Object)));
  const Fields f(item, "item");
  Trashed t;
  auto path = f.string("path");
  if (!path) return refused(path.error());
  auto rev = f.unsigned_number("rev");
  if (!rev) return refused(rev.error());
  auto device = f.string("device");
  if (!device) return refused(device.error());
  auto deleted = f.signed_number("deleted");
  if (!deleted) return refused(deleted.error());
  auto hash = f.string("hash");
  if (!hash) return refused(hash.error());
  auto size = f.unsigned_number("size");
  if (!size) return refused(size.error());
  // Filled in only after the six checks, so a partly read entry does not get out.
  t.path = std::move(*path);
  t.rev = *rev;
  t.device = std::move(*device);
  t.deleted = *deleted;
  t.hash = std::move(*hash);
  t.size = *size;
  return t;
}

Status restore_trashed(const SynkClient& client, const Trashed& item) {
  // The commit names the revision from the fetched list, which lets the server answer with a
  // conflict if the file has moved on since. The content is named by hash and size; no file is
  // uploaded here.
  const CommitOutcome outcome = commit_entry(client, {item.path, item.rev, item.hash, item.size});
  switch (outcome.kind) {
    case CommitOutcome::Kind::ok:
      return {};
    case CommitOutcome::Kind::conflict:
      return fail(trs("Filen er ændret, siden listen blev hentet. Se papirkurven igen.",
                      "The file has changed since the list was fetched. Open the bin again."));
    // Leaves the switch for the return below, which passes on the outcome's own message.
    case CommitOutcome::Kind::failed:
      break;
  }
  return fail(outcome.message);
}

// Uses the process's managed state when there is one, otherwise a private one made at the first
// call. That one is not deleted, so a detached thread holding a reference to it stays valid until
// the process ends.
SynkState& synk_state() {
  if (ManagedStates* states = managed_states(); states && states->synk) return *states->synk;
  static SynkState* own = new SynkState();
  return *own;
}

// Puts a fresh connection into the status and tells the page. A former error is removed, and the
// service is shown as not started, matching the "0" in the database.
void apply_connection(SynkState& state, const std::string& server, const std::string& device,
                      bool owner, const std::string& root) {
  {
    std::lock_guard lock(state.status_mutex);
    SynkStatus& s = state.status;
    s.connected = true;
    s.owner = owner;
    s.started = false;
    s.server = server;
    s.device = device;
    s.root = root;
    s.error.reset();
  }
  // Sent after the lock is released; the snapshot is a separate read of the state.
  emit_synk_status(synk_status_snapshot(state));
}

// Takes the client by value: it runs on a detached thread that can outlast the command which began
// it.
void disconnect_worker(SynkClient client) { forget_device(client); }

// Rebuilds the status from the stored rows at program start. A database that cannot be opened, or
// a missing server or device row, ends it quietly with the status as it was.
void restore_synk_at_start() {
  SynkState& state = synk_state();
  bool owner_known = false;
  bool started = false;
  {
    if (!synk_db_exists()) return;  // never connected
    auto db = open_synk_db();
    if (!db) return;
    auto server = meta_get(*db, "server");
    auto device = meta_get(*db, "device");
    // Two layers are tested: the outer one says whether the read worked, the inner one whether the
    // row exists.
    if (!server || !*server || !device || !*device) return;
    auto started_value = meta_get(*db, "started");
    auto owner_value = meta_get(*db, "owner");
    started = started_value && *started_value && **started_value == "1";
    // A missing row is not the same as "0": the status shows no owner for now, and the server is
    // asked further down.
    owner_known = owner_value && *owner_value;
    const bool owner = owner_known && **owner_value == "1";
    auto root = documents_dir();
    {
      std::lock_guard lock(state.status_mutex);
      SynkStatus& s = state.status;
      s.connected = true;
      s.owner = owner;
      s.started = started;
      s.server = std::move(**server);
      s.device = std::move(**device);
      // Without a Documents folder the connection still counts; only the root is left out.
      s.root = root ? std::optional<std::string>(path_to_page(root->native())) : std::nullopt;
    }
  }
  emit_synk_status(synk_status_snapshot(state));
  // On its own thread, so that a slow server does not hold up the start.
  if (!owner_known) spawn_guarded_thread("synk-owner", [&state] { refresh_owner(state); }).detach();
  // Last, so the page has the restored status before the service begins to change it.
  if (started) start_synk_service(state);
}

// Saves a file's present content under a conflict name in the same tree, if it is exactly the
// content last recorded as synced. Gives the new name relative to the root, or none when there was
// nothing to keep.
Result<std::optional<std::string>> keep_shared_version(const std::filesystem::path& root,
                                                       SynkDb& db,
                                                       const std::filesystem::path& file,
                                                       std::string_view device,
                                                       std::string_view stamp) {
  std::optional<std::string> rel = join_rel_path(root, file);
  if (!rel) {
    // The file's path may have had its links resolved while the root has not, so a second try is
    // made with the root resolved too.
    auto canon = canonical_path(root);
    if (canon) rel = join_rel_path(*canon, file);
  }
  if (!rel) return std::nullopt;
  auto bytes = read_whole_file(file);
  if (!bytes) return std::nullopt;  // nothing on disk to keep
  auto base = load_base(db);
  if (!base) return std::unexpected(base.error());
  const auto row = base->find(path_key(*rel));
  // An unknown file, or one whose hash differs from the recorded one, is not the shared version,
  // and no copy is made.
  if (row == base->end() || row->second.hash != hash_hex(*bytes)) return std::nullopt;

  std::string name = conflict_name(*rel, device, stamp);
  // Looks for a free name: for a stamp S it tries S, then "S 2", "S 3" and so on. lstat sees a
  // link itself, so a dangling link also makes a name taken.
  for (int n = 2; file_system().lstat(synk_path_in_root(root, name)); ++n)
    name = conflict_name(*rel, device, std::string(stamp) + " " + std::to_string(n));
  auto folder = open_folder_in_root(root, name);
  if (!folder) return fail("io", folder_in_root_error(name, folder.error()));
  // Writes the bytes read and hashed above rather than reading again, so the copy is the content
  // that was checked, even if the file has changed since.
  if (auto copied = write_new_atomic(folder->target(), *bytes); !copied)
    return fail("io", copied.error().message());
  return name;
}

namespace {

Json snapshot_json(SynkState& state) { return synk_status_json(synk_status_snapshot(state)); }

std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  // A missing key, null or another type all mean that the value was not given.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The address is checked and the device registered before anything local is touched, so a refusal
// by the server leaves an earlier connection as it was. The network request also stays outside the
// round mutex.
Reply synk_connect(const CallContext&, const Json& args) {
  auto server = check_server_address(args.at("server").get<std::string>());
  if (!server) return std::unexpected(server.error());
  const std::string name = device_name_or_default(args.at("name").get<std::string>());
  const std::optional<std::string> code = optional_text(args, "code");
  const std::optional<std::string> owner_key = optional_text(args, "admin");

  auto registration = register_device_at(*server, name, code, owner_key);
  if (!registration) return std::unexpected(registration.error());

  SynkState& state = synk_state();
  {
    // A round still under way must not write into the state replaced here.
    std::lock_guard round(state.round);
    {
      // The inner block closes the database before the folder is prepared.
      auto db = open_synk_db();
      if (!db) return std::unexpected(db.error());
      if (auto stored = store_connection(*db, *server, name, *registration); !stored)
        return std::unexpected(stored.error());
    }
    auto root = prepare_sync_root();
    if (!root) return std::unexpected(root.error());
    synk_log(state, "Forbundet til " + *server + " som »" + name + "«");
    apply_connection(state, *server, name, registration->owner, path_to_page(root->native()));
  }
  return snapshot_json(state);
}

Reply synk_pairing_code(const CallContext&, const Json&) {
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  auto code = new_pairing_code(*client);
  if (!code) return std::unexpected(code.error());
  Json out = Json::object();
  out["code"] = code->code;
  out["expires"] = code->expires;
  return out;
}

Reply synk_preview(const CallContext&, const Json&) {
  // The preparation writes the server's state into synk.sqlite: never into
  // a state that a disconnect is emptying or a round is using.
  std::lock_guard round(synk_state().round);
  auto db = open_synk_db();
  if (!db) return std::unexpected(db.error());
  // Read under the lock, so the address and token belong to the same connection as the tables.
  auto config = synk_config(*db);
  if (!config) return std::unexpected(config.error());
  const SynkClient client = synk_agent(config->server, config->token);
  auto root = documents_dir();
  if (!root) return std::unexpected(root.error());
  auto counts = preview_round(*root, *db, client);
  if (!counts) return std::unexpected(counts.error());
  return preview_counts_json(*counts);
}

Reply synk_trash(const CallContext&, const Json&) {
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  auto items = fetch_trash(*client);
  if (!items) return std::unexpected(items.error());
  Json out = Json::array();
  for (const Trashed& t : *items) out.push_back(trashed_json(t));
  return out;
}

// Restoring changes only the server's side. The local file returns through an ordinary round,
// which is why one is asked for at once.
Reply synk_restore(const CallContext&, const Json& args) {
  auto item = trashed_from_page(args.at("item"));
  if (!item) return std::unexpected(item.error());
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  if (auto restored = restore_trashed(*client, *item); !restored)
    return std::unexpected(restored.error());
  // Not delivered when the service is stopped: the first round after it
  // starts brings the file back.
  (void)send_synk_control(synk_state(), SynkControl::Now);
  return Json(nullptr);
}

// Answers null when syncing has not been started or there is nothing to keep, and otherwise the
// copy's name.
Reply synk_keep_outside(const CallContext&, const Json& args) {
  if (!synk_db_exists()) return Json(nullptr);
  auto db = open_synk_db();
  if (!db) return std::unexpected(db.error());
  auto started = meta_get(*db, "started");
  if (!started) return std::unexpected(started.error());
  if (started->value_or("") != "1") return Json(nullptr);
  auto device = meta_get(*db, "device");
  if (!device) return std::unexpected(device.error());
  auto root = documents_dir();
  if (!root) return Json(nullptr);
  auto kept = keep_shared_version(*root, *db, path_from_page(args.at("path").get<std::string>()),
                                  device->value_or("Pc"), conflict_stamp());
  if (!kept) return std::unexpected(kept.error());
  // The outer layer was the error; an empty inner one means that no copy was made, so there is
  // nothing to log or announce.
  if (!*kept) return Json(nullptr);
  synk_log(synk_state(), "To udgaver: den anden ligger nu i »" + **kept + "«");
  (void)send_synk_control(synk_state(), SynkControl::Changed);
  return Json(**kept);
}

Reply synk_status(const CallContext&, const Json&) { return snapshot_json(synk_state()); }

Reply synk_start(const CallContext&, const Json&) {
  SynkState& state = synk_state();
  {
    auto db = open_synk_db();
    if (!db) return std::unexpected(db.error());
    // Stored before the service starts, so the next program start resumes it through
    // restore_synk_at_start. A failed write leaves the service unstarted.
    if (auto put = meta_put(*db, "started", "1"); !put) return std::unexpected(put.error());
  }
  {
    std::lock_guard lock(state.status_mutex);
    state.status.started = true;
  }
  emit_synk_status(synk_status_snapshot(state));
  start_synk_service(state);
  return snapshot_json(state);
}

Reply synk_now(const CallContext&, const Json&) {
  // False tells the page that the message was not delivered.
  return Json(send_synk_control(synk_state(), SynkControl::Now));
}

Reply synk_allow_deletes(const CallContext&, const Json&) {
  SynkState& state = synk_state();
  // The permission goes ahead of the request for a round, so that the round finds it in place. If
  // it cannot be delivered, no round is asked for.
  if (!send_synk_control(state, SynkControl::AllowDeletes)) return Json(false);
  return Json(send_synk_control(state, SynkControl::Now));
}

// The order matters: stop the service, tell the server, wait for the round to end, then empty the
// local state. Waiting before the stop could mean waiting for a whole round.
Reply synk_disconnect(const CallContext&, const Json&) {
  SynkState& state = synk_state();
  // Stop also cancels the round under way at its next key or request.
  (void)send_synk_control(state, SynkControl::Stop);
  {
    std::lock_guard lock(state.control_mutex);
    // An empty sender takes the place of the service's, so later commands do not reach the service
    // that was stopped.
    state.control = SynkSender();
  }
  // Made while the address and token are still stored, since both are removed below. If no client
  // can be made, the server is not told and the local disconnect goes on.
  if (auto client = synk_client())
    spawn_guarded_thread("synk-forget", [c = std::move(*client)] { disconnect_worker(c); })
        .detach();

  {
    // Waits for a round still under way, so that nothing it writes lands in
    // the emptied tables or the emptied status.
    std::lock_guard round(state.round);
    auto db = open_synk_db();
    if (!db) return std::unexpected(db.error());
    (void)delete_credential(kCredentialSynk);
    if (auto cleared = clear_synk_db(*db); !cleared) return std::unexpected(cleared.error());
    if (auto root = documents_dir()) {
      std::error_code ec;
      // Only the marker is removed, and a failure to do so is ignored; it does not stop the
      // disconnect.
      std::filesystem::remove(*root / kMarkerName, ec);
    }
    synk_log(state, "Koblet fra. Filerne er ikke rørt.");
    {
      std::lock_guard lock(state.status_mutex);
      // A default status replaces the whole of it, so no server, root or error of the old
      // connection remains.
      state.status = SynkStatus();
    }
  }
  emit_synk_status(synk_status_snapshot(state));
  return snapshot_json(state);
}

}  // namespace

// The handlers are local to this unit, so the names bound here are the page's way in to them.
void register_synk_commands() {
  bind_command("synk_status", synk_status);
  bind_command("synk_start", synk_start);
  bind_command("synk_now", synk_now);
  bind_command("synk_allow_deletes", synk_allow_deletes);
  bind_command("synk_disconnect", synk_disconnect);
  bind_command("synk_connect", synk_connect);
  bind_command("synk_pairing_code", synk_pairing_code);
  bind_command("synk_preview", synk_preview);
  bind_command("synk_trash", synk_trash);
  bind_command("synk_restore", synk_restore);
  bind_command("synk_keep_outside", synk_keep_outside);
}

}  // namespace penvik::synk
