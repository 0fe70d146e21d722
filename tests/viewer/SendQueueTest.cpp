// The bounded send queue and the sender that drains it onto a link, merging runs that supersede
// each other.
#include <gtest/gtest.h>

#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/MemoryStream.h"

namespace qxvell::test {
namespace {

const Bytes kToHost(32, 1);
const Bytes kToViewer(32, 2);
constexpr uint8_t kMarker = 250;

Bytes record(uint8_t kind, uint8_t flags, uint16_t code, int32_t x, int32_t y) {
    Bytes m{Msg::input, kind, flags, uint8_t(code >> 8), uint8_t(code)};
    Data::appendU32BE(m, uint32_t(x));
    Data::appendU32BE(m, uint32_t(y));
    return m;
}
Bytes absMove(int32_t x, int32_t y) { return record(2, 0, 0, x, y); }
Bytes relMove(int32_t x, int32_t y) { return record(3, 0, 0, x, y); }
Bytes key(uint16_t code) { return record(1, 1, code, 0, 0); }
Bytes stick(uint8_t pad, int32_t lx) { return record(11, pad, 0, lx, 0); }
Bytes stamped(uint8_t kind, uint32_t stamp) {
    Bytes m{kind};
    Data::appendU32BE(m, stamp);
    return m;
}

// A session's link over memory, and the host's end reading what the sender wrote.
struct Wire {
    Wire() {
        auto [near, far] = MemoryStream::pair();
        link = Link::init(near, "lan", kToHost, kToViewer);
        hostEnd = Link::init(far, "lan", kToViewer, kToHost);
        session = std::make_shared<ViewSession>();
    }
    // Runs the sender over what is queued, then reads every message it wrote.
    std::vector<Bytes> drain(const std::vector<Bytes>& messages) {
        auto queue = std::make_shared<SendQueue>();
        for (const auto& m : messages) EXPECT_TRUE(queue->push(m));
        queue->close();
        ViewSession::sendLoop(session, queue, link);
        // A marker after the sender's last message ends the read.
        EXPECT_TRUE(link->send(kMarker, {}, {}));
        std::vector<Bytes> out;
        while (auto message = hostEnd->receive(10000)) {
            if (message->kind == kMarker) break;
            Bytes flat{message->kind};
            flat.insert(flat.end(), message->body.begin(), message->body.end());
            out.push_back(flat);
        }
        return out;
    }
    std::shared_ptr<Link> link, hostEnd;
    std::shared_ptr<ViewSession> session;
};

TEST(SendQueue, CollapseClasses) {
    Bytes longInput = absMove(1, 1);
    longInput.push_back(0);
    const struct {
        const char* name;
        Bytes message;
        int cls;
    } cases[] = {
        {"absolute move", absMove(1, 2), 1},
        {"frame acknowledgement", stamped(21, 9), 2},
        {"relative move", relMove(1, 2), 3},
        {"draw acknowledgement", stamped(121, 9), 4},
        {"draw sync", stamped(129, 9), 5},
        {"pad 0 sticks", stick(0, 5), 10},
        {"pad 3 sticks, high flag bits set", stick(0xF3, 5), 13},
        {"key", key(65), 0},
        {"14-byte input", longInput, 0},
        {"6-byte acknowledgement", Bytes{21, 0, 0, 0, 0, 0}, 0},
        {"empty", Bytes{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(SendQueue::collapseClass(c.message), c.cls) << c.name;
}

TEST(SendQueue, TheSenderMergesOnlyRunsOfOneClass) {
    Bytes longInput = absMove(1, 1);
    longInput.push_back(0);
    const struct {
        const char* name;
        std::vector<Bytes> in, out;
    } cases[] = {
        {"relative moves add up", {relMove(3, 4), relMove(-1, 10)}, {relMove(2, 14)}},
        {"an absolute move between them stops the merge",
         {relMove(3, 4), absMove(5, 5), relMove(-1, 10)},
         {relMove(3, 4), absMove(5, 5), relMove(-1, 10)}},
        {"three acknowledgements leave the newest", {stamped(21, 1), stamped(21, 2), stamped(21, 3)}, {stamped(21, 3)}},
        {"a key between two absolute moves keeps both",
         {absMove(1, 1), key(65), absMove(2, 2)},
         {absMove(1, 1), key(65), absMove(2, 2)}},
        {"sticks of two pads alternate unmerged",
         {stick(0, 1), stick(1, 2), stick(0, 3), stick(1, 4)},
         {stick(0, 1), stick(1, 2), stick(0, 3), stick(1, 4)}},
        {"two sticks of one pad merge", {stick(1, 1), stick(1, 2)}, {stick(1, 2)}},
        {"14-byte input never merges", {longInput, longInput}, {longInput, longInput}},
        {"a run ends in a class-0 message, order kept",
         {absMove(1, 1), absMove(2, 2), key(66), stamped(121, 1), stamped(121, 2)},
         {absMove(2, 2), key(66), stamped(121, 2)}},
    };
    for (const auto& c : cases) {
        Wire wire;
        EXPECT_EQ(wire.drain(c.in), c.out) << c.name;
    }
}

TEST(SendQueue, BoundedPushAndClosedDrain) {
    SendQueue queue;
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(queue.push(Bytes{uint8_t(i)}));
    EXPECT_FALSE(queue.push(Bytes{1})) << "the 513th message";
    ASSERT_TRUE(queue.pop());
    EXPECT_TRUE(queue.push(Bytes{1}));

    SendQueue closing;
    ASSERT_TRUE(closing.push(Bytes{1}));
    ASSERT_TRUE(closing.push(Bytes{2}));
    closing.close();
    EXPECT_FALSE(closing.push(Bytes{3}));
    EXPECT_EQ(closing.pop(), Bytes{1});
    EXPECT_EQ(closing.pop(), Bytes{2});
    // Two waiters on the closed, empty queue both get none.
    std::optional<Bytes> first{Bytes{9}}, second{Bytes{9}};
    std::thread a([&] { first = closing.pop(); });
    std::thread b([&] { second = closing.pop(); });
    a.join();
    b.join();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST(SendQueue, ReleaseAllPrecedesTheFirstInputAfterADrop) {
    Wire wire;
    wire.session->dropped = true;
    const auto out = wire.drain({stamped(21, 1), key(65), key(66)});
    Bytes releaseAll{Msg::input};
    releaseAll.insert(releaseAll.end(), ViewSession::releaseAllRecord().begin(), ViewSession::releaseAllRecord().end());
    EXPECT_EQ(out, (std::vector<Bytes>{stamped(21, 1), releaseAll, key(65), key(66)}));
    EXPECT_FALSE(wire.session->dropped);

    Wire blocked;
    blocked.session->controlBlocked.set(true);
    EXPECT_EQ(blocked.drain({key(65), stamped(21, 4)}), (std::vector<Bytes>{stamped(21, 4)}))
        << "input is held back while another device controls the host";
}

TEST(SendQueue, ADeadLinkDropsEverything) {
    Wire wire;
    wire.link->close();
    auto queue = std::make_shared<SendQueue>();
    ASSERT_TRUE(queue->push(key(65)));
    queue->close();
    ViewSession::sendLoop(wire.session, queue, wire.link);
    EXPECT_FALSE(wire.hostEnd->receive(200));
}

}  // namespace
}  // namespace qxvell::test
