#pragma once
// One connection to an X server that never ends the process: protocol errors are recorded for the
// calling thread, and a lost server marks the connection lost instead of exiting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace qxvell {

class X11Cut;

// How long an open waits for a server that took the connection to answer it: a hung or stopped
// server would otherwise keep the opening thread, and whoever waits for it, forever.
inline constexpr int64_t kX11OpenDeadlineMs = 5000;

class X11Connection {
public:
    // None when the display cannot be opened, when its server does not answer within deadlineMs,
    // or once `cut` is cut. An empty name means $DISPLAY. The server is met on a thread of its
    // own, which a caller that gives up leaves behind: it closes a connection that comes too late,
    // and while it waits, opens of that display fail at once.
    static std::unique_ptr<X11Connection> open(const std::string& name, int64_t deadlineMs = kX11OpenDeadlineMs,
                                               X11Cut* cut = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    // The server went away (or the connection broke); every later request is a no-op.
    bool lost() const { return lost_->load(); }

    // The display a name stands for: the name, or $DISPLAY's value for an empty one.
    static std::string describe(const std::string& name);

    // The error code of the last protocol error on this thread, then cleared; 0 when none.
    static int takeError();

    // From any thread: shuts the connection's socket, so that a call waiting on a server that no
    // longer answers (stopped, hung) fails as if the server had gone, and the connection is lost.
    void sever();

private:
    X11Connection() = default;
    // Meets the server without a time limit.
    static std::unique_ptr<X11Connection> connect(const std::string& name);
    Display* display_ = nullptr;
    // Shared with the exit handler's registration, which may fire while the connection closes.
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
};

// How another thread cuts the connection a grab thread uses, when that thread does not end in
// time because a call of its own waits on the server. The grab thread gives its connection while
// it has one; a cut asked for before that cuts the connection as it is given, and an open given
// this cut gives up.
class X11Cut {
public:
    // On the grab thread: the connection it uses now, or null before that connection goes.
    void use(X11Connection* connection);
    void cut();

private:
    friend class X11Connection;
    bool isCut();

    std::mutex lock_;
    X11Connection* connection_ = nullptr;
    bool cut_ = false;
};

// How long a grab thread's owner waits for it to end after asking it to stop, before cutting its
// connection.
inline constexpr int64_t kX11StopWaitMs = 3000;

}  // namespace qxvell
