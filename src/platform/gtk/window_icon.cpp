#include "src/platform/gtk/window_icon.h"

#include <gtk/gtk.h>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform::gtk {

void install_default_window_icon(const RgbaImage& image) {
    const auto expected = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected) return;

    // GdkPixbuf keeps straight (not premultiplied) RGBA, rows top to bottom:
    // the same layout as RgbaImage.
    GBytes* bytes = g_bytes_new_static(image.pixels.data(), image.pixels.size());
    auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                  image.width * 4));
    g_bytes_unref(bytes);
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace nimbel::platform::gtk
