// Test helpers of the core modules: environment variables set for one scope,
// and a throw-away HOME with its own XDG data folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace penvik::testing {

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh HOME; XDG_DATA_HOME is unset so the default ~/.local/share applies.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "penvik-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    env_.set("HOME", home_.string());
    env_.unset("XDG_DATA_HOME");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data() const { return home_ / ".local" / "share" / "dk.morvela.penvik"; }
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path home_;
  ScopedEnv env_;
};

}  // namespace penvik::testing
