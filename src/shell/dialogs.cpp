#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/language.h"
#include "core/runtime.h"
#include "core/text.h"
#include "shell/shell.h"

namespace penvik {
namespace {

std::atomic<Dialogs*> g_override{nullptr};

using PickResult = Result<std::optional<std::filesystem::path>>;

// GTK matches patterns by case; a filter for "md" also takes "MD", "Md" ...
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c));
    const char upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// The window with this label, when it exists.
GtkWindow* owner_window(const std::string& label) {
  if (label.empty()) return nullptr;
  void* widget = shell_window_widget(label);
  return widget != nullptr && GTK_IS_WINDOW(widget) ? GTK_WINDOW(widget) : nullptr;
}

PickResult run_chooser(const OpenFileRequest& request, GtkFileChooserAction action,
                       const SaveFileRequest* save = nullptr) {
  if (gdk_display_get_default() == nullptr) {
    return fail(trs("Dialogen kunne ikke vises: der er ingen skærm.",
                    "The dialog could not be shown: there is no display."));
  }
  // GTK's own title is the program's name: every dialog says what it does.
  const std::string title = !request.title.empty()              ? request.title
                            : action == GTK_FILE_CHOOSER_ACTION_SAVE ? trs("Gem", "Save")
                            : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                ? trs("Vælg en mappe", "Choose a folder")
                                : trs("Åbn", "Open");
  // Transient for the window that asked, and modal, as its own dialog: the
  // window manager keeps it above that window and with it.
  GtkWindow* owner = owner_window(request.owner);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(shown_text(title).c_str(), owner, action, nullptr, nullptr);
  if (owner != nullptr) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  if (request.folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.folder->c_str());
  }
  if (save != nullptr) {
    if (save->folder) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), save->folder->c_str());
    }
    // Named after the text: a control or direction mark in its name would
    // turn what the field shows (and the new file's name).
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                      shown_text(save->default_name).c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  }
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

// Runs the chooser on the main thread and waits for the answer there.
PickResult run_on_main(const OpenFileRequest& request, GtkFileChooserAction action,
                       std::optional<SaveFileRequest> save = std::nullopt) {
  const SaveFileRequest* save_ptr = save ? &*save : nullptr;
  // Already on the main thread: run here (the dialog runs a nested loop).
  if (g_main_context_is_owner(g_main_context_default())) {
    return run_chooser(request, action, save_ptr);
  }

  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    PickResult result;
  };
  auto wait = std::make_shared<Wait>();
  // post_to_main always reaches the main loop's thread; GTK is touched only there.
  post_to_main([wait, request, action, save] {
    PickResult r = run_chooser(request, action, save ? &*save : nullptr);
    std::lock_guard lock(wait->mutex);
    wait->result = std::move(r);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
  return std::move(wait->result);
}

}  // namespace

PickResult GtkDialogs::pick_file(const OpenFileRequest& request) {
  return run_on_main(request, GTK_FILE_CHOOSER_ACTION_OPEN);
}

PickResult GtkDialogs::pick_folder(const std::string& title) {
  OpenFileRequest request;
  request.title = title;
  return run_on_main(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

PickResult GtkDialogs::pick_save_path(const SaveFileRequest& request) {
  OpenFileRequest chooser;
  chooser.owner = request.owner;
  chooser.title = request.title;
  chooser.filters.push_back(request.filter);
  return run_on_main(chooser, GTK_FILE_CHOOSER_ACTION_SAVE, request);
}

namespace {

bool run_confirm(const ConfirmRequest& request) {
  GtkWindow* owner = owner_window(request.owner);
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", shown_text(request.text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shown_text(request.title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.refuse.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

bool GtkDialogs::confirm(const ConfirmRequest& request) {
  if (g_main_context_is_owner(g_main_context_default())) return run_confirm(request);
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool accepted = false;
  };
  auto wait = std::make_shared<Wait>();
  post_to_main([wait, request] {
    const bool accepted = run_confirm(request);
    std::lock_guard lock(wait->mutex);
    wait->accepted = accepted;
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->accepted;
}

Dialogs& dialogs() {
  if (Dialogs* d = g_override.load()) return *d;
  static GtkDialogs native;
  return native;
}

ScopedDialogsForTesting::ScopedDialogsForTesting(Dialogs& d) : previous_(g_override.exchange(&d)) {}
ScopedDialogsForTesting::~ScopedDialogsForTesting() { g_override.store(previous_); }

}  // namespace penvik
