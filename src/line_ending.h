// The newline style of a text file. Texts are held with LF newlines only;
// the file's own style is applied again when the text is written or digested.
#pragma once

#include <string>
#include <string_view>

namespace penvik {

enum class LineEnding { Lf, CrLf, Cr };

// Lf: an unchanged copy; CrLf: every LF becomes CR LF; Cr: every LF becomes CR.
inline std::string to_line_ending(std::string_view text, LineEnding ending) {
  if (ending == LineEnding::Lf) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
      if (ending == LineEnding::CrLf) out += '\n';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace penvik
