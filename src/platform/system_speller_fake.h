// A system spell checker for tests: a fixed set of known words, suggestions
// by word, optional scripted text errors, and a record of what was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/system_speller.h"

namespace penvik {

class FakeSystemSpeller {
 public:
  struct Words {
    std::set<std::string> supported = {"da-DK", "en-US", "en-GB"};
    std::set<std::string> known;
    std::map<std::string, std::vector<std::string>> suggestions;
    // Nothing: the text check reports the unknown and repeated words it finds.
    std::optional<std::vector<SystemSpellError>> text_errors;
    bool start_fails = false;
  };
  struct Record {
    std::vector<std::string> asked_tags;
    std::vector<std::string> created;
    std::vector<std::string> checked;
    std::vector<std::string> added;
  };

  // Changed only between operations, never while one runs.
  Words& words() { return state_->words; }
  Record record() const;
  void clear_record();

  // Installs this fake as the system service until `uninstall` (or another install).
  void install();
  static void uninstall();

  struct State {
    Words words;
    mutable std::mutex mu;
    Record record;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace penvik
