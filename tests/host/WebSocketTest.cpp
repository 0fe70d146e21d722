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

TEST_F(WebSocketConnTest, MaskedFramesGiveTheirPayload) {
    const Bytes hello = Data::bytes("hello");
    clientSend(clientFrame(0x82, hello));
    clientSend(clientFrame(0x81, hello));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ws->receive(5000), hello);
}

// Each frame the protocol forbids a client, sent after a good message, and the close code it gets.
TEST(WebSocketStrict, ForbiddenFramesCloseWithTheirCode) {
    const Bytes none;
    const Bytes big(126, 'p');
    auto join = [](std::initializer_list<Bytes> frames) {
        Bytes out;
        for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    auto closeWith = [](uint16_t code, std::string_view reason = "") {
        Bytes p{uint8_t(code >> 8), uint8_t(code)};
        p.insert(p.end(), reason.begin(), reason.end());
        return p;
    };
    struct Case {
        const char* what;
        Bytes frames;
        uint16_t code;  // 0: an empty close
    };
    const Case cases[] = {
        {"RSV1", clientFrame(0xC2, Data::bytes("x")), 1002},
        {"RSV2", clientFrame(0xA2, Data::bytes("x")), 1002},
        {"RSV3", clientFrame(0x92, Data::bytes("x")), 1002},
        {"RSV on a ping", clientFrame(0xC9, none), 1002},
        {"opcode 3", clientFrame(0x83, Data::bytes("x")), 1002},
        {"opcode 7", clientFrame(0x87, none), 1002},
        {"opcode 11", clientFrame(0x8B, none), 1002},
        {"opcode 15", clientFrame(0x8F, none), 1002},
        {"continuation without a start", clientFrame(0x80, Data::bytes("x")), 1002},
        {"unfinished continuation without a start", clientFrame(0x00, Data::bytes("x")), 1002},
        {"new message inside an open one", join({clientFrame(0x02, Data::bytes("a")), clientFrame(0x82, none)}), 1002},
        {"new text inside an open one", join({clientFrame(0x01, Data::bytes("a")), clientFrame(0x81, none)}), 1002},
        {"unmasked binary", clientFrame(0x82, Data::bytes("x"), false), 1002},
        {"unmasked ping", clientFrame(0x89, none, false), 1002},
        {"fragmented ping", clientFrame(0x09, Data::bytes("p")), 1002},
        {"fragmented close", clientFrame(0x08, none), 1002},
        {"ping of 126 bytes", clientFrame(0x89, big), 1002},
        {"pong of 126 bytes", clientFrame(0x8A, big), 1002},
        {"close with one byte", clientFrame(0x88, Bytes{0x03}), 1002},
        {"close code 999", clientFrame(0x88, closeWith(999)), 1002},
        {"close code 1004", clientFrame(0x88, closeWith(1004)), 1002},
        {"close code 1005", clientFrame(0x88, closeWith(1005)), 1002},
        {"close code 1006", clientFrame(0x88, closeWith(1006)), 1002},
        {"close code 1015", clientFrame(0x88, closeWith(1015)), 1002},
        {"close code 2000", clientFrame(0x88, closeWith(2000)), 1002},
        {"close code 5000", clientFrame(0x88, closeWith(5000)), 1002},
        {"close reason not UTF-8", clientFrame(0x88, closeWith(1000, "\xff")), 1007},
        {"text not UTF-8", clientFrame(0x81, Data::bytes("ok\xc3")), 1007},
        {"text with a surrogate", clientFrame(0x81, Data::bytes("\xed\xa0\x80")), 1007},
        {"text with an overlong slash", clientFrame(0x81, Data::bytes("\xc0\xaf")), 1007},
        {"text past U+10FFFF", clientFrame(0x81, Data::bytes("\xf4\x90\x80\x80")), 1007},
        {"text cut in its last fragment",
         join({clientFrame(0x01, Data::bytes("\xe2\x82")), clientFrame(0x80, Data::bytes("\xac\xe2"))}), 1007},
        {"bad byte in a middle fragment",
         join({clientFrame(0x01, Data::bytes("a")), clientFrame(0x00, Data::bytes("\xff")),
               clientFrame(0x80, Data::bytes("b"))}), 1007},
        // Allowed, for contrast: the answers a well-behaved client gets.
        {"close 1000 is echoed", clientFrame(0x88, closeWith(1000, "bye")), 1000},
        {"close 4000 is echoed", clientFrame(0x88, closeWith(4000)), 4000},
        {"empty close", clientFrame(0x88, none), 0},
    };
    for (const Case& c : cases) {
        auto pair = test::LoopbackPair::open();
        ASSERT_TRUE(pair.server && pair.client);
        auto ws = WebSocketConn::create(pair.server);
        ASSERT_TRUE(pair.client->write(clientFrame(0x82, Data::bytes("fine"))));
        ASSERT_TRUE(pair.client->write(c.frames));
        EXPECT_EQ(ws->receive(5000), Data::bytes("fine")) << c.what;
        EXPECT_EQ(ws->receive(5000), std::nullopt) << c.what;
        EXPECT_TRUE(ws->isClosed()) << c.what;
        const Bytes expected = c.code ? Bytes{0x88, 0x02, uint8_t(c.code >> 8), uint8_t(c.code)} : Bytes{0x88, 0x00};
        EXPECT_EQ(pair.client->readExact(expected.size(), 5000), expected) << c.what;
        EXPECT_EQ(pair.client->read(16, 5000), std::nullopt) << c.what;  // nothing after the close
        ws->close();
    }
}

TEST(WebSocketStrict, TextMayCutACharacterBetweenFragments) {
    auto pair = test::LoopbackPair::open();
    ASSERT_TRUE(pair.server && pair.client);
    auto ws = WebSocketConn::create(pair.server);
    // "€😀" split inside both characters, with a ping in between.
    ASSERT_TRUE(pair.client->write(clientFrame(0x01, Data::bytes("\xe2\x82"))));
    ASSERT_TRUE(pair.client->write(clientFrame(0x89, Data::bytes("p"))));
    ASSERT_TRUE(pair.client->write(clientFrame(0x00, Data::bytes("\xac\xf0\x9f"))));
    ASSERT_TRUE(pair.client->write(clientFrame(0x80, Data::bytes("\x98\x80"))));
    // Binary messages are not text: any bytes.
    ASSERT_TRUE(pair.client->write(clientFrame(0x82, Data::bytes("\xff\xc0"))));
    EXPECT_EQ(ws->receive(5000), Data::bytes("\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_EQ(ws->receive(5000), Data::bytes("\xff\xc0"));
    EXPECT_FALSE(ws->isClosed());
    ws->close();
}

TEST(WebSocketStrict, ControlPayloadsCountTowardTheBudget) {
    // A budget with no room beyond each message's free allowance: a message that fills the
    // allowance leaves no room for a ping's payload in the middle of it.
    auto budget = std::make_shared<WebSocketBudget>(0);
    auto pair = test::LoopbackPair::open();
    ASSERT_TRUE(pair.server && pair.client);
    auto ws = WebSocketConn::create(pair.server, {}, budget);
    ASSERT_TRUE(pair.client->write(clientFrame(0x02, Bytes(WebSocketBudget::kFreeBytes, 1))));
    ASSERT_TRUE(pair.client->write(clientFrame(0x89, Data::bytes("ping"))));
    EXPECT_EQ(ws->receive(5000), std::nullopt);
    EXPECT_EQ(pair.client->readExact(4, 5000), (Bytes{0x88, 0x02, 0x03, 0xF1}));
    EXPECT_EQ(budget->held(), 0u);
    ws->close();
}

TEST_F(WebSocketConnTest, FragmentsJoinAndAnInterleavedPingIsAnsweredWithItsPayload) {
    clientSend(clientFrame(0x01, Data::bytes("ab")));
    clientSend(clientFrame(0x89, Data::bytes("pp")));
    clientSend(clientFrame(0x00, Data::bytes("cd")));
    clientSend(clientFrame(0x80, Data::bytes("ef")));
    EXPECT_EQ(ws->receive(5000), Data::bytes("abcdef"));
    EXPECT_EQ(clientRead(4), (Bytes{0x8A, 0x02, 'p', 'p'}));
}

TEST_F(WebSocketConnTest, PongCarriesTheWhole125BytesOfThePing) {
    clientSend(clientFrame(0x89, Bytes(125, 7)));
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
