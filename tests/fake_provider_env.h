// The fake web services (tools/fake_provider.cpp) as a real process on
// loopback for one test: its scenario, its record of requests, its CA, and
// the variables that point the program at it, as the program reads them.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_env.h"
#include "json.h"
#include "platform/process.h"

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
    ChildSpec spec;
    spec.argv = {binary().string(), "--scenario",  (root_ / "scenario.json").string(),
                 "--record",        record_path(), "--ca",
                 ca().string(),     "--lifeline"};
    for (const std::string& n : names) {
      spec.argv.push_back("--name");
      spec.argv.push_back(n);
    }
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    auto child = Child::start(spec);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    lifeline_ = child_->take_stdin();
    port_ = read_port(child_->take_stdout());
    if (port_ == 0) error_ = "the fake server printed no port";
  }
  ~FakeProvider() {
    lifeline_.reset();  // the fake ends when its input closes
    child_.reset();     // and is killed with its group if it has not
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Empty when the server runs; else why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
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

  // The first line of the fake's output, waited for generously.
  static int read_port(OwnedFd out) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(line.c_str());
  }

  std::filesystem::path root_;
  std::optional<Child> child_;
  OwnedFd lifeline_;
  int port_ = 0;
  std::string error_;
};

}  // namespace penvik::testing
