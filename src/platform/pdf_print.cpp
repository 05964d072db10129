#include "platform/pdf_print.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/language.h"

namespace penvik {
namespace {

std::string could_not_create(const std::string& detail) {
  return trs("PDF'en kunne ikke laves: ", "The PDF could not be created: ") + detail;
}

// What a finished print left: the file, or the saving message.
Status printed_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return fail(trs("PDF'en kunne ikke gemmes. Er filen åben i et andet program?",
                    "The PDF could not be saved. Is the file open in another program?"));
  }
  return {};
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
  job->done(printed_file(job->path));
}

// ---- the print-to-file printer -------------------------------------------

// GTK names its print-to-file printer in the system's language ("Print to
// File", "Udskriv til fil" ...), and WebKit finds the printer by that name;
// so the printer is found by its backend, and its name is asked of it.
bool is_file_printer(GtkPrinter* printer) {
  GtkPrintBackend* backend = gtk_printer_get_backend(printer);
  return backend != nullptr &&
         g_strcmp0(G_OBJECT_TYPE_NAME(backend), "GtkPrintBackendFile") == 0;
}

// Main thread only; the name does not change while the program runs.
std::optional<std::string> g_file_printer;

struct PrinterSearch {
  std::optional<std::string> found;
  std::function<void(std::optional<std::string>)> then;
};

std::string no_file_printer() {
  return trs("systemet har ingen printer, der skriver til filer (GTK's filprinter mangler).",
             "the system has no printer that writes files (GTK's file printer is missing).");
}

// Main thread. `then` hears the print-to-file printer's name, or none, from
// the main loop (never from inside this call).
void find_file_printer(std::function<void(std::optional<std::string>)> then) {
  if (g_file_printer) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<PrinterSearch> search(static_cast<PrinterSearch*>(data));
          search->then(g_file_printer);
          return G_SOURCE_REMOVE;
        },
        new PrinterSearch{std::nullopt, std::move(then)});
    return;
  }
  // Not waiting: a slow network printer's backend does not hold the program,
  // and the search stops at the file printer.
  gtk_enumerate_printers(
      [](GtkPrinter* printer, gpointer data) -> gboolean {
        if (!is_file_printer(printer)) return FALSE;
        static_cast<PrinterSearch*>(data)->found = gtk_printer_get_name(printer);
        return TRUE;
      },
      new PrinterSearch{std::nullopt, std::move(then)},
      [](gpointer ended) {
        // GTK may end the search inside gtk_enumerate_printers: answer later.
        g_idle_add(
            [](gpointer data) -> gboolean {
              std::unique_ptr<PrinterSearch> search(static_cast<PrinterSearch*>(data));
              if (search->found) g_file_printer = search->found;
              search->then(search->found);
              return G_SOURCE_REMOVE;
            },
            ended);
      },
      FALSE);
}

// The print-to-file operation for `view` on `printer`: A4 portrait, whole
// sheets edge to edge, into `path`; only `sheets` when given.
WebKitPrintOperation* new_pdf_operation(WebKitWebView* view, const std::string& printer,
                                        const std::filesystem::path& path,
                                        std::optional<SheetRange> sheets = std::nullopt) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, printer.c_str());
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
  if (sheets && (sheets->first > 0 || sheets->last >= 0)) {
    // WebKit ends a range at the document's last page.
    GtkPageRange range{sheets->first, sheets->last >= 0 ? sheets->last : G_MAXINT / 2};
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
    gtk_print_settings_set_page_ranges(settings, &range, 1);
  } else {
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_ALL);
  }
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
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_MM);
  gtk_paper_size_free(a4);

  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  return op;
}


// ---- a copy printed in a web process of its own ---------------------------

// One copy's print, alive until it ends: its hidden window and view, and the
// print operation once the copy is ready. `keep` holds it while it runs.
struct CopyPrint {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitPrintOperation* op = nullptr;
  GCancellable* cancellable = nullptr;
  std::filesystem::path path;
  SheetRange sheets;
  std::string base;
  std::function<void(Status)> done;
  std::optional<std::string> error;
  bool navigated = false;
  bool loaded = false;
  bool ended = false;
  std::shared_ptr<CopyPrint> keep;
};

