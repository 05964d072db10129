// The fake web services (tools/fake_provider.cpp) as a real process on
// loopback for one test: its scenario, its record of requests, its CA, and
// the variables that point the program at it, as the program reads them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core_env.h"
#include "server_process.h"

namespace penvik::testing {

class FakeProvider {
 public:
  static std::filesystem::path binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_provider";
  }
  // Whether the fake was built (cpp-httplib is a test package).
  static bool available() { return std::filesystem::exists(binary()); }

  explicit FakeProvider(std::vector<std::string> names = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "penvik-web-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    scenario(Json::object());
    std::vector<std::string> argv = {
        binary().string(), "--scenario",  (root_ / "scenario.json").string(),
        "--record",        record_path(), "--ca",
        ca().string()};
    for (const std::string& n : names) {
      argv.push_back("--name");
      argv.push_back(n);
    }
    process_.emplace(std::move(argv));
  }
  ~FakeProvider() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Empty when the server runs; else why not.
  const std::string& error() const { return process_->error(); }
  int port() const { return process_->port(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::filesystem::path ca() const { return root_ / "ca.pem"; }

  // {"gemini": [ANSWER, ...], "mistral": [...], "pages": [...], "doi": [...], "manifest",
  // "download", "feedback", "fejl": [...]}, see the
  // fake's head comment.
  void scenario(const Json& all) {
    const auto tmp = root_ / "scenario.json.tmp";
    std::ofstream(tmp) << penvik::to_compact(all);
    std::filesystem::rename(tmp, root_ / "scenario.json");
  }

  // Every request so far, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);)
      if (auto j = penvik::parse_json(line)) out.push_back(*j);
    return out;
  }

  // KX_TEST on, `variable` pointing here and the CA trusted, for `env`'s scope.
  void point(ScopedEnv& env, const std::string& variable) const {
    env.set("KX_TEST", "1");
    env.set(variable, base());
    env.set("KX_TEST_CA", ca().string());
  }

 private:
  std::string record_path() const { return (root_ / "record.jsonl").string(); }

  std::filesystem::path root_;
  std::optional<ServerProcess> process_;
};

}  // namespace penvik::testing
