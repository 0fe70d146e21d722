#include "QXVell/feedback/RegionGrabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "QXVell/capture/X11ComposedGrab.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11ImageReader.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/DrawJpeg.h"

namespace qxvell {

namespace {

constexpr int64_t kFrameIntervalMs = 1000 / 30;
// How often the monitor's place and size are read again: the picture never reaches past it.
constexpr int64_t kMonitorCheckMs = 100;
constexpr int64_t kStartWaitMs = 10000;
constexpr double kJpegQuality = 0.8;

}  // namespace

struct RegionGrabber::State {
    explicit State(Hooks h) : hooks(std::move(h)), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State() {
        if (wake >= 0) ::close(wake);
    }

    const Hooks hooks;
    const int wake;
    std::atomic<bool> running{true};
    std::atomic<int64_t> encodes{0};

    // The grab thread's setup, fixed before it starts.
    std::string display;
    Rect monitor, source;
    int outWidth = 0, outHeight = 0;
    std::set<uint32_t> exclude;

    mutable std::mutex lock;
    std::condition_variable changed;
    NamedThread thread;                  // created by start, taken by stop
    bool began = false;                  // start was called
    std::optional<std::string> started;  // the thread's setup result, "" when running
    bool stopped = false;
    std::string failure;
    bool ended = false;               // the grab thread is done with X
    std::thread::id grabThread;       // set as it begins
    X11Cut cut;                       // how a stop reaches a call blocked on the server
    std::shared_ptr<const Frame> latest;
    uint64_t seq = 0;
    int64_t encodedSeq = -1;
    std::optional<Bytes> encoded;

    // Serialises JPEG encodings, so that a second request for a frame being encoded waits for
    // the first and gets its bytes.
    std::mutex jpegLock;
    DrawJpeg coder;

    void poke() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    void setFailure(std::string text) {
        {
            std::lock_guard<std::mutex> guard(lock);
            failure = std::move(text);
        }
        changed.notify_all();
    }

    class Loop;
    void body();
    void runLoop();
};

// Everything X happens on the grab thread, from connecting to closing.
class RegionGrabber::State::Loop {
public:
    explicit Loop(State& s) : s_(s) {}
    ~Loop() {
        // What uses the connection goes before it.
        composed_.reset();
        reader_.reset();
        s_.cut.use(nullptr);
        if (sws_) sws_freeContext(sws_);
    }

    // "" when ready to grab, else the failure text.
    std::string open() {
        conn_ = X11Connection::open(s_.display, kX11OpenDeadlineMs, &s_.cut);
        s_.cut.use(conn_.get());
        if (!conn_) return "开不了屏幕采集：打不开 X 显示（" + X11Connection::describe(s_.display) + "）";
        Display* d = conn_->display();
        if (!monitorStillThere()) return conn_->lost() ? "开不了屏幕采集：X 显示断了" : "找不到这块屏";
        // The region in root coordinates, never reaching past the monitor.
        const auto& m = s_.monitor;
        const int x0 = std::max(m.x + s_.source.x, m.x), y0 = std::max(m.y + s_.source.y, m.y);
        const int x1 = std::min(m.x + s_.source.x + s_.source.width, m.x + m.width);
        const int y1 = std::min(m.y + s_.source.y + s_.source.height, m.y + m.height);
        if (x1 <= x0 || y1 <= y0) return "开不了屏幕采集：区域不在这块屏上";
        area_ = {x0, y0, x1 - x0, y1 - y0};
        std::string error;
        layout_ = X11Pixels::screenLayout(d, error);
        if (!layout_) return "开不了屏幕采集：" + error;
        composed_ = X11ComposedGrab::start(*conn_, error);
        if (!composed_) return "开不了屏幕采集：" + error;
        composed_->setExcluded(s_.exclude);
        reader_ = std::make_unique<X11ImageReader>(*conn_, true);
        return {};
    }

