#include "QXVell/capture/X11VirtualDisplay.h"

#include <algorithm>
#include <atomic>

#include "QXVellCore/foundation/Clock.h"
#include "QXVell/capture/X11Leftovers.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

constexpr int64_t kModeWaitMs = 1500, kModeStepMs = 40;
constexpr int64_t kGoneWaitMs = 600, kGoneStepMs = 30;
constexpr int64_t kUsable = 64;

// Names stay unique within the process, so a monitor being deleted is never taken for a new one,
// and across runs (a token of the run in each), so a monitor an earlier run left is never taken
// for this one's.
std::atomic<uint64_t> g_counter{0};

const std::string& runToken() {
    static const std::string token = Random::hex(4);
    return token;
}

std::string n(int64_t v) { return std::to_string(v); }

}  // namespace

X11VirtualDisplay::Settings X11VirtualDisplay::normalise(int64_t width, int64_t height, int64_t hz, int64_t scale) {
    Settings s;
    s.width = width < 640 ? 640 : std::min<int64_t>(width - width % 2, 7680);
    s.height = height < 480 ? 480 : std::min<int64_t>(height - height % 2, 4320);
    s.hz = std::clamp<int64_t>(hz <= 0 ? 60 : hz, 30, 120);
    s.hiDPI = scale >= 175 && s.width >= 1280 && s.height >= 900;
    s.scale = s.hiDPI ? 200 : 100;
    s.logicalWidth = s.hiDPI ? s.width / 2 : s.width;
    s.logicalHeight = s.hiDPI ? s.height / 2 : s.height;
    return s;
}

X11VirtualDisplay::X11VirtualDisplay(std::unique_ptr<Backend> backend, bool devBuild, Environment env)
    : backend_(std::move(backend)),
      devBuild_(devBuild),
      env_(std::move(env)),
      workQueue_(std::make_unique<SerialQueue>("qxvell.vdd.work")),
      callbackQueue_(std::make_unique<SerialQueue>("qxvell.vdd.cb")) {}

X11VirtualDisplay::~X11VirtualDisplay() {
    // No more reports, then the last change, then the queues that point here.
    backend_->watch(nullptr);
    workQueue_->sync([this] {
        bool present = false;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            present = object_.has_value();
        }
        if (present) tearDown();
    });
    workQueue_.reset();
    callbackQueue_.reset();
}

bool X11VirtualDisplay::isSupported() {
    std::call_once(supportedOnce_, [this] { supported_ = backend_->supported(); });
    return supported_;
}

bool X11VirtualDisplay::noPhysicalDisplay() {
    if (devBuild_ && env_ && env_("QXVELL_FAKE_NODISPLAY") == "1") return true;
    return !backend_->physicalDisplay();
}

bool X11VirtualDisplay::hasUsableDisplay() { return backend_->usableDisplay(); }

std::optional<X11VirtualDisplay::State> X11VirtualDisplay::active() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return active_;
}

void X11VirtualDisplay::startWatching(std::function<void()> onReconfigured) {
    if (!isSupported()) return;
    bool wasObserving = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        wasObserving = observing_;
        observing_ = true;
        onReconfigured_ = std::move(onReconfigured);
    }
    if (!wasObserving) backend_->watch([this] { changed(); });
    workQueue_->async([this] { headlessCheckHere(); });
}

void X11VirtualDisplay::changed() {
    // Each report runs its own check in turn; the hook runs off the work queue, so whatever it
    // reaches never holds up a change.
    workQueue_->async([this] {
        if (!headlessCheckHere()) return;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            hook = onReconfigured_;
        }
        if (hook) callbackQueue_->async(std::move(hook));
    });
}

bool X11VirtualDisplay::headlessCheck() {
    bool changedSomething = false;
    workQueue_->sync([&] { changedSomething = headlessCheckHere(); });
    return changedSomething;
}

bool X11VirtualDisplay::headlessCheckHere() {
    const bool headless = noPhysicalDisplay();
    const auto state = active();
    if (headless) {
        if (state || hasUsableDisplay()) return false;
        Log::write("[虚拟屏] 检测到无头 Mac 且无可用显示缓冲，创建 1920×1080@60 初始虚拟屏");
        applyHere(1920, 1080, 60, 100, "nodisplay");
        return true;
    }
    if (!state || state->autoReason != "nodisplay") return false;
    Log::write("[虚拟屏] 检测到接入物理显示器，自动收起无头虚拟屏");
    tearDown();
    return true;
}

