#pragma once

// The part of start-up that needs the display: GTK, the web engine, the
// local server, the desktop services and the event loop with its set-up
// hook. It is built as a module of its own (window_stage_module) that the
// program loads only once this start has claimed its data directory, so a
// start that hands over to a running instance never loads GTK or WebKit.

#include <filesystem>

#include "config/shell_config.h"
#include "src/platform/app/shell_application.h"

namespace nimbel::shell {

// What the first stage hands over; it outlives the window stage.
struct WindowStageStart {
    platform::ShellApplication* app = nullptr;
    const config::BuiltInConfiguration* configuration = nullptr;
    const std::filesystem::path* data_dir = nullptr;
};

// The folder of the program's own libraries in the resource directory, and
// the module's file in it.
inline constexpr const char* program_library_dir = "shell";
inline constexpr const char* window_stage_module = "nimbel-desktop-window.so";
// Its entry, of type WindowStageEntry.
inline constexpr const char* window_stage_entry = "nimbel_run_window_stage";
using WindowStageEntry = void (*)(const WindowStageStart*);

// Start-up failures of either stage begin with this.
inline constexpr const char* build_failure = "an error occurred while building the application: ";

}  // namespace nimbel::shell

// Runs the rest of the start and the application; never returns: the
// process ends through the application's exit.
extern "C" [[noreturn]] void nimbel_run_window_stage(const nimbel::shell::WindowStageStart* start);
