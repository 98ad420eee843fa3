#include "src/platform/gtk/web_data_bounds.h"

#include <sys/stat.h>

#include <system_error>

namespace nimbel::platform::gtk {

double storage_ratio(std::uint64_t bound, std::uint64_t capacity) {
    if (capacity == 0) capacity = 1ull << 40;
    if (bound >= capacity) return 1.0;
    return static_cast<double>(bound) / static_cast<double>(capacity);
}

std::uint64_t stored_data_size(const std::filesystem::path& dir, std::uint64_t stop_past) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    std::uint64_t total = 0;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it.depth() == 0 && it->path().filename() == "WebKitCache") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // What the file takes on disk, holes left out.
        total += static_cast<std::uint64_t>(info.st_blocks) * 512;
        if (total > stop_past) break;
    }
    return total;
}

}  // namespace nimbel::platform::gtk
