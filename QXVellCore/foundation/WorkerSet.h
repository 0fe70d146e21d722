#pragma once
// The worker threads of one owner. Each worker is a named thread that gets a stop token; `stop`
// fires the token, wakes every worker sleeping through `pause` and joins them all, so no worker
// outlives what its owner lends it. Blocking calls a worker makes take the same token (the HTTP
// client aborts a transfer when it fires).
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace qxvell {

class WorkerSet {
public:
    using Body = std::function<void(std::stop_token)>;

    WorkerSet();
    // Stops and joins every worker.
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Starts a named worker; false (and the body never runs) while the set is stopping or closed,
    // or when the system would not make the thread.
    bool start(std::string name, Body body);
    // Fires the stop token, joins every worker, then takes new workers again under a fresh token.
    // Called from a worker of this set, that worker is left to end on its own (a thread cannot
    // wait for itself).
    void stop();
    // As stop, and no worker starts any more.
    void close();
    // The token the current workers get; it fires on stop.
    std::stop_token token() const;
    // Workers started and not yet joined.
    size_t count() const;

    // Sleeps up to ms milliseconds; false when the token fired (at once, or while asleep).
    static bool pause(const std::stop_token& token, int64_t ms);

    struct State;

private:
    void end(bool final);
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
