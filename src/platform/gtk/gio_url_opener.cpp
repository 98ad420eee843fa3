#include "src/platform/gtk/gio_url_opener.h"

#include <gio/gio.h>

namespace nimbel::platform::gtk {

void GioUrlOpener::open_url(const std::string& url) {
    // No callback: whether the handler starts is not reported to anyone.
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace nimbel::platform::gtk
