// Test tool: offers its standard input, byte for byte, on the clipboard as
// plain text (UTF8_STRING, text/plain and text/plain;charset=utf-8), as
// another program would; with "--html" as text/html too, as a web browser
// would; says "ready" once it owns the clipboard and serves it until it is
// ended.
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string g_bytes;

void give(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(g_bytes.data()),
                         static_cast<gint>(g_bytes.size()));
}

void cleared(GtkClipboard*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  g_bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/html"), 0, 0},
      {const_cast<gchar*>("UTF8_STRING"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<gchar*>("text/plain"), 0, 0},
  };
  const bool html = argc > 1 && std::string(argv[1]) == "--html";
  const GtkTargetEntry* offered = html ? targets : targets + 1;
  const guint count = html ? G_N_ELEMENTS(targets) : G_N_ELEMENTS(targets) - 1;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, offered, count, give, cleared, nullptr)) {
    std::fputs("the clipboard could not be taken\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
