#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/MediaWriter.h"

namespace qxvell {
namespace {

// A writer whose worker can be held still, with a clock the test moves and a send it controls.
class MediaWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        worker = std::make_shared<SerialQueue>("qxvell.media-write");
        writer = MediaWriter::create(
            worker,
            [this](ByteView m) {
                if (stopDuringSend) writer->stop();
                std::unique_lock<std::mutex> lock(mu);
                if (duringSend) duringSend();
                sentAt.push_back(m.data());
                sent.push_back(Bytes(m.begin(), m.end()));
                now += sendTakesMs;
                cv.notify_all();
                return sendSucceeds.load();
            },
            [this] { aborts++; }, [this] { return now.load(); });
    }
    void TearDown() override {
        // The worker may still be finishing a drain that calls back into this fixture.
        release();
        settle();
        writer.reset();
        worker.reset();
    }

    // Keeps the worker busy until release, so that nothing is drained meanwhile.
    void hold() {
        worker->async([this] {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [this] { return released; });
        });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu);
            released = true;
        }
        cv.notify_all();
    }
    bool waitSent(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= n; });
    }
    // Waits until the worker has run everything queued before this call.
    void settle() { worker->sync([] {}); }

    std::shared_ptr<SerialQueue> worker;
    std::shared_ptr<MediaWriter> writer;
    std::atomic<int64_t> now{1000};
    std::atomic<int64_t> sendTakesMs{0};
    std::atomic<bool> sendSucceeds{true};
    std::atomic<bool> stopDuringSend{false};
    std::atomic<int> aborts{0};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<Bytes> sent;
    std::vector<const uint8_t*> sentAt;  // where each sent message lay
    std::function<void()> duringSend;    // runs inside send, under mu
};

TEST_F(MediaWriterTest, FreshStatistics) {
    EXPECT_EQ(writer->stats(), JSON::Value::object({{"queuedBytes", 0},
                                                    {"queuedMessages", 0},
                                                    {"oldestMs", 0},
                                                    {"writeMsMax", 0},
                                                    {"ageMsMax", 0},
                                                    {"stopped", false}}));
}

TEST_F(MediaWriterTest, DeliversInOrder) {
    for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(writer->enqueue(Bytes{i}));
    ASSERT_TRUE(waitSent(10));
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(sent[i], Bytes{i});
    EXPECT_EQ(aborts, 0);
}

TEST_F(MediaWriterTest, ASharedFrameIsWrittenFromTheCallersBuffer) {
    const auto frame = std::make_shared<const Bytes>(Bytes(100000, 7));
    ASSERT_TRUE(writer->enqueue(frame));
    ASSERT_TRUE(writer->enqueue(frame));
    ASSERT_TRUE(waitSent(2));
    EXPECT_EQ(sentAt[0], frame->data());
    EXPECT_EQ(sentAt[1], frame->data());
    EXPECT_FALSE(writer->enqueue(MediaWriter::Message()));
    EXPECT_EQ(aborts, 0);
}

// The worker takes everything waiting at once; each message still counts as waiting (limits,
// statistics, age) until its own write starts.
TEST_F(MediaWriterTest, MessagesTakenTogetherWaitUntilTheirOwnWrite) {
    hold();
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(writer->enqueue(Bytes(10, i)));
    std::vector<JSON::Value> seen;
    duringSend = [&] { seen.push_back(writer->stats()); };
    release();
    ASSERT_TRUE(waitSent(3));
    settle();
    ASSERT_EQ(seen.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(JSON::int_(seen[size_t(i)], "queuedMessages", -1), 2 - i) << i;
        EXPECT_EQ(JSON::int_(seen[size_t(i)], "queuedBytes", -1), 10 * (2 - i)) << i;
    }
    EXPECT_EQ(aborts, 0);
}

