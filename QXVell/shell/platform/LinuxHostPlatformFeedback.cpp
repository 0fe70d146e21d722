// The desktop platform's feedback capture: the tool, its desktop and the developer self-test.
#include <gtk/gtk.h>

#include <cstdlib>

#include "QXVell/feedback/FeedbackCapture.h"
#include "QXVell/feedback/FeedbackSelfTest.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/feedback/FeedbackDesktop.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

// Runs the work on the GUI loop after the delay.
void later(int64_t ms, std::function<void()> work) {
    using Work = std::function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max<int64_t>(ms, 0)),
        +[](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), +[](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace

std::shared_ptr<FeedbackCapture> LinuxHostPlatform::feedbackCapture() {
    std::shared_ptr<FeedbackCapture> tool;
    auto make = [&] {
        if (!feedback_) {
            GdkDisplay* display = gdk_display_get_default();
            const char* name = display ? gdk_display_get_name(display) : nullptr;
            auto desktop = std::make_unique<FeedbackDesktop>(host_, window_, std::dynamic_pointer_cast<WebHost>(webHost_),
                                                             Launch::isDevBuild(), name ? name : "", g_get_tmp_dir(),
                                                             dataDirectory());
            feedback_ = std::make_shared<FeedbackCapture>(std::move(desktop), Launch::isDevBuild(),
                                                          [] { return Clock::ms(); });
        }
        tool = feedback_;
    };
    if (MainThread::isCurrent()) {
        make();
    } else {
        MainThread::sync(make);
    }
    return tool;
}

bool LinuxHostPlatform::startFeedbackCapture(const std::string& mode, FeedbackUpdate update) {
    if (!host_.lock()) return false;
    auto tool = feedbackCapture();
    if (!tool) return false;
    tool->begin(mode, std::move(update));
    return true;
}

void LinuxHostPlatform::stopFeedbackCapture() {
    if (auto tool = feedbackCapture()) tool->requestStop();
}

void LinuxHostPlatform::scheduleFeedbackSelfTest() {
    const char* value = Launch::isDevBuild() ? std::getenv("QXVELL_FEEDBACK_SELFTEST") : nullptr;
    if (!value || !*value) return;
    const auto settings = FeedbackSelfTest::parse(value);
    std::weak_ptr<LinuxHostPlatform> weak = weak_from_this();
    later(FeedbackSelfTest::kDelayMs, [weak, settings] {
        auto self = weak.lock();
        if (!self) return;
        FeedbackSelfTest::Hooks hooks;
        hooks.start = [weak](const std::string& mode, FeedbackCapture::Update update) {
            auto platform = weak.lock();
            return platform && platform->startFeedbackCapture(mode, std::move(update));
        };
        hooks.arm = [weak](std::string script) {
            auto platform = weak.lock();
            if (auto tool = platform ? platform->feedbackCapture() : nullptr) tool->setDriveScript(std::move(script));
        };
        hooks.stop = [weak] {
            if (auto platform = weak.lock()) platform->stopFeedbackCapture();
        };
        hooks.later = later;
        hooks.clock = [] { return Clock::ms(); };
        FeedbackSelfTest::run(settings, self->dataDirectory(), std::move(hooks));
    });
}

}  // namespace qxvell
