// The annotations trailer: the block at the end of a Markdown text that
// records which stretches of the body each author wrote. Inside the trailer
// positions are extended grapheme clusters of the body; outside it they are
// UTF-16 code units, as the interface counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/files.h"
#include "history/authorship.h"

namespace penvik {

// What a trailer that was read keeps, so that an unchanged trailer is
// written back byte for byte.
struct ParsedTrailer {
  std::string separator;  // the LFs between the body and "---"
  std::string name;       // key of the header line
  std::string tail;       // white space after the closing "..."
  std::string text;       // from "---" to the end of the text
  std::string body;       // the body as read
  std::vector<Authorship> entries;
  unsigned hash_length = 20;  // hexadecimal digits of the header's digest
  bool verified = false;      // the digest matches the body
};

struct AnnotatedText {
  std::string body;                // the whole text when there is no trailer
  std::vector<Authorship> authors;  // UTF-16 spans into `body`
  std::vector<Span> blocks;         // trailer-shaped blocks inside `body`
  std::optional<ParsedTrailer> trailer;
};

struct AnnotationHeader {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string digest;  // lower-cased
};

// Splits a text (LF newlines) into body and trailer. `ending` is the file's
// newline style; it serves only the digest check. Never fails.
AnnotatedText parse_annotations(std::string_view text, LineEnding ending);

// The whole text to write: the body with its trailer, or the body alone.
// `previous` is the trailer of the last read of the same file, if any.
std::string write_annotations(std::string_view body, const std::vector<Authorship>& authors,
                              const ParsedTrailer* previous, LineEnding ending);

// UTF-16 spans of trailer-shaped blocks anywhere in the text.
std::vector<Span> find_annotation_blocks(std::string_view text);

// UTF-16 offsets at which the extended grapheme clusters begin, plus the
// text's UTF-16 length: G clusters give G+1 offsets.
std::vector<std::uint64_t> grapheme_offsets(std::string_view text);

std::optional<std::pair<std::string, std::string>> parse_annotation_line(std::string_view line);
std::optional<AnnotationHeader> parse_annotation_header(std::string_view value);
// `block` runs from the header line to the LF before the closing "...".
bool is_annotation_block(std::string_view block);
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view token);

}  // namespace penvik
