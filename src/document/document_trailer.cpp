/*
 * Converts between a text with an annotations trailer and its separate parts, leaving the format
 * itself to the annotations parser and writer; a cheap look at the text's end spares a moved-in
 * text the full parse.
 */
#include "document/document_trailer.h"

#include "history/annotations.h"

namespace penvik {
TrailerSplit split_trailer(std::string_view lf_text, LineEnding line_ending) {
  AnnotatedText parsed = parse_annotations(lf_text, line_ending);
  TrailerSplit out;
  out.body = std::move(parsed.body);
  out.entries = std::move(parsed.authors);
  out.stale_blocks = std::move(parsed.blocks);
  if (parsed.trailer) {
    out.present = true;
    out.verified = parsed.trailer->verified;
    out.trailer = std::make_shared<const ParsedTrailer>(std::move(*parsed.trailer));
  }
  return out;
}

TrailerSplit split_trailer(std::string&& lf_text, LineEnding line_ending) {
  if (may_end_in_trailer(lf_text)) return split_trailer(std::string_view(lf_text), line_ending);
  TrailerSplit out;
  // Searched before the move below, which hands the text's content to the body.
  out.stale_blocks = find_annotation_blocks(lf_text);
  out.body = std::move(lf_text);
  return out;
}

bool may_end_in_trailer(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.remove_suffix(1);
  }
  // Other white space after the "..." is rare: leave that to the parser.
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) return true;
  // The newline is part of the match, so "a\n... \n" is trimmed and answers true, while "wait..."
  // or a text of only "..." answers false.
  return text.ends_with("\n...");
}

std::string join_trailer(std::string_view body, const std::vector<Authorship>& authors,
                         const ParsedTrailer* previous, LineEnding line_ending) {
  return write_annotations(body, authors, previous, line_ending);
}

}  // namespace penvik
