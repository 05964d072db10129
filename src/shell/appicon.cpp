/*
 * Decodes the PNG icons built into the program and hands them out in two forms: pixbufs for GTK's
 * default window icons and plain RGBA images for the tray. Both entry points go through
 * decode_all, where an image that fails to decode is left out so that the others still serve.
 * Whoever calls decode_all owns one reference to each pixbuf and has to drop it.
 */
#include "shell/appicon.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string_view>

#include "core/embedded.h"
#include "core/log.h"

namespace penvik {
namespace {

PENVIK_EMBED_FILE(icon_16, "icons/penvik-16.png")
PENVIK_EMBED_FILE(icon_24, "icons/penvik-24.png")
PENVIK_EMBED_FILE(icon_32, "icons/penvik-32.png")
PENVIK_EMBED_FILE(icon_48, "icons/penvik-48.png")
PENVIK_EMBED_FILE(icon_64, "icons/penvik-64.png")
PENVIK_EMBED_FILE(icon_128, "icons/penvik-128.png")

GdkPixbuf* decode(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this pixbuf, so a reference is taken to keep it alive past the unref of the
    // loader.
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out != nullptr) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// Keeps the order of the list, smallest first; a size embedded above must be named here too.
std::vector<GdkPixbuf*> decode_all() {
  std::vector<GdkPixbuf*> out;
  for (std::string_view png : {icon_16(), icon_24(), icon_32(), icon_48(), icon_64(), icon_128()}) {
    if (GdkPixbuf* p = decode(png)) out.push_back(p);
  }
  return out;
}

TrayImage to_image(GdkPixbuf* p) {
  TrayImage image;
  image.width = gdk_pixbuf_get_width(p);
  image.height = gdk_pixbuf_get_height(p);
  const int channels = gdk_pixbuf_get_n_channels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  const guchar* pixels = gdk_pixbuf_get_pixels(p);
  image.rgba.resize(static_cast<std::size_t>(image.width * image.height * 4));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Source rows may be padded, so they step by stride, while the result is packed: pixel (3,
      // 2) of a 16-wide image lands at byte (2 * 16 + 3) * 4 = 140.
      const guchar* src = pixels + y * stride + x * channels;
      std::uint8_t* dst = &image.rgba[static_cast<std::size_t>((y * image.width + x) * 4)];
      std::memcpy(dst, src, 3);
      dst[3] = channels == 4 ? src[3] : 0xFF;
    }
  }
  return image;
}

}  // namespace

std::vector<TrayImage> app_icon_images() {
  std::vector<TrayImage> out;
  for (GdkPixbuf* p : decode_all()) {
    out.push_back(to_image(p));
    g_object_unref(p);
  }
  return out;
}

void use_app_icon() {
  std::vector<GdkPixbuf*> pixbufs = decode_all();
  if (pixbufs.empty()) {
    write_log("ikon: programmets ikon kunne ikke læses");
    return;
  }
  GList* list = nullptr;
  std::vector<TrayImage> images;
  for (GdkPixbuf* p : pixbufs) {
    list = g_list_append(list, p);
    // A tray host takes the small sizes; larger ones only weigh on the bus.
    if (gdk_pixbuf_get_width(p) <= 48) images.push_back(to_image(p));
  }
  gtk_window_set_default_icon_list(list);
  // GTK holds references of its own, so this drops ours along with the list.
  g_list_free_full(list, g_object_unref);
  set_tray_app_icon(std::move(images));
}

}  // namespace penvik
