#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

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

// The dialogs on screen, each with what answers it; main thread only. None
// runs a loop of its own: one would hold up every answer the main loop has
// yet to pass on (a page's save among them) until the writer closed it.
struct OpenDialog {
  GObject* dialog;
  gulong handler;
  std::function<void(int response)> answer;
};

std::vector<OpenDialog>& open_dialogs() {
  static auto* open = new std::vector<OpenDialog>();
  return *open;
}

// Takes the dialog off the list and out of sight, then answers its caller.
void finish_dialog(GObject* dialog, int response) {
  auto& open = open_dialogs();
  auto it = std::find_if(open.begin(), open.end(),
                         [&](const OpenDialog& d) { return d.dialog == dialog; });
  if (it == open.end()) return;
  OpenDialog done = std::move(*it);
  open.erase(it);
  g_signal_handler_disconnect(done.dialog, done.handler);
  done.answer(response);
  if (GTK_IS_NATIVE_DIALOG(done.dialog)) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(done.dialog));
  } else {
    gtk_widget_destroy(GTK_WIDGET(done.dialog));
  }
  g_object_unref(done.dialog);
}

void on_dialog_response(GObject* dialog, int response, gpointer) {
  finish_dialog(dialog, response);
}

// Shows `dialog` (whose reference this takes) and calls `answer` with the
// response once the writer answers or the program closes it.
void show_dialog(GObject* dialog, std::function<void(int)> answer) {
  const gulong handler =
      g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), nullptr);
  open_dialogs().push_back({dialog, handler, std::move(answer)});
  if (GTK_IS_NATIVE_DIALOG(dialog)) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  } else {
    gtk_widget_show(GTK_WIDGET(dialog));
  }
}

// Builds the chooser and shows it; `answer` gets the chosen path, or none.
void show_chooser(const OpenFileRequest& request, GtkFileChooserAction action,
                  const SaveFileRequest* save, std::function<void(PickResult)> answer) {
  if (gdk_display_get_default() == nullptr) {
    answer(fail(trs("Dialogen kunne ikke vises: der er ingen skærm.",
                    "The dialog could not be shown: there is no display.")));
    return;
  }
  // GTK's own title is the program's name: every dialog says what it does.
  const std::string title = !request.title.empty()              ? request.title
                            : action == GTK_FILE_CHOOSER_ACTION_SAVE ? trs("Gem", "Save")
                            : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                ? trs("Vælg en mappe", "Choose a folder")
                                : trs("Åbn", "Open");
  // Transient for the window that asked (and modal, as show_dialog makes it),
  // as its own dialog: the window manager keeps it above that window and with it.
  GtkWindow* owner = owner_window(request.owner);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(shown_text(title).c_str(), owner, action, nullptr, nullptr);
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
  show_dialog(G_OBJECT(chooser), [chooser, answer = std::move(answer)](int response) {
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    answer(chosen);
  });
}

// Runs `show` (which shows a dialog and answers once) on the main thread and
// waits for its answer. On the main thread itself the wait runs the main
// loop, so nothing else waits behind the dialog there either.
template <typename T>
T wait_for_dialog(std::function<void(std::function<void(T)>)> show) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = [wait](T value) {
    std::lock_guard lock(wait->mutex);
    wait->result = std::move(value);
    wait->cv.notify_all();
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    show(answer);
    for (;;) {
      {
        std::lock_guard lock(wait->mutex);
        if (wait->result) return std::move(*wait->result);
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  // post_to_main always reaches the main loop's thread; GTK is touched only there.
  post_to_main([show = std::move(show), answer] { show(answer); });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

PickResult run_on_main(const OpenFileRequest& request, GtkFileChooserAction action,
                       std::optional<SaveFileRequest> save = std::nullopt) {
  return wait_for_dialog<PickResult>(
      [request, action, save](std::function<void(PickResult)> answer) {
        show_chooser(request, action, save ? &*save : nullptr, std::move(answer));
      });
}

}  // namespace

PickResult GtkDialogs::pick_file(const OpenFileRequest& request) {
  return run_on_main(request, GTK_FILE_CHOOSER_ACTION_OPEN);
}

PickResult GtkDialogs::pick_folder(const OpenFileRequest& request) {
  OpenFileRequest folder = request;
  folder.filters.clear();
  return run_on_main(folder, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

PickResult GtkDialogs::pick_save_path(const SaveFileRequest& request) {
  OpenFileRequest chooser;
  chooser.owner = request.owner;
  chooser.title = request.title;
  chooser.filters.push_back(request.filter);
  return run_on_main(chooser, GTK_FILE_CHOOSER_ACTION_SAVE, request);
}

namespace {

void show_confirm(const ConfirmRequest& request, std::function<void(bool)> answer) {
  GtkWindow* owner = owner_window(request.owner);
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", shown_text(request.text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shown_text(request.title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.refuse.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_object_ref_sink(dialog);
  show_dialog(G_OBJECT(dialog), [answer = std::move(answer)](int response) {
    answer(response == GTK_RESPONSE_ACCEPT);
  });
}

}  // namespace

bool GtkDialogs::confirm(const ConfirmRequest& request) {
  return wait_for_dialog<bool>(
      [request](std::function<void(bool)> answer) { show_confirm(request, std::move(answer)); });
}

void close_open_dialogs() {
  while (!open_dialogs().empty()) {
    finish_dialog(open_dialogs().front().dialog, GTK_RESPONSE_CANCEL);
  }
}

std::size_t open_dialog_count() { return open_dialogs().size(); }

Dialogs& dialogs() {
  if (Dialogs* d = g_override.load()) return *d;
  static GtkDialogs native;
  return native;
}

ScopedDialogsForTesting::ScopedDialogsForTesting(Dialogs& d) : previous_(g_override.exchange(&d)) {}
ScopedDialogsForTesting::~ScopedDialogsForTesting() { g_override.store(previous_); }

}  // namespace penvik
