// The link over in-memory streams: exact frames, limits, failures and the stream switch.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "support/MemoryStream.h"

using namespace qxvell;
using test::MemoryStream;

namespace {

Bytes nonceFor(uint64_t counter) {
    Bytes nonce(4, 0);
    Data::appendU64BE(nonce, counter);
    return nonce;
}

// A whole frame as a peer holding `key` would write it.
Bytes frameOf(ByteView key, uint64_t counter, ByteView plaintext) {
    const Bytes box = Cipher::create(key)->seal(plaintext, nonceFor(counter)).value();
    Bytes frame;
    Data::appendU32BE(frame, box.size());
    Data::append(frame, box);
    return frame;
}

// The plaintext of one whole frame, when its prefix fits and it opens under key and counter.
std::optional<Bytes> openFrame(ByteView key, uint64_t counter, ByteView frame) {
    if (frame.size() < 4 || Data::readU32BE(frame, 0) != frame.size() - 4) return std::nullopt;
    return Cipher::create(key)->open(frame.subspan(4), nonceFor(counter));
}

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    Data::append(out, b);
    return out;
}

// A link on one end of a memory pair; the test plays the peer on the other end.
struct Fixture {
    Bytes sendKey = Random::bytes(32);
    Bytes recvKey = Random::bytes(32);
    std::shared_ptr<MemoryStream> near, far;
    std::shared_ptr<Link> link;

    Fixture() {
        std::tie(near, far) = MemoryStream::pair();
        link = Link::init(near, "lan", sendKey, recvKey);
    }
    // The peer's frame number `counter` carrying the plaintext.
    void peerSends(uint64_t counter, ByteView plaintext) { ASSERT_TRUE(far->write(frameOf(recvKey, counter, plaintext))); }
    // The link's peer: a second link on the far end with the keys the other way round.
    std::shared_ptr<Link> peerLink() { return Link::init(far, "lan", recvKey, sendKey); }
};

// Runs receive on its own thread so a test can act while it is blocked.
std::future<std::optional<Link::Message>> receiveAsync(const std::shared_ptr<Link>& link) {
    return std::async(std::launch::async, [link] { return link->receive(); });
}

constexpr auto kGenerous = std::chrono::seconds(20);

}  // namespace

TEST(LinkTest, EachDirectionCountsNoncesFromZero) {
    Fixture f;
    auto peer = f.peerLink();
    ASSERT_TRUE(f.link->send(Msg::hello, Data::bytes("ab"), Data::bytes("cd")));
    ASSERT_TRUE(f.link->sendText(Msg::ping, "second"));
    ASSERT_TRUE(peer->send(Msg::welcome, {}, Data::bytes("w")));
    ASSERT_TRUE(peer->send(Msg::pong, {}, {}));

    // One write per frame, each a whole frame.
    const auto ours = f.near->writes();
    const auto theirs = f.far->writes();
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(openFrame(f.sendKey, 0, ours[0]), Data::bytes("\x01" "abcd"));
    EXPECT_EQ(openFrame(f.sendKey, 1, ours[1]), Data::bytes("\x50" "second"));
    EXPECT_FALSE(openFrame(f.sendKey, 1, ours[0]));
    EXPECT_EQ(openFrame(f.recvKey, 0, theirs[0]), Data::bytes("\x02" "w"));
    EXPECT_EQ(openFrame(f.recvKey, 1, theirs[1]), Bytes{Msg::pong});

    EXPECT_EQ(f.link->sentBytes(), int64_t(ours[0].size() + ours[1].size()));
    EXPECT_EQ(f.link->sentBytes(), 4 + 16 + 5 + 4 + 16 + 7);

    auto first = f.link->receive();
    auto second = f.link->receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, Msg::welcome);
    EXPECT_EQ(first->body, Data::bytes("w"));
    EXPECT_EQ(second->kind, Msg::pong);
    EXPECT_EQ(second->body, Bytes{});
    EXPECT_EQ(f.link->recvBytes(), int64_t(theirs[0].size() + theirs[1].size()));
    // Both reads of every frame wait at most 45 s.
    for (int64_t timeout : f.near->readTimeouts()) EXPECT_EQ(timeout, 45000);
}

TEST(LinkTest, DerivedKeysAreTheSendKeyUnderFixedLabels) {
    Fixture f;
    EXPECT_EQ(f.link->carrierKey(), Hash::hmacLabel(f.sendKey, Link::carrierLabel));
    EXPECT_EQ(f.link->kind(), "lan");
    EXPECT_EQ(f.link->currentStream(), f.near);
    EXPECT_EQ(f.link->nextStream(), nullptr);
}

