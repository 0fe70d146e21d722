// The hand-off between a surface's pacing and its view's painter, on an injected clock: a painter
// slower than the stream shows fewer pictures, never older ones, and nothing queues up for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "QXVell/video/NativeVideoSurface.h"
#include "QXVell/video/PictureHandoff.h"

namespace qxvell::test {
namespace {

std::shared_ptr<const BgraPicture> numbered(int n) {
    auto picture = std::make_shared<BgraPicture>();
    picture->width = n;  // which picture it is
    return picture;
}

TEST(PictureHandoffTest, ThePainterGetsTheNewestDuePictureAndTheRestWait) {
    PictureHandoff handoff;
    EXPECT_FALSE(handoff.take(100));
    EXPECT_FALSE(handoff.nextDue());
    EXPECT_DOUBLE_EQ(handoff.offer(numbered(1), 10.000), 10.000);
    EXPECT_DOUBLE_EQ(handoff.offer(numbered(2), 10.016), 10.000) << "the painter wakes for the earliest";
    EXPECT_DOUBLE_EQ(handoff.offer(numbered(3), 10.033), 10.000);
    EXPECT_FALSE(handoff.take(9.999)) << "nothing is due yet";
    auto taken = handoff.take(10.020);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->width, 2) << "the newest due; the older one goes unpainted";
    EXPECT_EQ(handoff.skipped(), 1);
    EXPECT_EQ(handoff.nextDue(), 10.033);
    EXPECT_EQ(handoff.waiting(), 1u);

    // A restarted pacing (a picture to show at once) makes later due times pointless.
    handoff.offer(numbered(4), 0);
    EXPECT_EQ(handoff.waiting(), 1u);
    EXPECT_EQ(handoff.take(10.021)->width, 4);

