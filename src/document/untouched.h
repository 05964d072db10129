// New texts and notes that were never typed into: the empty files the
// program made for them go when their windows let them go or the program
// ends, so that nothing empty is left behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace penvik {

// Removes the file when it is still an empty regular file of this user's and
// no emergency copy holds text for it; true when it went.
bool remove_if_untouched(const std::filesystem::path& path);

// A text the program made empty under a placeholder name in this run.
void note_new_empty_text(std::string_view path);
// Whether the text is such a new text and still empty: the program will
// remove it when it is let go.
bool is_untouched_new_text(const std::filesystem::path& path);
// The window let the text go: a new text still empty goes, unless another
// window holds it, and with it its place among the recent texts.
void drop_untouched_new_text(std::string_view path);
// The program ends: every new text still empty goes, as above.
void drop_untouched_new_texts();

// Tests only: forgets the new texts.
void reset_new_texts_for_testing();

}  // namespace penvik
