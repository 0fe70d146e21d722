#include "QXVell/system/DBusConnect.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qxvell::DBusConnect {

namespace {

// A connection needs its socket, and GLib may want a wakeup and a cancellable's pipe besides.
constexpr int kSpareDescriptors = 4;
constexpr const char* kShortOfDescriptors = "too many open files";

struct Shared {
    std::mutex lock;  // one caller iterates the context at a time
    GMainContext* context = nullptr;  // made once, never freed: the process keeps it
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: callers may run during exit
    return *s;
}

// The shared context, made on first use; null when descriptors are short for it. Lock held.
GMainContext* contextLocked() {
    Shared& s = shared();
    if (!s.context && descriptorsLeft(kSpareDescriptors)) s.context = g_main_context_new();
    return s.context;
}

// Iterates the context until `done`, cancelling at the deadline (the callback still comes then,
// with the cancellation). Lock held, context pushed as the thread default.
void runUntil(GMainContext* context, const bool& done, GCancellable* cancel, int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool cancelled = false;
    while (!done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !cancelled) {
            g_cancellable_cancel(cancel);
            cancelled = true;
        }
        GSource* wake = g_timeout_source_new(static_cast<guint>(std::clamp<int64_t>(left.count(), 1, 1000)));
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}

}  // namespace

bool descriptorsLeft(int count) {
    int opened[16];
    int n = 0;
    count = std::min(count, 16);
    while (n < count) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        opened[n++] = fd;
    }
    for (int i = 0; i < n; ++i) ::close(opened[i]);
    return n == count;
}

GDBusConnection* within(const std::string& address, int64_t timeoutMs) {
    struct Pending {
        GDBusConnection* conn = nullptr;
        bool done = false;
    } pending;
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    GMainContext* context = contextLocked();
    if (!context || !descriptorsLeft(kSpareDescriptors)) return nullptr;
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            p->conn = g_dbus_connection_new_for_address_finish(result, &error);
            if (error) g_error_free(error);
            p->done = true;
        },
        &pending);
    runUntil(context, pending.done, cancel, timeoutMs);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    return pending.conn;
}

GVariant* call(GDBusConnection* conn, const char* bus, const char* path, const char* iface, const char* method,
               GVariant* params, const GVariantType* replyType, int timeoutMs, std::string* error, GUnixFDList** fds) {
    struct Pending {
        GVariant* reply = nullptr;
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        bool done = false;
    } pending;
    if (fds) *fds = nullptr;
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    GMainContext* context = contextLocked();
    if (!context || !descriptorsLeft(kSpareDescriptors)) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        if (error) *error = kShortOfDescriptors;
        return nullptr;
    }
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_call_with_unix_fd_list(
        conn, bus, path, iface, method, params, replyType, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &p->fds, result,
                                                                      &p->error);
            p->done = true;
        },
        &pending);
    // GLib ends the call at its own time-out; the cancellation a little later is the backstop.
    runUntil(context, pending.done, cancel, int64_t(timeoutMs) + 1000);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    if (!pending.reply) {
        std::string text = "unknown error";
        if (pending.error) {
            g_dbus_error_strip_remote_error(pending.error);
            if (pending.error->message) text = pending.error->message;
            g_error_free(pending.error);
        }
        if (error) *error = text;
    }
    if (fds) {
        *fds = pending.fds;
    } else if (pending.fds) {
        g_object_unref(pending.fds);
    }
    return pending.reply;
}

}  // namespace qxvell::DBusConnect
