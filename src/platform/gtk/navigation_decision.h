#pragma once

// What a web view does with a navigation it is about to perform. Plain code
// so that the policy can be checked without a web engine.

#include <string>

#include "src/platform/application.h"

namespace nimbel::platform::gtk {

enum class NavigationRequestKind {
    navigation,  // the view itself is about to load an address
    new_window,  // the page asked for the address in a new window
};

// What the view does; the program's own verdict is its navigation handler's.
enum class ViewAction {
    proceed,          // let the view go ahead
    cancel,           // drop the request; the page shown stays as it is
    load_in_place,    // drop the new-window request and load the address in this view
};

// Asks `handler` (every navigation is allowed when it is empty). A handler
// that throws counts as a refusal. No second window is ever opened: an
// allowed new-window request becomes a load in the same view.
ViewAction choose_view_action(NavigationRequestKind kind, const NavigationRequest& request,
                              const NavigationHandler& handler) noexcept;

}  // namespace nimbel::platform::gtk
