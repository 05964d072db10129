// An image over the size limit offered to a text window by another program:
// a copied file pasted (Ctrl+V, Shift+Insert), a file dropped, or image bytes
// pasted. The web view hands a page no files from the clipboard or a drop,
// so the page cannot refuse them itself; here the offer is looked at where it
// arrives, and the page gets "image-too-large" ({via: "paste" | "drop"}) to
// show its refusal. Nothing else about a paste or a drop changes, and an
// oversized drop does not reach the page at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

// The local files named in a text/uri-list ("file:" URIs; comments and other
// schemes left out).
std::vector<std::string> files_in_uri_list(std::string_view uri_list);

// Whether any of `paths` is an image file (by its name) larger than `limit`.
bool offers_image_over(const std::vector<std::string>& paths, std::uint64_t limit);

// Follows the clipboard from here on (main thread, GTK ready).
void watch_clipboard_images();

// Looks at pastes and drops into `view` (a GtkWidget*), the web view of the
// text window `label`.
void watch_image_offers(void* view, std::string_view label);

}  // namespace penvik