// Ends the copy: its window goes (and with it the view and its web process)
// once the signal that ended it has returned; `done` hears `status` unless
// the print was stopped.
void end_copy(CopyPrint* c, std::optional<Status> status) {
  if (c->ended) return;
  c->ended = true;
  g_cancellable_cancel(c->cancellable);
  g_object_unref(c->cancellable);
  if (c->op) {
    g_signal_handlers_disconnect_by_data(c->op, c);
    g_object_unref(c->op);
    c->op = nullptr;
  }
  g_signal_handlers_disconnect_by_data(c->view, c);
  g_idle_add(
      [](gpointer window) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(c->window));
  auto done = std::move(c->done);
  auto keep = std::move(c->keep);  // the last owner but the caller's: freed on return
  if (status && done) done(std::move(*status));
}

std::string stopped_early() {
  return trs("udskriften stoppede, før den var færdig. Prøv igen.",
             "the print stopped before it was done. Try again.");
}

void on_copy_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<CopyPrint*>(data)->error = error && error->message ? error->message : "unknown error";
}

void on_copy_finished(WebKitPrintOperation*, gpointer data) {
  auto* c = static_cast<CopyPrint*>(data);
  if (c->error) {
    end_copy(c, fail(could_not_create(*c->error)));
    return;
  }
  // The copy prints into a private folder, so no other program holds its
  // file: a print that ends with nothing written stopped before it was done
  // (its web process killed mid-print ends it so, before WebKit says the
  // process is gone).
  if (!printed_file(c->path)) {
    end_copy(c, fail(could_not_create(stopped_early())));
    return;
  }
  end_copy(c, Status{});
}

void start_copy_print(const std::shared_ptr<CopyPrint>& copy) {
  if (copy->ended) return;
  find_file_printer([copy](std::optional<std::string> printer) {
    CopyPrint* c = copy.get();
    if (c->ended) return;
    if (!printer) {
      end_copy(c, fail(could_not_create(no_file_printer())));
      return;
    }
    c->op = new_pdf_operation(c->view, *printer, c->path, c->sheets);
    g_signal_connect(c->op, "failed", G_CALLBACK(on_copy_failed), c);
    g_signal_connect(c->op, "finished", G_CALLBACK(on_copy_finished), c);
    webkit_print_operation_print(c->op);
  });
}

// Held by the script's callback, which may come after the copy ended.
struct CopyRef {
  std::shared_ptr<CopyPrint> copy;
};

void on_faces_loaded(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CopyRef> ref(static_cast<CopyRef*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // A face that never came prints in its stand-in, as the page would.
  start_copy_print(ref->copy);
}

// Every face the copy's styles name loads before it prints: lines set in a
// stand-in face would break elsewhere than on the page's sheets. On its screen
// nothing is laid out (see ui/print/copy.js), so no layout asks for them.
constexpr const char* kWaitForFaces = R"(
  await Promise.allSettled([...document.fonts].map((face) => face.load()));
  return true;)";

void on_copy_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* c = static_cast<CopyPrint*>(data);
  if (event != WEBKIT_LOAD_FINISHED || c->loaded || c->ended) return;
  c->loaded = true;
  webkit_web_view_call_async_javascript_function(view, kWaitForFaces, -1, nullptr, nullptr,
                                                 nullptr, c->cancellable, on_faces_loaded,
                                                 new CopyRef{c->keep});
}

gboolean on_copy_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                             gpointer data) {
  end_copy(static_cast<CopyPrint*>(data),
           fail(could_not_create(error && error->message ? error->message : "unknown error")));
  return TRUE;
}

void on_copy_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  end_copy(static_cast<CopyPrint*>(data), fail(could_not_create(stopped_early())));
}

// The copy loads its own document once and goes nowhere else.
gboolean on_copy_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
  auto* c = static_cast<CopyPrint*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !c->loaded) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!c->navigated && uri != nullptr && c->base == uri) {
      c->navigated = true;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void print_view_to_pdf(void* web_view, const std::filesystem::path& path,
                       const PageMargins& margins, std::function<void(Status)> done) {
  (void)margins;  // the page's own layout holds them (see new_pdf_operation)
  if (web_view == nullptr) {
    done(fail(could_not_create(trs("vinduet findes ikke.", "the window does not exist."))));
    return;
  }
  // A window closed while the printer is looked up takes its view along.
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, web_view);
  find_file_printer([weak, path, done = std::move(done)](std::optional<std::string> printer) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(weak));
    g_weak_ref_clear(weak);
    delete weak;
    if (view == nullptr) {
      done(fail(could_not_create(trs("vinduet findes ikke.", "the window does not exist."))));
      return;
    }
    if (!printer) {
      g_object_unref(view);
      done(fail(could_not_create(no_file_printer())));
      return;
    }
    WebKitPrintOperation* op = new_pdf_operation(view, *printer, path);
    g_object_unref(view);
    auto* job = new PrintJob{path, done, std::nullopt};
    g_signal_connect(op, "failed", G_CALLBACK(on_failed), job);
    g_signal_connect(op, "finished", G_CALLBACK(on_finished), job);
    webkit_print_operation_print(op);
  });
}

