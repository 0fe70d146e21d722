#include "QXVell/capture/PrivacyShield.h"

#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/capture/X11ShieldWindows.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

namespace {

constexpr const char* kNoScreen = "找不到屏幕";

}  // namespace

struct PrivacyShield::Job {
    std::function<void()> body;
    bool started = false, done = false, cancelled = false;  // under jobsLock_
};

PrivacyShield& PrivacyShield::shared() {
    // Never destroyed: streams and the agent read it until the process ends.
    static PrivacyShield* shield = new PrivacyShield(Hooks{});
    return *shield;
}

PrivacyShield::PrivacyShield(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.windows) hooks_.windows = makeX11ShieldWindows();
    if (!hooks_.clock) hooks_.clock = [] { return Clock::ms(); };
    if (!hooks_.pause) hooks_.pause = [](int64_t ms) { sleepMs(ms); };
    if (!hooks_.locked) hooks_.locked = [] { return SessionLock::isLocked(Clock::ms()); };
    if (!hooks_.streams) hooks_.streams = [] { return X11ScreenStream::allLive(); };
}

PrivacyShield::~PrivacyShield() {
    // The queue first: a switch under way waits for the window thread, which is still there.
    work_.reset();
    {
        std::lock_guard<std::mutex> guard(jobsLock_);
        running_ = false;
        for (auto& job : jobs_) job->cancelled = true;
        jobs_.clear();
    }
    jobsDone_.notify_all();
    hooks_.windows->wake();
    thread_.join();
}

void PrivacyShield::useDisplay(const std::string& displayName) { display_.set(displayName); }

PrivacyResult PrivacyShield::result() const { return state_.get().result; }

int64_t PrivacyShield::now() const { return hooks_.clock(); }

void PrivacyShield::ensureStarted() {
    std::lock_guard<std::mutex> guard(startLock_);
    if (work_) return;
    work_ = std::make_unique<SerialQueue>("qxvell.privacy.shield");
    thread_ = NamedThread("privacy-x", [this] { windowLoop(); });
    if (!thread_.joinable()) Log::write("[被控] 防窥层的窗口线程开不了");
}

PrivacyResult PrivacyShield::set(bool on) {
    const State s = state_.get();
    if (on == s.wanted && (!on || s.result.active)) return s.result;
    ensureStarted();
    PrivacyResult out;
    work_->sync([&] {
        state_.withLock([&](State& st) { st.wanted = on; });
        out = on ? show() : hide();
        state_.withLock([&](State& st) { st.result = out; });
    });
    return out;
}

bool PrivacyShield::onWindows(const std::function<void()>& job, int64_t timeoutMs) {
    auto entry = std::make_shared<Job>();
    entry->body = job;
    std::unique_lock<std::mutex> lock(jobsLock_);
    if (!running_ || !thread_.joinable()) return false;
    jobs_.push_back(entry);
    lock.unlock();
    hooks_.windows->wake();
    lock.lock();
    if (jobsDone_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return entry->done; })) return true;
    // A job that has not begun never runs: a late build or map would act on a decision already
    // reported. One that has begun is in an X call that has not come back.
    entry->cancelled = true;
    return false;
}

void PrivacyShield::windowLoop() {
    Windows& windows = *hooks_.windows;
    int64_t nextTick = Clock::ms() + kTickMs;
    for (;;) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard<std::mutex> guard(jobsLock_);
                if (!running_) return;
                if (jobs_.empty()) break;
                job = jobs_.front();
                jobs_.pop_front();
                if (job->cancelled) continue;
                job->started = true;
            }
            job->body();
            {
                std::lock_guard<std::mutex> guard(jobsLock_);
                job->done = true;
            }
            jobsDone_.notify_all();
        }
        const Windows::Events events = windows.wait(std::clamp<int64_t>(nextTick - Clock::ms(), 0, kTickMs));
        if (events.screenChanged && watching_ && !windows.empty() && work_) {
            // Ordered after any switch already queued; the shield outlives its queue.
            work_->async([this] { rebuild(); });
        }
        if (Clock::ms() >= nextTick) {
            nextTick = Clock::ms() + kTickMs;
            lockTick();
        }
    }
}

