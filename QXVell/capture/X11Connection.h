#pragma once
// One connection to an X server that never ends the process: protocol errors are recorded for the
// calling thread, and a lost server marks the connection lost instead of exiting.
#include <atomic>
#include <memory>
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

private:
    X11Connection() = default;
    Display* display_ = nullptr;
    // Shared with the exit handler's registration, which may fire while the connection closes.
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qxvell
