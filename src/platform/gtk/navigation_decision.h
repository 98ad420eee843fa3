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

// How a navigation came about, as the engine reports it for the navigation
// itself and, unchanged, for every redirect in its chain.
enum class NavigationCause {
    link,              // a link was activated (by the user or by a script's click on it)
    form,              // a form was submitted
    back_forward,
    reload,
    form_resubmitted,
    other,             // a script's location change, a frame's load, a new window of a script
};

struct NavigationOrigin {
    NavigationCause cause = NavigationCause::other;
    // The engine ran it while it handled the user's input, or in a timer a
    // script set then: a script's doing counts as well.
    bool user_gesture = false;
    // The button of the user's own click that activated the link (the Enter
    // key on a focused link counts as the primary button); 0 for a click a
    // script made or sent, and for every other cause.
    unsigned mouse_button = 0;
};

// Whether the user's own click on a link started the chain this navigation
// belongs to: the link's navigation or a redirect of it. Decided from the
// navigation's own origin alone: what a page does while the user clicks, in
// its click handler or on a timer after it (frames it adds, clicks it makes
// on other links, location changes), and a frame's redirect that lands
// meanwhile, are not the user's.
bool started_by_users_link(const NavigationOrigin& origin) noexcept;

// Asks `handler` (every navigation is allowed when it is empty). A handler
// that throws counts as a refusal. No second window is ever opened: an
// allowed new-window request becomes a load in the same view.
ViewAction choose_view_action(NavigationRequestKind kind, const NavigationRequest& request,
                              const NavigationHandler& handler) noexcept;

}  // namespace nimbel::platform::gtk
