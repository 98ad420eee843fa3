#pragma once

#include "src/common/rgba_image.h"

namespace nimbel::platform::gtk {

// Makes `image` the icon of every window that sets none of its own. The image
// must outlive the process's windows (the compiled-in icon does); its pixels
// are not copied.
void install_default_window_icon(const RgbaImage& image);

}  // namespace nimbel::platform::gtk
