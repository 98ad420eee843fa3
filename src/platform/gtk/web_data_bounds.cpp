#include "src/platform/gtk/web_data_bounds.h"

namespace nimbel::platform::gtk {

double storage_ratio(std::uint64_t bound, std::uint64_t capacity) {
    if (capacity == 0) capacity = 1ull << 40;
    if (bound >= capacity) return 1.0;
    return static_cast<double>(bound) / static_cast<double>(capacity);
}

}  // namespace nimbel::platform::gtk
