// Turning a job's recovery text into a file of the user's, and the unsaved
// transcripts that jobs left behind: "save_transcript" (beside the recording,
// or through the save dialog), "audio_discard", "audio_recoveries",
// "audio_recover" and "audio_forget_recovery". Transcripts are only ever
// created, never written over an existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

// The id of a folder entry of audio-jobs that holds an unsaved transcript no
// open job has; nothing for any other entry.
std::optional<std::string> scan_recovery_dir(const std::filesystem::path& entry,
                                             const std::set<std::string, std::less<>>& open_ids);

// The ids of the unsaved transcripts of no open job, in the listing's order.
std::vector<std::string> list_audio_recoveries();

// The folder of the unsaved transcript `id`; audio_failure() for any id
// that list_audio_recoveries does not give, or a folder that is a link.
Result<std::filesystem::path> recovery_folder(std::string_view id);

// The name the save dialog offers for a recovery text: the recording's stem
// from its recovery line + ".transskription.md", else "Transskription.md".
std::string recovered_file_name(std::string_view text);

// Binds "save_transcript", "audio_discard", "audio_recoveries",
// "audio_recover" and "audio_forget_recovery".
void register_audio_recovery_commands();

}  // namespace penvik