TEST(LinkTest, SendsJSONAndText) {
    Fixture f;
    auto peer = f.peerLink();
    const JSON::Value hello = JSON::Value::object({{"name", "desk"}, {"caps", "dgram1"}});
    ASSERT_TRUE(f.link->sendJSON(Msg::hello, hello));
    ASSERT_TRUE(f.link->sendText(Msg::clipText, "剪贴板"));
    auto json = peer->receive();
    auto text = peer->receive();
    ASSERT_TRUE(json && text);
    EXPECT_EQ(json->kind, Msg::hello);
    EXPECT_EQ(json->body, JSON::encode(hello));
    EXPECT_EQ(text->body, Data::bytes("剪贴板"));
}

TEST(LinkTest, LargestMessageGoesThroughAndOneByteMoreIsRefused) {
    Fixture f;
    auto peer = f.peerLink();
    const Bytes header = Random::bytes(1000);
    Bytes body(Msg::maxPlaintext - 1 - header.size(), 0x5a);
    body.back() = 0x77;

    ASSERT_TRUE(f.link->send(Msg::fileData, header, body));
    // The frame's box is 0x2000410 bytes, the largest a receiver takes.
    ASSERT_EQ(Data::readU32BE(f.near->writes().at(0), 0), 0x2000410u);
    auto got = peer->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Msg::fileData);
    EXPECT_EQ(got->body, concat(header, body));

    body.push_back(1);
    EXPECT_FALSE(f.link->send(Msg::fileData, header, body));
    EXPECT_TRUE(f.link->isAlive());
    EXPECT_EQ(f.near->writes().size(), 1u);
    // The refused message took no nonce: the next frame is number 1.
    ASSERT_TRUE(f.link->send(Msg::ping, {}, {}));
    EXPECT_EQ(openFrame(f.sendKey, 1, f.near->writes().at(1)), Bytes{Msg::ping});
}

TEST(LinkTest, ReceivedLengthPrefixesOutsideTheLimitsCloseTheLink) {
    struct Case {
        uint32_t length;
        const char* what;
    };
    for (const Case& c : {Case{0, "zero"}, Case{16, "tag only"}, Case{0x2000411, "one past the largest"},
                          Case{0xffffffff, "huge"}}) {
        Fixture f;
        Bytes raw;
        Data::appendU32BE(raw, c.length);
        raw.resize(raw.size() + 64, 0);
        ASSERT_TRUE(f.far->write(raw));
        EXPECT_FALSE(f.link->receive()) << c.what;
        EXPECT_FALSE(f.link->isAlive()) << c.what;
        EXPECT_TRUE(f.near->isClosed()) << c.what;
    }

    // 17 is one kind byte and the tag: a message with an empty body.
    Fixture f;
    f.peerSends(0, Bytes{Msg::keyRequest});
    ASSERT_EQ(f.near->buffered(), 4u + 17u);
    auto got = f.link->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Msg::keyRequest);
    EXPECT_TRUE(got->body.empty());
    EXPECT_TRUE(f.link->isAlive());
}

