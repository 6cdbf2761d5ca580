// Owning handles for the GLib objects the GTK backend keeps beyond one function: a move-only
// pointer that drops its reference with the type's own release function. For locals, glib's
// g_autoptr / g_autofree serve the same purpose.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vellumark::shell::gtk {

struct ObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};

// A GObject-derived instance held by one strong reference.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <typename T>
ObjectPtr<T> adopt(T* p) {
    return ObjectPtr<T>(p);
}

// Adds a reference of our own.
template <typename T>
ObjectPtr<T> retain(T* p) {
    return ObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

}  // namespace vellumark::shell::gtk
