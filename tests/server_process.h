// A test server as a real process: started with --lifeline (it ends when its
// input closes, so a test that dies takes it along), its port read from the
// first line it prints, and killed with its group at the end.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace penvik::testing {

class ServerProcess {
 public:
  // `argv` without --lifeline, which is added.
  explicit ServerProcess(std::vector<std::string> argv) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.argv.push_back("--lifeline");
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
    if (port_ == 0) error_ = "the server printed no port";
  }
  ~ServerProcess() {
    lifeline_.reset();  // the server ends when its input closes
    child_.reset();     // and is killed with its group if it has not
  }

  // Empty when the server runs; else why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  // The first line of the server's output, waited for generously.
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

  std::optional<Child> child_;
  OwnedFd lifeline_;
  int port_ = 0;
  std::string error_;
};

}  // namespace penvik::testing