TEST(LinkTest, FailedFrameClosesTheLinkForGood) {
    struct Case {
        const char* what;
        std::function<Bytes(Fixture&)> secondFrame;
    };
    const std::vector<Case> cases = {
        {"tampered box",
         [](Fixture& f) {
             Bytes frame = frameOf(f.recvKey, 1, Data::bytes("\x12payload"));
             frame[6] ^= 0x01;
             return frame;
         }},
        {"replayed counter", [](Fixture& f) { return frameOf(f.recvKey, 0, Data::bytes("\x12payload")); }},
        {"wrong key", [](Fixture& f) { return frameOf(f.sendKey, 1, Data::bytes("\x12payload")); }},
        {"truncated then end of stream",
         [](Fixture& f) {
             Bytes frame = frameOf(f.recvKey, 1, Data::bytes("\x12payload"));
             frame.pop_back();
             return frame;
         }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.peerSends(0, Data::bytes("\x12" "first"));
        ASSERT_TRUE(f.far->write(c.secondFrame(f)));
        if (std::string(c.what).find("end of stream") != std::string::npos) f.far->close();

        auto first = f.link->receive();
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(first->body, Data::bytes("first"));
        EXPECT_FALSE(f.link->receive()) << c.what;
        EXPECT_FALSE(f.link->isAlive()) << c.what;
        EXPECT_TRUE(f.near->isClosed()) << c.what;

        // Dead: no further read is even tried, and nothing can be sent.
        const size_t reads = f.near->readTimeouts().size();
        EXPECT_FALSE(f.link->receive()) << c.what;
        EXPECT_EQ(f.near->readTimeouts().size(), reads) << c.what;
        EXPECT_FALSE(f.link->send(Msg::ping, {}, {})) << c.what;
    }
}

TEST(LinkTest, CloseFromAnotherThreadWakesTheReceiverAndStopsSenders) {
    Fixture f;
    auto pending = MemoryStream::pair().first;
    f.link->setNextStream(pending);
    auto receiving = receiveAsync(f.link);
    // Let the receiver block in its read (it cannot return before close either way).
    for (int i = 0; i < 2000 && f.near->readTimeouts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.link->close();
    ASSERT_EQ(receiving.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(receiving.get());
    EXPECT_FALSE(f.link->isAlive());
    EXPECT_TRUE(pending->isClosed());
    EXPECT_EQ(f.link->nextStream(), nullptr);
    EXPECT_FALSE(f.link->send(Msg::ping, {}, {}));
    EXPECT_TRUE(f.near->writes().empty());
    f.link->close();  // again: nothing more happens
}

TEST(LinkTest, MalformedOrUnexpectedSwitchClosesTheLink) {
    struct Case {
        const char* what;
        Bytes plaintext;
        bool pending;
        bool pendingIsCurrent;
    };
    const std::vector<Case> cases = {
        {"two bytes", Bytes{Msg::switchStream, 0}, true, false},
        {"nothing pending", Bytes{Msg::switchStream}, false, false},
        {"pending is the current stream", Bytes{Msg::switchStream}, true, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto other = MemoryStream::pair();
        if (c.pending) f.link->setNextStream(c.pendingIsCurrent ? std::shared_ptr<ByteStream>(f.near) : other.first);
        f.peerSends(0, c.plaintext);
        EXPECT_FALSE(f.link->receive()) << c.what;
        EXPECT_FALSE(f.link->isAlive()) << c.what;
        EXPECT_TRUE(f.near->writes().empty()) << c.what;  // no reply went out
        EXPECT_EQ(f.link->currentStream(), f.near) << c.what;
    }
}

TEST(LinkTest, SwitchRepliesOnTheOldStreamThenMovesWithContinuedCounters) {
    Fixture f;
    auto [newNear, newFar] = MemoryStream::pair();
    f.link->setNextStream(newNear);

    // Some traffic first, so both counters are past zero.
    ASSERT_TRUE(f.link->send(Msg::video, {}, Data::bytes("frame")));    // our frame 0
    f.peerSends(0, Data::bytes("\x15" "ack"));                          // their frame 0
    auto ack = f.link->receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->kind, Msg::frameAck);

    f.peerSends(1, Bytes{Msg::switchStream});
    auto receiving = receiveAsync(f.link);

    // The reply: our frame 1, kind 29 alone, on the old stream; then the old stream closes.
    for (int i = 0; i < 20000 && !f.near->isClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(f.near->isClosed());
    const auto oldWrites = f.near->writes();
    ASSERT_EQ(oldWrites.size(), 2u);
    EXPECT_EQ(openFrame(f.sendKey, 1, oldWrites[1]), Bytes{Msg::switchStream});
    EXPECT_EQ(f.link->currentStream(), newNear);
    EXPECT_EQ(f.link->nextStream(), nullptr);
    EXPECT_TRUE(newNear->writes().empty());
    EXPECT_TRUE(f.link->isAlive());

    // Both directions go on over the new stream where their counters left off.
    ASSERT_TRUE(newFar->write(frameOf(f.recvKey, 2, Data::bytes("\x40" "after"))));
    ASSERT_EQ(receiving.wait_for(kGenerous), std::future_status::ready);
    auto after = receiving.get();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, Msg::clipText);
    EXPECT_EQ(after->body, Data::bytes("after"));

    ASSERT_TRUE(f.link->send(Msg::cursor, {}, Data::bytes("xy")));
    ASSERT_EQ(newNear->writes().size(), 1u);
    EXPECT_EQ(openFrame(f.sendKey, 2, newNear->writes()[0]), Data::bytes("\x13" "xy"));
    EXPECT_EQ(f.near->writes().size(), 2u);
}

TEST(LinkTest, PlaceholderIsDeadFromTheStart) {
    auto link = Link::closed();
    EXPECT_FALSE(link->isAlive());
    EXPECT_EQ(link->kind(), "none");
    EXPECT_TRUE(link->currentStream()->isClosed());
    EXPECT_FALSE(link->send(Msg::ping, {}, {}));
    EXPECT_FALSE(link->sendText(Msg::clipText, "x"));
    {
        std::lock_guard<std::mutex> guard(link->sendLock());
        EXPECT_FALSE(link->sendLocked(Msg::ping, {}, {}));
    }
    auto receiving = receiveAsync(link);
    ASSERT_EQ(receiving.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(receiving.get());
    EXPECT_EQ(link->sentBytes(), 0);
}

TEST(LinkTest, KeysOfTheWrongSizeLeaveThatDirectionDead) {
    auto [near, far] = MemoryStream::pair();
    auto link = Link::init(near, "relay", Random::bytes(31), Random::bytes(32));
    EXPECT_FALSE(link->send(Msg::ping, {}, {}));
    EXPECT_TRUE(near->writes().empty());

    auto [near2, far2] = MemoryStream::pair();
    auto deaf = Link::init(near2, "relay", Random::bytes(32), Bytes{});
    ASSERT_TRUE(far2->write(Bytes(40, 0)));
    EXPECT_FALSE(deaf->receive());
    EXPECT_TRUE(near2->readTimeouts().empty());
}
