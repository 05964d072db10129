/*
 * Tells the pages when clipboard text holds a NUL, and fetches the primary selection on request.
 * An owner change goes through read_clipboard to on_contents, which tests the raw bytes and emits
 * one event per answer. The primary path carries its caller's callback through GTK as a heap
 * object. Both use asynchronous GTK requests, so their answers need a running main loop.
 */
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <memory>

#include "core/events.h"
#include "core/json.h"
#include "core/text.h"

namespace penvik {
namespace {

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer) {
  std::string_view bytes;
  // GTK gives a length of -1 for a failed request; that and zero leave `bytes` empty, which ends
  // as {cut: null}.
  if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
    bytes = std::string_view(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                             static_cast<std::size_t>(gtk_selection_data_get_length(data)));
  }
  const auto found = clipboard_text_with_nul(bytes);
  emit_event("clipboard-text", found ? Json{{"cut", found->cut}, {"text", found->text}}
                                     : Json{{"cut", nullptr}});
}

void read_clipboard(GtkClipboard* clipboard) {
  // The raw selection comes with its length, where a C string would end at the first NUL.
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"),
                                 on_contents, nullptr);
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) { read_clipboard(clipboard); }

using PrimaryDone = std::function<void(std::optional<std::string>)>;

void on_primary_text(GtkClipboard*, const gchar* text, gpointer data) {
  // Takes back the callback that read_primary_text allocated, so both returns free it.
  std::unique_ptr<PrimaryDone> done(static_cast<PrimaryDone*>(data));
  if (text == nullptr) {
    (*done)(std::nullopt);
    return;
  }
  (*done)(utf8_lossy(text));
}

}  // namespace

std::optional<ClipboardText> clipboard_text_with_nul(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  ClipboardText out;
  // For the bytes a, b, NUL, c the cut is "ab" and the text "abc".
  out.cut = utf8_lossy(bytes.substr(0, nul));
  std::string whole;
  whole.reserve(bytes.size());
  for (const char c : bytes) {
    if (c != '\0') whole.push_back(c);
  }
  out.text = utf8_lossy(whole);
  return out;
}

void watch_clipboard_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return;
  g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
  // The signal reports later changes only; this reads what is already there.
  read_clipboard(clipboard);
}

void read_primary_text(std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
  if (primary == nullptr) {
    done(std::nullopt);
    return;
  }
  gtk_clipboard_request_text(primary, on_primary_text, new PrimaryDone(std::move(done)));
}

}  // namespace penvik
