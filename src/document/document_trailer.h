// The annotations trailer as the document commands see it: split off on
// opening, written back on saving.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "history/authorship.h"

namespace penvik {

struct ParsedTrailer;

struct TrailerSplit {
  std::string body;                              // the text without its trailer
  std::vector<Authorship> entries;               // the trailer's authors, UTF-16 spans of `body`
  std::vector<Span> stale_blocks;                // trailer-shaped blocks inside `body`
  bool present = false;                          // a trailer block was found
  bool verified = false;                         // its digest matches the body
  std::shared_ptr<const ParsedTrailer> trailer;  // what a save hands back
};

TrailerSplit split_trailer(std::string_view lf_text, LineEnding line_ending);
// The same, taking the text over when it cannot end in a trailer, so that a
// long text is not copied.
TrailerSplit split_trailer(std::string&& lf_text, LineEnding line_ending);

// False only when the text certainly has no trailer: it does not end, after
// white space, in a line "...".
bool may_end_in_trailer(std::string_view lf_text);

// The body followed by the trailer, or the body alone when no author has a
// span and there was no trailer before.
std::string join_trailer(std::string_view body, const std::vector<Authorship>& authors,
                         const ParsedTrailer* previous, LineEnding line_ending);

}  // namespace penvik