std::string X11VirtualDisplay::create(const JSON::Value& request) {
    const int64_t width = JSON::int_(request, "width", 1920);
    const int64_t height = JSON::int_(request, "height", 1080);
    const int64_t hz = JSON::int_(request, "hz", 60);
    const int64_t scale = JSON::int_(request, "scale", 100);
    if (!isSupported()) return "当前系统不支持虚拟显示器";
    return apply(width, height, hz, scale, "");
}

std::string X11VirtualDisplay::apply(int64_t width, int64_t height, int64_t hz, int64_t scale,
                                     const std::string& reason) {
    std::string error;
    workQueue_->sync([&] { error = applyHere(width, height, hz, scale, reason); });
    return error;
}

std::string X11VirtualDisplay::applyHere(int64_t width, int64_t height, int64_t hz, int64_t scale,
                                         const std::string& reasonGiven) {
    const Settings s = normalise(width, height, hz, scale);
    const std::string reason = !reasonGiven.empty() ? reasonGiven : noPhysicalDisplay() ? "nodisplay" : "manual";

    std::optional<State> state;
    std::optional<std::string> object;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        state = active_;
        object = object_;
    }
    if (state && object && state->width == s.width && state->height == s.height && state->hz == s.hz &&
        state->scale == s.scale && state->displayID != 0) {
        const auto listed = backend_->size(*object);
        if (listed && listed->first >= kUsable) return "";
    }
    const bool hadObject = object.has_value();
    if (!object) {
        object = kNamePrefix + runToken() + "-" + std::to_string(++g_counter);
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            object_ = object;
        }
        // Noted before the server has it: a crash from here on leaves nothing unnoted.
        if (leftovers_) leftovers_->setMonitor(object);
    }

    // X draws the monitor at 1:1: its size is the pixel size whatever the scale.
    const Backend::Placed placed = backend_->place(*object, s.width, s.height);
    if (placed.outcome == Backend::Outcome::tooLarge || placed.outcome == Backend::Outcome::refused) {
        if (!hadObject) tearDown();
        if (placed.outcome == Backend::Outcome::refused) return "系统未能创建虚拟显示器";
        return "虚拟显示器不支持该分辨率（" + n(s.width) + "×" + n(s.height) + "@" + n(s.hz) + "Hz）";
    }
    if (placed.outcome == Backend::Outcome::noId || placed.id == 0) {
        tearDown();
        return "虚拟显示器分配 ID 失败";
    }

    // The monitor counts as in place once the server lists it at its size; the result is not used.
    const int64_t start = Clock::ms();
    while (Clock::ms() - start < kModeWaitMs) {
        const auto listed = backend_->size(*object);
        if (listed && listed->first == s.width && listed->second == s.height) break;
        sleepMs(kModeStepMs);
    }

    {
        std::lock_guard<std::mutex> guard(stateLock_);
        active_ = State{placed.id, s.width, s.height, s.hz, s.scale, reason};
    }
    Log::write("[虚拟屏] 已就绪 id=" + std::to_string(placed.id) + " " + n(s.width) + "×" + n(s.height) + "@" + n(s.hz) +
               "Hz " + n(s.scale) + "%（逻辑 " + n(s.logicalWidth) + "×" + n(s.logicalHeight) + "，reason=" + reason +
               "）");
    return "";
}

void X11VirtualDisplay::tearDown() {
    std::optional<std::string> object;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        object.swap(object_);
        active_.reset();
    }
    if (!object) return;
    backend_->remove(*object);
    const int64_t start = Clock::ms();
    while (backend_->size(*object) && Clock::ms() - start < kGoneWaitMs) sleepMs(kGoneStepMs);
    if (leftovers_) leftovers_->setMonitor(std::nullopt);
}

void X11VirtualDisplay::noteLeftoversIn(std::shared_ptr<X11Leftovers> leftovers) { leftovers_ = std::move(leftovers); }

void X11VirtualDisplay::remove() {
    if (!isSupported()) return;
    workQueue_->sync([this] {
        const bool headless = noPhysicalDisplay();
        if (!active()) return;
        tearDown();
        if (headless && !hasUsableDisplay()) applyHere(1920, 1080, 60, 100, "nodisplay");
    });
}

std::optional<JSON::Value> X11VirtualDisplay::status() {
    if (!isSupported()) return std::nullopt;
    const bool headless = noPhysicalDisplay();
    const auto state = active();
    JSON::Value doc = JSON::Value::object({{"vdd", state ? "active" : "ready"},
                                           {"mode", state ? "virtual" : "native"},
                                           {"auto", headless ? "nodisplay" : ""}});
    if (state) {
        doc.set("width", state->width);
        doc.set("height", state->height);
        doc.set("hz", state->hz);
        doc.set("scale", state->scale);
        doc.set("layout", headless ? "only" : "extend");
    }
    return doc;
}

}  // namespace qxvell
