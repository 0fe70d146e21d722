#include "QXVell/shell/WakeWatch.h"

#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/system/Logind.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr const char* kWakeProbeReason = "唤醒 / 返回登录会话";
constexpr const char* kWakeStreamReason = "系统唤醒，重新打开屏幕采集";

}  // namespace

struct WakeWatch::Subscriptions {
    std::vector<std::unique_ptr<Logind::Subscription>> list;
};

WakeWatch::WakeWatch(const std::shared_ptr<Logind>& logind, Hooks hooks, GMainContext* context)
    : subscriptions_(std::make_unique<Subscriptions>()) {
    if (!logind) return;
    auto keep = [&](std::unique_ptr<Logind::Subscription> s) {
        if (s) subscriptions_->list.push_back(std::move(s));
    };
    auto wake = hooks.wake;
    keep(logind->onPrepareForSleep(
        [wake](bool before) {
            if (!before && wake) wake();
        },
        context));
    keep(logind->onSessionUnlock(
        [wake] {
            if (wake) wake();
        },
        context));
    keep(logind->onSessionActive(
        [wake](bool active) {
            if (active && wake) wake();
        },
        context));
    keep(logind->onPrepareForShutdown(
        [shutdown = hooks.shutdown](bool before) {
            if (before && shutdown) shutdown();
        },
        context));
}

WakeWatch::~WakeWatch() = default;

void WakeWatch::wakeUp(const std::shared_ptr<VellHost>& host) {
    SessionLock::resetState();
    if (host && host->rendezvous()) host->rendezvous()->probeAlive(true, kWakeProbeReason);
    for (const auto& stream : X11ScreenStream::allLive()) stream->markBroken(kWakeStreamReason);
}

}  // namespace qxvell
