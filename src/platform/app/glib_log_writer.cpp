#include "src/platform/app/glib_log_writer.h"

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/common/fd_io.h"

namespace nimbel::platform {
namespace {

const char* log_domain(const GLogField* fields, gsize count) {
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
            return static_cast<const char*>(fields[i].value);
        }
    }
    return nullptr;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (g_log_writer_default_would_drop(level, log_domain(fields, count))) return G_LOG_WRITER_HANDLED;
    if (g_log_writer_is_journald(STDERR_FILENO)) return g_log_writer_default(level, fields, count, nullptr);
    gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
    if (text == nullptr) return G_LOG_WRITER_UNHANDLED;
    try {
        const std::string line = std::string(text) + "\n";
        if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
            write_final_stderr_line(line);
        } else {
            write_stderr_line(line);
        }
    } catch (...) {
    }
    g_free(text);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log_through_stderr_queue() noexcept {
    static const bool installed = [] {
        g_log_set_writer_func(write_log, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace nimbel::platform
