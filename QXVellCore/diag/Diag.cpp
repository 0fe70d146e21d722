#include "QXVellCore/diag/Diag.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogRotation.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

// Raised by the log's rotation hook, taken by the worker. Holds nothing of the host, so the
// detached "log-rotate" thread may keep it alive as long as it likes.
struct Diag::Rotation {
    std::mutex lock;
    std::condition_variable_any wake;
    bool due = false;        // under lock: a rotation waits for its report
    bool listening = false;  // under lock: the reports' thread runs and will write it
};

Diag::Diag(VellHost& host)
    : startedAt(Clock::unixSeconds() * 1000), host_(host), rotation_(std::make_shared<Rotation>()) {
    host_.journal().add("Diag.init");
}

Diag::~Diag() = default;

bool Diag::isEnabled() {
    if (!host_.platform()->supportsDiagnostics()) return false;
    const HostConfig& config = host_.config();
    if (!config.webUI || config.loginWindow) return false;
    if (!config.dev) return true;
#ifdef QXVELL_DEV
    const char* off = std::getenv("QXVELL_CAPS_OFF");
    if (off && std::string(off).find("diag1") != std::string::npos) return false;
#endif
    return true;
}

int64_t Diag::reportIntervalMs() {
    if (!host_.config().dev) return kReportIntervalMs;
#ifdef QXVELL_DEV
    const char* text = std::getenv("QXVELL_STATUS_MS");
    if (!text || !*text) return kReportIntervalMs;
    const auto value = Data::parseDecimal(text);
    if (!value) return kReportIntervalMs;
    return std::clamp(*value, kIntervalMinMs, kIntervalMaxMs);
#else
    return kReportIntervalMs;
#endif
}

int64_t Diag::stepFor(int64_t intervalMs) {
    if (intervalMs >= 2 * kStepMs) return kStepMs;
    if (intervalMs >= kIntervalMinMs) return intervalMs / 2;
    return 100;
}

void Diag::start() {
    host_.journal().add("Diag.start");
    const int64_t g = generation.withLock([](int64_t& value) { return ++value; });
    std::weak_ptr<Rotation> weak = rotation_;
    // The new file waits for its report so that it begins with it; nobody to write one: at once.
    Log::setRotationHead([weak] {
        const auto rotation = weak.lock();
        if (!rotation) return false;
        {
            std::lock_guard<std::mutex> guard(rotation->lock);
            if (!rotation->listening) return false;
            rotation->due = true;
        }
        rotation->wake.notify_all();
        return true;
    });
    const int64_t interval = reportIntervalMs();
    const bool started = host_.workers().start(
        "diag", [this, interval, g](std::stop_token stop) { runReports(interval, g, stop); });
    if (!started) Log::write("[诊断] 开不了 diag 线程");
}

void Diag::runReports(int64_t intervalMs, int64_t generationValue, const std::stop_token& stop) {
    {
        std::lock_guard<std::mutex> guard(rotation_->lock);
        rotation_->listening = true;
    }
    // A rotation this thread undertook is not left waiting when it ends.
    struct Done {
        Rotation& rotation;
        ~Done() {
            bool due = false;
            {
                std::lock_guard<std::mutex> guard(rotation.lock);
                rotation.listening = false;
                due = std::exchange(rotation.due, false);
            }
            if (due) Log::rotate({});
        }
    } done{*rotation_};
    sweepBundles();
    writeDeviceReport("启动");
    int64_t last = now();
    const int64_t step = stepFor(intervalMs);
    for (;;) {
        bool rotated = false;
        {
            std::unique_lock<std::mutex> guard(rotation_->lock);
            rotation_->wake.wait_for(guard, stop, std::chrono::milliseconds(step), [&] { return rotation_->due; });
            rotated = std::exchange(rotation_->due, false);
        }
        if (stop.stop_requested() || generation.get() != generationValue) return;
        if (rotated) onLogRotated();
        const int64_t at = now();
        if (at - last >= intervalMs) {
            last = at;
            const std::string text = sessionReport();
            if (!text.empty()) Log::write(text);
        }
    }
}

void Diag::onLogRotated() { Log::rotate(deviceReport(statusDocument({}), "日志轮转")); }

void Diag::writeDeviceReport(const std::string& reason) {
    for (const auto& line : deviceReport(statusDocument({}), reason)) Log::write(line);
}

void Diag::setClock(std::function<int64_t()> now) {
    std::lock_guard<std::mutex> guard(clockLock_);
    clock_ = std::move(now);
}

int64_t Diag::now() const {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> guard(clockLock_);
        clock = clock_;
    }
    return clock ? clock() : Clock::ms();
}

std::map<std::string, Diag::FrameSample> Diag::statusFrames() const {
    std::lock_guard<std::mutex> guard(framesLock_);
    return statusFrames_;
}

}  // namespace qxvell