TEST_F(MediaWriterTest, AMessageThatAgesBehindASlowWriteIsNotSent) {
    hold();
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    ASSERT_TRUE(writer->enqueue(Bytes{2}));
    ASSERT_TRUE(writer->enqueue(Bytes{3}));
    sendTakesMs = 250;  // the first write leaves the other two 250 ms old
    release();
    ASSERT_TRUE(waitSent(1));
    settle();
    EXPECT_EQ(sent, std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(JSON::int_(writer->stats(), "queuedMessages", -1), 0);
    EXPECT_FALSE(writer->enqueue(Bytes{4}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, StopEndsATakenBatchAfterTheWriteUnderWay) {
    hold();
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(writer->enqueue(Bytes{i}));
    stopDuringSend = true;
    release();
    ASSERT_TRUE(waitSent(1));
    settle();
    EXPECT_EQ(sent, std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(aborts, 0);
}

TEST_F(MediaWriterTest, MessagesInTheWorkersHandsCountTowardTheLimits) {
    std::promise<void> entered, open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> first{true};
    // However the test ends: open the gate (the worker waits there holding mu) and let the
    // worker finish with this scope's objects.
    const std::shared_ptr<void> opener(nullptr, [&](void*) {
        open.set_value();
        release();
        settle();
    });
    duringSend = [&] {
        if (!first.exchange(false)) return;
        entered.set_value();
        gate.wait();
    };
    hold();
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(writer->enqueue(Bytes{i}));
    release();
    entered.get_future().wait();  // all three taken, the first being written
    for (int i = 0; i < 254; ++i) ASSERT_TRUE(writer->enqueue(Bytes{1})) << i;
    EXPECT_EQ(JSON::int_(writer->stats(), "queuedMessages", -1), 256);
    EXPECT_FALSE(writer->enqueue(Bytes{1}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, The257thWaitingMessageResetsOnce) {
    hold();
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(writer->enqueue(Bytes{1})) << i;
    EXPECT_FALSE(writer->enqueue(Bytes{1}));
    EXPECT_EQ(aborts, 1);
    EXPECT_FALSE(writer->enqueue(Bytes{1}));
    EXPECT_EQ(aborts, 1);
    release();
    settle();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(JSON::bool_(writer->stats(), "stopped", false), true);
}

TEST_F(MediaWriterTest, OneByteOverEightMebibytesResets) {
    hold();
    ASSERT_TRUE(writer->enqueue(Bytes(8388608, 0)));
    EXPECT_FALSE(writer->enqueue(Bytes(1, 0)));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, AMessageOverEightMebibytesNeverFits) {
    EXPECT_FALSE(writer->enqueue(Bytes(8388609, 0)));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, OldestWaiting250MsResetsOnTheNextEnqueue) {
    hold();
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    now += 249;
    ASSERT_TRUE(writer->enqueue(Bytes{2}));
    EXPECT_EQ(JSON::int_(writer->stats(), "oldestMs", 0), 249);
    now += 1;
    EXPECT_FALSE(writer->enqueue(Bytes{3}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, AnItemThatAgedInTheQueueIsNotSent) {
    hold();
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    now += 250;
    release();
    settle();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(JSON::int_(writer->stats(), "ageMsMax", 0), 250);
}

TEST_F(MediaWriterTest, StopNeverAborts) {
    writer->stop();
    EXPECT_FALSE(writer->enqueue(Bytes{1}));
    EXPECT_FALSE(writer->enqueue(Bytes(8388609, 0)));
    EXPECT_EQ(aborts, 0);
}

TEST_F(MediaWriterTest, AFailedSendAfterStopDoesNotAbort) {
    sendSucceeds = false;
    stopDuringSend = true;
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    ASSERT_TRUE(waitSent(1));
    settle();
    EXPECT_EQ(aborts, 0);
}

TEST_F(MediaWriterTest, AFailedSendAbortsOnce) {
    sendSucceeds = false;
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    ASSERT_TRUE(waitSent(1));
    settle();
    EXPECT_EQ(aborts, 1);
    EXPECT_FALSE(writer->enqueue(Bytes{2}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(MediaWriterTest, SlowestWriteIsKept) {
    sendTakesMs = 120;
    ASSERT_TRUE(writer->enqueue(Bytes{1}));
    ASSERT_TRUE(waitSent(1));
    settle();
    sendTakesMs = 5;
    ASSERT_TRUE(writer->enqueue(Bytes{2}));
    ASSERT_TRUE(waitSent(2));
    settle();
    EXPECT_EQ(JSON::int_(writer->stats(), "writeMsMax", 0), 120);
}

}  // namespace
}  // namespace qxvell
