// Dialogs for tests: each call takes the next scripted answer and records
// what it was asked.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "shell/dialogs.h"

namespace penvik {

class ScriptedDialogs : public Dialogs {
 public:
  // The answers in order; none means the user cancelled. With no answer
  // left the dialog counts as cancelled.
  void script_pick(std::optional<std::filesystem::path> answer);
  Result<std::optional<std::filesystem::path>> pick_file(const OpenFileRequest& request) override;
  // Takes the next answer like pick_file; recorded with the files' requests.
  Result<std::optional<std::filesystem::path>> pick_folder(const OpenFileRequest& request) override;
  // Takes the next answer like pick_file; recorded apart.
  Result<std::optional<std::filesystem::path>> pick_save_path(
      const SaveFileRequest& request) override;
  std::vector<OpenFileRequest> asked() const;
  std::vector<SaveFileRequest> asked_to_save() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<OpenFileRequest> asked_;
  std::vector<SaveFileRequest> asked_to_save_;
};

}  // namespace penvik
