/*
 * Opens a shared library at run time, looks up four C functions in it by name and returns them as
 * typed pointers in an Api. load() tries the candidate names in order and calls resolve() once per
 * pointer; the first library that yields all four wins. A losing candidate's handle is closed as
 * its loop pass ends. The winner's handle moves into a process-wide list, which keeps the returned
 * pointers valid.
 */
#include "src/platform/tray/appindicator_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace nimbel::platform::appindicator {
namespace {

struct LibraryCloser {
    void operator()(void* handle) const noexcept { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Libraries that provided every entry point. They are never closed: the
// indicator library registers GObject types and D-Bus objects that must not
// disappear while the process runs.
std::mutex kept_lock;
std::vector<LibraryHandle>& kept_libraries() {
    static std::vector<LibraryHandle> kept;
    return kept;
}

// dlerror() hands out its text once and then forgets it, so call this straight after the failing
// call; `fallback` stands in when there is no text.
std::string last_dl_error(const std::string& fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : fallback;
}

template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& target, std::string& error) {
    ::dlerror();
    // The error state was cleared just above, so a message read after this lookup cannot stem from
    // an earlier one.
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) {
        error = last_dl_error(std::string("missing symbol ") + symbol);
        return false;
    }
    target = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

const std::vector<std::string>& default_library_names() {
    static const std::vector<std::string> names{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
    return names;
}

Result<Api> load(const std::vector<std::string>& names) {
    std::string errors;
    auto note = [&errors](const std::string& text) {
        if (!errors.empty()) errors += "; ";
        errors += text;
    };

    for (const std::string& name : names) {
        ::dlerror();
        LibraryHandle handle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!handle) {
            note(last_dl_error(name + ": cannot be loaded"));
            continue;
        }
        Api api;
        std::string error;
        // && stops at the first missing symbol, so `error` describes exactly that one.
        const bool complete = resolve(handle.get(), "app_indicator_new_with_path", api.new_with_path, error) &&
                              resolve(handle.get(), "app_indicator_set_status", api.set_status, error) &&
                              resolve(handle.get(), "app_indicator_set_menu", api.set_menu, error) &&
                              resolve(handle.get(), "app_indicator_set_icon_full", api.set_icon_full, error);
        if (!complete) {
            note(name + ": " + error);
            continue;
        }
        std::lock_guard lock(kept_lock);
        api.library = name;
        kept_libraries().push_back(std::move(handle));
        return Result<Api>::ok(api);
    }
    // With an empty `names` no pass adds a note, so the message is supplied here.
    if (errors.empty()) errors = "no indicator library to load";
    return Result<Api>::fail(errors);
}

}  // namespace nimbel::platform::appindicator
