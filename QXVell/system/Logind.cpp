#include "QXVell/system/Logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "QXVell/system/DBusConnect.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::string takeMessage(GError* error) {
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

}  // namespace

struct Logind::Impl {
    GDBusConnection* conn = nullptr;
    std::string address;

    std::mutex lock;  // guards session
    std::string session;

    std::mutex deliveryLock;  // guards the own delivery thread's parts
    GMainContext* ownContext = nullptr;
    GMainLoop* ownLoop = nullptr;
    NamedThread delivery;

    ~Impl() {
        if (ownLoop) {
            g_main_loop_quit(ownLoop);
            delivery.join();
            g_main_loop_unref(ownLoop);
            g_main_context_unref(ownContext);
        }
        if (conn) {
            g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
            g_object_unref(conn);
        }
    }

    // The reply, checked against replyType; none with the bus's message in error.
    // On the shared context: a lock-state poll makes no descriptor of its own, and fails rather
    // than aborts when the process is short of them.
    GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                   const char* replyType, std::string* error) {
        return DBusConnect::call(conn, kBusName, path, iface, method, params,
                                 replyType ? G_VARIANT_TYPE(replyType) : nullptr, kCallTimeoutMs, error);
    }

    Reply managerAction(const char* method, bool interactive) {
        std::string error;
        GVariant* reply = call(kManagerPath, kManager, method, g_variant_new("(b)", interactive), "()", &error);
        if (!reply) return {false, error};
        g_variant_unref(reply);
        return {true, ""};
    }

    std::string objectPath(const char* method, GVariant* params) {
        GVariant* reply = call(kManagerPath, kManager, method, params, "(o)", nullptr);
        if (!reply) return "";
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string out = path ? path : "";
        g_variant_unref(reply);
        return out;
    }

    std::string findSession() {
        const char* id = std::getenv("XDG_SESSION_ID");
        if (id && *id) {
            std::string path = objectPath("GetSession", g_variant_new("(s)", id));
            if (!path.empty()) return path;
        }
        std::string path = objectPath("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())));
        if (!path.empty()) return path;
        const std::string seat = objectPath("GetSeat", g_variant_new("(s)", "seat0"));
        if (seat.empty()) return "";
        GVariant* reply = call(seat.c_str(), kProperties, "Get", g_variant_new("(ss)", kSeat, "ActiveSession"), "(v)",
                               nullptr);
        if (!reply) return "";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string out;
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
            const char* p = nullptr;
            g_variant_get(value, "(&s&o)", nullptr, &p);
            if (p && std::string(p) != "/") out = p;
        }
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    std::string sessionPath() {
        std::lock_guard<std::mutex> guard(lock);
        if (session.empty()) session = findSession();
        return session;
    }

    void forgetSession() {
        std::lock_guard<std::mutex> guard(lock);
        session.clear();
    }

    // The own delivery thread's context, started on first use; null when no thread could start.
    GMainContext* deliveryContext() {
        std::lock_guard<std::mutex> guard(deliveryLock);
        if (!ownLoop) {
            // GLib aborts when it cannot make the context's wakeup descriptor.
            if (!DBusConnect::descriptorsLeft(4)) return nullptr;
            ownContext = g_main_context_new();
            ownLoop = g_main_loop_new(ownContext, FALSE);
            GMainContext* context = g_main_context_ref(ownContext);
            GMainLoop* loop = g_main_loop_ref(ownLoop);
            delivery = NamedThread("logind-signals", [context, loop] {
                g_main_context_push_thread_default(context);
                g_main_loop_run(loop);
                // Release what unsubscribing queued here (the callbacks' data) before leaving.
                while (g_main_context_iteration(context, FALSE)) {
                }
                g_main_context_pop_thread_default(context);
                g_main_loop_unref(loop);
                g_main_context_unref(context);
            });
            if (!delivery.joinable()) {
                g_main_loop_unref(loop);
                g_main_context_unref(context);
                g_main_loop_unref(ownLoop);
                g_main_context_unref(ownContext);
                ownLoop = nullptr;
                ownContext = nullptr;
            }
        }
        return ownContext;
    }
};

