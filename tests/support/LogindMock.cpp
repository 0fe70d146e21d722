#include "support/LogindMock.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace qxvell::test {

namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr int kStartSeconds = 20;

// Starts argv with standard output and error appended to logPath; -1 on failure. extraFd, when
// not negative, becomes descriptor 3 of the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& logPath, int extraFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        if (extraFd >= 0) dup2(extraFd, 3);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (out >= 0) close(out);
    return pid;
}

void endProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

std::string pythonText(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

}  // namespace

bool systemBusIsPrivate() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address) return false;
    return std::string(address).find("/run/dbus/") == std::string::npos;
}

std::unique_ptr<LogindMock> LogindMock::start(std::string* why) {
    auto fail = [why](const std::string& text) -> std::unique_ptr<LogindMock> {
        if (why) *why = text;
        return nullptr;
    };
    std::unique_ptr<LogindMock> mock(new LogindMock());
    const std::string socket = (mock->dir_ / "system_bus_socket").string();
    writeFile(mock->dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>unix:path=" + socket + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    mock->busPid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (mock->dir_ / "bus.conf").string(), "--nofork",
                           "--nopidfile", "--print-address=3"},
                          (mock->dir_ / "bus.out").string(), fds[1]);
    close(fds[1]);
    if (mock->busPid_ < 0) {
        close(fds[0]);
        return fail("dbus-daemon did not start");
    }
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        address.push_back(c);
    }
    close(fds[0]);
    if (address.empty()) return fail("dbus-daemon gave no address: " + readFile(mock->dir_ / "bus.out"));
    mock->address_ = address;

    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) mock->previousAddress_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    mock->mockPid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", "-l",
                            (mock->dir_ / "calls.log").string()},
                           (mock->dir_ / "mock.out").string(), -1);
    if (mock->mockPid_ < 0) return fail("python3 did not start");

    GError* error = nullptr;
    mock->conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!mock->conn_) {
        std::string text = error ? error->message : "connect";
        if (error) g_error_free(error);
        return fail("cannot reach the private bus: " + text);
    }

    // Wait for the mock to own the manager's name: the bus announces it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool owned = false;
    const guint watch = g_dbus_connection_signal_subscribe(
        mock->conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            *static_cast<bool*>(data) = true;
        },
        &owned, nullptr);
    GVariant* has = g_dbus_connection_call_sync(mock->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (has) {
        gboolean value = FALSE;
        g_variant_get(has, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(has);
    }
    bool died = false;
    while (!owned && !died && std::chrono::steady_clock::now() < deadline) {
        GSource* tick = g_timeout_source_new(100);  // a hang guard: also notices the mock's exit
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        died = exited(mock->mockPid_);
    }
    g_dbus_connection_signal_unsubscribe(mock->conn_, watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (died) mock->mockPid_ = -1;
    if (!owned) return fail("the logind mock did not come up: " + readFile(mock->dir_ / "mock.out"));
    return mock;
}

LogindMock::~LogindMock() { stop(); }

void LogindMock::stop() {
    if (conn_) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
    }
    endProcess(mockPid_);
    endProcess(busPid_);
    if (!address_.empty()) {
        if (previousAddress_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
}

bool LogindMock::call(const std::string& path, const std::string& iface, const std::string& method, void* params,
                      void** reply) {
    if (!conn_) return false;
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(conn_, kBusName, path.c_str(), iface.c_str(), method.c_str(),
                                                static_cast<GVariant*>(params), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
    if (!out) {
        std::fprintf(stderr, "logind mock: %s failed: %s\n", method.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return false;
    }
    if (reply) {
        *reply = out;
    } else {
        g_variant_unref(out);
    }
    return true;
}

std::string LogindMock::addSession(const std::string& id, bool active, bool byPid, unsigned uid,
                                   const std::string& user) {
    void* reply = nullptr;
    if (!call(kManagerPath, kMock, "AddSession",
              g_variant_new("(ssusb)", id.c_str(), "seat0", static_cast<guint32>(uid), user.c_str(), active), &reply))
        return "";
    const char* path = nullptr;
    g_variant_get(static_cast<GVariant*>(reply), "(&s)", &path);
    std::string out = path ? path : "";
    g_variant_unref(static_cast<GVariant*>(reply));
    if (byPid && !call(kManagerPath, kMock, "AddMethod",
                       g_variant_new("(sssss)", kManager, "GetSessionByPID", "u", "o",
                                     ("ret = " + pythonText(out)).c_str())))
        return "";
    return out;
}

bool LogindMock::setSessionFlag(const std::string& id, const char* name, bool value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", name, g_variant_new_boolean(value));
    return call(sessionPath(id), kMock, "UpdateProperties",
                g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &props));
}

bool LogindMock::setSessionText(const std::string& id, const std::string& name, const std::string& value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    return call(sessionPath(id), kMock, "UpdateProperties",
                g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &props));
}

bool LogindMock::setLocked(const std::string& id, bool locked) { return setSessionFlag(id, "LockedHint", locked); }

bool LogindMock::setActive(const std::string& id, bool active) { return setSessionFlag(id, "Active", active); }

bool LogindMock::setSeatActive(const std::string& id) {
    // Set, not the mock's UpdateProperties: that one cannot announce a structure.
    return call("/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.freedesktop.login1.Seat", "ActiveSession",
                              g_variant_new("(so)", id.c_str(), sessionPath(id).c_str())));
}

bool LogindMock::emitManagerFlag(const char* signal, bool value) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_boolean(value));
    return call(kManagerPath, kMock, "EmitSignal", g_variant_new("(sssav)", kManager, signal, "b", &args));
}

bool LogindMock::emitPrepareForSleep(bool before) { return emitManagerFlag("PrepareForSleep", before); }

bool LogindMock::emitPrepareForShutdown(bool before) { return emitManagerFlag("PrepareForShutdown", before); }

bool LogindMock::failManagerMethod(const std::string& method, const std::string& inSignature,
                                   const std::string& errorName, const std::string& message) {
    const std::string code =
        "raise dbus.exceptions.DBusException(" + pythonText(message) + ", name=" + pythonText(errorName) + ")";
    return call(kManagerPath, kMock, "AddMethod",
                g_variant_new("(sssss)", kManager, method.c_str(), inSignature.c_str(), "", code.c_str()));
}

std::string LogindMock::callLog() const { return readFile(dir_ / "calls.log"); }

size_t LogindMock::count(const std::string& part) const {
    std::istringstream in(callLog());
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

size_t LogindMock::sessionReads(const std::string& id) const {
    return count("GetAll " + sessionPath(id) + " org.freedesktop.login1.Session");
}

std::optional<size_t> LogindMock::inhibitorCount() {
    void* reply = nullptr;
    if (!call(kManagerPath, kManager, "ListInhibitors", nullptr, &reply)) return std::nullopt;
    GVariant* list = g_variant_get_child_value(static_cast<GVariant*>(reply), 0);
    const size_t n = g_variant_n_children(list);
    g_variant_unref(list);
    g_variant_unref(static_cast<GVariant*>(reply));
    return n;
}

}  // namespace qxvell::test
