#pragma once

#include <cstdint>
#include <span>

namespace nimbel::platform::gtk {

// Makes the PNG picture, and smaller copies of it, the icon of every window
// that sets none of its own. For the GUI thread, once GTK runs: GdkPixbuf's
// types are first used here, never on a thread of their own while GTK
// registers its types. A picture that cannot be read leaves the icon unset.
void install_default_window_icon(std::span<const std::uint8_t> png);

}  // namespace nimbel::platform::gtk
