#pragma once
// A private system bus with a mocked login manager: dbus-daemon with a temporary configuration and
// the system interpreter's python-dbusmock "logind" template on it. While the mock lives,
// DBUS_SYSTEM_BUS_ADDRESS names its bus, for this process and the programs it starts; the previous
// value comes back when it goes. Both processes are ended by their ids.
//
// Tests that could reach a power action start with QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS() (a test
// framework macro) after the mock is up: a test never talks to the machine's real login manager.
// The helper itself needs no test framework, so benchmarks use it too.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/TempDir.h"

typedef struct _GDBusConnection GDBusConnection;

namespace qxvell::test {

class LogindMock {
public:
    // None (with the reason in why) when the bus or the mock does not come up within 20 s.
    static std::unique_ptr<LogindMock> start(std::string* why = nullptr);
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    const std::string& address() const { return address_; }

    // A session on seat0 (the seat's active session); with byPid the manager's GetSessionByPID
    // answers it for any process. Returns the session's object path, empty on failure.
    std::string addSession(const std::string& id, bool active = true, bool byPid = true, unsigned uid = 1000,
                           const std::string& user = "tester");
    static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

    // Change the session's property and announce it (PropertiesChanged).
    bool setLocked(const std::string& id, bool locked);
    bool setActive(const std::string& id, bool active);
    // A text property of the session, such as its "Class" or "Display".
    bool setSessionText(const std::string& id, const std::string& name, const std::string& value);
    // Seat0's ActiveSession.
    bool setSeatActive(const std::string& id);

    bool emitPrepareForSleep(bool before);
    bool emitPrepareForShutdown(bool before);

    // Replaces a manager method (e.g. "Reboot", in signature "b") by one that fails with that
    // D-Bus error name and message.
    bool failManagerMethod(const std::string& method, const std::string& inSignature, const std::string& errorName,
                           const std::string& message);

    // The mock's log: one line per call, property read and emitted signal.
    std::string callLog() const;
    // How many lines of the log contain part.
    size_t count(const std::string& part) const;
    // The property reads of a session ("GetAll <path> org.freedesktop.login1.Session").
    size_t sessionReads(const std::string& id) const;
    // Inhibitors the mock holds now (its ListInhibitors).
    std::optional<size_t> inhibitorCount();

private:
    LogindMock() = default;
    bool call(const std::string& path, const std::string& iface, const std::string& method, void* params,
              void** reply = nullptr);
    void stop();
    bool setSessionFlag(const std::string& id, const char* name, bool value);
    bool emitManagerFlag(const char* signal, bool value);

    TempDir dir_;
    std::string address_;
    std::optional<std::string> previousAddress_;
    pid_t busPid_ = -1;
    pid_t mockPid_ = -1;
    GDBusConnection* conn_ = nullptr;
};

// True when this process's system bus is not the machine's own.
bool systemBusIsPrivate();

}  // namespace qxvell::test

#define QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS()                                                             \
    do {                                                                                               \
        if (!::qxvell::test::systemBusIsPrivate())                                                     \
            GTEST_FAIL() << "DBUS_SYSTEM_BUS_ADDRESS is not a test's private bus: no power call here"; \
    } while (0)
