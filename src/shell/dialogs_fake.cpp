/*
 * Answers dialog calls at once from one queue that file, folder and save requests share, so
 * answers must be scripted in the order the calls will come.
 */
#include "shell/dialogs_fake.h"

namespace penvik {

void ScriptedDialogs::script_pick(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::pick_file(
    const OpenFileRequest& request) {
  std::lock_guard lock(mutex_);
  asked_.push_back(request);
  // The request is already recorded, so asked() also shows calls that found no answer.
  if (answers_.empty()) return std::optional<std::filesystem::path>();
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::pick_folder(
    const OpenFileRequest& request) {
  // No lock here: pick_file takes mutex_, which is not recursive.
  return pick_file(request);
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::pick_save_path(
    const SaveFileRequest& request) {
  std::lock_guard lock(mutex_);
  asked_to_save_.push_back(request);
  if (answers_.empty()) return std::optional<std::filesystem::path>();
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::vector<SaveFileRequest> ScriptedDialogs::asked_to_save() const {
  // The copy is made under the lock, so other threads may keep asking meanwhile.
  std::lock_guard lock(mutex_);
  return asked_to_save_;
}

std::vector<OpenFileRequest> ScriptedDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace penvik