namespace {

// The callback of one subscription. The recursive mutex lets a callback destroy its own
// subscription, and makes the destructor wait for a callback running on another thread.
struct Slot {
    std::recursive_mutex lock;
    std::function<void(GVariant*)> body;
    GMainContext* context = nullptr;  // the caller's, or null for the own thread

    ~Slot() {
        if (context) g_main_context_unref(context);
    }

    void run(GVariant* params) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!body) return;
        auto copy = body;  // stays whole even if the callback ends its subscription
        copy(params);
    }
};

struct Posted {
    std::shared_ptr<Slot> slot;
    GVariant* params;
    ~Posted() { g_variant_unref(params); }
};

// GDBus calls this on the own delivery thread, where every subscription is made: a caller's
// context gets the signal queued to it (never run inline, even when nobody iterates that context
// at the moment), so it runs on the thread that iterates it.
void deliver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             gpointer data) {
    const auto& slot = *static_cast<std::shared_ptr<Slot>*>(data);
    if (!slot->context) {
        slot->run(params);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer p) {
            auto* posted = static_cast<Posted*>(p);
            posted->slot->run(posted->params);
            return G_SOURCE_REMOVE;
        },
        new Posted{slot, g_variant_ref(params)}, [](gpointer p) { delete static_cast<Posted*>(p); });
    g_source_attach(source, slot->context);
    g_source_unref(source);
}

class SignalSubscription : public Logind::Subscription {
public:
    SignalSubscription(std::shared_ptr<Logind::Impl> impl, guint id, std::shared_ptr<Slot> slot)
        : impl_(std::move(impl)), id_(id), slot_(std::move(slot)) {}
    ~SignalSubscription() override {
        g_dbus_connection_signal_unsubscribe(impl_->conn, id_);
        std::lock_guard<std::recursive_mutex> guard(slot_->lock);
        slot_->body = nullptr;
    }

private:
    std::shared_ptr<Logind::Impl> impl_;
    guint id_;
    std::shared_ptr<Slot> slot_;
};

std::unique_ptr<Logind::Subscription> subscribe(const std::shared_ptr<Logind::Impl>& impl, const char* iface,
                                                const char* member, const std::string& path, const char* arg0,
                                                std::function<void(GVariant*)> body, GMainContext* requested) {
    GMainContext* own = impl->deliveryContext();
    if (!own) return nullptr;
    auto slot = std::make_shared<Slot>();
    slot->body = std::move(body);
    if (requested) slot->context = g_main_context_ref(requested);
    // GDBus delivers on the context that is current where the subscription is made, and only the
    // thread that runs a context may make it current: the subscription is made on that thread.
    struct Job {
        GDBusConnection* conn = nullptr;
        const char* iface = nullptr;
        const char* member = nullptr;
        const char* path = nullptr;
        const char* arg0 = nullptr;
        std::shared_ptr<Slot> slot;
        guint id = 0;
        bool done = false;
        std::mutex lock;
        std::condition_variable cv;
    } job;
    job.conn = impl->conn;
    job.iface = iface;
    job.member = member;
    job.path = path.c_str();
    job.arg0 = arg0;
    job.slot = slot;
    g_main_context_invoke(
        own,
        [](gpointer data) {
            auto* j = static_cast<Job*>(data);
            const guint id = g_dbus_connection_signal_subscribe(
                j->conn, kBusName, j->iface, j->member, j->path, j->arg0, G_DBUS_SIGNAL_FLAGS_NONE, deliver,
                new std::shared_ptr<Slot>(j->slot),
                [](gpointer p) { delete static_cast<std::shared_ptr<Slot>*>(p); });
            std::lock_guard<std::mutex> guard(j->lock);
            j->id = id;
            j->done = true;
            j->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &job);
    {
        // The own thread only runs short callbacks; a callback subscribing again runs inline.
        std::unique_lock<std::mutex> guard(job.lock);
        job.cv.wait(guard, [&] { return job.done; });
    }
    if (job.id == 0) return nullptr;
    auto subscription = std::make_unique<SignalSubscription>(impl, job.id, std::move(slot));
    // The bus's match rule goes out without a reply; a round trip behind it on the same
    // connection makes sure the bus has it, so that no signal sent after this returns is missed.
    GVariant* id = DBusConnect::call(impl->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetId", nullptr, G_VARIANT_TYPE("(s)"), Logind::kCallTimeoutMs, nullptr);
    if (id) g_variant_unref(id);
    return subscription;
}

std::function<void(GVariant*)> boolArgument(std::function<void(bool)> callback) {
    return [callback = std::move(callback)](GVariant* params) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
        gboolean value = FALSE;
        g_variant_get(params, "(b)", &value);
        callback(value != FALSE);
    };
}

std::unique_ptr<Logind::Subscription> sessionRequest(const std::shared_ptr<Logind::Impl>& impl, const char* member,
                                                     std::function<void()> callback, GMainContext* context) {
    const std::string path = impl->sessionPath();
    if (path.empty()) return nullptr;
    return subscribe(impl, kSession, member, path, nullptr,
                     [callback = std::move(callback)](GVariant*) { callback(); }, context);
}

}  // namespace

