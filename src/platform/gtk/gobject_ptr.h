#pragma once

// Owning handles for GLib/GObject values, so that every reference taken is
// released on every path. The one way the shell owns them.

#include <glib-object.h>

#include <memory>

namespace nimbel::platform::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};

// Holds one strong reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return).
template <class T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Takes a new reference; sinks a floating one (fresh widgets). Null stays null.
template <class T>
GObjectPtr<T> retain_sink(T* object) {
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* value) const noexcept {
        if (value != nullptr) g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GVariantIterFree {
    void operator()(GVariantIter* iter) const noexcept {
        if (iter != nullptr) g_variant_iter_free(iter);
    }
};
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterFree>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace nimbel::platform::gtk
