#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>
#if defined(QXVELL_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/host/WebSocketFrame.h"
#include "LoopbackPair.h"

namespace qxvell {
namespace {

// A client frame as a browser would send it (masked unless asked otherwise).
Bytes clientFrame(uint8_t first, ByteView payload, bool masked = true, bool longLength = false) {
    Bytes out{first};
    const uint8_t mask = masked ? 0x80 : 0;
    if (longLength) {
        out.push_back(mask | 127);
        Data::appendU64BE(out, payload.size());
    } else if (payload.size() <= 125) {
        out.push_back(mask | uint8_t(payload.size()));
    } else if (payload.size() <= 65535) {
        out.push_back(mask | 126);
        Data::appendU16BE(out, payload.size());
    } else {
        out.push_back(mask | 127);
        Data::appendU64BE(out, payload.size());
    }
    const std::array<uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
    Bytes body(payload.begin(), payload.end());
    if (masked) {
        out.insert(out.end(), key.begin(), key.end());
        WebSocketFrame::unmask(body, key);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(WebSocketFrame, HandshakeAcceptOfTheRfcSampleKey) {
    EXPECT_EQ(WebSocketFrame::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, StandardBase64WithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
    for (auto& [in, out] : cases) {
        EXPECT_EQ(Base64::encode(Data::view(in)), out) << in;
        EXPECT_EQ(Base64::decode(out), Data::bytes(in)) << out;
    }
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v"}) EXPECT_FALSE(Base64::decode(bad)) << bad;
}

TEST(WebSocketFrame, BinaryHeaderGrowsWithTheLength) {
    struct Case {
        size_t length;
        Bytes head;
    };
    const Case cases[] = {{125, {0x82, 125}},
                          {126, {0x82, 0x7E, 0x00, 0x7E}},
                          {65535, {0x82, 0x7E, 0xFF, 0xFF}},
                          {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}}};
    for (const Case& c : cases) {
        const Bytes frame = WebSocketFrame::binary(Bytes(c.length, 0xAB));
        ASSERT_EQ(frame.size(), c.length + c.head.size()) << c.length;
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + c.head.size()), c.head) << c.length;
        EXPECT_EQ(WebSocketFrame::binaryHead(c.length), c.head) << c.length;
    }
}

TEST(WebSocketFrame, HeadParserWaitsForEveryByteAndRefusesOversizedFrames) {
    const Bytes frame = clientFrame(0x82, Bytes(300, 1));
    for (size_t n = 0; n < 8; ++n)
        EXPECT_EQ(WebSocketFrame::parseHead(ByteView(frame).first(n)).status, WebSocketFrame::HeadStatus::incomplete);
    auto r = WebSocketFrame::parseHead(frame);
    ASSERT_EQ(r.status, WebSocketFrame::HeadStatus::complete);
    EXPECT_EQ(r.head.length, 300u);
    EXPECT_EQ(r.head.size, 8u);
    EXPECT_TRUE(r.head.masked && r.head.fin);

    Bytes big{0x82, 127};
    Data::appendU64BE(big, 8388609);
    EXPECT_EQ(WebSocketFrame::parseHead(big).status, WebSocketFrame::HeadStatus::tooLong);
    Bytes limit{0x82, 127};
    Data::appendU64BE(limit, 8388608);
    EXPECT_EQ(WebSocketFrame::parseHead(limit).status, WebSocketFrame::HeadStatus::complete);
}

class WebSocketConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = test::LoopbackPair::open();
        ASSERT_TRUE(pair.server && pair.client);
        ws = WebSocketConn::create(pair.server);
    }
    void TearDown() override {
        if (ws) ws->close();
    }
    void clientSend(const Bytes& b) { ASSERT_TRUE(pair.client->write(b)); }
    Bytes clientRead(size_t n) { return pair.client->readExact(n, 5000).value_or(Bytes{}); }

    test::LoopbackPair pair;
    std::shared_ptr<WebSocketConn> ws;
};

