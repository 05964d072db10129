// The Claude connection: one request runs the writer's own Claude
// command-line tool once, in a working folder of its own, with the prompt on
// standard input, and reads its stream of JSON lines: tool use becomes
// progress steps, rate-limit reports usage records, the result line the
// answer. One Claude process runs at a time; a newer request stops the older.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/process.h"

namespace penvik {

// The first regular file `name` in the absolute folders of PATH; empty and
// relative entries (the current folder) are skipped.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
// `name` on PATH, then in $HOME/.local/bin.
std::optional<std::filesystem::path> find_tool(std::string_view name);

// The Claude tool, or "Claude er ikke installeret på pc'en. …".
Result<std::filesystem::path> find_claude_exe();

// One started Claude process, shared by its request, its watchdog and
// ClaudeState. Lock order: ClaudeState, then a job.
struct ClaudeJob {
  std::mutex mutex;
  std::optional<Child> child;  // empty once the request has taken it to reap
  std::string window;          // the window whose command started it
  // Set when a newer request stopped it: the window that request came from.
  std::optional<std::string> taken_by;
};

// Kills the job's process group while the job still holds its child.
void kill_claude_child(ClaudeJob& job);

// One request: the answer object, or one finished message.
AiResult run_claude(const AiRequest& request);

// The pieces of the stream, for tests.
AiResult claude_result(const JsonRead& line);
double claude_usage_window(const Json& line, std::string_view window);
std::optional<std::string> tool_use_progress(std::string_view name, const Json& input);

// Binds "claude_cancel".
void register_claude_commands();

}  // namespace penvik
