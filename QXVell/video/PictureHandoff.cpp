#include "QXVell/video/PictureHandoff.h"

namespace qxvell {

double PictureHandoff::offer(std::shared_ptr<const BgraPicture> picture, double dueSeconds) {
    std::lock_guard<std::mutex> guard(lock_);
    // A picture due no later than one already waiting makes the later ones pointless: the pacing
    // restarted (a new decoder, a first picture).
    while (!waiting_.empty() && waiting_.back().first >= dueSeconds) {
        waiting_.pop_back();
        ++skipped_;
    }
    if (waiting_.size() >= kWaitingMax) {
        waiting_.pop_front();
        ++skipped_;
    }
    waiting_.emplace_back(dueSeconds, std::move(picture));
    return waiting_.front().first;
}

std::shared_ptr<const BgraPicture> PictureHandoff::take(double nowSeconds) {
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<const BgraPicture> due;
    while (!waiting_.empty() && waiting_.front().first <= nowSeconds) {
        if (due) ++skipped_;
        due = std::move(waiting_.front().second);
        waiting_.pop_front();
    }
    return due;
}

std::optional<double> PictureHandoff::nextDue() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().first;
}

size_t PictureHandoff::waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_.size();
}

int64_t PictureHandoff::skipped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return skipped_;
}

}  // namespace qxvell
