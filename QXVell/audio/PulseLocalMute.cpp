#include "QXVell/audio/PulseLocalMute.h"

#include <pulse/pulseaudio.h>

#include <filesystem>

#include "QXVell/audio/AACEncoder.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

// Muting is applied this long before the captured sound is looked at again.
constexpr int64_t kSilenceCheckMs = 2500;
// Sound this recent counts as playing when the mute is applied.
constexpr int64_t kLoudBeforeMs = 500;
// Sound captured later than this after the mute means the capture still hears the output.
constexpr int64_t kHeardAfterMs = 300;

// The sound server's outputs (sinks), over one connection driven by the calling thread. A
// device is a sink's index plus one, so that the server's first sink, index 0, is a device too.
// A call that the server does not finish in time drops the connection; a new one is tried on a
// later call, no sooner than kRetryGapMs after a failed one, so a server that hangs costs each
// caller one deadline at most.
class PulseMuteBackend final : public MuteBackend {
public:
    static constexpr int64_t kRetryGapMs = 2000;

    explicit PulseMuteBackend(std::string server) : server_(std::move(server)) {}
    ~PulseMuteBackend() override {
        drop();
        if (ml_) pa_mainloop_free(ml_);
    }
    PulseMuteBackend(const PulseMuteBackend&) = delete;
    PulseMuteBackend& operator=(const PulseMuteBackend&) = delete;

    bool answers() override {
        if (ready()) {
            // A server that went away since the last call is noticed here, without waiting.
            pa_mainloop_iterate(ml_, 0, nullptr);
            if (ready()) return true;
            fail();
        }
        return connect();
    }

    uint32_t defaultOutput() override {
        SinkReply reply;
        // The server resolves the name to its default sink itself.
        run([&](pa_context* c) { return pa_context_get_sink_info_by_name(c, "@DEFAULT_SINK@", &SinkReply::got, &reply); });
        return reply.found ? reply.index + 1 : 0;
    }

    std::vector<uint32_t> muteElements(uint32_t device) override {
        // A sink has one mute switch, the server's own where the hardware has none.
        if (device == 0) return {};
        return {0};
    }

    std::optional<bool> muted(uint32_t device, uint32_t element) override {
        if (device == 0 || element != 0) return std::nullopt;
        auto reply = sink(device);
        if (!reply.found) return std::nullopt;
        return reply.mute;
    }

    bool setMuted(uint32_t device, uint32_t element, bool on) override {
        if (device == 0 || element != 0) return false;
        int success = 0;
        const bool done = run([&](pa_context* c) {
            return pa_context_set_sink_mute_by_index(c, device - 1, on ? 1 : 0, &successReply, &success);
        });
        return done && success != 0;
    }

    std::string name(uint32_t device) override { return device == 0 ? "" : sink(device).description; }

    std::string uid(uint32_t device) override { return device == 0 ? "" : sink(device).name; }

    std::vector<uint32_t> allDevices() override {
        ListReply reply;
        if (!run([&](pa_context* c) { return pa_context_get_sink_info_list(c, &ListReply::got, &reply); })) return {};
        return reply.devices;
    }

private:
    struct SinkReply {
        bool found = false;
        uint32_t index = 0;
        bool mute = false;
        std::string name;
        std::string description;
        static void got(pa_context*, const pa_sink_info* info, int eol, void* self) {
            auto* reply = static_cast<SinkReply*>(self);
            if (eol != 0 || !info || info->index == PA_INVALID_INDEX) return;
            reply->found = true;
            reply->index = info->index;
            reply->mute = info->mute != 0;
            reply->name = info->name ? info->name : "";
            reply->description = info->description ? info->description : "";
        }
    };
    struct ListReply {
        std::vector<uint32_t> devices;
        static void got(pa_context*, const pa_sink_info* info, int eol, void* self) {
            if (eol != 0 || !info || info->index == PA_INVALID_INDEX) return;
            static_cast<ListReply*>(self)->devices.push_back(info->index + 1);
        }
    };
    static void successReply(pa_context*, int success, void* self) { *static_cast<int*>(self) = success; }

    SinkReply sink(uint32_t device) {
        SinkReply reply;
        run([&](pa_context* c) { return pa_context_get_sink_info_by_index(c, device - 1, &SinkReply::got, &reply); });
        return reply;
    }

    bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

    void drop() {
        if (!ctx_) return;
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
    }

    void fail() {
        drop();
        retryAt_ = Clock::ms() + kRetryGapMs;
    }

