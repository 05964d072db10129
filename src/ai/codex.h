// The ChatGPT connection: one request runs the writer's own Codex
// command-line tool once in a fresh run folder, with the answer schema in a
// strict form beside it and the prompt on standard input; the tool leaves
// its answer in a file, which is read as JSON before the folder goes again.
#pragma once

#include <filesystem>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/process.h"

namespace penvik {

// The Codex tool (PATH, then ~/.local/bin), or "ChatGPT-hjælpen kræver …".
Result<std::filesystem::path> find_codex_exe();

// The schema as the tool wants it, on a copy: every property required, the
// optional ones nullable, no further properties, "items" rewritten too.
Json strict_schema(const Json& schema);

// The value without object members whose value is null (array elements stay).
Json strip_nulls(const Json& value);

// Reads a pipe to its end in 4,096-byte pieces, keeps the first 16,384 bytes
// (invalid UTF-8 as U+FFFD) and closes it.
std::string read_child_output(OwnedFd pipe);

// One request: the answer, or one finished message.
AiResult run_codex(const AiRequest& request);

}  // namespace penvik
