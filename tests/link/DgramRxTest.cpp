#include <gtest/gtest.h>

#include <deque>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/link/VFrag.h"
#include "support/MemoryStream.h"

using namespace qxvell;
using test::MemoryStream;
using Out = DgramRx::Out;
using Action = Out::Action;

namespace {

// Stand-in seal: an 8-byte counter in front of the payload, as a sealed datagram carries it;
// opening strips it again and refuses anything of 24 bytes or less or not marked as ours.
constexpr uint8_t sealMark = 0xa5;
Bytes fakeSeal(ByteView payload, uint64_t counter) {
    Bytes b;
    Data::appendU64BE(b, counter);
    b.push_back(sealMark);
    Data::append(b, payload);
    b.resize(std::max<size_t>(b.size(), 25), 0);  // padding stands in for the tag
    Data::appendU8(b, payload.size() >> 8);
    Data::appendU8(b, payload.size());
    return b;
}
std::optional<Bytes> fakeOpen(ByteView sealed) {
    if (sealed.size() <= 24 || sealed[8] != sealMark) return std::nullopt;
    size_t n = Data::readU16BE(sealed, sealed.size() - 2);
    if (9 + n > sealed.size() - 2) return std::nullopt;
    return Bytes(sealed.begin() + 9, sealed.begin() + 9 + long(n));
}

Bytes audioPayload(uint32_t ts) {
    Bytes p{Dgram::audio, 0x21};
    Data::appendU32BE(p, ts);
    p.push_back(0x77);
    return p;
}

Bytes linkCursor(uint16_t x, uint16_t y, uint8_t visible, uint32_t shape) {
    Bytes b;
    Data::appendU16BE(b, x);
    Data::appendU16BE(b, y);
    Data::appendU8(b, visible);
    Data::appendU32BE(b, shape);
    return b;
}

Bytes frameBody(uint32_t ts, bool key, size_t size) {
    Bytes b;
    Data::appendU8(b, key ? 1 : 0);
    b.insert(b.end(), 5, 0);
    Data::appendU32BE(b, ts);
    b.resize(size, 0x3c);
    return b;
}

}  // namespace

TEST(DgramRxTest, ChannelsAndSealsAreCheckedBeforeAnythingIsRead) {
    DgramRx rx;
    Bytes good = fakeSeal(audioPayload(1), 0);
    Bytes tampered = good;
    tampered[8] ^= 1;
    EXPECT_TRUE(rx.receive(0, good, 0, true, fakeOpen).empty());
    EXPECT_TRUE(rx.receive(2, good, 0, true, fakeOpen).empty());
    EXPECT_TRUE(rx.receive(1, tampered, 0, true, fakeOpen).empty());
    EXPECT_TRUE(rx.receive(1, Bytes(24, sealMark), 0, true, fakeOpen).empty());
    EXPECT_TRUE(rx.receive(1, good, 0, true, [](ByteView) { return std::optional<Bytes>(Bytes{}); }).empty());
    auto out = rx.receive(1, good, 0, true, fakeOpen);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 23);
    EXPECT_EQ(rx.stats.datagrams, 6);
    EXPECT_EQ(rx.stats.probe, 1);
    EXPECT_EQ(rx.stats.badChannel, 1);
    EXPECT_EQ(rx.stats.badMac, 3);
    EXPECT_EQ(rx.stats.audio, 1);
}

TEST(DgramRxTest, AudioIsDeliveredOnlyWhenNewerThanEitherPath) {
    DgramRx rx;
    auto body = [](uint32_t ts) {
        Bytes p = audioPayload(ts);
        return Bytes(p.begin() + 1, p.end());
    };
    auto out = rx.handle(audioPayload(100), 0, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Out{Action::deliver, 23, body(100)}));
    EXPECT_TRUE(rx.handle(audioPayload(100), 0, true).empty());
    EXPECT_TRUE(rx.handle(audioPayload(99), 0, true).empty());
    EXPECT_EQ(rx.stats.audioOld, 2);

    // Link audio moves the mark too.
    EXPECT_TRUE(rx.noteLinkMessage(23, body(200), 0));
    EXPECT_TRUE(rx.handle(audioPayload(150), 0, true).empty());
    EXPECT_EQ(rx.handle(audioPayload(201), 0, true).size(), 1u);
    DgramRx wrap;
    EXPECT_EQ(wrap.handle(audioPayload(0xfffffff0), 0, true).size(), 1u);
    EXPECT_EQ(wrap.handle(audioPayload(5), 0, true).size(), 1u) << "timestamps wrap serially";

    Bytes shortAudio = audioPayload(300);
    shortAudio.resize(5);
    EXPECT_TRUE(rx.handle(shortAudio, 0, true).empty());
    EXPECT_EQ(rx.stats.unknown, 1);
    EXPECT_EQ(rx.stats.audio, 2);
}

