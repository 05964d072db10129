// A sync server of our own for the tests: plain HTTP on 127.0.0.1, all state
// in memory.
//
//   synk_testserver --owner-key K --port P [--lifeline]
//
// Binds 127.0.0.1:P (0: a free port) and prints the port and a line feed on
// standard output. With --lifeline it ends when its standard input closes;
// otherwise on SIGTERM or SIGINT.
//
// Its rules:
// - Entries are kept by key: the path in NFC, lower-cased. An entry keeps the
//   path as last committed.
// - A commit is accepted when its base_rev is the entry's present rev (0 for
//   a path without an entry): the rev rises by one and the entry takes the
//   next value of the one global seq. Otherwise 409 with the present entry
//   (or null). A commit with a hash needs that blob uploaded first.
// - A blob is stored under its name only when that name is the BLAKE3 of its
//   bytes (64 lowercase hex digits).
// - A commit with a null hash deletes: the old content goes to the bin with
//   the deleting rev, device and time (seconds).
// - Devices: POST /v1/enheder with "Bearer <owner key>" registers an owner
//   device; with a valid pairing code an ordinary one. A pairing code is made
//   only by an owner device, works once and for ten minutes.
// - Every /v1/ route but the registration needs a known device token (401).
// - GET /v1/lyt sends "data: <seq>" on connect and after every commit.
// - Error answers are {"fejl": text}.
//
// Control API (for tests, no token):
//   GET  /_test/state        {"seq", "entries": [...], "trash": [...],
//                            "blobs": [hash...], "devices": [{id, name, owner}],
//                            "requests": [{"method", "target", "headers"}...],
//                            "streams": N}
//                            (requests: every /v1/ request as it arrived, with
//                            its Authorization, User-Agent, Content-Type and
//                            Accept headers)
//   POST /_test/reset        empties everything, the owner key stays
//   POST /_test/page_size    {"size": N}: entries per change-feed page
//   POST /_test/commit       {"path", "text", "device"}: commits the text on
//                            top of the present rev as that device; with
//                            "delete": true deletes the path instead
//   POST /_test/close_streams ends every open event stream
//   GET  /_test/shares       every share as kept, with the "days" and "from"
//                            of its creation and each link's token and text
//   POST /_test/share_text   {"share", "link", "text"}: a guest saves `text`
//                            (null: no text); the link's rev rises by one and
//                            `updated` and `last_seen` become now
//   POST /_test/inject       {"route": "GET /v1/blob", "count": N, ...}: the
//                            next N calls of that route (method and path
//                            without its variable part) get, in this order:
//     "delayMs": N           a wait before anything else
//     "status": S, "body": T | "bodyBytes": N (N bytes "x")
//                            this answer instead of the route's own
//     "nonJson": true        200 with a body that is not JSON
//     "redirectPort": P      302 to the same target on 127.0.0.1:P
//     "repeatKey": true      the route's own JSON answer with its first key
//                            (of the first element, for an array) twice
//     "conflictOk": true     POST /v1/commit: an accepted commit answered 409
//     "feed": "reversed" | "stuck" | "history"
//                            GET /v1/aendringer: the page's entries in
//                            descending seq, or `more` true and `seq` the
//                            asked-for number, or every state each path has
//                            had since the asked-for number (older revs
//                            included), newest first, in one last page
//     "cutAfter": K          whatever the answer, the connection is cut after
//                            K bytes of its body (a longer one is announced)
//     "lines": [text...]     GET /v1/lyt: these lines (each with "\n") in
//                            place of the stream's own "data:" lines; the
//                            stream then stays open until close_streams
//     "flood": text, "times": N
//                            GET /v1/lyt: the line `text` N times, as fast
//                            as the client takes them; the state's "flooded"
//                            counts the lines written before it let go
// Routes: "POST /v1/enheder", "GET /v1/enheder", "DELETE /v1/enheder/mig",
// "POST /v1/parringskode", "GET /v1/aendringer", "PUT /v1/blob",
// "GET /v1/blob", "POST /v1/commit", "GET /v1/papirkurv", "GET /v1/lyt",
// "POST /v1/delinger", "GET /v1/delinger", "GET /v1/delinger/ID",
// "DELETE /v1/delinger/ID", "POST /v1/delinger/ID/stop".
//
// Shares belong to the account: every device sees them all. A share's id
// is "del-N", a link's "link-N"; a new link has rev 1 and the share's text.
// The token is only in the answer to a creation.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/records.h"
#include "synk/kerne/sti.h"

