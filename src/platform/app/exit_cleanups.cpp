#include "src/platform/app/exit_cleanups.h"

namespace nimbel::platform {

void ExitCleanups::add(std::function<void()> cleanup) {
    if (cleanup) cleanups_.push_back(std::move(cleanup));
}

void ExitCleanups::add_first(std::function<void()> cleanup) {
    if (cleanup) first_.push_back(std::move(cleanup));
}

void ExitCleanups::run_all() noexcept {
    for (auto* list : {&first_, &cleanups_}) {
        while (!list->empty()) {
            // Taken off the list before it runs, so a clean-up that ends up
            // here again (through a fatal exit of its own) does not run twice.
            std::function<void()> cleanup = std::move(list->back());
            list->pop_back();
            try {
                cleanup();
            } catch (...) {
            }
            // One registered meanwhile with add_first still runs first.
            if (list == &cleanups_ && !first_.empty()) {
                run_all();
                return;
            }
        }
    }
}

}  // namespace nimbel::platform