TEST(DgramRxTest, CursorNeedsALinkCursorFirstAndMovesForwardOnly) {
    DgramRx rx;
    EXPECT_TRUE(rx.handle(Dgram::cursorPayload(1, 10, 20), 0, true).empty());
    EXPECT_EQ(rx.stats.cursorNoLook, 1);

    rx.noteLinkMessage(19, linkCursor(0, 0, 1, 0xdeadbeef), 0);
    auto out = rx.handle(Dgram::cursorPayload(2, 10, 20), 0, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Out{Action::deliver, 19, linkCursor(10, 20, 1, 0xdeadbeef)}));

    EXPECT_TRUE(rx.handle(Dgram::cursorPayload(2, 11, 21), 0, true).empty());
    EXPECT_TRUE(rx.handle(Dgram::cursorPayload(1, 11, 21), 0, true).empty());
    EXPECT_EQ(rx.stats.cursorOld, 2);
    rx.cursorSeq = 0xfffe;
    EXPECT_EQ(rx.handle(Dgram::cursorPayload(3, 1, 1), 0, true).size(), 1u) << "sequence numbers wrap";
    EXPECT_TRUE(rx.handle(Bytes{3, 0, 4, 0, 1, 0}, 0, true).empty());
    EXPECT_EQ(rx.stats.unknown, 1);
    EXPECT_EQ(rx.stats.cursor, 2);
}

TEST(DgramRxTest, DrawTilesAreForwardedAndPutVideoOnHold) {
    DgramRx rx;
    auto key = VFrag::split(1, 1, frameBody(1, true, 20), Dgram::flagKey, 0, 100);
    ASSERT_EQ(rx.handle(key[0], 0, true).size(), 1u);  // the video path has an epoch now

    Bytes tile(11, 0x44);
    tile[0] = Dgram::tile;
    EXPECT_TRUE(rx.handle(tile, 0, true).empty());
    EXPECT_EQ(rx.stats.tile, 0);
    EXPECT_EQ(rx.stats.unknown, 0);
    EXPECT_FALSE(rx.video.holding());

    tile.push_back(0x45);
    auto out = rx.handle(tile, 0, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Out{Action::deliver, 124, Bytes(tile.begin() + 1, tile.end())}));
    EXPECT_TRUE(rx.video.holding());

    for (uint8_t kind : {Dgram::nack, Dgram::frameLost, Dgram::frameAck, uint8_t(9)})
        EXPECT_TRUE(rx.handle(Bytes{kind, 0, 0, 0, 1}, 0, true).empty());
    EXPECT_EQ(rx.stats.unknown, 4);
}

TEST(DgramRxTest, LinkMessagesDecideWhatDatagramVideoMayShow) {
    DgramRx rx;
    EXPECT_TRUE(rx.noteLinkMessage(18, Bytes(9, 0), 0)) << "too short to judge";
    auto key = VFrag::split(1, 1, frameBody(50, true, 20), Dgram::flagKey, 0, 100);
    ASSERT_EQ(rx.handle(key[0], 0, true).size(), 1u);
    EXPECT_FALSE(rx.noteLinkMessage(18, frameBody(49, true, 12), 0)) << "behind the datagram path";
    EXPECT_TRUE(rx.noteLinkMessage(18, frameBody(51, false, 12), 0));
    EXPECT_TRUE(rx.video.holding());
    for (uint8_t kind : {uint8_t(120), uint8_t(128)}) {
        DgramRx other;
        other.handle(key[0], 0, true);
        EXPECT_TRUE(other.noteLinkMessage(kind, {}, 0));
        EXPECT_TRUE(other.video.holding()) << int(kind);
    }
    auto dict = rx.statsDictionary();
    EXPECT_EQ(dict.size(), 26u + 11u);
    EXPECT_EQ(JSON::int_(dict, "streamStale", -1), 1);
    EXPECT_EQ(JSON::bool_(dict, "holding", false), true);
}

