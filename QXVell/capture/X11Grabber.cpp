#include "QXVell/capture/X11Grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <optional>
#include <chrono>
#include <mutex>

#include "QXVell/capture/Nv12Frame.h"
#include "QXVell/capture/X11ComposedGrab.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11ImageReader.h"
#include "QXVell/capture/X11OwnWindows.h"
#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::X11Grabber {

namespace {

constexpr const char* kGone = "这块屏不在了（拔掉了 / 关了）";
// The whole display, not one screen of it: the X server went away or stopped answering.
constexpr const char* kDisplayLost = "整个显示断了（X 服务器停了 / 没了）";
// How often the monitor's place and size are read again.
constexpr int64_t kMonitorCheckMs = 100;
// Pictures handed to the capture queue and not yet taken by it; more are not grabbed.
constexpr int kMaxInTransit = 2;

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Grabber : public X11ScreenStream::Source {
public:
    Grabber(std::string displayName, const X11ScreenStream::Setup& setup, const Options& options)
        : displayName_(std::move(displayName)), setup_(setup), options_(options), monitor_(setup.display) {
        target_ = {setup.width, setup.height, setup.fps};
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~Grabber() override {
        stop();
        if (sws_) sws_freeContext(sws_);
        if (wake_ >= 0) ::close(wake_);
    }

    // Starts the thread, which connects and checks the monitor; false with the reason when that
    // fails or takes longer than 5 s.
    bool begin(std::string& error) {
        thread_ = NamedThread((options_.fallback ? "fallback." : "grab.") + std::to_string(setup_.number), [this] { body(); });
        std::unique_lock<std::mutex> lock(lock_);
        if (!readyCv_.wait_for(lock, std::chrono::seconds(5), [this] { return started_.has_value(); })) {
            lock.unlock();
            error = "开屏幕采集超时";
            stop();
            return false;
        }
        if (!started_->empty()) {
            error = *started_;
            lock.unlock();
            stop();
            return false;
        }
        return true;
    }
    std::string exclude(const std::set<uint32_t>& ids, int64_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(lock_);
        if (ended_) return {};
        wantedExcluded_ = ids;
        const uint64_t ticket = ++exclusionAsked_;
        lock.unlock();
        poke();
        lock.lock();
        if (!readyCv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)),
                               [&] { return exclusionDone_ >= ticket || ended_; }))
            return "屏幕采集换过滤器超时";
        if (exclusionDone_ < ticket) return {};  // the grab ended: nothing is taken any more
        return exclusionError_.empty() ? std::string() : "屏幕采集换不了过滤器：" + exclusionError_;
    }

    void setTarget(int64_t width, int64_t height, int64_t fps) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            target_ = {width, height, fps};
            regrab_ = true;
            holdUntil_ = 0;
        }
        poke();
    }

    void stop() override {
        running_ = false;
        poke();
        if (thread_.joinable()) {
            std::unique_lock<std::mutex> lock(lock_);
            const bool ended = readyCv_.wait_for(lock, std::chrono::milliseconds(kX11StopWaitMs), [this] { return ended_; });
            lock.unlock();
            if (!ended) cut_.cut();
        }
        thread_.join();
    }

