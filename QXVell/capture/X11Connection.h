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

class X11Connection {
public:
    // None when the display cannot be opened. An empty name means $DISPLAY.
    static std::unique_ptr<X11Connection> open(const std::string& name);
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
    Display* display_ = nullptr;
    // Shared with the exit handler's registration, which may fire while the connection closes.
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
};

// How another thread cuts the connection a grab thread uses, when that thread does not end in
// time because a call of its own waits on the server. The grab thread gives its connection while
// it has one; a cut asked for before that cuts the connection as it is given.
class X11Cut {
public:
    // On the grab thread: the connection it uses now, or null before that connection goes.
    void use(X11Connection* connection);
    void cut();

private:
    std::mutex lock_;
    X11Connection* connection_ = nullptr;
    bool cut_ = false;
};

// How long a grab thread's owner waits for it to end after asking it to stop, before cutting its
// connection.
inline constexpr int64_t kX11StopWaitMs = 3000;

}  // namespace qxvell