void PrivacyShield::lockTick() {
    Windows& windows = *hooks_.windows;
    if (!watching_ || windows.empty() || !state_.get().result.active) return;
    const bool locked = hooks_.locked();
    if (locked && !hiddenForLock_) {
        windows.show(false);
        hiddenForLock_ = true;
    } else if (!locked && hiddenForLock_) {
        windows.show(true);
        hiddenForLock_ = false;
    }
}

void PrivacyShield::applyLockAlpha() {
    onWindows([this] {
        const bool locked = hooks_.locked();
        hooks_.windows->show(!locked);
        hiddenForLock_ = locked;
    });
}

std::vector<std::shared_ptr<X11ScreenStream>> PrivacyShield::liveStreams() { return hooks_.streams(); }

PrivacyResult PrivacyShield::show() {
    auto built = std::make_shared<std::vector<uint32_t>>();
    const std::string display = display_.get();
    const bool ran = onWindows([this, built, display] {
        watching_ = true;
        *built = hooks_.windows->build(display);
    });
    if (!ran) {
        const std::string error = "取窗口列表超时";
        Log::write("[被控] 防窥层没盖成：" + error);
        hide();
        return {false, error};
    }
    if (built->empty()) {
        hide();
        return {false, kNoScreen};
    }
    const std::set<uint32_t> set(built->begin(), built->end());
    ids.set(set);
    const std::string error = waitAndExclude(set);
    if (!error.empty()) {
        Log::write("[被控] 防窥层没盖成：" + error);
        hide();
        return {false, error};
    }
    applyLockAlpha();
    return {true, ""};
}

PrivacyResult PrivacyShield::hide() {
    onWindows([this] {
        watching_ = false;
        hooks_.windows->clear();
        hiddenForLock_ = false;
    });
    ids.set({});
    // With the windows gone the streams go back to the plain grab.
    for (const auto& stream : liveStreams()) stream->updateFilter({});
    return {false, ""};
}

void PrivacyShield::rebuild() {
    if (!state_.get().wanted) return;
    auto built = std::make_shared<std::vector<uint32_t>>();
    const std::string display = display_.get();
    const bool ran = onWindows([this, built, display] { *built = hooks_.windows->build(display); });
    std::string error;
    std::set<uint32_t> set(built->begin(), built->end());
    if (!ran) {
        error = "取窗口列表超时";
    } else if (set.empty()) {
        error = kNoScreen;
    } else {
        ids.set(set);
        error = waitAndExclude(set);
    }
    if (!error.empty()) {
        Log::write("[被控] 屏幕变了，防窥层重建没成：" + error);
        hide();
        state_.withLock([&](State& st) { st.result = {false, error}; });
        return;
    }
    applyLockAlpha();
    state_.withLock([&](State& st) { st.result = {true, ""}; });
}

std::string PrivacyShield::waitAndExclude(const std::set<uint32_t>& shieldIds) {
    const int64_t deadline = now() + kBudgetMs;
    std::string error;
    while (now() < deadline) {
        auto listing = std::make_shared<Windows::Listing>();
        if (!onWindows([this, listing, shieldIds] { *listing = hooks_.windows->listed(shieldIds); })) {
            error = "取窗口列表超时";
            continue;
        }
        if (!listing->answered) {
            error = "取不到窗口列表：" + listing->error;
            hooks_.pause(100);
            continue;
        }
        if (!listing->all) {
            error = "采集里还看不到防窥层的窗口";
            hooks_.pause(100);
            continue;
        }
        for (const auto& stream : liveStreams()) {
            const std::string refused = stream->updateFilter(shieldIds);
            if (!refused.empty()) return refused;
        }
        return {};
    }
    return error;
}

}  // namespace qxvell
