/* Used by bench/xpaste.mjs: reads the clipboard once as another plain X
   client would (UTF8_STRING, as a paste asks for it) and prints the bytes it
   got and the milliseconds the transfer took. */
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fputs("no display\n", stderr);
    return 1;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const gint64 start = g_get_monotonic_time();
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"));
  const gint64 end = g_get_monotonic_time();
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  printf("%d %.1f\n", length, (double)(end - start) / 1000.0);
  if (data) gtk_selection_data_free(data);
  return length > 0 ? 0 : 1;
}
