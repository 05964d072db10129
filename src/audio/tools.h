// Where the FFmpeg programs (ffmpeg and ffprobe) come from, and whether they
// may run: the folder named in the settings or "audio-tools" in the resources
// beside the program (both trusted only by the SHA-256 digests of one build,
// which a build may carry), or the system's own programs in /usr/bin, trusted
// as the package manager installed them (regular files owned by root that no
// one else may write, answering "-version" as FFmpeg does). PATH is never
// searched. The writer is offered no folder to choose: without built-in
// digests no chosen folder could pass, so installing the package is the way.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace penvik {

// SHA-256 of a file read in 64 KiB blocks, as 64 lowercase hexadecimal
// digits; audio_failure() when it cannot be read or `cancel` is set.
Result<std::string> file_sha256(const std::filesystem::path& path,
                                const std::atomic<bool>* cancel = nullptr);

// Whether the folder's ffmpeg and ffprobe may run: the system folder by the
// system check, any other folder by the trusted digests.
bool verify_audio_tools(const std::filesystem::path& folder);

// The folder that passed last, or the first candidate that passes now (the
// chosen folder, the resource folder, the system folder), remembered for the
// rest of the run; otherwise the message that FFmpeg is needed.
Result<std::filesystem::path> find_audio_tools();

// Binds "audio_tools_ready".
void register_audio_tool_commands();

// Tests only: the resource folder's "audio-tools" (none: beside the program).
void set_audio_resource_tools_for_testing(std::optional<std::filesystem::path> folder);

}  // namespace penvik
