#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/ThreadNames.h"

using namespace qxvell;

TEST(DataTest, BigEndianRoundTrips) {
    Bytes b;
    Data::appendU64BE(b, 0x0001020304050607ull);
    EXPECT_EQ(b, (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Data::readU64BE(b, 0), 0x0001020304050607ull);

    Bytes c;
    Data::appendU16BE(c, 0x12345);  // only the low 16 bits
    Data::appendU8(c, 0x1ff);
    Data::appendU32BE(c, 0xdeadbeefcafeull);
    EXPECT_EQ(c, (Bytes{0x23, 0x45, 0xff, 0xbe, 0xef, 0xca, 0xfe}));
    EXPECT_EQ(Data::readU16BE(c, 0), 0x2345);
    EXPECT_EQ(Data::readU32BE(c, 3), 0xbeefcafeu);

    Bytes w(12, 0);
    Data::writeU16BE(w, 0xabcd, 0);
    Data::writeU32BE(w, 0x01020304, 2);
    Data::writeU64BE(w, 0x1112131415161718ull, 4);
    EXPECT_EQ(w, (Bytes{0xab, 0xcd, 1, 2, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
}

TEST(DataTest, OffsetsCountFromTheStartOfASlice) {
    Bytes parent(20);
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = uint8_t(i);
    ByteView slice = ByteView(parent).subspan(10);
    EXPECT_EQ(Data::readU8(slice, 0), 10);
    EXPECT_EQ(Data::readU16BE(slice, 1), 0x0b0c);
}

TEST(DataTest, OutOfRangeReadIsAProgrammingError) {
    Bytes b{1, 2, 3};
    EXPECT_DEATH(Data::readU32BE(b, 0), "");
    EXPECT_DEATH(Data::readU8(b, 3), "");
}

TEST(DataTest, Utf8TextReplacesInvalidSequences) {
    struct Case {
        Bytes in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0xff}, "\xEF\xBF\xBD"},
        {{'a', 0xC3, 0xA9, 'b'}, "a\xC3\xA9" "b"},
        {{0xE4, 0xB8}, "\xEF\xBF\xBD"},                       // truncated 3-byte sequence
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Data::utf8Text(c.in), c.out);

    Bytes text = Data::bytes("hello");
    EXPECT_EQ(Data::utf8Text(text, 5), "");
    EXPECT_EQ(Data::utf8Text(text, 1, 3), "ell");
}

TEST(HexTest, EncodeAndDecode) {
    EXPECT_EQ(Hex::encode(Bytes{0x00, 0x0a, 0xff}), "000aff");
    EXPECT_EQ(Hex::decode("0A0b"), (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(Hex::decode(""), Bytes{});
    EXPECT_FALSE(Hex::decode("abc"));
    EXPECT_FALSE(Hex::decode("0g"));
}

TEST(RandomTest, ValuesStayInTheirRanges) {
    const std::string h = Random::hex(16);
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Random::inRange(5, 5), 5);
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t v = Random::below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
        const int64_t r = Random::inRange(-3, 3);
        ASSERT_GE(r, -3);
        ASSERT_LE(r, 3);
    }
    EXPECT_EQ(seen.size(), 7u);
    (void)Random::inRange(INT64_MIN, INT64_MAX);  // the whole 64-bit range
    EXPECT_NE(Random::bytes(32), Random::bytes(32));
}

TEST(ClockTest, MonotonicAndSleepBounds) {
    int64_t last = Clock::ms();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = Clock::ms();
        ASSERT_GE(now, last);
        last = now;
    }
    const int64_t before = Clock::ms();
    sleepMs(0);
    sleepMs(-5);
    // A hang guard: a negative time taken as unsigned would sleep for weeks.
    EXPECT_LT(Clock::ms() - before, 5000);
    EXPECT_GT(Clock::unixSeconds(), 1'700'000'000);
}

TEST(LockedTest, FailingBodyLeavesTheHolderUnlocked) {
    Locked<int> value(1);
    EXPECT_THROW(value.withLock([](int&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
    value.set(5);
    EXPECT_EQ(value.get(), 5);
    EXPECT_EQ(value.withLock([](int& v) { return ++v; }), 6);
}

TEST(ThreadTest, NamesFollowTheFifteenByteRule) {
    EXPECT_EQ(threadName("log-rotate"), "log-rotate");
    EXPECT_EQ(threadName("qxvell-rudp-47000"), "rudp-47000");
    EXPECT_EQ(threadName("qxvell.relmove.flush"), "relmove.flush");
    EXPECT_EQ(threadName("tools-term-open-long-name"), "tools-term-open");
    EXPECT_EQ(threadName("qxvell-x"), "qxvell-x");
}

TEST(ThreadTest, StartThreadRunsTheBodyUnderItsName) {
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    startThread("qxvell-rudp-47000", [&] {
        std::lock_guard<std::mutex> lock(mu);
        seen = currentThreadName();
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "rudp-47000");
}

TEST(SerialQueueTest, ABlockMayDestroyItsOwnQueue) {
    auto owner = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("queue-self-end"));
    auto ran = std::make_shared<std::promise<void>>();
    (*owner)->async([owner, ran] {
        owner->reset();
        ran->set_value();
    });
    ASSERT_EQ(ran->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The worker outlives its queue until it has left the loop; only then is the test over.
    const auto threadGone = [] { return test::threadsNamed("queue-self-end") == 0; };
    for (int i = 0; i < 6000 && !threadGone(); ++i) sleepMs(5);
    EXPECT_TRUE(threadGone());
}

TEST(SerialQueueTest, RunsInOrderWithDelaysAndSync) {
    std::vector<int> order;
    {
        SerialQueue queue("qxvell.bridge");
        queue.asyncAfter(30, [&] { order.push_back(3); });
        queue.async([&] { order.push_back(1); });
        queue.async([&] { order.push_back(2); });
        std::string name;
        queue.sync([&] { name = currentThreadName(); });
        EXPECT_EQ(name, "qxvell.bridge");
        // Waits on the queue's own clock for the delayed block.
        for (int i = 0; i < 3000; ++i) {
            bool done = false;
            queue.sync([&] {
                done = order.size() == 3;
                queue.sync([] {});  // nested sync runs inline
            });
            if (done) break;
            sleepMs(5);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
