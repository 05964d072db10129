#include "platform/pdf_print.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "core/language.h"

namespace penvik {
namespace {

std::string could_not_create(const std::string& detail) {
  return trs("PDF'en kunne ikke laves: ", "The PDF could not be created: ") + detail;
}

struct PrintJob {
  std::filesystem::path path;
  std::function<void(Status)> done;
  std::optional<std::string> error;
};

void on_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  job->error = error && error->message ? error->message : "unknown error";
}

void on_finished(WebKitPrintOperation* op, gpointer data) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
  g_signal_handlers_disconnect_by_data(op, data);
  g_object_unref(op);
  if (job->error) {
    job->done(fail(could_not_create(*job->error)));
    return;
  }
  struct stat st{};
  if (::stat(job->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    job->done(fail(trs("PDF'en kunne ikke gemmes. Er filen åben i et andet program?",
                       "The PDF could not be saved. Is the file open in another program?")));
    return;
  }
  job->done({});
}

}  // namespace

void print_view_to_pdf(void* web_view, const std::filesystem::path& path,
                       const PageMargins& margins, std::function<void(Status)> done) {
  if (web_view == nullptr) {
    done(fail(could_not_create(trs("vinduet findes ikke.", "the window does not exist."))));
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_ALL);
  gtk_print_settings_set_n_copies(settings, 1);
  gtk_print_settings_set_scale(settings, 100.0);
  g_free(uri);

  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(setup, a4);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  // The engine draws no running heads in the margins, so the page lays out
  // whole sheets with its margins and heads inside them: the printer gets
  // the full sheet, and the margins only size the page's own layout.
  (void)margins;
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_MM);
  gtk_paper_size_free(a4);

  WebKitPrintOperation* op = webkit_print_operation_new(WEBKIT_WEB_VIEW(web_view));
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(settings);
  g_object_unref(setup);

  auto* job = new PrintJob{path, std::move(done), std::nullopt};
  g_signal_connect(op, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_finished), job);
  webkit_print_operation_print(op);
}

}  // namespace penvik
