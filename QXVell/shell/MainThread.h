#pragma once
// The GUI thread: the one thread that runs the default GLib main context and the only one that may
// touch GTK and WebKit. Other threads hand it work through here.
#include <functional>

namespace qxvell::MainThread {

// Marks the calling thread as the GUI thread; called once, before the main loop runs.
void adopt();
// The caller is the GUI thread.
bool isCurrent();

// Queues the work on the default main context and returns at once; from the GUI thread too, the
// work runs on a later turn of the loop, never inside the caller.
void post(std::function<void()> work);

// Runs the work on the GUI thread and waits until it has run: inline when called there. False when
// it did not run because the GUI thread has closed or is blocked waiting (see `Blocking`); then it
// never will, so the work may point at the caller's locals.
bool sync(const std::function<void()>& work);

// Held on the GUI thread while it waits for other threads: their `sync` calls give up at once
// instead of waiting for a thread that waits for them.
class Blocking {
public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;
};

// From the GUI thread, as the program ends and before it joins other threads: waiting callers of
// `sync` return false at once and queued `sync` work is dropped, so no thread that the ending
// joins stays blocked on a loop that no longer turns. Plain `post` work still runs while the loop
// turns.
void close();

}  // namespace qxvell::MainThread