namespace {

// A scripted connection: queued datagrams arrive at their times on a virtual clock; waiting
// moves the clock, nothing sleeps.
struct FakeConn {
    int64_t now = 0;
    std::deque<std::pair<int64_t, Bytes>> arrivals;
    int64_t closeAt = 1 << 30;
    uint64_t counter = 0;
    std::vector<Bytes> datagramsSent;
    std::vector<std::pair<uint8_t, Bytes>> linkSent;
    std::vector<std::pair<uint8_t, Bytes>> delivered;
    int statsStored = 0;
    JSON::Value lastStats;

    DgramRx::Received receive(int64_t timeout) {
        auto take = [&]() -> std::optional<DgramRx::Received> {
            if (now >= closeAt) return DgramRx::Received{DgramRx::Received::Kind::closed, 0, {}};
            if (arrivals.empty() || arrivals.front().first > now) return std::nullopt;
            DgramRx::Received r{DgramRx::Received::Kind::dgram, 1, std::move(arrivals.front().second)};
            arrivals.pop_front();
            return r;
        };
        if (auto r = take()) return std::move(*r);
        int64_t until = std::min(now + std::max<int64_t>(timeout, 0), closeAt);
        if (!arrivals.empty()) until = std::min(until, arrivals.front().first);
        now = std::max(now, until);
        if (auto r = take()) return std::move(*r);
        return {DgramRx::Received::Kind::timeout, 0, {}};
    }

    DgramRx::LoopIO io() {
        DgramRx::LoopIO io;
        io.alive = [] { return true; };
        io.receiveDatagram = [this](int64_t t) { return receive(t); };
        io.rtt = [] { return std::pair<double, double>{20, 20}; };
        io.open = fakeOpen;
        io.deliver = [this](uint8_t k, const Bytes& b) { delivered.emplace_back(k, b); };
        io.seal = [this](ByteView p) { return std::optional<Bytes>(fakeSeal(p, counter++)); };
        io.sendDatagram = [this](int ch, const Bytes& d) {
            EXPECT_EQ(ch, 1);
            datagramsSent.push_back(d);
        };
        io.sendLink = [this](uint8_t k, const Bytes& b) { linkSent.emplace_back(k, b); };
        io.storeStats = [this](const JSON::Value& d) {
            ++statsStored;
            lastStats = d;
        };
        io.now = [this] { return now; };
        return io;
    }
};

}  // namespace

