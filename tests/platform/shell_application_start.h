#pragma once

// The application with GTK started and attached and the application
// registered (under `application_id`; empty: none), in one step, as the
// shell's start-up makes it, for the tests and probes that have nothing to
// do before the display.

#include <memory>
#include <string>

#include "src/common/result.h"
#include "src/platform/app/shell_application.h"
#include "src/platform/gtk/gtk_toolkit.h"

namespace nimbel::platform::gtk {

inline Result<std::unique_ptr<ShellApplication>> create_shell_application(int argc, char** argv,
                                                                          const PathResolver& paths,
                                                                          ToolkitParts parts,
                                                                          const std::string& application_id = "") {
    using R = Result<std::unique_ptr<ShellApplication>>;
    auto app = ShellApplication::prepare(argc, argv, paths);
    auto toolkit = GtkToolkit::start(*app, std::move(parts));
    if (!toolkit) return R::fail(toolkit.error());
    app->attach_toolkit(std::move(toolkit).value());
    app->register_application(application_id, "");
    return R::ok(std::move(app));
}

}  // namespace nimbel::platform::gtk
