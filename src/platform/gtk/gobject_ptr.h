#pragma once

// Owning handles for GLib/GObject values, so that every reference taken is
// released on every path: GObjectPtr for objects, Owned for the rest. The
// one way the shell owns them.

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

// The one deleter for everything else: `free_fn` called on a non-null
// pointer. Owned<GError, g_error_free> owns a GError, and so on.
template <auto free_fn>
struct FreeWith {
    template <class T>
    void operator()(T* value) const noexcept {
        if (value != nullptr) free_fn(value);
    }
};
template <class T, auto free_fn>
using Owned = std::unique_ptr<T, FreeWith<free_fn>>;

using GErrorPtr = Owned<GError, g_error_free>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GVariantIterPtr = Owned<GVariantIter, g_variant_iter_free>;
using GCharPtr = Owned<gchar, g_free>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;
using GSourcePtr = Owned<GSource, g_source_unref>;

}  // namespace nimbel::platform::gtk
