#pragma once
// What a capture's sink received, as the audio tests look at it, and the sound servers they run against.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "QXVell/audio/AACEncoder.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"

namespace qxvell::test {

struct ReceivedGroup {
    Bytes bytes;
    uint32_t stamp = 0;
    int64_t at = 0;  // Clock::ms when it came
};

// Sound packets as viewers receive them, [1][stamp u32][two ADTS frames], of a tone at half scale
// from the program's own encoder: 2048 frames (about 43 ms) each.
inline std::vector<Bytes> tonePackets(size_t count, double hz = 1000) {
    std::vector<Bytes> packets;
    auto encoder = AACEncoder::create(
        128,
        [&](ByteView group, uint32_t stamp) {
            Bytes body{1};
            Data::appendU32BE(body, stamp);
            body.insert(body.end(), group.begin(), group.end());
            packets.push_back(std::move(body));
        },
        48000);
    if (!encoder) return packets;
    std::vector<float> chunk(1920);
    for (size_t n = 0; packets.size() < count; ++n) {
        for (size_t i = 0; i < chunk.size() / 2; ++i) {
            const double t = double(n * chunk.size() / 2 + i) / 48000;
            chunk[2 * i] = chunk[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * hz * t));
        }
        encoder->push(chunk, double(n) * 20);
    }
    packets.resize(count);
    return packets;
}

// The pitch of each loud tenth of a second a recorder hears, until `count` were loud or the guard
// passed.
inline std::vector<double> pitchesHeard(PulseServer::Recorder& recorder, size_t count, int64_t guardMs) {
    std::vector<double> pitches;
    std::vector<float> piece;
    const int64_t due = Clock::ms() + guardMs;
    while (pitches.size() < count && Clock::ms() < due && recorder.read(piece, PulseServer::kRate / 10)) {
        float peak = 0;
        for (float v : piece) peak = std::max(peak, std::fabs(v));
        if (peak > 0.05f) pitches.push_back(spectralPeak(piece, PulseServer::kRate, 500, 2000));
    }
    return pitches;
}

// The middle value (a piece with a gap in it measures wrong); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Decoded alone, a group's second frame is whole: its loudest sample tells sound from silence.
inline bool audible(const Bytes& group) {
    const DecodedAudio d = decodeAdts(group);
    if (!d.ok) return false;
    float peak = 0;
    for (size_t i = d.samples.size() / 2; i < d.samples.size(); ++i) peak = std::max(peak, std::fabs(d.samples[i]));
    return peak > 0.05f;
}

class GroupProbe {
public:
    std::function<void(ByteView, uint32_t)> sink() {
        return [this](ByteView g, uint32_t stamp) {
            std::lock_guard<std::mutex> guard(lock_);
            groups_.push_back({Bytes(g.begin(), g.end()), stamp, Clock::ms()});
            cv_.notify_all();
        };
    }
    std::vector<ReceivedGroup> groups() const {
        std::lock_guard<std::mutex> guard(lock_);
        return groups_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return groups_.size();
    }
    // True once a group at index `from` or later satisfies `pred`.
    bool waitFor(size_t from, const std::function<bool(const ReceivedGroup&)>& pred, int64_t timeoutMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < groups_.size(); ++i)
                if (pred(groups_[i])) return true;
            return false;
        });
    }
    // True once no group has come for quietMs.
    bool waitQuiet(int64_t quietMs, int64_t timeoutMs) {
        const int64_t due = Clock::ms() + timeoutMs;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            const int64_t last = groups_.empty() ? 0 : groups_.back().at;
            const int64_t now = Clock::ms();
            if (now - last >= quietMs && now - startedAt_ >= quietMs) return true;
            if (now >= due) return false;
            cv_.wait_for(guard, std::chrono::milliseconds(std::min(quietMs - (now - last), due - now) + 1));
        }
    }
    Bytes all() const {
        std::lock_guard<std::mutex> guard(lock_);
        Bytes out;
        for (const auto& g : groups_) out.insert(out.end(), g.bytes.begin(), g.bytes.end());
        return out;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::vector<ReceivedGroup> groups_;
    const int64_t startedAt_ = Clock::ms();
};

// Plays a sound over and over into an output until it is destroyed (or the output goes away).
class LoopingPlayer {
public:
    LoopingPlayer(const PulseServer& server, const std::string& sink, std::vector<float> sound)
        : player_(server.player(sink)), thread_("test-play", [this, sound = std::move(sound)] {
              while (!stop_.load() && player_ && player_->write(sound)) {
              }
          }) {}
    ~LoopingPlayer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return player_ != nullptr; }

private:
    std::atomic<bool> stop_{false};
    std::unique_ptr<PulseServer::Player> player_;
    NamedThread thread_;
};

// True once the log holds `text`.
inline bool waitForLog(const std::filesystem::path& log, const std::string& text, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (readFile(log).find(text) == std::string::npos) {
        if (Clock::ms() > due) return false;
        sleepMs(20);
    }
    return true;
}

// A socket that takes connections and never answers: a sound server that hangs.
class SilentServer {
public:
    explicit SilentServer(const std::filesystem::path& path) : path_(path.string()) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool ok() const { return ok_; }
    std::string address() const { return "unix:" + path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// A private sound server and a log file for each test.
class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = PulseServer::start();
        ASSERT_TRUE(server) << "the sound server did not start";
        Log::setPath(log().string());
    }
    void TearDown() override { Log::resetForTesting(); }
    std::filesystem::path log() const { return dir / "log.txt"; }

    TempDir dir;
    std::unique_ptr<PulseServer> server;
};

}  // namespace qxvell::test
