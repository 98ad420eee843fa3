#include "src/platform/gtk/navigation_decision.h"

namespace nimbel::platform::gtk {

NavigationVerdict decide_navigation(NavigationRequestKind kind, const NavigationRequest& request,
                                    const NavigationHandler& handler) noexcept {
    bool allowed = true;
    if (handler) {
        try {
            allowed = handler(request);
        } catch (...) {
            allowed = false;
        }
    }
    if (!allowed) return NavigationVerdict::cancel;
    return kind == NavigationRequestKind::new_window ? NavigationVerdict::load_in_place : NavigationVerdict::proceed;
}

}  // namespace nimbel::platform::gtk
