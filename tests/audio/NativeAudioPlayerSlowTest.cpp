// The program's own sound player on a private sound server: a tone's packets fed as they would
// arrive are heard at their pitch on the output, stopping closes the stream, and a server that
// goes away is told and played into again once it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "QXVell/audio/NativeAudioPlayer.h"
#include "QXVell/audio/PulseAudioOutput.h"
#include "tests/audio/AudioProbe.h"

namespace qxvell {
namespace {

constexpr int64_t kGuardMs = 60000;
// 2048 frames at 48 kHz.
constexpr int64_t kPacketUs = 42667;

using NativeAudioPlayerSlowTest = test::PulseServerTest;

// Streams that play into the server now.
size_t playing(const test::PulseServer& server) {
    std::string out;
    if (server.pactl({"list", "short", "sink-inputs"}, &out) != 0) return 0;
    std::istringstream lines(out);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
        if (!line.empty()) ++count;
    return count;
}

// Submits a tone's packets at the pace the host sends them, over and over, until destroyed.
class Feeder {
public:
    explicit Feeder(NativeAudioPlayer& player)
        : packets_(test::tonePackets(47)), thread_("test-feed", [this, &player] {
              for (size_t n = 0; !stop_.load(); ++n) {
                  player.submit(packets_[n % packets_.size()]);
                  std::this_thread::sleep_for(std::chrono::microseconds(kPacketUs));
              }
          }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    const std::vector<Bytes> packets_;
    NamedThread thread_;
};

struct States {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<bool> seen;
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::milliseconds(kGuardMs), [&] { return seen.size() >= count; });
    }
};

std::unique_ptr<NativeAudioPlayer> playerOn(const test::PulseServer& server, States& states) {
    NativeAudioPlayer::Environment env;
    env.output = [address = server.address()] { return std::make_unique<PulseAudioOutput>(address); };
    env.stateChanged = [&states](bool playing, const std::string&) {
        std::lock_guard<std::mutex> guard(states.lock);
        states.seen.push_back(playing);
        states.cv.notify_all();
    };
    return NativeAudioPlayer::start(std::move(env));
}

TEST_F(NativeAudioPlayerSlowTest, TheToneIsHeardAtItsPitchAndStoppingClosesTheStream) {
    States states;
    auto player = playerOn(*server, states);
    ASSERT_TRUE(player);
    auto heard = server->recorder("qxt_a.monitor");
    ASSERT_TRUE(heard);
    {
        Feeder feeder(*player);
        ASSERT_TRUE(states.waitFor(1));
        EXPECT_TRUE(states.seen[0]);
        const auto pitches = test::pitchesHeard(*heard, 15, kGuardMs);
        ASSERT_GE(pitches.size(), 15u);
        EXPECT_NEAR(test::median(pitches), 1000, 20) << ::testing::PrintToString(pitches);
        EXPECT_EQ(playing(*server), 1u);
    }
    player->stop();
    // The server hears of the closed stream on its own time.
    const int64_t due = Clock::ms() + kGuardMs;
    while (playing(*server) != 0 && Clock::ms() < due) sleepMs(20);
    EXPECT_EQ(playing(*server), 0u);
    EXPECT_LE(player->counters().opens, 1);
}

TEST_F(NativeAudioPlayerSlowTest, AServerThatWentAwayIsToldAndPlayedIntoAgainOnceBack) {
    States states;
    auto player = playerOn(*server, states);
    ASSERT_TRUE(player);
    Feeder feeder(*player);
    ASSERT_TRUE(states.waitFor(1));
    server->kill();
    ASSERT_TRUE(states.waitFor(2));
    EXPECT_FALSE(states.seen[1]);
    EXPECT_TRUE(test::waitForLog(log(), "[声音] 放不了对方的声音：", kGuardMs));
    ASSERT_TRUE(server->restart());
    ASSERT_TRUE(states.waitFor(3));
    EXPECT_TRUE(states.seen[2]);
    auto heard = server->recorder("qxt_a.monitor");
    ASSERT_TRUE(heard);
    const auto pitches = test::pitchesHeard(*heard, 5, kGuardMs);
    ASSERT_GE(pitches.size(), 5u);
    EXPECT_NEAR(test::median(pitches), 1000, 20) << ::testing::PrintToString(pitches);
}

}  // namespace
}  // namespace qxvell