    // Not painted at all (hidden): only the newest few wait.
    for (int n = 10; n < 30; ++n) handoff.offer(numbered(n), 20 + n * 0.016);
    EXPECT_EQ(handoff.waiting(), PictureHandoff::kWaitingMax);
    EXPECT_EQ(handoff.take(100)->width, 29);
    EXPECT_EQ(handoff.waiting(), 0u);
}

// Pictures decoded at 60 a second (stamps 16-17 ms apart, decoding times jittering by up to 6 ms),
// paced by the surface's rule, handed over; the painter wakes at the earliest due time or when its
// last paint ends, whichever is later, and each paint takes `paintMs`.
TEST(PictureHandoffTest, ABacklogNeverGrowsWithASlowPainter) {
    for (const double paintMs : {3.0, 16.0, 25.0, 40.0, 90.0}) {
        SCOPED_TRACE("paint " + std::to_string(paintMs) + " ms");
        PictureHandoff handoff;
        NativeVideoSurface::Pacing pacing;
        const int pictures = 1200;  // 20 s
        std::map<int, double> decodedAt, dueAt;
        auto decodeTime = [](int n) { return 100.0 + n / 60.0 + 0.006 * double((n * 7919) % 13) / 12.0; };
        int next = 0, lastPainted = -1, painted = 0;
        double painterFree = 0;
        std::vector<double> age, late;
        size_t mostWaiting = 0;
        while (next < pictures || handoff.nextDue()) {
            const double wakeAt = handoff.nextDue() ? std::max(painterFree, *handoff.nextDue())
                                                    : std::numeric_limits<double>::infinity();
            if (next < pictures && decodeTime(next) <= wakeAt) {
                const double now = decodeTime(next);
                const uint32_t stamp = 5000 + uint32_t(std::lround(next * 1000.0 / 60));
                const double due = NativeVideoSurface::pace(pacing, stamp, now, next == 0);
                decodedAt[next] = now;
                dueAt[next] = due;
                handoff.offer(numbered(next), next == 0 ? 0 : due);
                mostWaiting = std::max(mostWaiting, handoff.waiting());
                ++next;
                continue;
            }
            const auto picture = handoff.take(wakeAt);
            ASSERT_TRUE(picture) << "woken for a due picture";
            const int n = picture->width;
            EXPECT_GT(n, lastPainted) << "never an older picture";
            lastPainted = n;
            ++painted;
            age.push_back((wakeAt - decodedAt[n]) * 1000);
            late.push_back((wakeAt - std::max(dueAt[n], decodedAt[n])) * 1000);
            painterFree = wakeAt + paintMs / 1000;
        }
        EXPECT_EQ(lastPainted, pictures - 1) << "the last picture is shown";
        EXPECT_LE(mostWaiting, PictureHandoff::kWaitingMax);
        // A picture is painted no later than one paint after it is due, and is never older than
        // the pacing's lead plus that paint, after 20 s as at the start: nothing builds up.
        EXPECT_LE(*std::max_element(late.begin(), late.end()), paintMs + 1e-6);
        EXPECT_LE(*std::max_element(age.begin(), age.end()), 22 + paintMs + 1e-6);
        // The frame rate falls with the painter, not further.
        const double shownPerSecond = painted / 20.0;
        EXPECT_GE(shownPerSecond, 0.9 * std::min(60.0, 1000 / paintMs));
        EXPECT_EQ(handoff.skipped(), pictures - painted);
    }
}

// The painter as the own window runs it: a wake at the earliest due time paints the newest due
// picture unless the window's last frame is still with the display server, which answers
// `serverMs` after a frame; the answer paints a picture held meanwhile at once. The page sends
// frames of its own (every 100 ms) that hold pictures the same way. Every picture is painted at its
// due time or at the answer it waited for, never at some later tick; nothing builds up however slow
// the server is.
TEST(PictureHandoffTest, APictureIsPaintedWhenDueOrWhenTheServerAnswers) {
    constexpr double kNever = std::numeric_limits<double>::infinity();
    for (const double serverMs : {0.3, 4.0, 14.0, 30.0, 90.0}) {
        SCOPED_TRACE("server " + std::to_string(serverMs) + " ms");
        PictureHandoff handoff;
        NativeVideoSurface::Pacing pacing;
        const int pictures = 1200;  // 20 s
        auto decodeTime = [](int n) { return 100.0 + n / 60.0 + 0.006 * double((n * 7919) % 13) / 12.0; };
        std::map<int, double> decodedAt, dueAt;
        int next = 0, lastPainted = -1, painted = 0, atDue = 0;
        double answerAt = kNever, lastAnswer = -1, nextPageFrame = 100.05;
        size_t mostWaiting = 0;
        std::vector<double> age;
        double clock = 0;
        const auto paint = [&](double now, const PictureHandoff::Due& due) {
            const int n = due.picture->width;
            EXPECT_GT(n, lastPainted) << "never an older picture";
            EXPECT_DOUBLE_EQ(due.dueSeconds, dueAt[n]);
            EXPECT_DOUBLE_EQ(due.offeredSeconds, decodedAt[n]);
            const double dueTime = std::max(dueAt[n], decodedAt[n]);
            EXPECT_GE(now, dueTime);
            // At its due time, or at the answer to the frame that was in flight then.
            if (now == dueTime) {
                ++atDue;
            } else {
                EXPECT_EQ(now, lastAnswer) << "picture " << n << " due at " << dueTime;
            }
            lastPainted = n;
            ++painted;
            age.push_back((now - decodedAt[n]) * 1000);
            EXPECT_EQ(answerAt, kNever) << "one frame in flight at a time";
            EXPECT_TRUE(handoff.frameInFlight());
            answerAt = now + serverMs / 1000;
        };
        while (next < pictures || handoff.nextDue() || answerAt < kNever) {
            const double decodeAt = next < pictures ? decodeTime(next) : kNever;
            // A wake set for a time already past runs at once.
            const double wakeAt = handoff.nextDue() ? std::max(clock, *handoff.nextDue()) : kNever;
            const double pageAt = next < pictures ? nextPageFrame : kNever;
            const double now = clock = std::min({decodeAt, answerAt, pageAt, wakeAt});
            if (now == decodeAt) {
                const uint32_t stamp = 5000 + uint32_t(std::lround(next * 1000.0 / 60));
                const double due = NativeVideoSurface::pace(pacing, stamp, now, next == 0);
                decodedAt[next] = now;
                dueAt[next] = next == 0 ? 0 : due;
                handoff.offer(numbered(next), dueAt[next], now);
                mostWaiting = std::max(mostWaiting, handoff.waiting());
                ++next;
            } else if (now == answerAt) {
                answerAt = kNever;
                lastAnswer = now;
                if (handoff.frameDrawn()) {
                    const auto due = handoff.paintable(now);
                    ASSERT_TRUE(due) << "a held picture is painted at the answer";
                    paint(now, due);
                }
            } else if (now == pageAt) {
                nextPageFrame += 0.1;
                if (!handoff.frameInFlight()) {
                    handoff.frameSent();
                    answerAt = now + serverMs / 1000;
                }
            } else if (const auto due = handoff.paintable(now)) {
                paint(now, due);
            } else {
                EXPECT_TRUE(handoff.frameInFlight()) << "woken for a due picture, painted unless a frame is in flight";
            }
        }
        EXPECT_EQ(lastPainted, pictures - 1) << "the last picture is shown";
        EXPECT_LE(mostWaiting, PictureHandoff::kWaitingMax + 1);
        EXPECT_LE(*std::max_element(age.begin(), age.end()), 22 + serverMs + 1e-6);
        EXPECT_GE(painted / 20.0, 0.9 * std::min(60.0, 1000 / serverMs));
        EXPECT_EQ(handoff.skipped(), pictures - painted);
        // A fast server leaves the pictures to their due times.
        if (serverMs < 1) EXPECT_GE(atDue, painted * 9 / 10);
    }
}

}  // namespace
}  // namespace qxvell::test
