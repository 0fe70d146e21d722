#pragma once
// Fakes for screen-stream tests: a scripted codec library, and picture sources the test feeds
// (the primary grab, and the lock-screen fallback) with a fixture that opens a stream on them.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "QXVell/capture/EncoderBackend.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {
namespace {

// A codec library whose hardware tiers open (or not) and whose sessions fail, drop or answer late
// as the test says.
class ScriptedBackend : public EncoderBackend {
public:
    struct Shared {
        std::mutex lock;
        bool hardware = true, hevc = true;
        bool hevcOpens = true;
        int hardwareErrors = 0;  // sends a hardware session refuses
        int softwareErrors = 0;
        int lateBy = 0;  // outputs held back for this many later looks
        std::vector<std::string> opened;  // encoder names in opening order
        std::vector<EncoderSetup> setups;  // and what each was opened with
        int maxHeld = 0;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    class Session : public EncoderSession {
    public:
        Session(std::shared_ptr<Shared> s, bool hw, bool hevc) : s_(std::move(s)), hw_(hw), hevc_(hevc) {}
        int send(const std::shared_ptr<const Nv12Frame>&, int64_t, bool key) override {
            std::lock_guard<std::mutex> guard(s_->lock);
            int& errors = hw_ ? s_->hardwareErrors : s_->softwareErrors;
            if (errors > 0) {
                --errors;
                return -5;
            }
            const uint8_t type = hevc_ ? static_cast<uint8_t>((key ? 19 : 1) << 1) : static_cast<uint8_t>(key ? 0x65 : 0x41);
            held_.push_back({Bytes{0, 0, 1, type, 0xAA, 0xBB}, key, s_->lateBy});
            s_->maxHeld = std::max(s_->maxHeld, static_cast<int>(held_.size()));
            return 0;
        }
        EncoderOutput receive() override {
            std::lock_guard<std::mutex> guard(s_->lock);
            EncoderOutput out;
            if (held_.empty()) return out;
            if (held_.front().wait > 0) {
                --held_.front().wait;
                return out;
            }
            out.kind = EncoderOutput::Kind::packet;
            out.data = held_.front().data;
            out.keyframe = held_.front().key;
            held_.pop_front();
            return out;
        }
        void setRate(int64_t, int64_t, int64_t) override {}
        bool hardware() const override { return hw_; }

    private:
        struct Held {
            Bytes data;
            bool key;
            int wait;
        };
        std::shared_ptr<Shared> s_;
        bool hw_, hevc_;
        std::deque<Held> held_;
    };

    std::unique_ptr<EncoderSession> open(const EncoderTier& tier, const EncoderSetup& setup, int& status,
                                         std::string&) override {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (tier.hardware && (!shared->hardware || (setup.hevc && !shared->hevcOpens))) {
            status = -38;
            return nullptr;
        }
        shared->opened.push_back(tier.encoder + " " + std::to_string(setup.width) + "x" + std::to_string(setup.height));
        shared->setups.push_back(setup);
        return std::make_unique<Session>(shared, tier.hardware, setup.hevc);
    }
    bool hardwareAvailable(bool hevc) override {
        std::lock_guard<std::mutex> guard(shared->lock);
        return hevc ? shared->hevc : shared->hardware;
    }
};

// The test's picture source: it records the size asked for and pushes frames on demand.
struct FedSource : X11ScreenStream::Source {
    struct State {
        std::mutex lock;
        X11ScreenStream::Setup setup;
        X11ScreenStream::Target target;
        int started = 0, stopped = 0;
    };
    std::shared_ptr<State> state;
    bool running = true;
    explicit FedSource(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~FedSource() override { stop(); }
    void setTarget(int64_t w, int64_t h, int64_t fps) override {
        std::lock_guard<std::mutex> guard(state->lock);
        state->target = {w, h, fps};
    }
    void stop() override {
        if (!running) return;
        running = false;
        std::lock_guard<std::mutex> guard(state->lock);
        ++state->stopped;
    }

    // A maker that hands out sources fed through `state`.
    static X11ScreenStream::SourceMaker maker(std::shared_ptr<State> state) {
        return [state](const X11ScreenStream::Setup& setup, std::string&) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->setup = setup;
            state->target = {setup.width, setup.height, setup.fps};
            ++state->started;
            return std::make_unique<FedSource>(state);
        };
    }
};

class FedStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<X11ScreenStream> open(int64_t w, int64_t h, int64_t fps, const std::string& codec = "h264") {
        StreamOptions options;
        options.fps = fps;
        options.codec = codec;
        return openWith(options, w, h);
    }

    std::shared_ptr<X11ScreenStream> openWith(const StreamOptions& options, int64_t w, int64_t h,
                                              X11ScreenStream::Hooks hooks = {}) {
        X11Displays::Info display{7, 0, 0, w, h, 60, "显示器 1", true};
        hooks.backend = &backend;
        if (!hooks.source) hooks.source = FedSource::maker(fed);
        std::string error;
        auto s = X11ScreenStream::openOn(options, "", display, hooks, error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    // Pushes one frame at the size the stream asks for, through its capture queue; `paint` may
    // fill it first.
    void push(const std::function<void(Nv12Frame&)>& paint = {}) { pushFrom(*fed, false, paint); }

    // The same for any fed source; true for the fallback's pictures.
    void pushFrom(FedSource::State& from, bool fallback, const std::function<void(Nv12Frame&)>& paint = {}) {
        X11ScreenStream::Setup setup;
        X11ScreenStream::Target t;
        {
            std::lock_guard<std::mutex> guard(from.lock);
            setup = from.setup;
            t = from.target;
        }
        auto f = pool.take(t.width, t.height, setup.bgrx ? Nv12Frame::Format::bgrx : Nv12Frame::Format::nv12);
        if (paint) paint(*f);
        setup.queue->async([w = setup.stream, f = std::shared_ptr<const Nv12Frame>(f), fallback] {
            if (auto s = w.lock()) s->frameArrived(f, fallback);
        });
    }

    static std::optional<EncodedFrame> next(ScreenStream& s) {
        for (int i = 0; i < 50; ++i) {
            auto r = s.nextFrame(200);
            if (r.isFrame()) return r.frame;
            if (r.isBroken()) return std::nullopt;
        }
        return std::nullopt;
    }

    ScriptedBackend backend;
    std::shared_ptr<FedSource::State> fed = std::make_shared<FedSource::State>();
    FramePool pool;
};

}  // namespace
}  // namespace qxvell
