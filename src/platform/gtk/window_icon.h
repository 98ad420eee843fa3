#pragma once

#include <memory>

#include "src/common/rgba_image.h"

namespace nimbel::platform::gtk {

// The default window icon's pictures, scaled from one image. Making them
// takes tens of milliseconds and needs no toolkit: any thread, before or
// after GTK starts. Installing them is for the GUI thread, once GTK runs.
class WindowIconPictures {
public:
    // The image's pixels are not kept: only the scaled copies (or, when no
    // smaller size can be made, a copy of the image itself).
    explicit WindowIconPictures(const RgbaImage& image);
    ~WindowIconPictures();
    WindowIconPictures(WindowIconPictures&&) noexcept;
    WindowIconPictures& operator=(WindowIconPictures&&) noexcept;

    // Makes them the icon of every window that sets none of its own.
    void install() const;

private:
    struct Pictures;
    std::unique_ptr<Pictures> pictures_;
};

}  // namespace nimbel::platform::gtk
