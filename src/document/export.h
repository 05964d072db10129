// Export targets: the save dialog that picks where a window's PDF or Word
// file goes ("pick_export_path"), a copy of the window's pages printed ahead
// in a web process of its own ("print_copy", "drop_print_copy"), the PDF put
// where the writer chose ("export_pdf"), writing the Word file the page built ("write_export"), and
// opening the last exported file ("open_last_export").
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/pdf_print.h"

namespace penvik {

struct PrintCopyJob;

// The picked path of each window, by label; taken by the window's next export.
// The copy of each window's pages printing for its next PDF, by label.
struct ExportState {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path, std::less<>> picked;
  std::map<std::string, std::shared_ptr<PrintCopyJob>, std::less<>> copies;
};

// The dialog's default file name for a title (or none) and the text's path.
// `kind` is "pdf" or "docx".
std::string default_export_name(const std::optional<std::string>& title,
                                 std::string_view source, std::string_view kind);

// The margins from the page: {top, right, bottom, left} or four numbers in
// that order; none when they cannot be read.
std::optional<PageMargins> read_margins(const Json& value);

// Takes the window's picked path out of the state; fails with the "choose
// first" message when there is none.
Result<std::filesystem::path> take_export_path(std::string_view window);
void remember_last_export(const std::filesystem::path& path);

// Tests only: the printer that stands in for the window's page (it must call
// `done` once, from any thread, or never), the time the export waits, and the
// opener of the last export. Empty: the real ones.
using PdfPrinter = std::function<void(std::string_view window, const std::filesystem::path& path,
                                      const PageMargins& margins,
                                      std::function<void(Status)> done)>;
void set_pdf_printer_for_testing(PdfPrinter printer);
// Tests only: the printer of a part of a window's copy: the page's part, or
// a run of the one copy's sheets (it must call `done` once, from any thread,
// or never). Empty: the real one.
using CopyPrinter = std::function<void(std::string_view window, const std::string& html,
                                       SheetRange sheets, const std::filesystem::path& path,
                                       std::function<void(Status)> done)>;
void set_copy_printer_for_testing(CopyPrinter printer);
// Tests only: the most parts a copy prints in at once. 0: from the cores.
void set_print_parts_for_testing(std::size_t parts);
void set_pdf_time_limit_for_testing(std::chrono::milliseconds limit);
void set_export_opener_for_testing(std::function<Status(const std::filesystem::path&)> opener);
// Tests only: forgets every pick and the last export.
void reset_exports_for_testing();

// At the program's end: every copy still printing is dropped, its folder
// removed.
void drop_print_copies();

// Binds "pick_export_path", "print_copy", "drop_print_copy", "export_pdf",
// "write_export" and "open_last_export".
void register_export_commands();

}  // namespace penvik