    // Grabs until stopped or until the server or the monitor goes; the reason of such an end.
    std::string run() {
        Display* d = conn_->display();
        bool dirty = true;  // the first picture is taken without waiting for a change
        int64_t lastGrab = -1000000, lastCheck = Clock::ms(), lastPointer = -1000000;
        while (s_.running.load()) {
            const int64_t now = Clock::ms();
            if (now - lastCheck >= kMonitorCheckMs) {
                lastCheck = now;
                if (!monitorStillThere()) return conn_->lost() ? "X 显示断了" : "这块屏不在了";
            }
            while (!conn_->lost() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (composed_->handleEvent(event, area_.x, area_.y, area_.width, area_.height)) dirty = true;
            }
            if (conn_->lost()) return "X 显示断了";
            if (now - lastPointer >= kFrameIntervalMs) {
                lastPointer = now;
                if (readPointer()) dirty = true;
            }
            int64_t waitMs = std::min(kMonitorCheckMs - (now - lastCheck), lastPointer + kFrameIntervalMs - now);
            if (dirty) {
                const int64_t due = lastGrab + kFrameIntervalMs - now;
                if (due <= 0) {
                    lastGrab = now;
                    std::string error;
                    if (grab(error)) dirty = false;
                    if (conn_->lost()) return "X 显示断了";
                    if (!error.empty()) return error;
                    continue;
                }
                waitMs = std::min(waitMs, due);
            }
            XFlush(d);
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {s_.wake, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(waitMs, 1, kMonitorCheckMs)));
            if (fds[1].revents & POLLIN) {
                uint64_t n = 0;
                [[maybe_unused]] ssize_t r = ::read(s_.wake, &n, sizeof n);
            }
        }
        return {};
    }

private:
    // The pointer as the screen shows it: its picture (premultiplied ARGB) and where its top-left
    // corner lies on the root.
    struct Pointer {
        int x = 0, y = 0, width = 0, height = 0;
        unsigned long serial = 0;
        std::vector<uint32_t> argb;
        bool operator==(const Pointer& o) const {
            return x == o.x && y == o.y && width == o.width && height == o.height && serial == o.serial;
        }
    };

    bool touches(const Pointer& p) const {
        return p.width > 0 && p.x < area_.x + area_.width && p.x + p.width > area_.x && p.y < area_.y + area_.height &&
               p.y + p.height > area_.y;
    }

    // Reads the pointer again; true when the picture must be taken again for it.
    bool readPointer() {
        Pointer now;
        if (XFixesCursorImage* image = XFixesGetCursorImage(conn_->display())) {
            now.x = image->x - image->xhot;
            now.y = image->y - image->yhot;
            now.width = image->width;
            now.height = image->height;
            now.serial = image->cursor_serial;
            now.argb.resize(static_cast<size_t>(now.width) * static_cast<size_t>(now.height));
            for (size_t i = 0; i < now.argb.size(); ++i) now.argb[i] = static_cast<uint32_t>(image->pixels[i]);
            XFree(image);
        }
        if (now == pointer_) return false;
        const bool seen = touches(now) || touches(pointer_);
        pointer_ = std::move(now);
        return seen;
    }

    // Lays the pointer over the region's pixels, for the layouts of 8 bits a colour.
    void drawPointer(XImage* image) {
        if (!touches(pointer_) || image->bits_per_pixel != 32) return;
        int r = 0, b = 0;
        if (*layout_ == AV_PIX_FMT_BGR0) {
            r = 2;
        } else if (*layout_ == AV_PIX_FMT_RGB0) {
            b = 2;
        } else {
            return;
        }
        const int x0 = std::max(pointer_.x, area_.x), x1 = std::min(pointer_.x + pointer_.width, area_.x + area_.width);
        const int y0 = std::max(pointer_.y, area_.y), y1 = std::min(pointer_.y + pointer_.height, area_.y + area_.height);
        for (int y = y0; y < y1; ++y) {
            auto* row = reinterpret_cast<uint8_t*>(image->data) + static_cast<ptrdiff_t>(y - area_.y) * image->bytes_per_line;
            const uint32_t* from = pointer_.argb.data() + static_cast<size_t>(y - pointer_.y) * static_cast<size_t>(pointer_.width);
            for (int x = x0; x < x1; ++x) {
                const uint32_t p = from[x - pointer_.x];
                const uint32_t a = p >> 24;
                if (a == 0) continue;
                uint8_t* px = row + static_cast<ptrdiff_t>(x - area_.x) * 4;
                const auto over = [a](uint32_t top, uint8_t under) {
                    return static_cast<uint8_t>(std::min<uint32_t>(255, top + under * (255 - a) / 255));
                };
                px[r] = over((p >> 16) & 0xFF, px[r]);
                px[1] = over((p >> 8) & 0xFF, px[1]);
                px[b] = over(p & 0xFF, px[b]);
            }
        }
    }

