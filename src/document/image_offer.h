// Images offered to a text window by another program: a copied file pasted
// (Ctrl+V, Shift+Insert, the context menu's "Paste"), a file dropped, or image
// bytes pasted. The web view hands a page no files from the clipboard or a
// drop, so the offer is taken here where it arrives. One over the size limit
// is refused: the page gets "image-too-large" ({via: "paste" | "drop"}) and an
// oversized drop does not reach it. Otherwise the images are kept under a
// one-shot id for that window and the page gets "image-offered" ({via, id,
// items: [{name}], x, y}), which it stores item by item with
// "save_offered_image". A paste or drop without an image goes on as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

// The local files named in a text/uri-list ("file:" URIs; comments and other
// schemes left out).
std::vector<std::string> files_in_uri_list(std::string_view uri_list);

// Whether any of `paths` is an image file (by its name) larger than `limit`.
bool offers_image_over(const std::vector<std::string>& paths, std::uint64_t limit);

// Whether `path` names an image by its extension.
bool has_image_name(std::string_view path);

// One offered image: a file (`path`) or bytes read from the clipboard, sent
// under `name`.
struct OfferedImage {
  std::string name;
  std::string path;
  std::string bytes;
};

// How long the page has to take what was offered.
inline constexpr std::chrono::seconds kOfferLifetime{120};

using OfferClock = std::chrono::steady_clock;

// Keeps `items` for the window `window`; the id to ask for them by.
std::string keep_offer(std::string_view window, std::vector<OfferedImage> items,
                       OfferClock::time_point now = OfferClock::now());

// Item `index` of the offer `id`, once, and only for the window it was made
// to, before it expires; otherwise a localized error.
Result<OfferedImage> take_offered(std::string_view window, std::string_view id, std::size_t index,
                                  OfferClock::time_point now = OfferClock::now());

// Forgets every offer (tests).
void forget_offers();

// Follows the clipboard from here on (main thread, GTK ready).
void watch_clipboard_images();

// KX_TEST: "test_image_offer", what the program has learnt the clipboard
// offers ({generation, known, image, files}).
void register_image_offer_test_command();

// Looks at pastes (keys and the context menu's "Paste") and drops into `view`
// (a WebKitWebView*), the web view of the text window `label`.
void watch_image_offers(void* view, std::string_view label);

}  // namespace penvik
