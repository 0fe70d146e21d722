#include "QXVellCore/foundation/SerialQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

struct SerialQueue::State {
    std::mutex mu;
    std::condition_variable cv;
    // Ordered by (due time, submission number): FIFO among blocks due at once.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> blocks;
    uint64_t next = 0;
    bool stopping = false;
    std::thread::id worker;
    NamedThread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        worker = std::this_thread::get_id();
        for (;;) {
            if (blocks.empty()) {
                if (stopping) return;
                cv.wait(lock);
                continue;
            }
            auto first = blocks.begin();
            const int64_t now = Clock::ms();
            if (first->first.first > now) {
                if (stopping) {
                    blocks.clear();
                    return;
                }
                cv.wait_for(lock, std::chrono::milliseconds(first->first.first - now));
                continue;
            }
            auto block = std::move(first->second);
            blocks.erase(first);
            lock.unlock();
            block();
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    // The worker shares the state: a block may destroy the queue that runs it (an owner whose
    // last reference a block drops), and the loop still takes the lock once that block returns.
    state_->thread = NamedThread(std::move(name), [s = state_] { s->run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
}

void SerialQueue::async(std::function<void()> block) { asyncAfter(0, std::move(block)); }

namespace {
bool enqueue(SerialQueue::State& s, int64_t ms, std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.stopping) return false;
        const int64_t due = Clock::ms() + (ms > 0 ? ms : 0);
        s.blocks.emplace(std::make_pair(due, s.next++), std::move(block));
    }
    s.cv.notify_all();
    return true;
}
}  // namespace

void SerialQueue::asyncAfter(int64_t ms, std::function<void()> block) { enqueue(*state_, ms, std::move(block)); }

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->worker == std::this_thread::get_id();
}

void SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    const bool queued = enqueue(*state_, 0, [&] {
        block();
        std::lock_guard<std::mutex> lock(doneMu);
        done = true;
        doneCv.notify_all();
    });
    if (!queued) {
        block();  // the queue is shutting down: run the caller's block rather than wait forever
        return;
    }
    std::unique_lock<std::mutex> lock(doneMu);
    doneCv.wait(lock, [&] { return done; });
}

}  // namespace qxvell
