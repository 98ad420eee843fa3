#pragma once

namespace nimbel::platform {

// Sends what GLib, GTK and WebKit log in this process through the shell's
// own queued standard error (write_stderr_line), in GLib's usual format,
// so that their warnings never make the calling thread (the main thread,
// mostly) wait for a reader of standard error that stalls. Messages GLib
// would drop (debug ones without G_MESSAGES_DEBUG) are still dropped; a
// fatal one is written in full before GLib ends the process; a standard
// error that is the journal gets GLib's own writer. Once, before anything
// logs.
void route_glib_log_through_stderr_queue() noexcept;

}  // namespace nimbel::platform
