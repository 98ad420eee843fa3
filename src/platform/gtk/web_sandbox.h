#pragma once

// Whether WebKit's web process sandbox can run here. It needs bubblewrap and
// the namespaces bubblewrap makes (unprivileged user namespaces, or enough
// privilege); without them no page would load, so the shell asks first.

#include <optional>
#include <string>

namespace nimbel::platform::gtk {

// None when bubblewrap (found on PATH) starts a program in new user, pid,
// network, ipc and uts namespaces; else why not, as a short text.
std::optional<std::string> web_sandbox_unavailable();

}  // namespace nimbel::platform::gtk
