#include "src/platform/app/exit_cleanups.h"

namespace nimbel::platform {

void ExitCleanups::add(std::function<void()> cleanup) {
    if (cleanup) cleanups_.push_back(std::move(cleanup));
}

void ExitCleanups::run_all() noexcept {
    while (!cleanups_.empty()) {
        // Taken off the list before it runs, so a clean-up that ends up here
        // again (through a fatal exit of its own) does not run twice.
        std::function<void()> cleanup = std::move(cleanups_.back());
        cleanups_.pop_back();
        try {
            cleanup();
        } catch (...) {
        }
    }
}

}  // namespace nimbel::platform