Logind::Logind(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logind::~Logind() = default;

Logind::Inhibitor::~Inhibitor() {
    if (fd_ >= 0) close(fd_);
}

std::shared_ptr<Logind> Logind::shared() {
    static std::mutex lock;
    static std::shared_ptr<Logind> current;
    std::lock_guard<std::mutex> guard(lock);
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!found) {
        takeMessage(error);
        current.reset();
        return nullptr;
    }
    const std::string address = found;
    g_free(found);
    if (current && current->impl_->address == address && !g_dbus_connection_is_closed(current->impl_->conn))
        return current;
    current.reset();
    GDBusConnection* conn = DBusConnect::within(address, Logind::kCallTimeoutMs);
    if (!conn) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->conn = conn;
    impl->address = address;
    current = std::shared_ptr<Logind>(new Logind(std::move(impl)));
    return current;
}

std::string Logind::sessionPath() { return impl_->sessionPath(); }

std::optional<Logind::SessionState> Logind::readSession() {
    const std::string path = impl_->sessionPath();
    if (path.empty()) return std::nullopt;
    GVariant* reply = impl_->call(path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession), "(a{sv})", nullptr);
    if (!reply) {
        // The session may have ended: the next read looks for this process's session again.
        impl_->forgetSession();
        return std::nullopt;
    }
    GVariant* props = g_variant_get_child_value(reply, 0);
    SessionState state;
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "LockedHint", "b", &flag)) state.locked = flag != FALSE;
    if (g_variant_lookup(props, "Active", "b", &flag)) state.active = flag != FALSE;
    g_variant_unref(props);
    g_variant_unref(reply);
    return state;
}