    // One turn of the loop, waiting at most until the deadline.
    void turn(int64_t deadline) {
        const int64_t left = std::max<int64_t>(0, deadline - Clock::ms());
        if (pa_mainloop_prepare(ml_, static_cast<int>(std::min<int64_t>(left, 1000) * 1000)) < 0) return;
        if (pa_mainloop_poll(ml_) < 0) return;
        pa_mainloop_dispatch(ml_);
    }

    bool connect() {
        if (ready()) return true;
        drop();
        if (Clock::ms() < retryAt_) return false;
        if (!ml_) ml_ = pa_mainloop_new();
        if (!ml_) return false;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QXVell");
        ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(ml_), "QXVell", props);
        pa_proplist_free(props);
        if (!ctx_ || pa_context_connect(ctx_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail();
            return false;
        }
        const int64_t deadline = Clock::ms() + PulseLocalMute::kCallDeadlineMs;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(ctx_);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state) || Clock::ms() >= deadline) break;
            turn(deadline);
        }
        fail();
        return false;
    }

    // Starts an operation and waits for it; false when it could not be started or did not end in time.
    template <typename Start>
    bool run(Start start) {
        if (!connect()) return false;
        pa_operation* op = start(ctx_);
        if (!op) {
            if (!ready()) fail();
            return false;
        }
        const int64_t deadline = Clock::ms() + PulseLocalMute::kCallDeadlineMs;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready() && Clock::ms() < deadline) turn(deadline);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);  // its reply, should one still come, goes nowhere
        pa_operation_unref(op);
        if (!done) fail();
        return done;
    }

    const std::string server_;
    pa_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    int64_t retryAt_ = 0;  // Clock::ms before which no connection is tried
};

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::unique_ptr<PulseLocalMute> PulseLocalMute::forServer(const std::string& server) {
    return std::make_unique<PulseLocalMute>(std::make_unique<PulseMuteBackend>(server));
}

PulseLocalMute::PulseLocalMute(std::unique_ptr<MuteBackend> backend) : PulseLocalMute(std::move(backend), Options{}) {}

PulseLocalMute::PulseLocalMute(std::unique_ptr<MuteBackend> backend, Options options)
    : backend_(std::move(backend)), options_(std::move(options)) {}

PulseLocalMute::~PulseLocalMute() {
    std::lock_guard<std::mutex> guard(lock_);
    timer_ = 0;
}

std::string PulseLocalMute::stateText() const {
    if (!wanted_) return "off";
    if (broken_) return "broken";
    if (cancelled_) return "cancelled";
    if (unsupported_) return "unsupported";
    if (error_) return "error";
    if (kept_) return "kept";
    if (mutedElements_.empty()) return "error";
    return "on";
}

int64_t PulseLocalMute::now() const { return options_.now ? options_.now() : Clock::ms(); }

int64_t PulseLocalMute::lastAudible() const {
    return options_.lastAudible ? options_.lastAudible() : AACEncoder::lastAudibleMs();
}

