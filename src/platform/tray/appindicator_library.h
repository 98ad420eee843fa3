#pragma once

// The few libappindicator entry points the tray icon uses, resolved at run
// time so that the program does not link against the library. Only the tray
// facility includes this header.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "src/common/result.h"

namespace nimbel::platform::appindicator {

// An AppIndicator object; only ever handled through the functions below and
// the GObject reference counting.
struct Indicator;

// Values of the library's AppIndicatorCategory and AppIndicatorStatus enums.
inline constexpr int category_application_status = 0;
inline constexpr int status_passive = 0;
inline constexpr int status_active = 1;

struct Api {
    Indicator* (*new_with_path)(const char* id, const char* icon_name, int category,
                                const char* icon_theme_path) = nullptr;
    void (*set_status)(Indicator* self, int status) = nullptr;
    void (*set_menu)(Indicator* self, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(Indicator* self, const char* icon_name, const char* icon_desc) = nullptr;
    std::string library;  // the file name that was loaded
};

// The libraries tried, in order: "libayatana-appindicator3.so.1", then
// "libappindicator3.so.1".
const std::vector<std::string>& default_library_names();

// Loads the first of `names` that opens and provides every entry point.
// A library that was loaded stays loaded for the rest of the process (it
// registers GObject types, which cannot be unloaded). The error names every
// library tried and why it was not usable.
Result<Api> load(const std::vector<std::string>& names);

}  // namespace nimbel::platform::appindicator
