#include "QXVell/audio/PulseAudioCapture.h"

#include <pulse/pulseaudio.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "QXVell/audio/AudioFeed.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr pa_usec_t kFragmentUs = 20000;
// Waits before each try after the stream or the server went away; the last one repeats.
constexpr std::array<int64_t, 4> kRetryMs = {3000, 6000, 12000, 30000};
// The default output's monitor, whatever the output is called.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
const std::string kStartedLine = "[声音] 开始采集系统声音（AAC 48 kHz 立体声 128 kbps）";

}  // namespace

struct PulseAudioCapture::Loop {
    enum class Phase { idle, waiting, ready, noServer, noStream };

    explicit Loop(std::string address) : server(std::move(address)), feed([this](ByteView g, uint32_t s) { deliver(g, s); }) {}

    const std::string server;
    std::mutex control;    // start and stop, waits included
    mutable std::mutex lock;  // sink, streaming
    Sink sink;
    bool streaming = false;

    // Touched on the main loop's thread, or with its lock held, or while it is not running.
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* retry = nullptr;
    size_t retries = 0;
    std::set<std::string> logged;  // failure lines since capture last ran
    bool down = false;             // capture failed and has not come back yet
    std::string defaultSink;
    int64_t stampBase = 0;
    uint64_t framesRead = 0;
    AudioFeed feed;

    // A start waiting for the stream.
    std::mutex waitLock;
    std::condition_variable waitCv;
    Phase phase = Phase::idle;
    std::string reason;

    bool sinkSet() const {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<bool>(sink);
    }
    void setStreaming(bool on) {
        std::lock_guard<std::mutex> guard(lock);
        streaming = on;
    }

    void deliver(ByteView group, uint32_t stamp) {
        Sink s;
        {
            std::lock_guard<std::mutex> guard(lock);
            s = sink;
        }
        if (s) s(group, stamp);
    }

    std::string contextError() const { return ctx ? pa_strerror(pa_context_errno(ctx)) : pa_strerror(PA_ERR_CONNECTIONREFUSED); }

    // A start that waits hears of the outcome; capture that was running logs and tries again.
    void settle(Phase outcome, const std::string& why) {
        {
            std::lock_guard<std::mutex> guard(waitLock);
            if (phase == Phase::waiting) {
                phase = outcome;
                reason = why;
                waitCv.notify_all();
                return;
            }
        }
        if (outcome == Phase::ready) {
            // Following a new default output is no news; coming back after a failure is.
            if (down) Log::write(kStartedLine);
            down = false;
            retries = 0;
            logged.clear();
            return;
        }
        down = true;
        dropStream();
        if (logged.insert(why).second) Log::write("[声音] 采集停了：" + why);
        scheduleRetry();
    }

    bool newContext() {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QXVell");
        ctx = pa_context_new_with_proplist(api, "QXVell", props);
        pa_proplist_free(props);
        if (!ctx) return false;
        pa_context_set_state_callback(ctx, &Loop::contextState, this);
        pa_context_set_subscribe_callback(ctx, &Loop::subscribed, this);
        return pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    void dropContext() {
        if (!ctx) return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }

    void dropStream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        setStreaming(false);
    }

    void cancelRetry() {
        if (!retry) return;
        pa_threaded_mainloop_get_api(ml)->time_free(retry);
        retry = nullptr;
    }

    void scheduleRetry() {
        if (retry || !sinkSet()) return;
        const int64_t waitMs = kRetryMs[std::min(retries, kRetryMs.size() - 1)];
        ++retries;
        timeval due{};
        pa_gettimeofday(&due);
        pa_timeval_add(&due, static_cast<pa_usec_t>(waitMs) * 1000);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        retry = api->time_new(api, &due, &Loop::retryDue, this);
    }

    static void retryDue(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
        auto* loop = static_cast<Loop*>(self);
        api->time_free(event);
        loop->retry = nullptr;
        if (!loop->sinkSet()) return;
        if (loop->ctx && pa_context_get_state(loop->ctx) == PA_CONTEXT_READY) {
            loop->askServer();
            return;
        }
        loop->dropStream();
        loop->dropContext();
        if (!loop->newContext()) loop->settle(Phase::noServer, loop->contextError());
    }

    void askServer() {
        if (pa_operation* op = pa_context_get_server_info(ctx, &Loop::serverInfo, this)) {
            pa_operation_unref(op);
        } else {
            settle(Phase::noStream, contextError());
        }
    }

