#include "QXVell/video/PictureHandoff.h"

#include <utility>

namespace qxvell {

double PictureHandoff::offer(std::shared_ptr<const BgraPicture> picture, double dueSeconds, double nowSeconds) {
    std::lock_guard<std::mutex> guard(lock_);
    // A picture due no later than one already waiting makes the later ones pointless: the pacing
    // restarted (a new decoder, a first picture).
    while (!waiting_.empty() && waiting_.back().dueSeconds >= dueSeconds) {
        waiting_.pop_back();
        ++skipped_;
    }
    if (waiting_.size() >= kWaitingMax) {
        waiting_.pop_front();
        ++skipped_;
    }
    waiting_.push_back(Due{std::move(picture), dueSeconds, nowSeconds});
    return waiting_.front().dueSeconds;
}

PictureHandoff::Due PictureHandoff::takeLocked(double nowSeconds) {
    Due due;
    while (!waiting_.empty() && waiting_.front().dueSeconds <= nowSeconds) {
        if (due) ++skipped_;
        due = std::move(waiting_.front());
        waiting_.pop_front();
    }
    return due;
}

std::shared_ptr<const BgraPicture> PictureHandoff::take(double nowSeconds) {
    std::lock_guard<std::mutex> guard(lock_);
    return takeLocked(nowSeconds).picture;
}

PictureHandoff::Due PictureHandoff::paintable(double nowSeconds) {
    std::lock_guard<std::mutex> guard(lock_);
    if (Due newer = takeLocked(nowSeconds)) {
        if (held_) ++skipped_;
        held_ = std::move(newer);
    }
    if (inFlight_ || !held_) return {};
    inFlight_ = true;
    return std::exchange(held_, {});
}

void PictureHandoff::frameSent() {
    std::lock_guard<std::mutex> guard(lock_);
    inFlight_ = true;
}

bool PictureHandoff::frameDrawn() {
    std::lock_guard<std::mutex> guard(lock_);
    inFlight_ = false;
    return held_.picture != nullptr;
}

bool PictureHandoff::frameInFlight() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inFlight_;
}

std::optional<double> PictureHandoff::nextDue() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().dueSeconds;
}

size_t PictureHandoff::waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_.size() + (held_ ? 1 : 0);
}

int64_t PictureHandoff::skipped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return skipped_;
}

}  // namespace qxvell
