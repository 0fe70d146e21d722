#pragma once
// Between a surface's queue and the painter of its view: the pictures handed over and not painted
// yet, each with its due time on the monotonic clock. The painter takes the newest picture that is
// due and every older one goes unpainted, so a painter slower than the stream shows fewer pictures
// a second, never older ones: nothing waits for it but the pictures not yet due (the pacing keeps
// those within 22 ms) and at most one that is due.
//
// It also knows whether the painter's last frame is still with the display server: a picture that
// comes due meanwhile is held (a newer one replaces it) and painted as soon as the server answers,
// and one due while nothing is in flight is painted at its due time.
//
// Any thread; the painter is one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "QXVell/video/VideoDecoder.h"

namespace qxvell {

class PictureHandoff {
public:
    // A view that is not painted (hidden, or its window not shown) keeps only the newest few.
    static constexpr size_t kWaitingMax = 4;

    // A picture to paint, with when it was due and when it was handed over (seconds).
    struct Due {
        std::shared_ptr<const BgraPicture> picture;
        double dueSeconds = 0;
        double offeredSeconds = 0;
        explicit operator bool() const { return picture != nullptr; }
    };

    // A picture due at `dueSeconds` (0: at once), handed over at `nowSeconds`. Answers the earliest
    // due time now waiting, for the painter's next wake.
    double offer(std::shared_ptr<const BgraPicture> picture, double dueSeconds, double nowSeconds = 0);
    // The painter at `nowSeconds`: the newest picture due by then, or none when nothing new is due.
    std::shared_ptr<const BgraPicture> take(double nowSeconds);
    // The painter at `nowSeconds`: what to paint now, or none while its last frame is in flight (a
    // picture due by then is held for the answer) or when nothing new is due. A picture returned
    // puts a frame in flight until `frameDrawn`.
    Due paintable(double nowSeconds);
    // The painter sent a frame (of its own accord: the window's other content) and waits for the
    // server's answer.
    void frameSent();
    // The server answered the frame in flight: true when a held picture is to be painted now.
    bool frameDrawn();
    bool frameInFlight() const;
    // When the painter should look next: the earliest due time waiting, or none.
    std::optional<double> nextDue() const;
    size_t waiting() const;
    // Pictures that went unpainted because a newer one was due, or the waiting line was full.
    int64_t skipped() const;

private:
    Due takeLocked(double nowSeconds);

    mutable std::mutex lock_;
    // Oldest first.
    std::deque<Due> waiting_;
    // Came due while a frame was in flight.
    Due held_;
    bool inFlight_ = false;
    int64_t skipped_ = 0;
};

}  // namespace qxvell
