#pragma once
// Named worker threads with a 1 MiB stack, bounded sleeps.
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qxvell {

// Starts a detached, named thread that runs body once. The body must keep alive (shared_ptr)
// whatever it uses: nobody joins it, it ends when it notices a cleared running flag.
// False when the system would not create the thread (a process or memory limit): the body was
// not run and has been destroyed, and the caller decides what that means for its work.
bool startThread(std::string name, std::function<void()> body);

// Sleeps min(ms, 1,000,000) milliseconds; zero or negative returns at once.
void sleepMs(int64_t ms);

// Linux thread names hold at most 15 bytes. Longer names lose a leading "qxvell-" or "qxvell."
// first ("qxvell-rudp-47000" -> "rudp-47000"), then are cut to 15 bytes on a character boundary.
std::string threadName(std::string_view name);

// The name of the calling thread, as the system holds it.
std::string currentThreadName();

// A named thread that its owner joins: for service objects that own their loop. The destructor
// joins, so the owner clears its running flag and wakes the loop before the object goes away.
// When the system would not create the thread the object is empty (joinable() is false) and the
// body was never run.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body);
    ~NamedThread();
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    bool joinable() const;
    // Waits for the body to end; a no-op when called from the thread itself or when empty.
    void join();

private:
    pthread_t tid_{};
    bool running_ = false;  // started and not yet joined
};

}  // namespace qxvell
