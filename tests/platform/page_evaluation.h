#pragma once

// Running a script in a test's web view and reading its result.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbel::platform::gtk {

using PageAnswer = std::function<void(std::optional<std::string>)>;

// Runs `script` in the main frame of `view` and hands its result, converted
// to text, to `done` on the GUI thread; nothing when the script failed.
inline void evaluate_in_page(WebKitWebView* view, const std::string& script, PageAnswer done) {
    const auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<PageAnswer> answer(static_cast<PageAnswer*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) {
            (*answer)(std::nullopt);
            return;
        }
        gchar* text = jsc_value_to_string(value);
        (*answer)(std::string(text != nullptr ? text : ""));
        g_free(text);
        g_object_unref(value);
    };
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, finished, new PageAnswer(std::move(done)));
}

}  // namespace nimbel::platform::gtk