TEST_F(WebSocketConnTest, MaskedAndUnmaskedFramesGiveTheirPayload) {
    const Bytes hello = Data::bytes("hello");
    clientSend(clientFrame(0x82, hello, true));
    clientSend(clientFrame(0x82, hello, false));
    clientSend(clientFrame(0x83, hello, true));  // a reserved opcode counts as data
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws->receive(5000), hello);
}

TEST_F(WebSocketConnTest, FragmentsJoinAndAnInterleavedPingIsAnsweredWithItsPayload) {
    clientSend(clientFrame(0x01, Data::bytes("ab")));
    clientSend(clientFrame(0x89, Data::bytes("pp")));
    clientSend(clientFrame(0x00, Data::bytes("cd")));
    clientSend(clientFrame(0x80, Data::bytes("ef")));
    EXPECT_EQ(ws->receive(5000), Data::bytes("abcdef"));
    EXPECT_EQ(clientRead(4), (Bytes{0x8A, 0x02, 'p', 'p'}));
}

TEST_F(WebSocketConnTest, PongCarriesAtMost125BytesOfThePing) {
    clientSend(clientFrame(0x89, Bytes(200, 7)));
    clientSend(clientFrame(0x82, Data::bytes("x")));
    EXPECT_EQ(ws->receive(5000), Data::bytes("x"));
    Bytes expected{0x8A, 125};
    expected.insert(expected.end(), 125, 7);
    EXPECT_EQ(clientRead(127), expected);
}

TEST_F(WebSocketConnTest, EightMebibytesIsTheLargestFrame) {
    const Bytes big = clientFrame(0x82, Bytes(8388608, 3), true, true);
    std::thread sender([&] { clientSend(big); });
    auto got = ws->receive(5000);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 8388608u);

    Bytes over{0x82, 0x80 | 127};
    Data::appendU64BE(over, 8388609);
    clientSend(over);
    EXPECT_EQ(ws->receive(5000), std::nullopt);
}

TEST_F(WebSocketConnTest, AMessageBeyondSixteenMebibytesIsClosedWith1009) {
    // Three fragments of 6 MiB, each a legal frame; the third takes the message past the limit.
    const Bytes part(6 * 1048576, 5);
    std::thread sender([&] {
        pair.client->write(clientFrame(0x02, part));
        pair.client->write(clientFrame(0x00, part));
        pair.client->write(clientFrame(0x80, part));
    });
    EXPECT_EQ(ws->receive(5000), std::nullopt);
    EXPECT_TRUE(ws->isClosed());
    Bytes closing;
    while (closing.size() < 4) {
        auto got = pair.client->read(4 - closing.size(), 5000);
        if (!got || got->empty()) break;
        closing.insert(closing.end(), got->begin(), got->end());
    }
    EXPECT_EQ(closing, (Bytes{0x88, 0x02, 0x03, 0xF1}));
    pair.client->close();
    sender.join();

    // Right at the limit is still one message.
    auto fresh = test::LoopbackPair::open();
    ASSERT_TRUE(fresh.server && fresh.client);
    auto conn = WebSocketConn::create(fresh.server);
    const Bytes half(WebSocketConn::kMaxMessageBytes / 2, 6);
    std::thread whole([&] {
        fresh.client->write(clientFrame(0x02, half, true, true));
        fresh.client->write(clientFrame(0x80, half, true, true));
    });
    auto got = conn->receive(5000);
    whole.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), WebSocketConn::kMaxMessageBytes);
    conn->close();
}

