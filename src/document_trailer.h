// The annotations trailer as the document commands see it. The file layer
// and the trailer code each declare their own newline enum, so no file can
// include both headers; this pair keeps the trailer side out of document.cpp.
// The newline style travels as its position in { Lf, CrLf, Cr }, the order
// both enums share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authorship.h"

namespace penvik {

struct ParsedTrailer;

struct TrailerSplit {
  std::string body;                   // the text without its trailer
  std::vector<Authorship> entries;    // the trailer's authors, UTF-16 spans of `body`
  std::vector<Span> stale_blocks;     // trailer-shaped blocks inside `body`
  bool present = false;               // a trailer block was found
  bool verified = false;              // its digest matches the body
  std::shared_ptr<const ParsedTrailer> trailer;  // what a save hands back
};

TrailerSplit split_trailer(std::string_view lf_text, int line_ending);

// The body followed by the trailer, or the body alone when no author has a
// span and there was no trailer before.
std::string join_trailer(std::string_view body, const std::vector<Authorship>& authors,
                         const ParsedTrailer* previous, int line_ending);

}  // namespace penvik
