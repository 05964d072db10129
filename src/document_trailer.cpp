/*
 * Carries texts to and from the annotation code, turning the integer newline style into that
 * code's enum. The trailer that split_trailer yields can be handed to join_trailer as the previous
 * one.
 */
#include "document_trailer.h"

#include "annotations.h"

namespace penvik {
namespace {

// Any number other than 1 or 2 counts as Lf.
LineEnding ending_of(int line_ending) {
  switch (line_ending) {
    case 1: return LineEnding::CrLf;
    case 2: return LineEnding::Cr;
    default: return LineEnding::Lf;
  }
}

}  // namespace

TrailerSplit split_trailer(std::string_view lf_text, int line_ending) {
  AnnotatedText parsed = parse_annotations(lf_text, ending_of(line_ending));
  TrailerSplit out;
  out.body = std::move(parsed.body);
  out.entries = std::move(parsed.authors);
  out.stale_blocks = std::move(parsed.blocks);
  if (parsed.trailer) {
    out.present = true;
    // Read before the next line moves the trailer's contents away.
    out.verified = parsed.trailer->verified;
    out.trailer = std::make_shared<const ParsedTrailer>(std::move(*parsed.trailer));
  }
  return out;
}

std::string join_trailer(std::string_view body, const std::vector<Authorship>& authors,
                         const ParsedTrailer* previous, int line_ending) {
  return write_annotations(body, authors, previous, ending_of(line_ending));
}

}  // namespace penvik