#if defined(QXVELL_ASAN)
TEST_F(WebSocketConnTest, AnAnnouncedLengthTakesNoMemoryUntilItsBytesArrive) {
    // Eight heads announcing 8 MiB each, with a handful of bytes behind them.
    std::vector<test::LoopbackPair> pairs;
    std::vector<std::shared_ptr<WebSocketConn>> conns;
    std::vector<std::thread> readers;
    const size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 8; ++i) {
        pairs.push_back(test::LoopbackPair::open());
        ASSERT_TRUE(pairs.back().server && pairs.back().client);
        conns.push_back(WebSocketConn::create(pairs.back().server));
        Bytes head{0x82, 127};
        Data::appendU64BE(head, 8388608);
        head.insert(head.end(), 16, 1);
        ASSERT_TRUE(pairs.back().client->write(head));
    }
    for (auto& conn : conns) readers.emplace_back([conn] { conn->receive(5000); });
    sleepMs(300);  // every reader is in its payload wait by now
    const size_t during = __sanitizer_get_current_allocated_bytes();
    for (auto& conn : conns) conn->close();
    for (auto& reader : readers) reader.join();
    EXPECT_LT(during - std::min(during, before), size_t(8) * 1048576) << "memory taken on the heads' word";
}
#endif

TEST_F(WebSocketConnTest, CloseFrameIsAnsweredAndEndsTheConnection) {
    clientSend(clientFrame(0x88, {}));
    EXPECT_EQ(ws->receive(5000), std::nullopt);
    EXPECT_EQ(clientRead(2), (Bytes{0x88, 0x00}));
    EXPECT_TRUE(ws->isClosed());
    EXPECT_EQ(pair.client->read(16, 5000), std::nullopt);  // shut down: end of stream
    EXPECT_FALSE(ws->send(Data::bytes("late")));
}

TEST_F(WebSocketConnTest, QuietWaitGivesEmptyBytesAndEndOfStreamGivesNothing) {
    EXPECT_EQ(ws->receive(50), Bytes{});
    pair.client->close();
    EXPECT_EQ(ws->receive(5000), std::nullopt);
    EXPECT_TRUE(ws->isClosed());
}

TEST_F(WebSocketConnTest, HeadSplitAcrossAQuietWaitStaysInStep) {
    const Bytes frame = clientFrame(0x82, Data::bytes("whole"));
    clientSend(Bytes(frame.begin(), frame.begin() + 1));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        clientSend(Bytes(frame.begin() + 1, frame.end()));
        clientSend(clientFrame(0x82, Data::bytes("next")));
    });
    // The caller's wait is far shorter than the gap inside the head.
    EXPECT_EQ(ws->receive(100), Data::bytes("whole"));
    late.join();
    EXPECT_EQ(ws->receive(5000), Data::bytes("next"));
}

TEST_F(WebSocketConnTest, SendsUnmaskedBinaryFramesAndCloseIsIdempotent) {
    ASSERT_TRUE(ws->send(Bytes(126, 9)));
    const Bytes got = clientRead(130);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x82, 0x7E, 0x00, 0x7E}));
    ws->close();
    ws->close();
    EXPECT_TRUE(ws->isClosed());
    EXPECT_FALSE(ws->sendBinary(Data::bytes("x"), 250));
    EXPECT_FALSE(ws->mediaWriter()->enqueue(Data::bytes("x")));
}

TEST_F(WebSocketConnTest, MediaReachesTheClientInOrder) {
    for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(ws->mediaWriter()->enqueue(Bytes(1000, i)));
    for (uint8_t i = 0; i < 20; ++i) {
        const Bytes frame = clientRead(1004);
        ASSERT_EQ(frame.size(), 1004u);
        EXPECT_EQ(frame[4], i);
    }
    // A shared frame with the 64-bit length: head and payload written side by side arrive as
    // one frame, twice from the same buffer.
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
    const auto shared = std::make_shared<const Bytes>(big);
    ASSERT_TRUE(ws->mediaWriter()->enqueue(shared));
    ASSERT_TRUE(ws->mediaWriter()->enqueue(shared));
    for (int n = 0; n < 2; ++n) {
        const Bytes frame = clientRead(70010);
        ASSERT_EQ(frame.size(), 70010u);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 10), WebSocketFrame::binaryHead(70000));
        EXPECT_TRUE(std::equal(big.begin(), big.end(), frame.begin() + 10));
    }
}

}  // namespace
}  // namespace qxvell