std::function<void()> print_copy_to_pdf(void* beside, const std::string& html,
                                        SheetRange sheets, const std::filesystem::path& path,
                                        std::function<void(Status)> done) {
  if (beside == nullptr) {
    done(fail(could_not_create(trs("vinduet findes ikke.", "the window does not exist."))));
    return [] {};
  }
  auto copy = std::make_shared<CopyPrint>();
  CopyPrint* c = copy.get();
  c->keep = copy;
  c->path = path;
  c->sheets = sheets;
  c->done = std::move(done);
  c->cancellable = g_cancellable_new();
  // Relative addresses in the copy resolve as in the page.
  const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(beside));
  c->base = page != nullptr ? page : "";

  WebKitSettings* settings = webkit_settings_new();
  // Its document runs none of its scripts; only the wait for its faces runs.
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A view of its own on the page's context: the same schemes, but no
  // related view, so WebKit gives it a web process of its own.
  c->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(WEBKIT_WEB_VIEW(beside)),
      "settings", settings, nullptr));
  g_object_unref(settings);
  c->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(c->window), 1000, 800);
  gtk_container_add(GTK_CONTAINER(c->window), GTK_WIDGET(c->view));
  g_signal_connect(c->view, "decide-policy", G_CALLBACK(on_copy_decide_policy), c);
  g_signal_connect(c->view, "load-changed", G_CALLBACK(on_copy_load_changed), c);
  g_signal_connect(c->view, "load-failed", G_CALLBACK(on_copy_load_failed), c);
  g_signal_connect(c->view, "web-process-terminated", G_CALLBACK(on_copy_process_gone), c);
  gtk_widget_show_all(c->window);
  webkit_web_view_load_html(c->view, html.c_str(), c->base.c_str());
  return [weak = std::weak_ptr<CopyPrint>(copy)] {
    if (auto held = weak.lock()) end_copy(held.get(), std::nullopt);
  };
}

Status write_pdf_with_info(const std::filesystem::path& from, const std::filesystem::path& to,
                           const PdfInfo& info) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(from.c_str());
    QPDFObjectHandle trailer = pdf.getTrailer();
    QPDFObjectHandle dict = trailer.getKey("/Info");
    if (!dict.isDictionary()) {
      dict = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
      trailer.replaceKey("/Info", dict);
    }
    if (!info.title.empty()) {
      dict.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(info.title));
    }
    if (!info.author.empty()) {
      dict.replaceKey("/Author", QPDFObjectHandle::newUnicodeString(info.author));
    }
    QPDFWriter writer(pdf, to.c_str());
    // The joined parts share their small objects in streams; kept so.
    writer.setObjectStreamMode(qpdf_o_preserve);
    writer.write();
  } catch (const std::exception& e) {
    return fail(could_not_create(e.what()));
  }
  return printed_file(to);
}

Status join_pdfs(const std::vector<std::filesystem::path>& parts,
                 const std::filesystem::path& out) {
  if (parts.empty()) return fail(could_not_create(trs("der er ingen sider.", "there are no pages.")));
  std::ostringstream said;
  try {
    auto logger = QPDFLogger::create();
    logger->setOutputStreams(&said, &said);
    QPDFJob job;
    job.setLogger(logger);
    job.setMessagePrefix("penvik");
    auto config = job.config();
    config->inputFile(parts.front().string());
    auto pages = config->pages();
    for (const auto& part : parts) pages->pageSpec(part.string(), "1-z");
    pages->endPages();
    config->outputFile(out.string());
    // Each part brings its own copy of the faces: packing the small objects
    // together takes back about a sixth of the size.
    config->objectStreams("generate");
    config->checkConfiguration();
    job.run();
    if (job.getExitCode() == QPDFJob::EXIT_ERROR) return fail(could_not_create(said.str()));
  } catch (const std::exception& e) {
    return fail(could_not_create(e.what()));
  }
  return printed_file(out);
}

}  // namespace penvik