    bool monitorStillThere() {
        const auto& m = s_.monitor;
        for (const X11Displays::Info& info : X11Displays::query(conn_->display()))
            if (info.x == m.x && info.y == m.y && info.w == m.width && info.h == m.height) return true;
        return false;
    }

    // One picture into the newest-frame slot. False when the server refused this time; error set
    // when no picture can ever be made of what it gives.
    bool grab(std::string& error) {
        const unsigned long pixmap = composed_->compose(area_.x, area_.y, area_.width, area_.height);
        if (!pixmap) return false;
        XImage* image = reader_->read(pixmap, true, 0, 0, area_.width, area_.height);
        if (!image) return false;
        if (X11Pixels::layoutOf(image->bits_per_pixel, image->red_mask, image->green_mask, image->blue_mask,
                                image->byte_order == MSBFirst) != layout_) {
            error = "X 给的图像格式和屏幕的不一样（每像素 " + std::to_string(image->bits_per_pixel) + " 位）";
            return false;
        }
        drawPointer(image);
        const int tw = s_.outWidth, th = s_.outHeight;
        if (!sws_) {
            sws_ = sws_getContext(area_.width, area_.height, *layout_, tw, th, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                  nullptr, nullptr);
            if (!sws_) {
                error = "转换不了这块区域的像素";
                return false;
            }
        }
        auto frame = std::make_shared<RegionGrabber::Frame>();
        frame->width = tw;
        frame->height = th;
        frame->bgra.resize(static_cast<size_t>(tw) * static_cast<size_t>(th) * 4);
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(image->data), nullptr, nullptr, nullptr};
        const int srcStride[4] = {image->bytes_per_line, 0, 0, 0};
        uint8_t* dst[4] = {frame->bgra.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {tw * 4, 0, 0, 0};
        sws_scale(sws_, src, srcStride, 0, area_.height, dst, dstStride);
        {
            std::lock_guard<std::mutex> guard(s_.lock);
            if (s_.stopped) return true;
            s_.latest = std::move(frame);
            ++s_.seq;
        }
        s_.changed.notify_all();
        return true;
    }

    State& s_;
    std::unique_ptr<X11Connection> conn_;
    std::unique_ptr<X11ComposedGrab> composed_;
    std::unique_ptr<X11ImageReader> reader_;
    std::optional<AVPixelFormat> layout_;
    RegionGrabber::Rect area_;  // root coordinates
    Pointer pointer_;
    SwsContext* sws_ = nullptr;
};

void RegionGrabber::State::body() {
    {
        std::lock_guard<std::mutex> guard(lock);
        grabThread = std::this_thread::get_id();
    }
    runLoop();
    {
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
    }
    changed.notify_all();
}

void RegionGrabber::State::runLoop() {
    Loop loop(*this);
    std::string error = loop.open();
    if (error.empty() && hooks.beforeRunning) hooks.beforeRunning();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!error.empty()) failure = error;
        started = error;
    }
    changed.notify_all();
    if (!error.empty()) return;
    const std::string reason = loop.run();
    if (!reason.empty() && running.load()) setFailure("屏幕采集停了：" + reason);
}

int RegionGrabber::outputSide(int requested) { return requested < 2 ? 2 : requested & ~1; }

