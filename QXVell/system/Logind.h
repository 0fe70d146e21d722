#pragma once
// A small client of the login manager (org.freedesktop.login1) on the system bus: this process's
// session, its lock and seat state, inhibitors, power-off and reboot, and the manager's and the
// session's signals. One connection serves every caller; each call gives up after 2 s.
//
// The bus is $DBUS_SYSTEM_BUS_ADDRESS when set, else the system's own. Replies are checked for
// their D-Bus signature by GDBus before anything here reads them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace qxvell {

class Logind {
public:
    static constexpr int kCallTimeoutMs = 2000;

    // The process's client. None when the system bus cannot be reached in time. A client whose
    // bus went away, or that was made for another bus address than the current one, is replaced.
    static std::shared_ptr<Logind> shared();
    ~Logind();
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    struct Reply {
        bool ok = false;
        std::string error;  // the bus's message when ok is false
    };

    struct SessionState {
        bool locked = false;  // LockedHint
        bool active = true;   // the session owns its seat
    };

    // This process's session object: XDG_SESSION_ID through GetSession, else GetSessionByPID,
    // else the active session of seat0. Found once and remembered; empty when there is none.
    std::string sessionPath();
    // LockedHint and Active of the session, in one property read; none when it cannot be read.
    std::optional<SessionState> readSession();
    // Asks the session's screen locker to lock.
    Reply lockSession();

    // A session attached to a seat, as its properties describe it.
    struct SeatSession {
        std::string id;
        std::string sessionClass;  // "user", "greeter", "lock-screen", ...
        bool active = false;       // owns the seat now
        std::string display;       // its X display, empty when it has none
        uint32_t uid = 0;
    };
    // The sessions of the seat (at most 64); none when the seat or a session cannot be read.
    std::optional<std::vector<SeatSession>> seatSessions(const std::string& seat);

    // A held inhibitor: logind keeps it while the descriptor is open.
    class Inhibitor {
    public:
        explicit Inhibitor(int fd) : fd_(fd) {}
        ~Inhibitor();
        Inhibitor(const Inhibitor&) = delete;
        Inhibitor& operator=(const Inhibitor&) = delete;
        int fd() const { return fd_; }

    private:
        int fd_;
    };
    // what: "idle", "sleep", "shutdown", ... joined by ':'; mode "block" or "delay". None on
    // failure, with the bus's message in error when given.
    std::unique_ptr<Inhibitor> inhibit(const std::string& what, const std::string& who, const std::string& why,
                                       const std::string& mode, std::string* error = nullptr);

    Reply powerOff(bool interactive);
    Reply reboot(bool interactive);

    // Ends its signal subscription when destroyed; after the destructor returns its callback is
    // not running and will not run again (it may destroy its own subscription).
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };

    // Where callbacks run: the thread that iterates `context` (pass g_main_context_default() from a
    // program whose main thread runs the GLib main loop). A null context delivers on the client's
    // own "logind-signals" thread, so that callers without any main loop (tests, services) need
    // nothing more; those callbacks must not block for long. A signal sent after the call returned
    // is not missed. None when the subscription cannot be made.
    //
    // The manager's PrepareForSleep and PrepareForShutdown: true before, false after (wake).
    std::unique_ptr<Subscription> onPrepareForSleep(std::function<void(bool)> callback, GMainContext* context);
    std::unique_ptr<Subscription> onPrepareForShutdown(std::function<void(bool)> callback, GMainContext* context);
    // The session's Lock and Unlock requests (to its screen locker); none without a session.
    std::unique_ptr<Subscription> onSessionLock(std::function<void()> callback, GMainContext* context);
    std::unique_ptr<Subscription> onSessionUnlock(std::function<void()> callback, GMainContext* context);
    // The session's Active property as it changes; none without a session.
    std::unique_ptr<Subscription> onSessionActive(std::function<void(bool)> callback, GMainContext* context);

    struct Impl;

private:
    explicit Logind(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qxvell
