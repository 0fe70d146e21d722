#pragma once
// Toolkit callbacks of the desktop platform hold it weakly through one of these: nothing happens
// once it is gone. Included by the platform's own sources only.
#include <glib-object.h>

#include <memory>

namespace qxvell {

class LinuxHostPlatform;

struct WeakPlatform {
    std::weak_ptr<LinuxHostPlatform> platform;

    static void drop(gpointer data) { delete static_cast<WeakPlatform*>(data); }
    static void dropClosure(gpointer data, GClosure*) { drop(data); }
    static std::shared_ptr<LinuxHostPlatform> from(gpointer data) { return static_cast<WeakPlatform*>(data)->platform.lock(); }
};

}  // namespace qxvell