TEST(DgramRxLoop, RequestsGoTwiceAsDatagramsAndOnceOnTheLink) {
    FakeConn conn;
    // Frame 1 (key) arrives whole; frame 2 loses its piece 1 and is never repaired.
    for (const auto& p : VFrag::split(1, 1, frameBody(1, true, 30), Dgram::flagKey, 0, 10))
        conn.arrivals.emplace_back(10, fakeSeal(p, 0));
    auto second = VFrag::split(1, 2, frameBody(2, false, 30), 0, 0, 10);
    conn.arrivals.emplace_back(40, fakeSeal(second[0], 0));
    conn.arrivals.emplace_back(40, fakeSeal(second[2], 0));
    conn.closeAt = 2600;

    DgramRx rx;
    std::mutex lock;
    rx.receiveLoop(lock, conn.io());

    ASSERT_EQ(conn.delivered.size(), 1u);
    EXPECT_EQ(conn.delivered[0], (std::pair<uint8_t, Bytes>{18, frameBody(1, true, 30)}));

    std::map<uint8_t, int> onLink;
    for (const auto& [kind, body] : conn.linkSent) ++onLink[kind];
    EXPECT_EQ(onLink[106], 3) << "three requests for frame 2";
    EXPECT_GE(onLink[107], 1) << "then it is given up";
    EXPECT_EQ(onLink[17], 1) << "and a key frame asked for after two seconds";

    // Each request and notice leaves twice as a datagram, with consecutive counters, and the
    // key request never does.
    ASSERT_EQ(conn.datagramsSent.size(), 2 * size_t(onLink[106] + onLink[107]));
    for (size_t i = 0; i < conn.datagramsSent.size(); i += 2) {
        auto a = fakeOpen(conn.datagramsSent[i]), b = fakeOpen(conn.datagramsSent[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_TRUE((*a)[0] == Dgram::nack || (*a)[0] == Dgram::frameLost);
        EXPECT_EQ(Data::readU64BE(conn.datagramsSent[i + 1], 0), Data::readU64BE(conn.datagramsSent[i], 0) + 1);
    }
    Bytes firstNack = *fakeOpen(conn.datagramsSent[0]);
    Bytes wantNack{Dgram::nack, 0, 0, 0, 2, 0, 1};
    EXPECT_EQ(firstNack, wantNack);

    EXPECT_GE(conn.statsStored, 2600 / 250);
    EXPECT_EQ(JSON::int_(conn.lastStats, "frames", -1), 1);
    EXPECT_EQ(JSON::int_(conn.lastStats, "datagrams", -1), 5);
    EXPECT_EQ(JSON::double_(conn.lastStats, "rtt", -1), 20.0);
}

TEST(DgramRxLoop, ADeadLinkOrAClosedConnectionEndsTheLoop) {
    FakeConn conn;
    DgramRx rx;
    std::mutex lock;
    auto io = conn.io();
    int turns = 0;
    io.alive = [&] { return ++turns < 5; };
    rx.receiveLoop(lock, io);
    EXPECT_EQ(turns, 5);
    EXPECT_GE(conn.statsStored, 1) << "final statistics are stored";

    FakeConn closing;
    closing.closeAt = 0;
    DgramRx rx2;
    rx2.receiveLoop(lock, closing.io());
    EXPECT_EQ(closing.now, 0);
}

TEST(DgramRxLoop, RunsOnTheSessionLinksDatagramKeys) {
    Bytes a = Random::bytes(32), b = Random::bytes(32);
    auto [near, far] = MemoryStream::pair();
    auto viewer = Link::init(near, "p2p", a, b);
    auto host = Link::init(far, "p2p", b, a);
    auto stranger = Link::init(MemoryStream::pair().first, "p2p", a, a);

    FakeConn conn;
    for (const auto& p : VFrag::split(1, 1, frameBody(1, true, 30), Dgram::flagKey, 0, 10))
        conn.arrivals.emplace_back(10, *host->sealDatagram(p));
    auto second = VFrag::split(1, 2, frameBody(2, false, 30), 0, 0, 10);
    conn.arrivals.emplace_back(20, *host->sealDatagram(second[0]));
    conn.arrivals.emplace_back(20, *stranger->sealDatagram(second[1]));
    conn.arrivals.emplace_back(20, *host->sealDatagram(second[2]));

    DgramRx rx;
    std::mutex lock;
    auto io = DgramRx::linkIO(viewer, [&] { return conn.now < 40; });
    auto fake = conn.io();
    io.receiveDatagram = fake.receiveDatagram;
    io.rtt = fake.rtt;
    io.sendDatagram = fake.sendDatagram;
    io.deliver = fake.deliver;
    io.storeStats = fake.storeStats;
    io.now = fake.now;
    rx.receiveLoop(lock, io);

    ASSERT_EQ(conn.delivered.size(), 1u);
    EXPECT_EQ(conn.delivered[0].second, frameBody(1, true, 30));
    EXPECT_EQ(rx.stats.badMac, 1) << "sealed under another key";

    Bytes nackBody{0, 0, 0, 2, 0, 1};
    ASSERT_GE(conn.datagramsSent.size(), 2u);
    ASSERT_EQ(conn.datagramsSent.size() % 2, 0u) << "every request leaves twice";
    for (const auto& d : conn.datagramsSent) {
        auto opened = host->openDatagram(d);
        ASSERT_TRUE(opened);
        EXPECT_EQ((*opened)[0], Dgram::nack);
        EXPECT_EQ(Bytes(opened->begin() + 1, opened->end()), nackBody);
    }
    EXPECT_EQ(Data::readU64BE(conn.datagramsSent[1], 0), Data::readU64BE(conn.datagramsSent[0], 0) + 1);
    auto onLink = host->receive();
    ASSERT_TRUE(onLink);
    EXPECT_EQ(onLink->kind, Msg::nack);
    EXPECT_EQ(onLink->body, nackBody);

    viewer->close();
    FakeConn idle;
    auto dead = DgramRx::linkIO(viewer, nullptr);
    dead.receiveDatagram = idle.io().receiveDatagram;
    rx.receiveLoop(lock, dead);
    EXPECT_EQ(idle.now, 0) << "a dead link ends the loop before it waits";
}
