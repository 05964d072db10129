// Printing a window's page to a PDF file: WebKit's print operation with the
// print-to-file printer, A4 portrait. The page lays out whole sheets itself
// (margins and running heads included), so the sheet is printed edge to edge.
#pragma once

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace penvik {

// Centimetres.
struct PageMargins {
  double top = 0, right = 0, bottom = 0, left = 0;
};

// Main thread. Prints the page shown in `web_view` (a WebKitWebView*) to
// `path`. `done` runs once on the main thread: success, or the message. A
// print that reports success without leaving a file fails with the saving
// message.
void print_view_to_pdf(void* web_view, const std::filesystem::path& path,
                       const PageMargins& margins, std::function<void(Status)> done);

}  // namespace penvik
