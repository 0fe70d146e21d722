#include "QXVell/shell/MainThread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qxvell::MainThread {

namespace {

std::atomic<std::thread::id> guiThread{};

// One wait of `sync`: the work is copied in, so the queued call never reaches the caller's frame
// once the caller has given up.
struct Waiter {
    std::function<void()> work;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};

std::mutex waitLock;
std::condition_variable waitChange;
bool closed = false;  // under waitLock
int blocking = 0;     // under waitLock

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt() { guiThread.store(std::this_thread::get_id()); }

bool isCurrent() { return guiThread.load() == std::this_thread::get_id(); }

void post(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    // Default priority: the queued work goes before redraws and other idle work, in posting order.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), dropWork);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->work = work;
    {
        std::lock_guard lock(waitLock);
        if (closed || blocking > 0) return false;
    }
    post([waiter] {
        // `close` and `Blocking` run on this thread too, so the check and the run cannot cross them.
        {
            std::lock_guard lock(waitLock);
            if (closed || waiter->abandoned) return;
            waiter->started = true;
        }
        waiter->work();
        std::lock_guard lock(waitLock);
        waiter->done = true;
        waitChange.notify_all();
    });
    std::unique_lock lock(waitLock);
    // Work that has begun runs to its end on the GUI thread, which is not waiting then.
    waitChange.wait(lock, [&] { return waiter->done || (!waiter->started && (closed || blocking > 0)); });
    if (!waiter->done) waiter->abandoned = true;
    return waiter->done;
}

Blocking::Blocking() {
    std::lock_guard lock(waitLock);
    ++blocking;
    waitChange.notify_all();
}

Blocking::~Blocking() {
    std::lock_guard lock(waitLock);
    --blocking;
}

void close() {
    std::lock_guard lock(waitLock);
    closed = true;
    waitChange.notify_all();
}

}  // namespace qxvell::MainThread
