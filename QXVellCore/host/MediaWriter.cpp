#include "QXVellCore/host/MediaWriter.h"

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

std::shared_ptr<MediaWriter> MediaWriter::create(Send send, Abort abort) {
    return create(std::make_shared<SerialQueue>("qxvell.media-write"), std::move(send), std::move(abort),
                  [] { return Clock::ms(); });
}

std::shared_ptr<MediaWriter> MediaWriter::create(std::shared_ptr<SerialQueue> worker, Send send, Abort abort, Now now) {
    return std::shared_ptr<MediaWriter>(new MediaWriter(std::move(worker), std::move(send), std::move(abort), std::move(now)));
}

MediaWriter::MediaWriter(std::shared_ptr<SerialQueue> worker, Send send, Abort abort, Now now)
    : worker_(std::move(worker)), send_(std::move(send)), abort_(std::move(abort)), now_(std::move(now)) {}

MediaWriter::~MediaWriter() {
    // The last reference can go away inside a drain. A queue cannot join its own worker, so the
    // queue is let go from another thread, which waits for the worker to finish.
    if (worker_ && worker_.use_count() == 1 && worker_->isCurrent()) {
        startThread("media-write-end", [queue = std::move(worker_)] {});
    }
}

void MediaWriter::giveUpLocked() {
    stopped_ = true;
    items_.clear();
    takenWaiting_ = 0;
    bytes_ = 0;
}

int64_t MediaWriter::oldestAtLocked() const { return takenWaiting_ > 0 ? takenNextAt_ : items_.front().at; }

bool MediaWriter::enqueue(Message message) {
    if (!message) return false;
    std::unique_lock<std::mutex> guard(lock_);
    if (stopped_) return false;
    const int64_t t = now_();
    const int64_t size = int64_t(message->size());
    const size_t waiting = items_.size() + takenWaiting_;
    if (bytes_ + size > kMaxBytes || waiting >= kMaxMessages || (waiting > 0 && t - oldestAtLocked() >= kMaxAgeMs)) {
        giveUpLocked();
        guard.unlock();
        if (abort_) abort_();
        return false;
    }
    items_.push_back({std::move(message), t});
    bytes_ += size;
    if (!writing_) {
        writing_ = true;
        std::weak_ptr<MediaWriter> weak = weak_from_this();
        worker_->async([weak] {
            if (auto self = weak.lock()) self->drain();
        });
    }
    return true;
}

void MediaWriter::drain() {
    std::deque<Item> batch;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopped_ || items_.empty()) {
            writing_ = false;
            // The buffers are let go outside the lock.
            guard.unlock();
            return;
        }
        // Everything waiting at once; each item still counts as waiting until its write starts.
        batch.swap(items_);
        takenWaiting_ = batch.size();
        while (!batch.empty()) {
            Item item = std::move(batch.front());
            batch.pop_front();
            --takenWaiting_;
            if (!batch.empty()) takenNextAt_ = batch.front().at;
            bytes_ -= int64_t(item.data->size());
            const int64_t t = now_();
            const int64_t age = t - item.at;
            if (age > ageMsMax_) ageMsMax_ = age;
            if (age >= kMaxAgeMs) {
                giveUpLocked();
                writing_ = false;
                guard.unlock();
                if (abort_) abort_();
                return;
            }
            guard.unlock();
            const bool ok = send_ ? send_(*item.data) : false;
            item.data.reset();
            guard.lock();
            const int64_t took = now_() - t;
            if (took > writeMsMax_) writeMsMax_ = took;
            if (!ok) {
                const bool wasStopped = stopped_;
                giveUpLocked();
                writing_ = false;
                guard.unlock();
                if (!wasStopped && abort_) abort_();
                return;
            }
            if (stopped_) {
                writing_ = false;
                guard.unlock();
                return;
            }
        }
    }
}

void MediaWriter::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    giveUpLocked();
}

JSON::Value MediaWriter::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t oldest = 0;
    const size_t waiting = items_.size() + takenWaiting_;
    if (waiting > 0) oldest = std::max<int64_t>(now_() - oldestAtLocked(), 0);
    return JSON::Value::object({{"queuedBytes", bytes_},
                                {"queuedMessages", int64_t(waiting)},
                                {"oldestMs", oldest},
                                {"writeMsMax", writeMsMax_},
                                {"ageMsMax", ageMsMax_},
                                {"stopped", stopped_}});
}

}  // namespace qxvell