void PulseLocalMute::removeMarker() const {
    if (marker_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(marker_, ec);
}

PulseLocalMute::Muted PulseLocalMute::mutedState(uint32_t device, const std::vector<uint32_t>& elements) {
    if (device == 0 || elements.empty()) return Muted::unknown;
    for (const uint32_t element : elements) {
        const auto value = backend_->muted(device, element);
        if (!value) return Muted::unknown;
        if (!*value) return Muted::no;
    }
    return Muted::yes;
}

std::string PulseLocalMute::deviceName(uint32_t device) {
    std::string name = device == 0 ? "" : backend_->name(device);
    return name.empty() ? "设备 " + std::to_string(device) : name;
}

std::string PulseLocalMute::set(bool on, const std::string& markerPath) {
    std::lock_guard<std::mutex> guard(lock_);
    marker_ = markerPath;
    if (on == wanted_) return stateText();
    wanted_ = on;
    if (!on) {
        timer_ = 0;
        unmuteRecorded();
        following_ = 0;
        kept_ = unsupported_ = cancelled_ = error_ = false;
    } else {
        cancelled_ = false;
        if (!broken_) muteOutput(backend_->defaultOutput());
        startWatch();
    }
    return stateText();
}

void PulseLocalMute::muteOutput(uint32_t device) {
    following_ = device;
    kept_ = unsupported_ = error_ = silenceChecked_ = false;
    if (device == 0) {
        error_ = true;
        return;
    }
    const auto elements = backend_->muteElements(device);
    if (elements.empty()) {
        unsupported_ = true;
        Log::write("[声音] 这个输出设备（" + deviceName(device) + "）没有静音开关，本机静不了音");
        return;
    }
    // Muted by somebody else: nothing is recorded, so nothing is unmuted later.
    if (mutedState(device, elements) == Muted::yes) {
        kept_ = true;
        return;
    }
    const int64_t heard = lastAudible();  // 0: nothing was ever audible
    loudBefore_ = heard > 0 && now() - heard < kLoudBeforeMs;
    bool all = true;
    for (const uint32_t element : elements) all = backend_->setMuted(device, element, true) && all;
    if (!all) {
        error_ = true;
        Log::write("[声音] 输出设备（" + deviceName(device) + "）没静上");
        return;
    }
    mutedElements_ = elements;
    mutedUID_ = backend_->uid(device);
    mutedAt_ = now();
    // A marker that cannot be written only means a crash would not be repaired.
    if (!marker_.empty()) FileIO::replace(marker_, Data::view(mutedUID_), FileIO::kPrivateFile);
}

void PulseLocalMute::unmuteRecorded() {
    // An output the user unmuted already, or one that cannot be read, is not touched.
    if (!mutedElements_.empty() && following_ != 0 && mutedState(following_, mutedElements_) == Muted::yes) {
        for (const uint32_t element : mutedElements_) backend_->setMuted(following_, element, false);
    }
    mutedElements_.clear();
    mutedUID_.clear();
    removeMarker();
}

void PulseLocalMute::startWatch() {
    if (timer_ != 0) return;
    timer_ = ++timers_;
    if (options_.watchMs <= 0) return;
    if (!timerQueue_) timerQueue_ = std::make_unique<SerialQueue>("qxvell.localmute.watch");
    scheduleTick(timer_);
}

void PulseLocalMute::scheduleTick(uint64_t generation) {
    timerQueue_->asyncAfter(options_.watchMs, [this, generation] {
        std::lock_guard<std::mutex> guard(lock_);
        if (timer_ != generation) return;
        tick();
        if (timer_ == generation) scheduleTick(generation);
    });
}

void PulseLocalMute::watchTick() {
    std::lock_guard<std::mutex> guard(lock_);
    tick();
}

void PulseLocalMute::tick() {
    if (!wanted_ || broken_) return;
    const uint32_t device = backend_->defaultOutput();
    if (device != following_) {
        Log::write("[声音] 默认输出设备换成了 " + deviceName(device) + "，静音跟过去");
        unmuteRecorded();  // the old output gets its sound back if it is still muted
        cancelled_ = false;
        muteOutput(device);
        return;
    }
    if (mutedElements_.empty() || cancelled_) return;
    if (mutedState(following_, mutedElements_) == Muted::no) {
        cancelled_ = true;
        mutedElements_.clear();
        removeMarker();
        Log::write("[声音] 本机静音被手动取消了，这次不再静");
        return;
    }
    if (silenceChecked_ || now() - mutedAt_ < kSilenceCheckMs) return;
    silenceChecked_ = true;
    // The capture heard the output before the mute and nothing since: the mute silenced it too.
    if (loudBefore_ && lastAudible() < mutedAt_ + kHeardAfterMs) {
        broken_ = true;
        unmuteRecorded();
        Log::write("[声音] 本机静音以后采不到声音了，已放开（这次运行不再静音）");
    }
}

void PulseLocalMute::restoreAtLaunch(const std::string& markerPath) {
    std::lock_guard<std::mutex> guard(lock_);
    if (wanted_ && !mutedElements_.empty()) return;  // this run mutes now
    const auto bytes = FileIO::read(markerPath);
    if (!bytes) return;
    const std::string uid = trimmed(Data::string(*bytes));
    std::error_code ec;
    std::filesystem::remove(markerPath, ec);
    if (!uid.empty()) {
        for (const uint32_t device : backend_->allDevices()) {
            if (backend_->uid(device) != uid) continue;
            const auto elements = backend_->muteElements(device);
            if (elements.empty() || mutedState(device, elements) != Muted::yes) return;  // unmuted since
            bool all = true;
            for (const uint32_t element : elements) all = backend_->setMuted(device, element, false) && all;
            if (all) Log::write("[声音] 上次退出时本机还静着音，现在放开了");
            return;
        }
    }
    Log::write("[声音] 上次退出时本机还静着音，可那个输出设备现在不在了");
}

bool PulseLocalMute::serverAnswers() {
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (guard.owns_lock()) answers_ = backend_->answers();
    return answers_;
}

}  // namespace qxvell
