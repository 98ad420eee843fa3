#include "src/platform/gtk/gio_url_opener.h"

#include <gio/gio.h>

#include "src/common/environment.h"

namespace nimbel::platform::gtk {

void GioUrlOpener::open_url(const std::string& url) {
    // The browser gets the environment the shell was started with.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& name : own_variable_names()) g_app_launch_context_unsetenv(context, name.c_str());
    // No callback: whether the handler starts is not reported to anyone.
    g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, nullptr, nullptr);
    g_object_unref(context);
}

}  // namespace nimbel::platform::gtk
