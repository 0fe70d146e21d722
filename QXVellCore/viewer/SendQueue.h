#pragma once
// A bounded queue of outgoing link messages (or input batches): any number of producers that never
// block, one consumer. A closed queue refuses new items and hands out what it still holds; once it
// is empty every waiter gets none.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class SendQueue {
public:
    static constexpr size_t defaultCapacity = 512;

    explicit SendQueue(size_t capacity = defaultCapacity) : capacity_(capacity) {}
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // False when the queue is closed or already holds its capacity.
    bool push(Bytes item);
    // The next item, waiting at most timeoutMs (a negative time-out waits until an item comes or
    // the queue closes); none once the queue is closed and empty, or on time-out.
    std::optional<Bytes> pop(int64_t timeoutMs = -1);
    // The next item if one is waiting; never blocks.
    std::optional<Bytes> tryPop();
    // Items waiting right now.
    size_t count() const;
    void close();
    bool isClosed() const;

    // Which messages supersede each other in a run, for a message in flat form (kind byte, body):
    // 1 absolute pointer move, 2 frame acknowledgement, 3 relative pointer move (added up),
    // 4 draw acknowledgement, 5 draw sync, 10..13 the stick state of pad 0..3; 0 never merges.
    static int collapseClass(ByteView message);

private:
    const size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Bytes> items_;
    bool closed_ = false;
};

}  // namespace qxvell