private:
    void poke() {
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        }
    }

    void started(std::string error) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            started_ = std::move(error);
        }
        readyCv_.notify_all();
    }

    // Everything X happens on this thread, from connecting to closing: a connection is never
    // used by two threads.
    void body() {
        conn_ = X11Connection::open(displayName_, kX11OpenDeadlineMs, &cut_);
        cut_.use(conn_.get());
        std::string error;
        if (!conn_) {
            error = "打不开 X 显示（" + X11Connection::describe(displayName_) + "）";
        } else if (!X11Displays::info(conn_->display(), monitor_.id)) {
            error = "找不到要采的这块屏";
        } else {
            prepare(error);
        }
        if (error.empty() && !setup_.excluded.empty()) {
            // A stream opened under the cover shows the desktop from its first picture.
            std::string reason;
            if (!applyExclusion(setup_.excluded, reason)) error = "屏幕采集换不了过滤器：" + reason;
        }
        const bool ok = error.empty();
        started(std::move(error));
        if (ok) loop();
        composed_.reset();
        own_.reset();
        reader_.reset();
        cut_.use(nullptr);
        conn_.reset();
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
        }
        readyCv_.notify_all();
    }

    // Composes from now on without these windows; an empty set goes back to the plain grab.
    bool applyExclusion(const std::set<uint32_t>& ids, std::string& error) {
        // The cover's windows are left out of the picture, never taken for ours.
        if (own_) own_->setIgnored(ids);
        if (ids.empty()) {
            composed_.reset();
            return true;
        }
        if (options_.fallback) return true;  // the fallback runs while the cover is see-through
        if (!composed_) composed_ = X11ComposedGrab::start(*conn_, error);
        if (!composed_) return false;
        composed_->setExcluded(ids);
        return true;
    }

    // Takes a set asked for since the last look; true when the picture must be taken again.
    bool takeExclusion() {
        std::set<uint32_t> ids;
        uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (exclusionAsked_ == exclusionDone_) return false;
        }
        if (options_.beforeExclusion) options_.beforeExclusion();
        {
            // The latest set asked for: an older request is answered by it too.
            std::lock_guard<std::mutex> guard(lock_);
            ids = wantedExcluded_;
            ticket = exclusionAsked_;
        }
        std::string error;
        applyExclusion(ids, error);
        {
            std::lock_guard<std::mutex> guard(lock_);
            exclusionDone_ = ticket;
            exclusionError_ = error;
        }
        readyCv_.notify_all();
        return true;
    }

    bool prepare(std::string& error) {
        Display* d = conn_->display();
        int eventBase = 0, errorBase = 0;
        // The fallback polls with plain XGetImage: nothing that a locked session might refuse.
        if (!options_.fallback && XDamageQueryExtension(d, &damageEvent_, &errorBase) &&
            XFixesQueryExtension(d, &eventBase, &errorBase)) {
            damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
            region_ = XFixesCreateRegion(d, nullptr, 0);
        }
        reader_ = std::make_unique<X11ImageReader>(*conn_, !options_.fallback);
        // Our own windows are known before the first picture is taken.
        own_ = std::make_unique<X11OwnWindows>(d, static_cast<uint32_t>(::getpid()));
        own_->watch();
        XSync(d, False);
        if (conn_->lost()) {
            error = kDisplayLost;
            return false;
        }
        // A layout libswscale cannot read is refused here, with the reason, never by a stream that
        // opens and then delivers nothing.
        layout_ = X11Pixels::screenLayout(d, error);
        if (!layout_) return false;
        return true;
    }

    void stopped(std::string reason) {
        setup_.queue->async([w = setup_.stream, reason = std::move(reason)] {
            if (auto s = w.lock()) s->captureStopped(reason);
        });
    }

    void report(std::string reason) {
        if (!running_) return;  // a connection cut by the stop is no news to the stream
        setup_.queue->async([w = setup_.stream, reason = std::move(reason)] {
            if (auto s = w.lock()) s->markBroken(reason);
        });
    }

    void loop() {
        Display* d = conn_->display();
        bool dirty = true;  // the first picture is taken without waiting for a change
        int64_t lastGrab = -1000000, lastCheck = Clock::ms();
        if (damage_) XDamageSubtract(d, damage_, None, None);
        while (running_) {
            const int64_t now = Clock::ms();
            if (now - lastCheck >= kMonitorCheckMs) {
                lastCheck = now;
                const auto current = X11Displays::info(d, monitor_.id);
                if (conn_->lost() || !current) {
                    report(conn_->lost() ? kDisplayLost : kGone);
                    return;
                }
                if (current->w != monitor_.w || current->h != monitor_.h) {
                    // The stream answers with the new target size; a picture before that would
                    // carry the new monitor at the old size.
                    {
                        std::lock_guard<std::mutex> guard(lock_);
                        holdUntil_ = now + 1000;
                    }
                    setup_.queue->async([w = setup_.stream, cw = current->w, ch = current->h] {
                        if (auto s = w.lock()) s->displayResized(cw, ch);
                    });
                    dirty = true;
                }
                if (current->x != monitor_.x || current->y != monitor_.y) dirty = true;
                monitor_ = *current;
            }
            dirty = drainEvents(d) || lateTouched_ || dirty;
            lateTouched_ = false;
            dirty = takeExclusion() || dirty;
            if (conn_->lost()) {
                report(kDisplayLost);
                return;
            }
            X11ScreenStream::Target target;
            bool held = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                target = target_;
                if (regrab_) dirty = true;
                regrab_ = false;
                held = holdUntil_ > now;
            }
            if (!damage_) dirty = true;  // without XDamage every interval is a change
            const int64_t fps = options_.fallback ? fallbackRate(target.fps) : std::max<int64_t>(target.fps, 1);
            const int64_t interval = 1000 / fps;
            int64_t waitMs = kMonitorCheckMs - (now - lastCheck);
            if (dirty) {
                const int64_t due = lastGrab + interval - now;
                if (due <= 0 && !held && inTransit_->load() < kMaxInTransit) {
                    lastGrab = now;
                    const Taken taken = grab(d, target);
                    if (taken == Taken::Yes) dirty = false;
                    if (conn_->lost()) {
                        report(kDisplayLost);
                        return;
                    }
                    if (taken == Taken::Never) {
                        // The fallback ends quietly: the stream keeps its last picture.
                        if (!options_.fallback) stopped(unusable_);
                        return;
                    }
                    continue;
                }
                waitMs = std::min(waitMs, std::max<int64_t>(due, 1));
            }
            waitFor(d, std::clamp<int64_t>(waitMs, 1, kMonitorCheckMs));
        }
    }

    // Reads every queued event; true when damage touched the monitor.
    bool drainEvents(Display* d) {
        bool touched = false;
        while (!conn_->lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (composed_ && composed_->handleEvent(event, monitor_.x, monitor_.y, monitor_.w, monitor_.h))
                touched = true;
            if (own_) own_->handleEvent(event);
            if (damage_ && event.type == damageEvent_ + XDamageNotify &&
                reinterpret_cast<const XDamageNotifyEvent&>(event).damage == damage_) {
                XDamageSubtract(d, damage_, None, region_);
                int count = 0;
                XRectangle* rects = XFixesFetchRegion(d, region_, &count);
                for (int i = 0; i < count; ++i) {
                    const XRectangle& r = rects[i];
                    if (r.x < monitor_.x + monitor_.w && r.x + r.width > monitor_.x && r.y < monitor_.y + monitor_.h &&
                        r.y + r.height > monitor_.y)
                        touched = true;
                }
                if (rects) XFree(rects);
            }
        }
        return touched;
    }

    void waitFor(Display* d, int64_t ms) {
        XFlush(d);
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(ms));
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
        }
    }

    enum class Taken { Yes, NotNow, Never };

    // Takes the monitor's picture: NotNow when the server refused (a resize under way), Never
    // when no picture can be made of what the server gives (the reason in unusable_).
    Taken grab(Display* d, const X11ScreenStream::Target& target) {
        const int64_t grabbedUs = monotonicUs();
        // Our windows as they stand before the picture; events that arrive with it tell whether
        // they moved meanwhile.
        hidden_ = own_ ? own_->rects() : std::vector<MaskPixels>{};
        Drawable source = DefaultRootWindow(d);
        int64_t sx = monitor_.x, sy = monitor_.y;
        if (composed_) {
            source = composed_->compose(monitor_.x, monitor_.y, monitor_.w, monitor_.h);
            if (!source) return Taken::NotNow;
            sx = sy = 0;
        }
        XImage* image = reader_->read(source, composed_ != nullptr, sx, sy, monitor_.w, monitor_.h);
        if (!image) return Taken::NotNow;
        readUs_ = monotonicUs();
        // The events the server sent before it took the picture are queued by now: a window of
        // ours that moved meanwhile is hidden where it was and where it is, whichever the picture
        // shows.
        lateTouched_ = drainEvents(d) || lateTouched_;
        if (own_ && own_->changed()) {
            const auto& now = own_->rects();
            hidden_.insert(hidden_.end(), now.begin(), now.end());
        }
        return convert(image, target, grabbedUs);
    }

    Taken convert(XImage* image, const X11ScreenStream::Target& target, int64_t grabbedUs) {
        if (X11Pixels::layoutOf(image->bits_per_pixel, image->red_mask, image->green_mask, image->blue_mask,
                                image->byte_order == MSBFirst) != layout_) {
            unusable_ = "X 给的图像格式和屏幕的不一样（每像素 " + std::to_string(image->bits_per_pixel) + " 位，红 " +
                        X11Pixels::hex(image->red_mask) + "），采不了";
            return Taken::Never;
        }
        const int sw = image->width, sh = image->height;
        const int tw = static_cast<int>(target.width), th = static_cast<int>(target.height);
        const bool bgrx = setup_.bgrx;
        const auto format = bgrx ? Nv12Frame::Format::bgrx : Nv12Frame::Format::nv12;
        auto frame = pool_.take(tw, th, format);
        if (bgrx && sw == tw && sh == th && *layout_ == AV_PIX_FMT_BGR0) {
            // Draw mode takes the server's pixels as they are; only scaling or another layout
            // goes through libswscale.
            const size_t row = static_cast<size_t>(tw) * 4;
            for (int y = 0; y < th; ++y)
                std::memcpy(frame->data.data() + static_cast<size_t>(y) * row,
                            image->data + static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line), row);
            deliver(std::move(frame), grabbedUs);
            return Taken::Yes;
        }
        if (!bgrx && sw == tw && sh == th && *layout_ == AV_PIX_FMT_BGR0) {
            // The common screen at its own size: converted here in a fraction of libswscale's time.
            bgrxToNv12(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, *frame);
            deliver(std::move(frame), grabbedUs);
            return Taken::Yes;
        }
        if (!sws_ || swsKey_[0] != sw || swsKey_[1] != sh || swsKey_[2] != tw || swsKey_[3] != th) {
            if (sws_) sws_freeContext(sws_);
            const int flags = (sw == tw && sh == th) ? SWS_POINT : SWS_BILINEAR;
            sws_ = sws_getContext(sw, sh, *layout_, tw, th, bgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_NV12, flags, nullptr,
                                  nullptr, nullptr);
            if (!sws_) {
                unusable_ = "转换不了这块屏的像素（" + std::to_string(sw) + "×" + std::to_string(sh) + " → " +
                            std::to_string(tw) + "×" + std::to_string(th) + "）";
                return Taken::Never;
            }
            // BT.709 in video range: what the encoder's stream says it holds.
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            if (!bgrx) sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
            swsKey_[0] = sw;
            swsKey_[1] = sh;
            swsKey_[2] = tw;
            swsKey_[3] = th;
        }
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(image->data), nullptr, nullptr, nullptr};
        const int srcStride[4] = {image->bytes_per_line, 0, 0, 0};
        uint8_t* dst[4] = {frame->luma(), bgrx ? nullptr : frame->chroma(), nullptr, nullptr};
        const int dstStride[4] = {bgrx ? tw * 4 : tw, bgrx ? 0 : tw, 0, 0};
        sws_scale(sws_, src, srcStride, 0, sh, dst, dstStride);
        deliver(std::move(frame), grabbedUs);
        return Taken::Yes;
    }

    void deliver(std::shared_ptr<Nv12Frame> frame, int64_t grabbedUs) {
        frame->grabbedUs = grabbedUs;
        frame->hidden.clear();
        if (!hidden_.empty()) {
            std::vector<MaskRect> rects;
            rects.reserve(hidden_.size());
            for (const MaskPixels& r : hidden_)
                rects.push_back({double(r.x), double(r.y), double(r.w), double(r.h)});
            frame->hidden = MaskMath::normalized(rects, double(monitor_.x), double(monitor_.y), double(monitor_.w),
                                                 double(monitor_.h));
        }
        frame->readUs = readUs_;
        frame->convertedUs = monotonicUs();
        inTransit_->fetch_add(1);
        setup_.queue->async([w = setup_.stream, frame = std::shared_ptr<const Nv12Frame>(std::move(frame)),
                             transit = inTransit_, fallback = options_.fallback]() mutable {
            transit->fetch_sub(1);
            if (auto s = w.lock()) s->frameArrived(std::move(frame), fallback);
        });
    }

    const std::string displayName_;
    std::unique_ptr<X11Connection> conn_;  // the grab thread's alone
    X11Cut cut_;                           // how a stop reaches a call blocked on the server
    const X11ScreenStream::Setup setup_;
    const Options options_;
    X11Displays::Info monitor_;
    std::mutex lock_;
    std::condition_variable readyCv_;
    std::optional<std::string> started_;  // empty text: running
    X11ScreenStream::Target target_;
    bool regrab_ = false;
    int64_t holdUntil_ = 0;
    std::atomic<bool> running_{true};
    int wake_ = -1;
    int damageEvent_ = 0;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    std::optional<AVPixelFormat> layout_;  // the screen's pixels as libswscale names them
    std::string unusable_;
    std::unique_ptr<X11ImageReader> reader_;
    std::unique_ptr<X11ComposedGrab> composed_;  // while windows are left out
    std::unique_ptr<X11OwnWindows> own_;
    std::vector<MaskPixels> hidden_;  // our windows in the picture being taken, root pixels
    bool lateTouched_ = false;        // damage read while a picture was taken
    // Left-out windows asked for (under lock_): the latest set, and tickets asked and answered.
    std::set<uint32_t> wantedExcluded_;
    uint64_t exclusionAsked_ = 0, exclusionDone_ = 0;
    std::string exclusionError_;
    bool ended_ = false;  // the thread is done: nothing more is taken
    SwsContext* sws_ = nullptr;
    int swsKey_[4] = {0, 0, 0, 0};
    int64_t readUs_ = 0;  // when the last picture's pixels were read
    FramePool pool_;
    std::shared_ptr<std::atomic<int>> inTransit_ = std::make_shared<std::atomic<int>>(0);
    NamedThread thread_;
};

}  // namespace

std::unique_ptr<X11ScreenStream::Source> start(const std::string& displayName, const X11ScreenStream::Setup& setup,
                                               std::string& error, const Options& options) {
    auto grabber = std::make_unique<Grabber>(displayName, setup, options);
    if (!grabber->begin(error)) return nullptr;
    return grabber;
}

}  // namespace qxvell::X11Grabber
