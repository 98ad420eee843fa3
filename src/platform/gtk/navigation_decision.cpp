#include "src/platform/gtk/navigation_decision.h"

namespace nimbel::platform::gtk {

bool started_by_users_link(const NavigationOrigin& origin) noexcept {
    // The engine gives a link's navigation the button of the click only when
    // the user's own mouse or key made it; a script's click has none.
    return origin.cause == NavigationCause::link && origin.user_gesture && origin.mouse_button != 0;
}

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
