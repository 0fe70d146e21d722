#pragma once
// A serial dispatch queue: one named worker thread running blocks in order.
#include <functional>
#include <memory>
#include <string>

namespace qxvell {

class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    // Runs the blocks already due, drops the delayed ones, and joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> block);
    // Runs block no earlier than ms milliseconds from now, after every block queued before it
    // that is due sooner.
    void asyncAfter(int64_t ms, std::function<void()> block);
    // Runs block on the queue and waits for it. Called from the queue itself it runs inline.
    void sync(const std::function<void()>& block);
    bool isCurrent() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
