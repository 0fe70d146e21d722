#pragma once
// Between a surface's queue and the painter of its view: the pictures handed over and not painted
// yet, each with its due time on the monotonic clock. The painter takes the newest picture that is
// due and every older one goes unpainted, so a painter slower than the stream shows fewer pictures
// a second, never older ones: nothing waits for it but the pictures not yet due (the pacing keeps
// those within 22 ms) and at most one that is due.
//
// Any thread; the painter is one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "QXVell/video/VideoDecoder.h"

namespace qxvell {

class PictureHandoff {
public:
    // A view that is not painted (hidden, or its window not shown) keeps only the newest few.
    static constexpr size_t kWaitingMax = 4;

    // A picture due at `dueSeconds` (0: at once). Answers the earliest due time now waiting, for
    // the painter's next wake.
    double offer(std::shared_ptr<const BgraPicture> picture, double dueSeconds);
    // The painter at `nowSeconds`: the newest picture due by then, or none when nothing new is due.
    std::shared_ptr<const BgraPicture> take(double nowSeconds);
    // When the painter should look next: the earliest due time waiting, or none.
    std::optional<double> nextDue() const;
    size_t waiting() const;
    // Pictures that went unpainted because a newer one was due, or the waiting line was full.
    int64_t skipped() const;

private:
    mutable std::mutex lock_;
    // Oldest first.
    std::deque<std::pair<double, std::shared_ptr<const BgraPicture>>> waiting_;
    int64_t skipped_ = 0;
};

}  // namespace qxvell
