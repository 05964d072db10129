// Kept apart from search.cpp because the annotations header and the file
// layer's header both define the newline style; one translation unit cannot
// include both yet.
#include "annotations.h"
#include "search.h"

namespace penvik {

std::string search_body(std::string_view lf_text) {
  return parse_annotations(lf_text, LineEnding::Lf).body;
}

}  // namespace penvik
