#include "QXVellCore/foundation/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qxvell {

namespace {

// Instrumented code needs more stack than the release build it stands in for.
#if defined(QXVELL_ASAN)
constexpr size_t kStackBytes = 4 * 1048576;
#else
constexpr size_t kStackBytes = 1048576;
#endif

struct Start {
    std::string name;
    std::function<void()> body;
};

void* runThread(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    pthread_setname_np(pthread_self(), threadName(start->name).c_str());
    start->body();
    return nullptr;
}

bool spawn(std::string name, std::function<void()> body, pthread_t* out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    const int rc = pthread_create(out, &attr, runThread, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    start.release();  // owned by the new thread now
    return true;
}

}  // namespace

std::string threadName(std::string_view name) {
    if (name.size() > 15) {
        for (std::string_view prefix : {std::string_view("qxvell-"), std::string_view("qxvell.")}) {
            if (name.substr(0, prefix.size()) == prefix) {
                name.remove_prefix(prefix.size());
                break;
            }
        }
    }
    if (name.size() <= 15) return std::string(name);
    size_t cut = 15;
    while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;  // keep whole UTF-8 characters
    return std::string(name.substr(0, cut));
}

std::string currentThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

bool startThread(std::string name, std::function<void()> body) {
    pthread_t tid;
    if (!spawn(std::move(name), std::move(body), &tid)) return false;
    pthread_detach(tid);
    return true;
}

void sleepMs(int64_t ms) {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 1'000'000)));
}

NamedThread::NamedThread(std::string name, std::function<void()> body) {
    running_ = spawn(std::move(name), std::move(body), &tid_);
}

NamedThread::~NamedThread() { join(); }

NamedThread::NamedThread(NamedThread&& other) noexcept : tid_(other.tid_), running_(other.running_) {
    other.running_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        tid_ = other.tid_;
        running_ = other.running_;
        other.running_ = false;
    }
    return *this;
}

bool NamedThread::joinable() const { return running_; }

void NamedThread::join() {
    if (!running_) return;
    running_ = false;
    if (pthread_equal(tid_, pthread_self())) {
        pthread_detach(tid_);  // a thread cannot wait for itself; it ends on its own
    } else {
        pthread_join(tid_, nullptr);
    }
}

}  // namespace qxvell
