// The words of the program's own texts (the welcome text, the guide, the
// help) that no dictionary knows: the program's name and the key names its
// texts write, known in both languages. They live with the program, not in
// the user's word list, so a writer's list holds only the writer's words.
#pragma once

#include <functional>
#include <string_view>

namespace penvik {

// `word` is one of the program's own words, spelled as its texts spell it.
bool is_own_word(std::string_view word);

// `word` is an own word, or an own word joined by hyphens to words `check`
// accepts ("Markdown-filer", "Penvik-mappen").
bool own_word_or_compound(std::string_view word,
                          const std::function<bool(std::string_view)>& check);

}  // namespace penvik
