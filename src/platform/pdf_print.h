// Printing a window's page, or a copy of its pages, to a PDF file: WebKit's
// print operation with the print-to-file printer, A4 portrait. The page lays
// out whole sheets itself (margins and running heads included), so the sheet
// is printed edge to edge.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// The sheets a part of a copy prints, counted from 0 and inclusive; `last`
// below 0 prints on to the end.
struct SheetRange {
  int first = 0;
  int last = -1;
};

// Main thread. Prints `sheets` of `html`, a whole document made from the pages of the page
// shown in `beside` (a WebKitWebView*), to `path` from a hidden web view of
// its own: on the same web context, so it reaches the same schemes and faces,
// but in a web process of its own, so the page stays free while the copy
// prints and a crash of the copy takes nothing else with it. The copy runs
// none of its scripts and goes nowhere. `done` runs once on the main thread,
// unless the answered function (main thread) stops the print first; it is
// then never called.
std::function<void()> print_copy_to_pdf(void* beside, const std::string& html,
                                        SheetRange sheets, const std::filesystem::path& path,
                                        std::function<void(Status)> done);

// What a PDF says of itself: its title and author, each left out when empty.
struct PdfInfo {
  std::string title;
  std::string author;
};

// Any thread. Writes the PDF `from` to `to` with `info` in its document
// information, the rest as it was. Fails with the message when `from` cannot
// be read as a PDF or `to` cannot be written.
Status write_pdf_with_info(const std::filesystem::path& from, const std::filesystem::path& to,
                           const PdfInfo& info);

// Any thread. Joins the PDFs `parts`, their pages in order, into `out`; the
// first part's document information and names stay. Fails with the message
// when a part cannot be read or the joined file cannot be written.
Status join_pdfs(const std::vector<std::filesystem::path>& parts,
                 const std::filesystem::path& out);

}  // namespace penvik
