#pragma once
// A private desktop for tests of the GTK program: an X server, a window manager and the buses a
// desktop session has, each started here and stopped by its own process id. A child started with
// `environment()` sees only these, never the machine's own display or buses.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/LogindMock.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

typedef struct _XDisplay Display;

namespace qxvell::test {

// One process this helper started; ended by its pid (SIGTERM, then SIGKILL after 5 s).
class ChildProcess {
public:
    ChildProcess() = default;
    // argv[0] is looked up on PATH; `env` entries "NAME=value" are added to (or replace) this
    // process's environment. Standard output and error go to `output` (or /dev/null). When
    // `addressFd` is set, the child gets the write end of a pipe as descriptor 3 and the first line
    // it writes there comes back through `readLine`.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env = {},
                                               const std::string& output = "", bool addressFd = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first line on descriptor 3, without its newline; none by the deadline or at its end.
    std::optional<std::string> readLine(int timeoutMs);
    void stop();

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

// A dbus-daemon of the given type ("session" or "system") on a socket in its own folder, with a
// policy that allows everything (it is the test's alone).
class PrivateBus {
public:
    static std::unique_ptr<PrivateBus> start(const std::string& type);
    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

class DesktopSession {
public:
    struct Options {
        int width = 1920, height = 1080;
        bool windowManager = true;  // openbox
        // A private "system" bus with the mocked login manager, holding one active session on
        // seat0 that answers for every process.
        bool logind = true;
    };
    static constexpr const char* kSessionId = "c1";
    // None when a part does not come up (each waits at most 20 s).
    static std::unique_ptr<DesktopSession> start(const Options& options);
    static std::unique_ptr<DesktopSession> start() { return start(Options{}); }
    ~DesktopSession();

    XvfbServer& x() { return *x_; }
    const std::string& display() const { return x_->display(); }
    const std::string& sessionBus() const { return session_->address(); }
    // The bus standing in for the system bus; empty without the mocked login manager.
    const std::string& systemBus() const { return systemBusAddress_; }
    // None when the options asked for no login manager.
    LogindMock* logind() { return logind_.get(); }

    // DISPLAY, DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS (pointing at an unusable
    // socket when no login manager runs, so that nothing reaches the machine's own), and no
    // accessibility bus.
    std::vector<std::string> environment() const;
    // Puts that environment into this process, for a toolkit started here.
    void exportEnvironment() const;

    // Windows on this display, seen from a client of the test's own.
    struct WindowInfo {
        unsigned long id = 0;
        bool mapped = false;
        int x = 0, y = 0, width = 0, height = 0;  // the client area, root coordinates
        int minWidth = 0, minHeight = 0;          // from the size hints; 0 when not given
    };
    // Every window whose WM_NAME or _NET_WM_NAME is `title`, at any depth.
    std::vector<WindowInfo> windowsTitled(const std::string& title);
    // Waits until exactly one window titled so is mapped; that one.
    std::optional<WindowInfo> waitForMapped(const std::string& title, int timeoutMs);
    // Waits until no window titled so is mapped.
    bool waitForNoneMapped(const std::string& title, int timeoutMs);
    // Asks the window to close as a window manager's close button does.
    void sendDelete(unsigned long window);
    // Moves and resizes the window as a user dragging it would (through the window manager).
    void moveResize(unsigned long window, int x, int y, int width, int height);

private:
    DesktopSession() = default;
    std::unique_ptr<XvfbServer> x_;
    std::unique_ptr<PrivateBus> session_;
    std::unique_ptr<ChildProcess> windowManager_;
    std::unique_ptr<LogindMock> logind_;
    std::string systemBusAddress_;
    TempDir noBus_;
    Display* client_ = nullptr;
};

}  // namespace qxvell::test
