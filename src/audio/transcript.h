// The text transcription produces: the Markdown transcript (heading, one
// paragraph per speaker turn or pause, each opened by a time link into the
// recording) and the recovery text, which heads it with a machine-readable
// comment line and, while unfinished, a notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/jobs.h"
#include "audio/transcribe.h"

namespace penvik {

// "# Transskription" / "# Transcript" and a blank line, in the interface language.
std::string transcript_heading();

// Whether `word` opens a new paragraph after one that began with `first`:
// it starts 20 s or more later, or its speaker differs.
bool starts_paragraph(const WordSegment& word, const WordSegment& first);

// Appends the paragraph of `words` to `transcript` and empties `words`;
// nothing for no words. `request_start` is the block's first byte of samples
// (32 bytes a millisecond); `block_index` counts from 0.
void write_paragraph(std::uint64_t request_start, std::string_view name, std::size_t block_index,
                     std::vector<WordSegment>& words, std::string& transcript);

// Every paragraph of one block's words: a new one at each speaker change, at
// 20 s from the paragraph's start and after a pause above 1.5 s.
void write_block(std::uint64_t request_start, std::string_view name, std::size_t block_index,
                 const std::vector<WordSegment>& words, std::string& transcript);

// "<!-- kx:lyd {...} -->" and a line feed.
std::string recovery_line(const PreparedAudio& audio, bool complete);

// The recovery line, the notice while incomplete, then the transcript.
std::string recovery_text(const PreparedAudio& audio, bool complete, std::string_view transcript);

}  // namespace penvik
