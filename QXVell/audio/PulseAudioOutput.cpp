#include "QXVell/audio/PulseAudioOutput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

struct PulseAudioOutput::Loop {
    explicit Loop(std::string address) : server(std::move(address)) {}
    ~Loop() { close(); }

    const std::string server;
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    std::string error;
    // How much sound waits, reckoned from what was written and when, on the monotonic clock; with
    // the server's lock held. The stream plays from its "started" notice on (when enough is
    // buffered) until it runs dry ("underflow"); meanwhile what is written only piles up.
    int rate = 0, channels = 0;
    bool flowing = false;
    double drainsAtMs = 0;  // while flowing: when what was written would have been played
    double pendingMs = 0;   // while not: what was written since

    static void started(pa_stream*, void* self) {
        auto* loop = static_cast<Loop*>(self);
        loop->flowing = true;
        loop->drainsAtMs = double(Clock::ms()) + loop->pendingMs;
        loop->pendingMs = 0;
    }
    static void ranDry(pa_stream*, void* self) {
        auto* loop = static_cast<Loop*>(self);
        loop->flowing = false;
        loop->pendingMs = 0;
    }

    // The states as the server's thread last saw them, for waits that must not hold its lock.
    std::mutex stateLock;
    std::condition_variable changed;
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;

    static void contextChanged(pa_context* c, void* self) {
        auto* loop = static_cast<Loop*>(self);
        {
            std::lock_guard<std::mutex> guard(loop->stateLock);
            loop->contextState = pa_context_get_state(c);
        }
        loop->changed.notify_all();
    }
    static void streamChanged(pa_stream* s, void* self) {
        auto* loop = static_cast<Loop*>(self);
        {
            std::lock_guard<std::mutex> guard(loop->stateLock);
            loop->streamState = pa_stream_get_state(s);
        }
        loop->changed.notify_all();
    }

    // Waits until `done` holds or the deadline passes; `done` sees the states under their lock.
    template <typename Done>
    bool waitFor(int64_t ms, Done done) {
        std::unique_lock<std::mutex> guard(stateLock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), done) && done();
    }

    std::string contextError() {
        if (!ctx) return pa_strerror(PA_ERR_CONNECTIONREFUSED);
        pa_threaded_mainloop_lock(ml);
        const int code = pa_context_errno(ctx);
        pa_threaded_mainloop_unlock(ml);
        return code == PA_OK ? "声音服务没有及时回答" : pa_strerror(code);
    }

    bool open(int rate, int channels) {
        close();
        error.clear();
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(rate), uint8_t(channels)};
        if (!pa_sample_spec_valid(&spec)) return fail(pa_strerror(PA_ERR_INVALID));
        ml = pa_threaded_mainloop_new();
        if (!ml) return fail(pa_strerror(PA_ERR_INTERNAL));
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QXVell");
        ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml), "QXVell", props);
        pa_proplist_free(props);
        if (!ctx) return fail(pa_strerror(PA_ERR_INTERNAL));
        pa_context_set_state_callback(ctx, &Loop::contextChanged, this);
        if (pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pa_strerror(pa_context_errno(ctx)));
        if (pa_threaded_mainloop_start(ml) < 0) return fail(pa_strerror(PA_ERR_INTERNAL));
        const bool connected = waitFor(kCallMs, [&] {
            return contextState == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(contextState);
        }) && contextState == PA_CONTEXT_READY;
        if (!connected) return fail(contextError());

        pa_threaded_mainloop_lock(ml);
        stream = pa_stream_new(ctx, "QXVell 对方的声音", &spec, nullptr);
        bool asked = false;
        if (stream) {
            pa_stream_set_state_callback(stream, &Loop::streamChanged, this);
            pa_stream_set_started_callback(stream, &Loop::started, this);
            pa_stream_set_underflow_callback(stream, &Loop::ranDry, this);
            flowing = false;
            pendingMs = 0;
            pa_buffer_attr attr{};
            attr.maxlength = uint32_t(pa_usec_to_bytes(pa_usec_t(kMaxMs) * 1000, &spec));
            attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(kTargetMs) * 1000, &spec));
            attr.prebuf = uint32_t(pa_usec_to_bytes(pa_usec_t(kStartMs) * 1000, &spec));
            attr.minreq = uint32_t(-1);
            attr.fragsize = uint32_t(-1);
            const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
            asked = pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) >= 0;
        }
        pa_threaded_mainloop_unlock(ml);
        if (!asked) return fail(contextError());
        const bool ready = waitFor(kCallMs, [&] {
            return streamState == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState);
        }) && streamState == PA_STREAM_READY;
        if (!ready) return fail(contextError());
        this->rate = rate;
        this->channels = channels;
        return true;
    }

    bool fail(const std::string& why) {
        close();
        error = why;
        return false;
    }

    bool write(std::span<const float> samples) {
        if (!stream) return false;
        const double ms = double(samples.size() / size_t(channels)) * 1000.0 / rate;
        pa_threaded_mainloop_lock(ml);
        bool ok = pa_stream_get_state(stream) == PA_STREAM_READY &&
                  pa_stream_write(stream, samples.data(), samples.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE) >= 0;
        if (!ok) {
            error = pa_strerror(pa_context_errno(ctx));
        } else if (flowing) {
            drainsAtMs = std::max(drainsAtMs, double(Clock::ms())) + ms;
        } else {
            pendingMs += ms;
        }
        pa_threaded_mainloop_unlock(ml);
        return ok;
    }

    // The server's latency figure is no help here: it comes late after the stream opens, and
    // while the stream has run dry it stays at what it was. An output that plays a little slower
    // than the clock shows up in neither; the stream's own bound (kMaxMs) caps that.
    int64_t bufferedMs() {
        if (!stream) return 0;
        pa_threaded_mainloop_lock(ml);
        // A stream that broke plays nothing: the next write finds out and says so.
        const bool broken = pa_stream_get_state(stream) != PA_STREAM_READY;
        const double waiting = broken ? 0 : flowing ? std::max(0.0, drainsAtMs - double(Clock::ms())) : pendingMs;
        pa_threaded_mainloop_unlock(ml);
        return int64_t(waiting);
    }

    void close() {
        if (!ml) return;
        pa_threaded_mainloop_lock(ml);
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_started_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        pa_threaded_mainloop_unlock(ml);
        pa_threaded_mainloop_stop(ml);
        pa_threaded_mainloop_free(ml);
        ml = nullptr;
        std::lock_guard<std::mutex> guard(stateLock);
        contextState = PA_CONTEXT_UNCONNECTED;
        streamState = PA_STREAM_UNCONNECTED;
    }
};

PulseAudioOutput::PulseAudioOutput(std::string server) : loop_(std::make_unique<Loop>(std::move(server))) {}
PulseAudioOutput::~PulseAudioOutput() = default;

bool PulseAudioOutput::open(int rate, int channels) { return loop_->open(rate, channels); }
bool PulseAudioOutput::write(std::span<const float> samples) { return loop_->write(samples); }
int64_t PulseAudioOutput::bufferedMs() { return loop_->bufferedMs(); }
std::string PulseAudioOutput::error() const { return loop_->error; }

}  // namespace qxvell
