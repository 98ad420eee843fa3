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

}  // namespace

struct WindowIconPictures::Pictures {
    std::vector<GObjectPtr<GdkPixbuf>> list;  // smallest first
};

WindowIconPictures::WindowIconPictures(const RgbaImage& image) : pictures_(std::make_unique<Pictures>()) {
    const auto expected = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected) return;

    // GdkPixbuf keeps straight (not premultiplied) RGBA, rows top to bottom:
    // the same layout as RgbaImage.
    GBytes* bytes = g_bytes_new_static(image.pixels.data(), image.pixels.size());
    auto original = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                    image.width * 4));
    g_bytes_unref(bytes);
    if (!original) return;

    for (int size : icon_sizes) {
        if (size >= image.width && size >= image.height) break;
        const int width = image.width >= image.height ? size : size * image.width / image.height;
        const int height = image.height >= image.width ? size : size * image.height / image.width;
        if (auto scaled = adopt(gdk_pixbuf_scale_simple(original.get(), width, height, GDK_INTERP_HYPER))) {
            pictures_->list.push_back(std::move(scaled));
        }
    }
    // The picture itself only when no smaller size was made: GDK would never
    // send it (see above), and it would hold a megabyte for nothing. A copy,
    // since the image need not outlive this.
    if (pictures_->list.empty()) {
        if (auto copy = adopt(gdk_pixbuf_copy(original.get()))) pictures_->list.push_back(std::move(copy));
    }
}

WindowIconPictures::~WindowIconPictures() = default;
WindowIconPictures::WindowIconPictures(WindowIconPictures&&) noexcept = default;
WindowIconPictures& WindowIconPictures::operator=(WindowIconPictures&&) noexcept = default;

void WindowIconPictures::install() const {
    if (!pictures_ || pictures_->list.empty()) return;
    GList* list = nullptr;
    for (auto it = pictures_->list.rbegin(); it != pictures_->list.rend(); ++it) list = g_list_prepend(list, it->get());
    gtk_window_set_default_icon_list(list);  // takes its own references
    g_list_free(list);
}

}  // namespace nimbel::platform::gtk