RegionGrabber::RegionGrabber() : RegionGrabber(Hooks{}) {}

RegionGrabber::RegionGrabber(Hooks hooks) : state_(std::make_shared<State>(std::move(hooks))) {}

RegionGrabber::~RegionGrabber() { stop(); }

std::string RegionGrabber::start(const std::string& display, Rect monitor, int outWidth, int outHeight,
                                 const std::vector<unsigned long>& exclude, Rect source) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.stopped) return {};
    if (s.began) return "开不了屏幕采集：已经开过了";
    s.began = true;
    s.display = display;
    s.monitor = monitor;
    s.source = source;
    s.outWidth = outputSide(outWidth);
    s.outHeight = outputSide(outHeight);
    for (unsigned long id : exclude) s.exclude.insert(static_cast<uint32_t>(id));
    s.thread = NamedThread("feedback-grab", [state = state_] { state->body(); });
    if (!s.thread.joinable()) {
        s.failure = "开不了屏幕采集：起不了采集线程";
        return s.failure;
    }
    const bool answered = s.changed.wait_for(lock, std::chrono::milliseconds(kStartWaitMs),
                                             [&] { return s.started.has_value() || s.stopped; });
    if (s.stopped) return {};  // stop() ends the thread and drops what it took
    if (!answered) {
        s.failure = "开屏幕采集超时";
        lock.unlock();
        stop();
        return "开屏幕采集超时";
    }
    if (!s.started->empty()) {
        std::string failure = *s.started;
        lock.unlock();
        stop();
        return failure;
    }
    return {};
}

std::optional<Bytes> RegionGrabber::jpeg(int waitMs) {
    State& s = *state_;
    {
        std::unique_lock<std::mutex> lock(s.lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        while (!s.latest) {
            if (s.stopped || !s.failure.empty()) return std::nullopt;
            if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout && !s.latest) return std::nullopt;
        }
    }
    std::lock_guard<std::mutex> encoding(s.jpegLock);
    std::shared_ptr<const Frame> frame;
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.stopped || !s.latest) return std::nullopt;
        if (static_cast<int64_t>(s.seq) == s.encodedSeq && s.encoded) return s.encoded;
        frame = s.latest;
        seq = s.seq;
    }
    const size_t pixels = static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height);
    Bytes rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = frame->bgra[i * 4 + 2];
        rgb[i * 3 + 1] = frame->bgra[i * 4 + 1];
        rgb[i * 3 + 2] = frame->bgra[i * 4];
    }
    auto out = s.coder.encode(rgb, frame->width, frame->height, kJpegQuality);
    s.encodes.fetch_add(1);
    if (!out) return std::nullopt;
    std::lock_guard<std::mutex> guard(s.lock);
    // Only a picture of an equal or newer frame replaces the cached one.
    if (!s.stopped && static_cast<int64_t>(seq) >= s.encodedSeq) {
        s.encodedSeq = static_cast<int64_t>(seq);
        s.encoded = out;
    }
    return out;
}

std::shared_ptr<const RegionGrabber::Frame> RegionGrabber::newest(uint64_t* seq) const {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (seq) *seq = state_->seq;
    return state_->latest;
}

std::string RegionGrabber::failure() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->failure;
}

void RegionGrabber::stop() {
    State& s = *state_;
    NamedThread thread;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.stopped = true;
        s.latest.reset();
        s.encoded.reset();
        thread = std::move(s.thread);
    }
    s.running.store(false);
    s.changed.notify_all();
    s.poke();
    if (thread.joinable()) {
        std::unique_lock<std::mutex> lock(s.lock);
        const bool ended = s.grabThread == std::this_thread::get_id() ||
                           s.changed.wait_for(lock, std::chrono::milliseconds(kX11StopWaitMs), [&] { return s.ended; });
        lock.unlock();
        if (!ended) s.cut.cut();
    }
    thread.join();
}

int64_t RegionGrabber::encodes() const { return state_->encodes.load(); }

}  // namespace qxvell
