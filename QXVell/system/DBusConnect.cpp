#include "QXVell/system/DBusConnect.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>

namespace qxvell::DBusConnect {

GDBusConnection* within(const std::string& address, int64_t timeoutMs) {
    struct Pending {
        GDBusConnection* conn = nullptr;
        bool done = false;
    } pending;
    GMainContext* context = g_main_context_new();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool cancelled = false;
    while (!pending.done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !cancelled) {
            g_cancellable_cancel(cancel);  // the callback still comes, with the cancellation
            cancelled = true;
        }
        GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(1, left.count())));
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return pending.conn;
}


}  // namespace qxvell::DBusConnect