std::optional<std::vector<Logind::SeatSession>> Logind::seatSessions(const std::string& seat) {
    constexpr size_t kMaxSessions = 64;
    const std::string seatPath = impl_->objectPath("GetSeat", g_variant_new("(s)", seat.c_str()));
    if (seatPath.empty()) return std::nullopt;
    GVariant* reply = impl_->call(seatPath.c_str(), kProperties, "Get", g_variant_new("(ss)", kSeat, "Sessions"),
                                  "(v)", nullptr);
    if (!reply) return std::nullopt;
    GVariant* list = nullptr;
    g_variant_get(reply, "(v)", &list);
    g_variant_unref(reply);
    std::vector<std::string> paths;
    if (list && g_variant_is_of_type(list, G_VARIANT_TYPE("a(so)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const char* path = nullptr;
        while (paths.size() < kMaxSessions && g_variant_iter_next(&iter, "(&s&o)", nullptr, &path)) paths.push_back(path);
    }
    if (list) g_variant_unref(list);
    std::vector<SeatSession> sessions;
    for (const auto& path : paths) {
        GVariant* props = impl_->call(path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession), "(a{sv})",
                                      nullptr);
        if (!props) return std::nullopt;
        GVariant* dict = g_variant_get_child_value(props, 0);
        SeatSession s;
        const char* text = nullptr;
        if (g_variant_lookup(dict, "Id", "&s", &text)) s.id = text;
        if (g_variant_lookup(dict, "Class", "&s", &text)) s.sessionClass = text;
        if (g_variant_lookup(dict, "Display", "&s", &text)) s.display = text;
        gboolean flag = FALSE;
        if (g_variant_lookup(dict, "Active", "b", &flag)) s.active = flag != FALSE;
        guint32 uid = 0;
        if (g_variant_lookup(dict, "User", "(u&o)", &uid, nullptr)) s.uid = uid;
        g_variant_unref(dict);
        g_variant_unref(props);
        sessions.push_back(std::move(s));
    }
    return sessions;
}

Logind::Reply Logind::lockSession() {
    const std::string path = impl_->sessionPath();
    if (path.empty()) return {false, "no session"};
    std::string error;
    GVariant* reply = impl_->call(path.c_str(), kSession, "Lock", nullptr, "()", &error);
    if (!reply) return {false, error};
    g_variant_unref(reply);
    return {true, ""};
}

std::unique_ptr<Logind::Inhibitor> Logind::inhibit(const std::string& what, const std::string& who,
                                                   const std::string& why, const std::string& mode,
                                                   std::string* error) {
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = DBusConnect::call(impl_->conn, kBusName, kManagerPath, kManager, "Inhibit",
                                        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), mode.c_str()),
                                        G_VARIANT_TYPE("(h)"), kCallTimeoutMs, error, &fds);
    if (!reply) return nullptr;
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate, close-on-exec
        if (fd < 0) {
            const std::string text = takeMessage(err);
            if (error) *error = text;
        }
    } else if (error) {
        *error = "no descriptor in the reply";
    }
    if (fds) g_object_unref(fds);  // closes the list's own copies
    if (fd < 0) return nullptr;
    return std::make_unique<Inhibitor>(fd);
}

Logind::Reply Logind::powerOff(bool interactive) { return impl_->managerAction("PowerOff", interactive); }

Logind::Reply Logind::reboot(bool interactive) { return impl_->managerAction("Reboot", interactive); }

std::unique_ptr<Logind::Subscription> Logind::onPrepareForSleep(std::function<void(bool)> callback,
                                                                GMainContext* context) {
    return subscribe(impl_, kManager, "PrepareForSleep", kManagerPath, nullptr, boolArgument(std::move(callback)),
                     context);
}

std::unique_ptr<Logind::Subscription> Logind::onPrepareForShutdown(std::function<void(bool)> callback,
                                                                   GMainContext* context) {
    return subscribe(impl_, kManager, "PrepareForShutdown", kManagerPath, nullptr, boolArgument(std::move(callback)),
                     context);
}

std::unique_ptr<Logind::Subscription> Logind::onSessionLock(std::function<void()> callback, GMainContext* context) {
    return sessionRequest(impl_, "Lock", std::move(callback), context);
}

std::unique_ptr<Logind::Subscription> Logind::onSessionUnlock(std::function<void()> callback, GMainContext* context) {
    return sessionRequest(impl_, "Unlock", std::move(callback), context);
}

std::unique_ptr<Logind::Subscription> Logind::onSessionActive(std::function<void(bool)> callback,
                                                              GMainContext* context) {
    const std::string path = impl_->sessionPath();
    if (path.empty()) return nullptr;
    auto body = [callback = std::move(callback)](GVariant* params) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(params, 1);
        gboolean active = FALSE;
        const bool present = g_variant_lookup(changed, "Active", "b", &active);
        g_variant_unref(changed);
        if (present) callback(active != FALSE);
    };
    return subscribe(impl_, kProperties, "PropertiesChanged", path, kSession, std::move(body), context);
}

}  // namespace qxvell
