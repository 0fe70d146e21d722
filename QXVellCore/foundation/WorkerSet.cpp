#include "QXVellCore/foundation/WorkerSet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

struct WorkerSet::State {
    struct Worker {
        NamedThread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    mutable std::mutex mu;
    std::condition_variable ended;
    std::stop_source source;
    bool stopping = false;
    bool closed = false;
    std::list<Worker> workers;

    // Takes out the workers that have ended; their threads are about to return, and the caller
    // joins them once it lets go of the lock.
    std::list<Worker> takeEndedLocked() {
        std::list<Worker> ended;
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->done->load()) ended.splice(ended.end(), workers, it);
            it = next;
        }
        return ended;
    }
};

namespace {
// The set whose worker the calling thread is, if any.
thread_local const WorkerSet::State* tCurrentSet = nullptr;
}  // namespace

WorkerSet::WorkerSet() : state_(std::make_shared<State>()) {}

WorkerSet::~WorkerSet() { close(); }

bool WorkerSet::start(std::string name, Body body) {
    std::list<State::Worker> ended;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopping || state_->closed) return false;
    ended = state_->takeEndedLocked();
    State::Worker& worker = state_->workers.emplace_back();
    worker.thread = NamedThread(std::move(name), [body = std::move(body), token = state_->source.get_token(),
                                                  done = worker.done, set = state_.get()]() mutable {
        tCurrentSet = set;
        body(token);
        // What the body holds goes before the worker counts as ended: its owner may be joining.
        body = nullptr;
        done->store(true);
    });
    if (!worker.thread.joinable()) {  // the system would not make the thread: the body never runs
        state_->workers.pop_back();
        return false;
    }
    return true;
}

void WorkerSet::stop() { end(false); }

void WorkerSet::close() { end(true); }

void WorkerSet::end(bool final) {
    std::list<State::Worker> ending;
    {
        std::unique_lock<std::mutex> lock(state_->mu);
        if (final) state_->closed = true;
        if (state_->stopping) {
            // Another caller is joining them; wait for it, unless this is one of those workers.
            if (tCurrentSet != state_.get()) state_->ended.wait(lock, [&] { return !state_->stopping; });
            return;
        }
        state_->stopping = true;
        state_->source.request_stop();
        ending.swap(state_->workers);
    }
    for (auto& worker : ending) worker.thread.join();
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stopping = false;
        if (!state_->closed) state_->source = std::stop_source();
    }
    state_->ended.notify_all();
}

std::stop_token WorkerSet::token() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->source.get_token();
}

size_t WorkerSet::count() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->workers.size();
}

bool WorkerSet::pause(const std::stop_token& token, int64_t ms) {
    if (token.stop_requested()) return false;
    if (ms <= 0) return true;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mu);
    // Nothing notifies `wake`: only the token or the time ends the wait.
    wake.wait_for(lock, token, std::chrono::milliseconds(std::min<int64_t>(ms, 1'000'000)), [] { return false; });
    return !token.stop_requested();
}

}  // namespace qxvell