namespace {

using penvik::Json;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "synk_testserver: " << why << "\n";
  std::exit(2);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using penvik::synk::Entry;

Json entry_json(const Entry& e) {
  return Json{
      {"path", e.path}, {"rev", e.rev},       {"hash", e.hash ? Json(*e.hash) : Json(nullptr)},
      {"size", e.size}, {"device", e.device}, {"seq", e.seq}};
}

struct Device {
  std::string id;
  std::string name;
  bool owner = false;
};

struct Code {
  std::int64_t expires = 0;
};

struct GuestLink {
  std::string id;
  std::string name;
  std::uint64_t rev = 1;
  std::optional<std::int64_t> updated;
  std::optional<std::int64_t> last_seen;
  std::string token;
  std::optional<std::string> text;
};

struct Share {
  std::string id;
  std::string title;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  bool revoked = false;
  std::string base;
  Json days;
  Json from;
  std::vector<GuestLink> links;
};

Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

bool is_hash(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

class Server {
 public:
  explicit Server(std::string owner_key) : owner_key_(std::move(owner_key)) {}

  void routes(httplib::Server& http) {
    using R = const httplib::Request&;
    using S = httplib::Response&;
    http.set_pre_routing_handler([this](R req, S) {
      if (req.path.starts_with("/_test/")) return httplib::Server::HandlerResponse::Unhandled;
      std::lock_guard lock(mutex_);
      Json headers = Json::object();
      for (const char* name : {"Authorization", "User-Agent", "Content-Type", "Accept"})
        if (req.has_header(name)) headers[name] = req.get_header_value(name);
      requests_.push_back(
          Json{{"method", req.method}, {"target", req.target}, {"headers", headers}});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post("/v1/enheder", [this](R req, S res) { route("POST /v1/enheder", req, res); });
    http.Get("/v1/enheder", [this](R req, S res) { route("GET /v1/enheder", req, res); });
    http.Delete("/v1/enheder/mig",
                [this](R req, S res) { route("DELETE /v1/enheder/mig", req, res); });
    http.Post("/v1/parringskode",
              [this](R req, S res) { route("POST /v1/parringskode", req, res); });
    http.Get("/v1/aendringer", [this](R req, S res) { route("GET /v1/aendringer", req, res); });
    http.Put("/v1/blob/(.*)", [this](R req, S res) { route("PUT /v1/blob", req, res); });
    http.Get("/v1/blob/(.*)", [this](R req, S res) { route("GET /v1/blob", req, res); });
    http.Post("/v1/commit", [this](R req, S res) { route("POST /v1/commit", req, res); });
    http.Get("/v1/papirkurv", [this](R req, S res) { route("GET /v1/papirkurv", req, res); });
    http.Get("/v1/lyt", [this](R req, S res) { route("GET /v1/lyt", req, res); });
    share_routes(http);

    http.Get("/_test/state", [this](R, S res) { json(res, 200, state()); });
    http.Post("/_test/reset", [this](R, S res) {
      reset();
      res.status = 204;
    });
    http.Post("/_test/page_size", [this](R req, S res) {
      auto body = penvik::parse_json(req.body);
      if (!body || !(*body)["size"].is_number_unsigned()) return error(res, 400, "size");
      std::lock_guard lock(mutex_);
      page_size_ = std::max<std::size_t>(1, (*body)["size"].get<std::size_t>());
      res.status = 204;
    });
    http.Post("/_test/commit", [this](R req, S res) {
      auto body = penvik::parse_json(req.body);
      if (!body || !body->is_object()) return error(res, 400, "body");
      const std::string path = body->value("path", "");
      const std::string text = body->value("text", "");
      const std::string device = body->value("device", "Anden enhed");
      const bool deleted = body->value("delete", false);
      std::unique_lock lock(mutex_);
      const std::string hash = penvik::synk::hash_hex(text);
      if (!deleted) blobs_[hash] = text;
      const auto it = entries_.find(penvik::synk::path_key(path));
      const std::uint64_t base = it == entries_.end() ? 0 : it->second.rev;
      const Entry e = apply(path, base, deleted ? std::nullopt : std::optional<std::string>(hash),
                            text.size(), device);
      lock.unlock();
      json(res, 200, entry_json(e));
    });
    http.Post("/_test/close_streams", [this](R, S res) {
      {
        std::lock_guard lock(mutex_);
        ++stream_generation_;
      }
      changed_.notify_all();
      res.status = 204;
    });
    http.Post("/_test/inject", [this](R req, S res) {
      auto body = penvik::parse_json(req.body);
      if (!body || !body->is_object() || !(*body)["route"].is_string())
        return error(res, 400, "route");
      const std::string route = (*body)["route"].get<std::string>();
      const std::size_t count = body->value("count", std::size_t{1});
      std::lock_guard lock(mutex_);
      auto& queue = injections_[route];
      for (std::size_t i = 0; i < count; ++i) queue.push_back(*body);
      res.status = 204;
    });
  }

 private:
  static void json(httplib::Response& res, int status, const Json& value) {
    res.status = status;
    res.set_content(penvik::to_compact(value), "application/json");
  }
  static void error(httplib::Response& res, int status, const std::string& text) {
    json(res, status, Json{{"fejl", text}});
  }

  Json state() {
    std::lock_guard lock(mutex_);
    Json entries = Json::array();
    for (const auto& [key, e] : entries_) entries.push_back(entry_json(e));
    Json blobs = Json::array();
    for (const auto& [hash, bytes] : blobs_) blobs.push_back(hash);
    Json devices = Json::array();
    for (const auto& [token, d] : devices_)
      devices.push_back(Json{{"id", d.id}, {"name", d.name}, {"owner", d.owner}});
    return Json{{"seq", seq_},        {"entries", entries}, {"trash", trash_},
                {"blobs", blobs},     {"devices", devices}, {"requests", requests_},
                {"streams", streams_}, {"flooded", flooded_}};
  }

  void reset() {
    {
      std::lock_guard lock(mutex_);
      entries_.clear();
      history_.clear();
      blobs_.clear();
      trash_ = Json::array();
      devices_.clear();
      codes_.clear();
      requests_ = Json::array();
      injections_.clear();
      shares_.clear();
      seq_ = 0;
      page_size_ = 1000;
      ++stream_generation_;
    }
    changed_.notify_all();
  }

  // Under the lock: the next injection of `route`, if any.
  std::optional<Json> take_injection(const std::string& route) {
    std::lock_guard lock(mutex_);
    auto it = injections_.find(route);
    if (it == injections_.end() || it->second.empty()) return std::nullopt;
    Json front = std::move(it->second.front());
    it->second.pop_front();
    return front;
  }

  void route(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    const Json inject = take_injection(name).value_or(Json::object());
    if (inject.contains("delayMs"))
      std::this_thread::sleep_for(std::chrono::milliseconds(inject["delayMs"].get<int>()));
    if (inject.contains("status")) {
      res.status = inject["status"].get<int>();
      if (inject.contains("bodyBytes"))
        res.set_content(std::string(inject["bodyBytes"].get<std::size_t>(), 'x'), "text/plain");
      else
        res.set_content(inject.value("body", ""), "application/json");
    } else if (inject.value("nonJson", false)) {
      res.status = 200;
      res.set_content("<html><body>Ikke JSON</body></html>", "text/html");
    } else if (inject.contains("redirectPort")) {
      res.status = 302;
      res.set_header(
          "Location",
          "http://127.0.0.1:" + std::to_string(inject["redirectPort"].get<int>()) + req.target);
    } else {
      serve(name, req, res, inject);
      if (inject.value("repeatKey", false)) repeat_first_key(res);
    }
    if (inject.contains("cutAfter")) cut(res, inject["cutAfter"].get<std::size_t>());
  }

  static void repeat_first_key(httplib::Response& res) {
    auto value = penvik::parse_json(res.body);
    if (!value) return;
    Json* object = value->is_array() && !value->empty() ? &(*value)[0] : &*value;
    if (!object->is_object() || object->empty()) return;
    const auto first = object->begin();
    const std::string extra =
        Json(first.key()).dump() + ":" + penvik::to_compact(first.value()) + ",";
    std::string text = penvik::to_compact(*value);
    const std::size_t brace = text.find('{');
    text.insert(brace + 1, extra);
    res.set_content(text, "application/json");
  }

  // The answer's first `after` bytes, then the connection ends.
  static void cut(httplib::Response& res, std::size_t after) {
    std::string body = res.body;
    const std::size_t announced = std::max(body.size(), after + 1);
    body.resize(announced, 'x');
    const std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.set_content_provider(
        announced, type.empty() ? "text/plain" : type,
        [body, after](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= after) return false;
          sink.write(body.data() + offset, after - offset);
          return true;
        });
  }

  // The device of the request's bearer token, under the lock.
  const Device* device_of(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    const auto it = devices_.find(auth.substr(7));
    return it == devices_.end() ? nullptr : &it->second;
  }

  std::string new_secret(std::size_t length) {
    static const char digits[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof digits - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(digits[pick(random_)]);
    return out;
  }

  // Under the lock: the commit itself, with the base already checked.
  Entry apply(const std::string& path, std::uint64_t base, const std::optional<std::string>& hash,
              std::uint64_t size, const std::string& device) {
    const std::string key = penvik::synk::path_key(path);
    Entry& e = entries_[key];
    if (!hash && e.hash)
      trash_.push_back(Json{{"path", e.path},
                            {"rev", base + 1},
                            {"device", device},
                            {"deleted", now_seconds()},
                            {"hash", *e.hash},
                            {"size", e.size}});
    e = Entry{path, base + 1, hash, hash ? size : 0, device, ++seq_};
    history_.push_back(e);
    changed_.notify_all();
    return e;
  }

  void serve(const std::string& name, const httplib::Request& req, httplib::Response& res,
             const Json& inject) {
    if (name == "POST /v1/enheder") return register_device(req, res);
    if (name == "GET /v1/lyt") return listen(req, res, inject);
    std::unique_lock lock(mutex_);
    const Device* me = device_of(req);
    if (me == nullptr) return error(res, 401, "ukendt enhed");
    if (name == "GET /v1/enheder") {
      if (!me->owner) return error(res, 403, "kun ejerenheden");
      Json list = Json::array();
      for (const auto& [token, d] : devices_) list.push_back(Json{{"id", d.id}, {"name", d.name}});
      return json(res, 200, list);
    }
    if (name == "DELETE /v1/enheder/mig") {
      devices_.erase(req.get_header_value("Authorization").substr(7));
      res.status = 204;
      return;
    }
    if (name == "POST /v1/parringskode") {
      if (!me->owner) return error(res, 403, "kun ejerenheden kan lave parringskoder");
      const std::string code = new_secret(4) + "-" + new_secret(4);
      codes_[code] = Code{now_seconds() + 600};
      return json(res, 200, Json{{"code", code}, {"expires", codes_[code].expires}});
    }
    if (name.find(" /v1/delinger") != std::string::npos) return serve_share(name, req, res);
    if (name == "GET /v1/aendringer") return changes(req, res, inject);
    if (name == "PUT /v1/blob" || name == "GET /v1/blob") {
      const std::string hash = req.matches[1];
      if (!is_hash(hash)) return error(res, 400, "ugyldig hash");
      if (name == "PUT /v1/blob") {
        if (penvik::synk::hash_hex(req.body) != hash)
          return error(res, 400, "indholdet passer ikke til sin hash");
        blobs_[hash] = req.body;
        res.status = 204;
        return;
      }
      const auto it = blobs_.find(hash);
      if (it == blobs_.end()) return error(res, 404, "ukendt blob");
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
      return;
    }
    if (name == "POST /v1/commit") {
      auto body = penvik::parse_json_strict(req.body);
      if (!body || !body->is_object() || !(*body)["path"].is_string() ||
          !(*body)["base_rev"].is_number_unsigned() || !(*body)["size"].is_number_unsigned() ||
          !((*body)["hash"].is_null() || (*body)["hash"].is_string()))
        return error(res, 400, "ugyldig commit");
      const std::string path = (*body)["path"].get<std::string>();
      const std::uint64_t base = (*body)["base_rev"].get<std::uint64_t>();
      std::optional<std::string> hash;
      if ((*body)["hash"].is_string()) hash = (*body)["hash"].get<std::string>();
      if (hash && !blobs_.contains(*hash)) return error(res, 400, "ukendt blob");
      const auto it = entries_.find(penvik::synk::path_key(path));
      const std::uint64_t present = it == entries_.end() ? 0 : it->second.rev;
      if (base != present)
        return json(
            res, 409,
            Json{{"result", "conflict"},
                 {"current", it == entries_.end() ? Json(nullptr) : entry_json(it->second)}});
      const Entry e = apply(path, base, hash, (*body)["size"].get<std::uint64_t>(), me->name);
      return json(res, inject.value("conflictOk", false) ? 409 : 200,
                  Json{{"result", "ok"}, {"entry", entry_json(e)}});
    }
    if (name == "GET /v1/papirkurv") return json(res, 200, trash_);
  }

  // --- Shares -------------------------------------------------------------

  void share_routes(httplib::Server& http) {
    using R = const httplib::Request&;
    using S = httplib::Response&;
    http.Post("/v1/delinger", [this](R req, S res) { route("POST /v1/delinger", req, res); });
    http.Get("/v1/delinger", [this](R req, S res) { route("GET /v1/delinger", req, res); });
    http.Get("/v1/delinger/(.+)", [this](R req, S res) { route("GET /v1/delinger/ID", req, res); });
    http.Delete("/v1/delinger/(.+)",
                [this](R req, S res) { route("DELETE /v1/delinger/ID", req, res); });
    http.Post("/v1/delinger/(.+)/stop",
              [this](R req, S res) { route("POST /v1/delinger/ID/stop", req, res); });
    http.Get("/_test/shares", [this](R, S res) {
      std::lock_guard lock(mutex_);
      Json list = Json::array();
      for (const Share& s : shares_) {
        Json share = share_json(s, true);
        share["days"] = s.days;
        share["from"] = s.from;
        list.push_back(std::move(share));
      }
      json(res, 200, list);
    });
    http.Post("/_test/share_text", [this](R req, S res) {
      auto body = penvik::parse_json(req.body);
      if (!body || !body->is_object() || !(*body)["share"].is_string() ||
          !(*body)["link"].is_string())
        return error(res, 400, "share, link");
      std::lock_guard lock(mutex_);
      Share* share = find_share((*body)["share"].get<std::string>());
      GuestLink* link = nullptr;
      if (share != nullptr)
        for (GuestLink& l : share->links)
          if (l.id == (*body)["link"].get<std::string>()) link = &l;
      if (link == nullptr) return error(res, 404, "ukendt link");
      const Json& text = (*body)["text"];
      link->text = text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt;
      ++link->rev;
      link->updated = link->last_seen = now_seconds();
      res.status = 204;
    });
  }

  Share* find_share(const std::string& id) {
    for (Share& s : shares_)
      if (s.id == id) return &s;
    return nullptr;
  }

  static Json share_json(const Share& s, bool with_tokens) {
    Json links = Json::array();
    for (const GuestLink& l : s.links) {
      Json link{{"id", l.id},
                {"name", l.name},
                {"rev", l.rev},
                {"updated", optional_json(l.updated)},
                {"last_seen", optional_json(l.last_seen)}};
      if (with_tokens) link["token"] = l.token;
      link["text"] = l.text ? Json(*l.text) : Json(nullptr);
      links.push_back(std::move(link));
    }
    return Json{{"id", s.id},           {"title", s.title},     {"created", s.created},
                {"expires", s.expires}, {"revoked", s.revoked}, {"links", links},
                {"base", s.base}};
  }

  // Under the lock, for a known device.
  void serve_share(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    if (name == "POST /v1/delinger") {
      auto body = penvik::parse_json_strict(req.body);
      if (!body || !body->is_object() || !(*body)["title"].is_string() ||
          !(*body)["text"].is_string() || !(*body)["names"].is_array() || !body->contains("days") ||
          !body->contains("from") ||
          !((*body)["days"].is_null() || (*body)["days"].is_number_unsigned()) ||
          !((*body)["from"].is_null() || (*body)["from"].is_string()))
        return error(res, 400, "ugyldig deling");
      Share s;
      s.id = "del-" + std::to_string(++share_count_);
      s.title = (*body)["title"].get<std::string>();
      s.created = now_seconds();
      const std::int64_t days =
          (*body)["days"].is_null() ? 30 : (*body)["days"].get<std::int64_t>();
      s.expires = s.created + days * 86'400;
      s.base = (*body)["text"].get<std::string>();
      s.days = (*body)["days"];
      s.from = (*body)["from"];
      for (const Json& n : (*body)["names"]) {
        if (!n.is_string()) return error(res, 400, "ugyldigt navn");
        s.links.push_back(GuestLink{"link-" + std::to_string(++link_count_), n.get<std::string>(),
                                    1, std::nullopt, std::nullopt, new_secret(24), s.base});
      }
      shares_.push_back(s);
      return json(res, 201, share_json(s, true));
    }
    if (name == "GET /v1/delinger") {
      Json list = Json::array();
      for (const Share& s : shares_) list.push_back(share_json(s, false));
      return json(res, 200, list);
    }
    const std::string id = req.matches[1];
    Share* share = find_share(id);
    if (share == nullptr) return error(res, 404, "ukendt deling");
    if (name == "GET /v1/delinger/ID") return json(res, 200, share_json(*share, false));
    if (name == "POST /v1/delinger/ID/stop") {
      share->revoked = true;
      res.status = 204;
      return;
    }
    std::erase_if(shares_, [&](const Share& s) { return s.id == id; });
    res.status = 204;
  }

  void register_device(const httplib::Request& req, httplib::Response& res) {
    auto body = penvik::parse_json_strict(req.body);
    if (!body || !body->is_object() || !(*body)["name"].is_string())
      return error(res, 400, "ugyldig registrering");
    std::lock_guard lock(mutex_);
    bool owner = false;
    if (req.get_header_value("Authorization") == "Bearer " + owner_key_) {
      owner = true;
    } else if ((*body)["code"].is_string()) {
      const auto it = codes_.find((*body)["code"].get<std::string>());
      if (it == codes_.end() || it->second.expires < now_seconds())
        return error(res, 403, "ugyldig parringskode");
      codes_.erase(it);  // one use
    } else {
      return error(res, 403, "parringskode eller ejernøgle mangler");
    }
    const std::string token = new_secret(32);
    const std::string id = "enhed-" + std::to_string(++device_count_);
    devices_[token] = Device{id, (*body)["name"].get<std::string>(), owner};
    json(res, 201, Json{{"id", id}, {"token", token}});
  }

  void changes(const httplib::Request& req, httplib::Response& res, const Json& inject) {
    std::uint64_t since = 0;
    try {
      since = std::stoull(req.get_param_value("siden"));
    } catch (...) {
      return error(res, 400, "siden");
    }
    std::vector<const Entry*> after;
    for (const auto& [key, e] : entries_)
      if (e.seq > since) after.push_back(&e);
    std::sort(after.begin(), after.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    const bool more = after.size() > page_size_;
    if (more) after.resize(page_size_);
    std::uint64_t next = more ? after.back()->seq : std::max(since, seq_);
    const std::string feed = inject.value("feed", "");
    if (feed == "history") return history_page(since, res);
    if (feed == "reversed") std::reverse(after.begin(), after.end());
    Json list = Json::array();
    for (const Entry* e : after) list.push_back(entry_json(*e));
    bool more_out = more;
    if (feed == "stuck") {
      more_out = true;
      next = since;
    }
    json(res, 200, Json{{"entries", list}, {"seq", next}, {"more", more_out}});
  }

  // Under the lock: an out-of-order page with older revisions of a path
  // after newer ones, as a server that merges logs might send.
  void history_page(std::uint64_t since, httplib::Response& res) {
    Json list = Json::array();
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
      if (it->seq > since) list.push_back(entry_json(*it));
    json(res, 200, Json{{"entries", list}, {"seq", std::max(since, seq_)}, {"more", false}});
  }

  void listen(const httplib::Request& req, httplib::Response& res, const Json& inject) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (device_of(req) == nullptr) return error(res, 401, "ukendt enhed");
      generation = stream_generation_;
    }
    res.status = 200;
    if (inject.contains("flood")) return flood(res, inject["flood"].get<std::string>() + "\n",
                                               inject.value("times", std::uint64_t{1}));
    auto sent = std::make_shared<std::optional<std::uint64_t>>();
    // Injected lines replace the stream's own "data:" lines.
    auto lines = std::make_shared<std::optional<std::string>>();
    if (inject.contains("lines")) {
      std::string text;
      for (const Json& line : inject["lines"]) text += line.get<std::string>() + "\n";
      *lines = std::move(text);
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, generation, sent, lines](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex_);
          if (!*sent) ++streams_;
          for (;;) {
            if (stream_generation_ != generation) {
              --streams_;
              lock.unlock();
              sink.done();
              return true;
            }
            if (*lines && !*sent) {
              *sent = seq_;
              const std::string text = **lines;
              lock.unlock();
              // An empty chunk would end the stream.
              if (!text.empty() && !sink.write(text.data(), text.size())) return closed();
              return true;
            }
            if (!*lines && (!*sent || **sent != seq_)) {
              *sent = seq_;
              const std::string line = "data: " + std::to_string(seq_) + "\n\n";
              lock.unlock();
              if (!sink.write(line.data(), line.size())) return closed();
              return true;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(200));
            if (!sink.is_writable()) {
              --streams_;
              return false;
            }
          }
        });
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    --streams_;
    return false;
  }

  // `line` `times` times, a thousand to a chunk, counting what was written.
  void flood(httplib::Response& res, std::string line, std::uint64_t times) {
    {
      std::lock_guard lock(mutex_);
      flooded_ = 0;
    }
    auto left = std::make_shared<std::uint64_t>(times);
    res.set_chunked_content_provider(
        "text/event-stream", [this, line = std::move(line), left](std::size_t, httplib::DataSink& sink) {
          if (*left == 0) {
            sink.done();
            return true;
          }
          const std::uint64_t n = std::min<std::uint64_t>(*left, 1000);
          std::string chunk;
          for (std::uint64_t i = 0; i < n; ++i) chunk += line;
          if (!sink.write(chunk.data(), chunk.size())) return false;
          *left -= n;
          std::lock_guard lock(mutex_);
          flooded_ += n;
          return true;
        });
  }

  const std::string owner_key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::vector<Entry> history_;  // every committed state, in seq order
  std::map<std::string, std::string> blobs_;
  Json trash_ = Json::array();
  std::map<std::string, Device> devices_;  // by token
  std::map<std::string, Code> codes_;
  Json requests_ = Json::array();
  std::map<std::string, std::deque<Json>> injections_;
  std::uint64_t seq_ = 0;
  std::size_t page_size_ = 1000;
  std::uint64_t stream_generation_ = 0;
  int streams_ = 0;
  std::uint64_t flooded_ = 0;
  std::size_t device_count_ = 0;
  std::vector<Share> shares_;
  std::size_t share_count_ = 0;
  std::size_t link_count_ = 0;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

int main(int argc, char** argv) {
  std::string owner_key;
  int port = -1;
  bool lifeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--owner-key")
      owner_key = value();
    else if (arg == "--port")
      port = std::atoi(value().c_str());
    else if (arg == "--lifeline")
      lifeline = true;
    else
      die("unknown argument " + arg);
  }
  if (owner_key.empty() || port < 0) die("--owner-key K --port P");
  // A client that gave up must not end the server by a write to its socket.
  ::signal(SIGPIPE, SIG_IGN);

  Server server(owner_key);
  httplib::Server http;
  // Event streams and delayed answers each hold a thread.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.routes(http);
  const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                              : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) die("no port");
  std::cout << bound << std::endl;

  auto end = [](int) { ::_exit(0); };
  ::signal(SIGTERM, end);
  ::signal(SIGINT, end);
  if (lifeline) {
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::_exit(0);
    }).detach();
  }
  http.listen_after_bind();
  return 0;
}
