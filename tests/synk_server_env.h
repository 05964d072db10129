// The sync test server (tools/synk_testserver.cpp) as a real process on
// 127.0.0.1 and its control API under /_test/ (see the server's head comment).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "server_process.h"

namespace penvik::testing {

class SynkServer {
 public:
  static constexpr const char* kOwnerKey = "ejer-noegle-1";

  static std::filesystem::path binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "synk_testserver";
  }
  // Whether the server was built (cpp-httplib is a test package).
  static bool available() { return std::filesystem::exists(binary()); }

  SynkServer() : process_({binary().string(), "--owner-key", kOwnerKey, "--port", "0"}) {}

  const std::string& error() const { return process_.error(); }
  int port() const { return process_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // A control call; the answer's JSON (null for an empty body).
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpRequest r;
    r.method = method;
    r.url = base() + "/_test/" + path;
    if (!body.is_null()) {
      r.body = to_compact(body);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto response = http_exchange(r);
    if (!response || response->status / 100 != 2) return Json("control call failed: " + path);
    if (response->body.empty()) return nullptr;
    return parse_json(response->body).value_or(Json("unreadable: " + response->body));
  }
  Json state() { return control("GET", "state"); }
  void reset() { control("POST", "reset", Json::object()); }
  // The next `count` calls of `route` ("GET /v1/blob") get `what`.
  void inject(const std::string& route, Json what, int count = 1) {
    what["route"] = route;
    what["count"] = count;
    const Json answer = control("POST", "inject", what);
    if (!answer.is_null()) ADD_FAILURE() << answer.dump();
  }

 private:
  ServerProcess process_;
};

}  // namespace penvik::testing
