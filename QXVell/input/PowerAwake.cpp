#include "QXVell/input/PowerAwake.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "QXVell/capture/X11Connection.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

bool hasDpms(Display* d) {
    int event = 0, error = 0;
    return DPMSQueryExtension(d, &event, &error) && DPMSCapable(d);
}

}  // namespace

PowerAwake::PowerAwake(std::string displayName) : displayName_(std::move(displayName)) {}

PowerAwake::~PowerAwake() = default;

X11Connection* PowerAwake::connection() {
    if (conn_ && conn_->lost()) {
        conn_.reset();
        display_ = false;  // the suspension went with the connection
    }
    if (!conn_) conn_ = X11Connection::open(displayName_);
    return conn_.get();
}

std::string PowerAwake::holdDisplay() {
    X11Connection* c = connection();
    if (!c) return "打不开显示 " + X11Connection::describe(displayName_);
    Display* d = c->display();
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(d, &event, &error)) return "没有 MIT-SCREEN-SAVER 扩展";
    X11Connection::takeError();
    XScreenSaverSuspend(d, True);
    dpmsWasEnabled_ = false;
    if (hasDpms(d)) {
        CARD16 level = 0;
        BOOL enabled = False;
        DPMSInfo(d, &level, &enabled);
        dpmsWasEnabled_ = enabled;
        if (enabled) DPMSDisable(d);
    }
    XSync(d, False);
    if (const int code = X11Connection::takeError()) {
        XScreenSaverSuspend(d, False);
        XSync(d, False);
        return "X 错误 " + std::to_string(code);
    }
    return "";
}

void PowerAwake::releaseDisplay() {
    X11Connection* c = connection();
    if (!c || !display_) return;
    Display* d = c->display();
    XScreenSaverSuspend(d, False);
    if (dpmsWasEnabled_ && hasDpms(d)) DPMSEnable(d);
    XSync(d, False);
    X11Connection::takeError();
}

void PowerAwake::setSessionAwake(bool connected, bool watching) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connected) {
        if (!system_) {
            std::string why = "没有 logind";
            if (auto logind = Logind::shared())
                system_ = logind->inhibit("idle", "QXVell", "QXVell: remote session connected", "block", &why);
            if (!system_) Log::write("[电源] 挂不上 PreventUserIdleSystemSleep（" + why + "）");
        }
    } else {
        system_.reset();
    }
    if (watching) {
        if (conn_ && conn_->lost()) connection();  // a lost connection took its hold along
        if (!display_) {
            const std::string why = holdDisplay();
            display_ = why.empty();
            if (!display_) Log::write("[电源] 挂不上 PreventUserIdleDisplaySleep（" + why + "）");
        }
    } else if (display_) {
        releaseDisplay();
        display_ = false;
    }
    if (!connected) activityId_ = 0;
}

void PowerAwake::declareUserActivity() {
    std::lock_guard<std::mutex> guard(lock_);
    X11Connection* c = connection();
    if (!c) {
        Log::write("[电源] 报「用户在用」没成（打不开显示 " + X11Connection::describe(displayName_) + "）");
        return;
    }
    Display* d = c->display();
    X11Connection::takeError();
    XResetScreenSaver(d);
    if (hasDpms(d)) {
        CARD16 level = 0;
        BOOL enabled = False;
        DPMSInfo(d, &level, &enabled);
        // Forcing a level is refused while power management is off, and the display is on then.
        if (enabled) DPMSForceLevel(d, DPMSModeOn);
    }
    XSync(d, False);
    if (const int code = X11Connection::takeError()) {
        Log::write("[电源] 报「用户在用」没成（X 错误 " + std::to_string(code) + "）");
        return;
    }
    if (activityId_ == 0) activityId_ = 1;  // one activity for the whole connected session
}

int PowerAwake::systemFd() const {
    std::lock_guard<std::mutex> guard(lock_);
    return system_ ? system_->fd() : -1;
}

bool PowerAwake::displayHeld() const {
    std::lock_guard<std::mutex> guard(lock_);
    return display_;
}

uint32_t PowerAwake::activityId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return activityId_;
}

}  // namespace qxvell
