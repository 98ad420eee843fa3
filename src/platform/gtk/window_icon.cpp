#include "src/platform/gtk/window_icon.h"

#include <gtk/gtk.h>

#include <vector>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform::gtk {

namespace {

// Sizes handed to the window manager besides the picture itself, smallest
// first. GDK puts the list into the _NET_WM_ICON property in order and stops
// at the first picture that would make the property larger than 262,144
// values; a 512 x 512 picture alone is just over that, so without smaller
// sizes no window would carry an icon at all.
constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 128, 256};

GObjectPtr<GdkPixbuf> read_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return nullptr;
    auto stream = adopt(g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
    return adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
}

}  // namespace

void install_default_window_icon(std::span<const std::uint8_t> png) {
    const auto original = read_png(png);
    if (!original) return;
    const int width = gdk_pixbuf_get_width(original.get());
    const int height = gdk_pixbuf_get_height(original.get());

    std::vector<GObjectPtr<GdkPixbuf>> pictures;  // smallest first
    for (int size : icon_sizes) {
        if (size >= width && size >= height) break;
        const int w = width >= height ? size : size * width / height;
        const int h = height >= width ? size : size * height / width;
        if (auto scaled = adopt(gdk_pixbuf_scale_simple(original.get(), w, h, GDK_INTERP_HYPER))) {
            pictures.push_back(std::move(scaled));
        }
    }
    // The picture itself only when no smaller size was made: GDK would never
    // send it (see above).
    GList* list = nullptr;
    if (pictures.empty()) list = g_list_prepend(list, original.get());
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) list = g_list_prepend(list, it->get());
    gtk_window_set_default_icon_list(list);  // takes its own references
    g_list_free(list);
}

}  // namespace nimbel::platform::gtk
