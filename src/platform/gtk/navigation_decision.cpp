#include "src/platform/gtk/navigation_decision.h"

namespace nimbel::platform::gtk {

ViewAction choose_view_action(NavigationRequestKind kind, const NavigationRequest& request,
                              const NavigationHandler& handler) noexcept {
    bool allowed = true;
    if (handler) {
        try {
            allowed = handler(request);
        } catch (...) {
            allowed = false;
        }
    }
    if (!allowed) return ViewAction::cancel;
    return kind == NavigationRequestKind::new_window ? ViewAction::load_in_place : ViewAction::proceed;
}

}  // namespace nimbel::platform::gtk
