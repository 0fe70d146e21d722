#pragma once
// The bounded, age-limited queue between media forwarding and one page's WebSocket. Queueing
// never waits for the page; a serial worker writes the messages in order. When the page falls
// behind, the writer gives the whole connection up (stops, drops what waits, calls abort) rather
// than dropping single messages: the page reconnects and asks for a key frame.
//
// Messages are shared buffers: a video frame is handed over, queued and written without being
// copied. The worker takes everything waiting in one go and writes it out in order; a message
// counts as waiting (in the limits and the statistics) until its own write starts, and one that
// has waited 250 ms by then is not written: the writer gives up instead.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class SerialQueue;

class MediaWriter : public std::enable_shared_from_this<MediaWriter> {
public:
    static constexpr int64_t kMaxBytes = 8388608;
    static constexpr size_t kMaxMessages = 256;
    static constexpr int64_t kMaxAgeMs = 250;

    using Message = std::shared_ptr<const Bytes>;
    using Send = std::function<bool(ByteView message)>;
    using Abort = std::function<void()>;
    using Now = std::function<int64_t()>;

    struct Item {
        Message data;
        int64_t at = 0;
    };

    // The writer's own worker queue "qxvell.media-write", the monotonic clock.
    static std::shared_ptr<MediaWriter> create(Send send, Abort abort);
    // For tests: a given worker queue and clock.
    static std::shared_ptr<MediaWriter> create(std::shared_ptr<SerialQueue> worker, Send send, Abort abort, Now now);
    ~MediaWriter();

    // True when queued; false when the writer is stopped or has just given up. A null message
    // is refused without stopping the writer.
    bool enqueue(Message message);
    bool enqueue(Bytes message) { return enqueue(std::make_shared<const Bytes>(std::move(message))); }
    // Stops without calling abort: the queue is dropped and nothing more is accepted.
    void stop();
    // {"queuedBytes","queuedMessages","oldestMs","writeMsMax","ageMsMax","stopped"}
    JSON::Value stats() const;

private:
    MediaWriter(std::shared_ptr<SerialQueue> worker, Send send, Abort abort, Now now);
    void drain();
    // Under lock: stop, drop the queue.
    void giveUpLocked();
    // Under lock: the time the oldest waiting message was queued.
    int64_t oldestAtLocked() const;

    std::shared_ptr<SerialQueue> worker_;
    const Send send_;
    const Abort abort_;
    const Now now_;

    mutable std::mutex lock_;
    std::deque<Item> items_;  // waiting, not yet taken by the worker
    // Taken by the worker and still waiting for their write: how many, and when the next was
    // queued. The worker holds the items themselves.
    size_t takenWaiting_ = 0;
    int64_t takenNextAt_ = 0;
    int64_t bytes_ = 0;  // every waiting message, taken or not
    bool writing_ = false;
    bool stopped_ = false;
    int64_t writeMsMax_ = 0;
    int64_t ageMsMax_ = 0;
};

}  // namespace qxvell
