// A test's own world for the command-line provider tools: a temporary HOME
// and data folder, PATH holding only the test's bin folder, and the fake tool
// (tools/fake_cli.cpp) linked there as `claude` and `codex` on request.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core_env.h"

namespace penvik::testing {

class FakeCliEnv {
 public:
  FakeCliEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "penvik-cli-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const char* d : {"bin", "home", "data", "record"})
      std::filesystem::create_directories(root_ / d);
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("PATH", bin().string());
    env_.set("PENVIK_FAKE_CLI", (root_ / "scenario.json").string());
    env_.set("PENVIK_FAKE_RECORD", record().string());
    scenario(Json::object());
  }
  ~FakeCliEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::filesystem::path fake_binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_cli";
  }
  // Links the fake as `name` into `folder` (the bin folder by default).
  void install(const std::string& name,
               std::optional<std::filesystem::path> folder = std::nullopt) {
    const auto dir = folder.value_or(bin());
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(fake_binary(), dir / name);
  }
  // The scenarios, {"claude": …, "codex": …}; read by each start of the fake.
  void scenario(const Json& all) {
    const auto tmp = root_ / "scenario.json.tmp";
    std::ofstream(tmp) << penvik::to_compact(all);
    std::filesystem::rename(tmp, root_ / "scenario.json");
  }

  std::string recorded(const std::string& role, const std::string& item) const {
    std::ifstream in(record() / (role + "." + item), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has_record(const std::string& role, const std::string& item) const {
    return std::filesystem::exists(record() / (role + "." + item));
  }
  std::vector<std::string> recorded_argv(const std::string& role) const {
    std::vector<std::string> out;
    const std::string all = recorded(role, "argv");
    std::size_t start = 0;
    for (std::size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
      out.push_back(all.substr(start, nul - start));
      start = nul + 1;
    }
    return out;
  }
  int runs(const std::string& role) const {
    std::ifstream in(record() / (role + ".runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void clear_record() {
    std::filesystem::remove_all(record());
    std::filesystem::create_directories(record());
  }
  // Waits (generously) for the fake to have written `item`.
  bool wait_for_record(const std::string& role, const std::string& item) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (has_record(role, item)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data" / "dk.morvela.penvik"; }
  std::filesystem::path record() const { return root_ / "record"; }
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

// Whether a process is still running (a zombie counts as ended).
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether `pid` is gone entirely: neither running nor waiting to be reaped.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits (generously) until `pid` no longer runs.
inline bool wait_until_ended(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace penvik::testing
