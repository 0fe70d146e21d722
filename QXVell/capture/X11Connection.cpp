#include "QXVell/capture/X11Connection.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

thread_local int t_lastError = 0;

int recordError(Display*, XErrorEvent* event) {
    t_lastError = event->error_code;
    return 0;
}

// One open, met on its opener thread; under Opens' lock.
struct Attempt {
    bool done = false;
    bool abandoned = false;  // its caller gave up: the opener closes what it gets
    std::unique_ptr<X11Connection> connection;
};

struct Opens {
    std::mutex lock;
    std::condition_variable changed;  // an opener returned, or a cut was asked for
    // Openers given up on that still wait, by display: that server does not answer.
    std::map<std::string, int> waiting;
};

Opens& opens() {
    // Never destroyed: an opener may return while the process exits.
    static auto* o = new Opens();
    return *o;
}

// On the opener thread: hands the outcome to the caller, or closes a connection nobody waits for.
void settle(Attempt& attempt, const std::string& key, std::unique_ptr<X11Connection> connection) {
    Opens& o = opens();
    {
        std::lock_guard<std::mutex> guard(o.lock);
        attempt.done = true;
        if (!attempt.abandoned) {
            attempt.connection = std::move(connection);
        } else if (--o.waiting[key] == 0) {
            o.waiting.erase(key);
        }
    }
    o.changed.notify_all();
    connection.reset();  // off the lock
}

// What an opener does when its server goes before XOpenDisplay returns.
thread_local const std::function<void()>* t_openerLost = nullptr;

int quietIOError(Display*) {
    // Until XOpenDisplay returns, the display has Xlib's own exit handler, which ends the process
    // once this returns: the open fails instead, and its thread stays here until the process ends.
    if (t_openerLost) {
        (*t_openerLost)();
        for (;;) ::pause();
    }
    return 0;
}

void markLost(Display* d, void* data) {
    // Every connection to the server finds out on its own; the first one says so, once per server.
    if (!static_cast<std::atomic<bool>*>(data)->exchange(true)) {
        // Never destroyed: a connection may find its server gone while the process exits.
        static auto* said = new Locked<std::vector<std::string>>();
        const std::string name = DisplayString(d) ? DisplayString(d) : "";
        const bool first = said->withLock([&](std::vector<std::string>& names) {
            if (std::find(names.begin(), names.end(), name) != names.end()) return false;
            names.push_back(name);
            return true;
        });
        if (first) Log::write("[被控] 跟 X 显示 " + name + " 的连接断了（X 服务器退出了或崩了）");
    }
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // The library's default handlers print and exit the process; here a failed request is a
        // result and a lost server breaks only the streams that used it.
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(quietIOError);
    });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name, int64_t deadlineMs, X11Cut* cut) {
    installHandlers();
    const std::string key = describe(name);
    // At most a day: far enough for any caller, near enough for the clock's arithmetic.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(deadlineMs, 0, 86400000));
    const auto cutShort = [cut] { return cut && cut->isCut(); };
    Opens& o = opens();
    std::unique_lock<std::mutex> lock(o.lock);
    // A server that has not answered an opener given up on does not answer this one either: a
    // caller that retries often (the pointer, every frame) spends neither a thread nor a deadline
    // on it. A server that answers again answers that opener, and the next open is a fresh one.
    if (o.waiting.count(key) || cutShort()) return nullptr;
    lock.unlock();
    auto attempt = std::make_shared<Attempt>();
    const bool started = startThread("x11-open", [attempt, name, key] {
        const std::function<void()> lost = [&] { settle(*attempt, key, nullptr); };
        t_openerLost = &lost;
        auto connection = connect(name);
        t_openerLost = nullptr;
        settle(*attempt, key, std::move(connection));
    });
    if (!started) return nullptr;
    lock.lock();
    o.changed.wait_until(lock, deadline, [&] { return attempt->done || cutShort(); });
    if (attempt->done) return std::move(attempt->connection);
    attempt->abandoned = true;
    ++o.waiting[key];
    return nullptr;
}

std::unique_ptr<X11Connection> X11Connection::connect(const std::string& name) {
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!d) return nullptr;
    std::unique_ptr<X11Connection> c(new X11Connection());
    c->display_ = d;
    XSetIOErrorExitHandler(d, markLost, c->lost_.get());
    return c;
}

X11Connection::~X11Connection() {
    if (!display_) return;
    if (!lost()) {
        XCloseDisplay(display_);
        return;
    }
    // After the server went away, Xlib's locks can be left as the failed call had them, and
    // closing (which still frees server-side objects) may wait forever. The dead connection is
    // kept, unused, for the rest of the process: one small record per lost server.
    // Never destroyed: a thread may find its server gone while the process exits.
    static auto* parked = new Locked<std::vector<Display*>>();
    parked->withLock([this](std::vector<Display*>& list) { list.push_back(display_); });
}

std::string X11Connection::describe(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

int X11Connection::takeError() {
    const int e = t_lastError;
    t_lastError = 0;
    return e;
}

void X11Connection::sever() { ::shutdown(ConnectionNumber(display_), SHUT_RDWR); }

void X11Cut::use(X11Connection* connection) {
    std::lock_guard<std::mutex> guard(lock_);
    connection_ = connection;
    if (cut_ && connection_) connection_->sever();
}

void X11Cut::cut() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        cut_ = true;
        if (connection_) connection_->sever();
    }
    // An open waiting with this cut looks again (under Opens' lock, so it cannot miss it).
    Opens& o = opens();
    { std::lock_guard<std::mutex> guard(o.lock); }
    o.changed.notify_all();
}

bool X11Cut::isCut() {
    std::lock_guard<std::mutex> guard(lock_);
    return cut_;
}

}  // namespace qxvell