    static void contextState(pa_context* c, void* self) {
        auto* loop = static_cast<Loop*>(self);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                    pa_operation_unref(op);
                loop->askServer();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                loop->settle(Phase::noServer, pa_strerror(pa_context_errno(c)));
                break;
            default:
                break;
        }
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* self) {
        auto* loop = static_cast<Loop*>(self);
        if (!info) {
            loop->settle(Phase::noStream, loop->contextError());
            return;
        }
        loop->defaultSink = info->default_sink_name ? info->default_sink_name : "";
        loop->openStream();
    }

    // The default output changed: the capture goes where the speakers' sound now goes.
    static void subscribed(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* self) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        if (pa_operation* op = pa_context_get_server_info(c, &Loop::serverChanged, self)) pa_operation_unref(op);
    }

    static void serverChanged(pa_context*, const pa_server_info* info, void* self) {
        auto* loop = static_cast<Loop*>(self);
        if (!info) return;
        const std::string now = info->default_sink_name ? info->default_sink_name : "";
        if (now == loop->defaultSink) return;
        loop->defaultSink = now;
        if (!loop->sinkSet() || now.empty()) return;
        loop->cancelRetry();
        loop->openStream();
    }

    void openStream() {
        dropStream();
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
        stream = pa_stream_new(ctx, "QXVell 系统声音", &spec, nullptr);
        if (!stream) {
            settle(Phase::noStream, contextError());
            return;
        }
        pa_stream_set_state_callback(stream, &Loop::streamState, this);
        pa_stream_set_read_callback(stream, &Loop::readable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
        // Pinned to its monitor: an output that goes away ends the stream instead of quietly
        // moving it to another output's sound.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, kDefaultMonitor, &attr, flags) < 0) settle(Phase::noStream, contextError());
    }

    static void streamState(pa_stream* s, void* self) {
        auto* loop = static_cast<Loop*>(self);
        switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY:
                loop->stampBase = Clock::uptimeMs();
                loop->framesRead = 0;
                loop->setStreaming(true);
                loop->settle(Phase::ready, "");
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                loop->settle(Phase::noStream, loop->contextError());
                break;
            default:
                break;
        }
    }

    static void readable(pa_stream* s, size_t, void* self) {
        auto* loop = static_cast<Loop*>(self);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
        const size_t frameBytes = spec ? pa_frame_size(spec) : 0;
        if (!spec || frameBytes == 0) return;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data) {
                SoundBuffer buffer;
                buffer.format = static_cast<uint32_t>(spec->format);
                buffer.float32 = spec->format == PA_SAMPLE_FLOAT32NE;
                buffer.bits = static_cast<uint32_t>(pa_sample_size(spec) * 8);
                buffer.channels = spec->channels;
                buffer.rate = spec->rate;
                buffer.bytes = ByteView(static_cast<const uint8_t*>(data), bytes);
                // The stream's own clock: the frames it has carried since it began.
                buffer.stampMs = static_cast<double>(loop->stampBase) +
                                 static_cast<double>(loop->framesRead) * 1000.0 / spec->rate;
                loop->feed.handle(buffer);
            }
            loop->framesRead += bytes / frameBytes;  // a hole in the stream still takes its time
            pa_stream_drop(s);
        }
    }

    // Ends the loop's thread and everything it held; capture is idle afterwards.
    void teardown() {
        if (ml) {
            pa_threaded_mainloop_lock(ml);
            dropStream();
            cancelRetry();
            dropContext();
            pa_threaded_mainloop_unlock(ml);
            pa_threaded_mainloop_stop(ml);
            pa_threaded_mainloop_free(ml);
            ml = nullptr;
        }
        feed.reset();
        setStreaming(false);
        retries = 0;
        logged.clear();
        down = false;
        defaultSink.clear();
        std::lock_guard<std::mutex> guard(waitLock);
        phase = Phase::idle;
    }
};

PulseAudioCapture::PulseAudioCapture(std::string server) : loop_(std::make_unique<Loop>(std::move(server))) {}

PulseAudioCapture::~PulseAudioCapture() {
    std::lock_guard<std::mutex> control(loop_->control);
    loop_->teardown();
}

bool PulseAudioCapture::running() const {
    std::lock_guard<std::mutex> guard(loop_->lock);
    return loop_->streaming;
}

bool PulseAudioCapture::start(Sink sink) {
    Loop& l = *loop_;
    std::lock_guard<std::mutex> control(l.control);
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.sink = std::move(sink);
        if (l.streaming) return true;
    }
    // A loop still trying again after a failure is replaced by this start's own attempt.
    l.teardown();
    {
        std::lock_guard<std::mutex> guard(l.waitLock);
        l.phase = Loop::Phase::waiting;
        l.reason.clear();
    }
    l.ml = pa_threaded_mainloop_new();
    if (!l.ml) {
        Log::write("[声音] 开不了采集：" + std::string(pa_strerror(PA_ERR_INTERNAL)));
        l.teardown();
        return false;
    }
    if (!l.newContext()) {
        Log::write("[声音] 连不上声音服务：" + l.contextError());
        l.teardown();
        return false;
    }
    if (pa_threaded_mainloop_start(l.ml) < 0) {
        Log::write("[声音] 开不了采集：" + std::string(pa_strerror(PA_ERR_INTERNAL)));
        l.teardown();
        return false;
    }
    Loop::Phase outcome;
    std::string reason;
    {
        std::unique_lock<std::mutex> guard(l.waitLock);
        l.waitCv.wait_for(guard, std::chrono::milliseconds(kStartWaitMs), [&] { return l.phase != Loop::Phase::waiting; });
        outcome = l.phase;
        reason = l.reason;
        l.phase = Loop::Phase::idle;
    }
    switch (outcome) {
        case Loop::Phase::ready:
            Log::write(kStartedLine);
            return true;
        case Loop::Phase::noServer:
            Log::write("[声音] 连不上声音服务：" + reason);
            break;
        case Loop::Phase::noStream:
            Log::write("[声音] 开不了采集：" + reason);
            break;
        default:
            Log::write("[声音] 开采集超时");
            break;
    }
    l.teardown();
    return false;
}

void PulseAudioCapture::stop() {
    Loop& l = *loop_;
    std::lock_guard<std::mutex> control(l.control);
    bool was = false;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.sink = nullptr;
        was = l.streaming;
    }
    l.teardown();
    if (was) Log::write("[声音] 停止采集");
}

}  // namespace qxvell
