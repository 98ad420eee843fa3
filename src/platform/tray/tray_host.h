#pragma once

namespace nimbel::platform {

// Whether a tray would show the shell's icon now: a status-notifier host
// owns org.kde.StatusNotifierWatcher on the session bus, or (on X11) a system
// tray manager owns the XEmbed tray selection of the default screen, where
// the indicator library falls back to. GUI thread; asks the bus and the X
// server each time, so a panel that came or went is seen.
bool tray_host_present();

}  // namespace nimbel::platform
