#include "src/platform/gtk/web_sandbox.h"

#include <glib.h>

namespace nimbel::platform::gtk {

std::optional<std::string> web_sandbox_unavailable() {
    gchar* found = g_find_program_in_path("bwrap");
    if (found == nullptr) return std::string("bubblewrap (bwrap) is not installed");
    std::string bwrap(found);
    g_free(found);

    // The same kinds of namespace the web process is put in, around a
    // program that does nothing.
    const gchar* argv[] = {bwrap.c_str(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                           "true", nullptr};
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, nullptr, nullptr, &status, &error);
    if (!ran) {
        std::string reason = std::string("bubblewrap cannot be started: ") + (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return reason;
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        return std::string("bubblewrap cannot create the namespaces it needs here");
    }
    return std::nullopt;
}

}  // namespace nimbel::platform::gtk
