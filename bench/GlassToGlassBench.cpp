// Glass to glass on loopback: B's host runs on a private X server on which a painter draws a frame
// counter (16 bits and their complement as black and white cells along the top) over moving
// blocks, a drawing every 4 ms plus its own time (painter_ms reports the period), noting when each
// value was on the screen. B's real screen stream (X grab, NV12, libx264) carries it at 60 fps to
// A's viewer page in headless Chromium, which decodes it with WebCodecs; a script the bench adds
// reads the counter back from the canvas right after each frame is drawn there.
//
// Per resolution (1280x720, 1920x1080), over 10 s (G2G_SECONDS) after a warm-up:
// - drawn to painted: from the counter value's time on the X screen to its frame drawn on the
//   page's canvas, p50 and p95; it includes the wait for the next grab (up to one frame interval)
//   and up to one painter period;
// - submitted to painted: from the frame's stamp (the host's clock when it went to the encoder,
//   whole ms) to the same paint, p50 and p95;
// - frames painted per second, frames the host encoded per second, the host's own encode time per
//   frame (mean, p95), the page's decode time (from the decoder's decode call to the frame's output,
//   mean and p95), its drawing time, and its own arrival-to-paint figure (median of the one-second
//   means it shows);
// - where a frame's time went (p50, p95): from its stamp to its message's arrival on the page's
//   socket (the host's encoding and sending, the link, the bridge), from the arrival to the decode
//   call, and from the decoder's output to the drawing's start;
// - the host's stages of the painted frames (p50, p95): the counter's age when the grab asked for
//   the picture, the read from the X server, the conversion to NV12, the hand-off to the capture
//   queue, the wait for the encoder, the encoding, the wait for the pump to take the frame, the
//   pump's send and the rest of its pass, and from the take to the message's arrival on the page;
// - the goal's budget: mean encode + mean decode + mean drawing + 2 frame intervals, and p95 against it;
// - p95 of the first and of the second half of the window: a backlog would make the second larger.
//
// The page's clock is mapped onto this process's monotonic clock by the DevTools round trip with
// the least delay, taken before and after the window (the drift between the two is reported).
// The program caps software encoding at 30 fps; the bench's platform lifts that cap so that the
// stream runs at the 60 fps asked for.
//
// glassToGlassOwnWindow measures the same in QXVell's own window (the developer program on a
// private desktop), where the program's own decoder shows the video behind the page and the counter
// is read from that desktop's pixels. Per size, with the window showing the picture at its own size
// or keeping the program's default size, and with the program keeping the page's pixels between
// pictures (its default) or drawing the page again with each (as before, for comparison), and with
// the program painting each picture when it is due (its default) or at the frame clock's next tick
// (as before): g2g p50 / p95 and the halves' p95, frames shown on the
// screen per second beside those the surface handed to its view, the surface's decode mean, the
// host's encode, a shown frame's time split at the host's pump, and the budget (encode + decode + 2
// frame intervals: the surface does not report the view's painting); the program's own stages
// (a_*: arrival to hand-over, the pacing's lead, due time to painting, the painting, the X server's
// answer to the frame, and the share painted at their wake); the shown pictures' share of
// those decoded, the screen reader's looks a second (it must look far more often than pictures
// change), the load average, and, where the headless page ran first in the same process, its g2g
// at the same size and what the own window adds to it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Percentile.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/input/InjectSink.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/ChromiumPage.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "support/XvfbServer.h"
#ifdef QXVELL_PROGRAM
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVellCore/connect/LanDirect.h"
#include "support/DesktopSession.h"
#include "support/QXVellWindow.h"
#include "tests/lab/LabProcess.h"
#endif

using namespace qxvell;

namespace {

constexpr int kBits = 16;
constexpr int kCells = 2 * kBits;  // the value, then its complement
constexpr int kCellColumns = kCells + 2;
constexpr int kPainterPeriodUs = 4000;
// 10 s, or G2G_SECONDS (up to 600) for a longer look at whether a backlog grows.
int measureSeconds() {
    const char* text = std::getenv("G2G_SECONDS");
    const int asked = text ? std::atoi(text) : 0;
    return asked > 0 && asked <= 600 ? asked : 10;
}
constexpr double kFrameIntervalMs = 1000.0 / 60.0;

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// An X client's connection of its own and the thread that uses it. Its owner holds it as its last
// member, so that the thread has ended before anything else of the owner goes.
class DisplayThread {
public:
    explicit DisplayThread(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~DisplayThread() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    DisplayThread(const DisplayThread&) = delete;
    DisplayThread& operator=(const DisplayThread&) = delete;

    // The owner starts its loop once it is whole; nothing runs without a connection.
    void start(std::function<void()> loop) {
        if (display_) thread_ = std::thread(std::move(loop));
    }
    bool connected() const { return display_ != nullptr; }
    bool running() const { return running_; }
    Display* display() const { return display_; }

private:
    Display* const display_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Draws the counter and the moving blocks on the display's root window from its own thread.
class CounterPainter {
public:
    CounterPainter(const std::string& display, int width, int height) : width_(width), height_(height), x_(display) {
        x_.start([this] { run(); });
    }

    bool started() const { return x_.connected(); }

    // When the value whose low 16 bits are `low` was last put on the screen at or before `beforeUs`
    // (steady µs); -1 when no such value was drawn.
    int64_t drawnAt(uint32_t low, int64_t beforeUs) const {
        const int64_t n = drawingOf(low, beforeUs);
        return n < 0 ? -1 : drawnAtIndex(n);
    }
    // The same value's drawing by its place in the painter's sequence; -1 when none.
    int64_t drawingOf(uint32_t low, int64_t beforeUs) const {
        std::lock_guard<std::mutex> guard(mu_);
        for (size_t n = drawn_.size(); n-- > 0;) {
            if ((n & 0xFFFF) == low && drawn_[n] <= beforeUs) return int64_t(n);
        }
        return -1;
    }
    // The last drawing at or before `us` (steady µs); -1 when none.
    int64_t drawingAt(int64_t us) const {
        std::lock_guard<std::mutex> guard(mu_);
        return int64_t(std::upper_bound(drawn_.begin(), drawn_.end(), us) - drawn_.begin()) - 1;
    }
    int64_t drawnAtIndex(int64_t n) const {
        std::lock_guard<std::mutex> guard(mu_);
        return n >= 0 && size_t(n) < drawn_.size() ? drawn_[size_t(n)] : -1;
    }
    // Mean time between two drawings so far, in ms.
    double meanPeriodMs() const {
        std::lock_guard<std::mutex> guard(mu_);
        return drawn_.size() < 2 ? 0 : double(drawn_.back() - drawn_.front()) / 1000.0 / double(drawn_.size() - 1);
    }

private:
    void run() {
        Display* const d = x_.display();
        const Window root = DefaultRootWindow(d);
        GC gc = XCreateGC(d, root, 0, nullptr);
        const int cellW = width_ / kCellColumns, cellH = height_ / 10;
        const int blockW = width_ / 8, blockH = height_ / 7;
        XSetForeground(d, gc, 0x203040);
        XFillRectangle(d, root, gc, 0, 0, unsigned(width_), unsigned(height_));
        for (uint32_t n = 0; x_.running(); ++n) {
            // Blocks sliding across the lower part, each row at its own speed and colour.
            for (int row = 0; row < 5; ++row) {
                const int y = 2 * cellH + row * (blockH + 8);
                const int speed = 3 + 2 * row;
                const int x = int((n * uint32_t(speed)) % uint32_t(width_ + blockW)) - blockW;
                XSetForeground(d, gc, 0x203040);
                XFillRectangle(d, root, gc, std::max(x - speed, 0), y, unsigned(speed), unsigned(blockH));
                XSetForeground(d, gc, (0x40A0E0u + uint32_t(row) * 0x304010u + n * 0x10307u) & 0xFFFFFFu);
                XFillRectangle(d, root, gc, x, y, unsigned(blockW), unsigned(blockH));
            }
            const uint32_t value = n & 0xFFFF;
            for (int bit = 0; bit < kCells; ++bit) {
                const bool on = bit < kBits ? (value >> (kBits - 1 - bit)) & 1 : !((value >> (kCells - 1 - bit)) & 1);
                XSetForeground(d, gc, on ? 0xFFFFFF : 0x000000);
                XFillRectangle(d, root, gc, (bit + 1) * cellW, 0, unsigned(cellW), unsigned(cellH));
            }
            XSync(d, False);
            {
                std::lock_guard<std::mutex> guard(mu_);
                drawn_.push_back(steadyUs());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(kPainterPeriodUs));
        }
        XFreeGC(d, gc);
    }

    const int width_, height_;
    mutable std::mutex mu_;
    std::vector<int64_t> drawn_;  // steady µs of each value, by value
    DisplayThread x_;
};

// Each frame's encode time and whether the window is open, shared with the streams' hooks; and
// each frame's stages on the host by stamp: when it was queued for the pump with the times of its
// stages before that, when the pump took it, and when the pump came back for the next one.
struct EncodeRecord {
    std::mutex mu;
    bool recording = false;
    std::vector<double> encodeMs;
    std::map<uint32_t, std::pair<int64_t, X11ScreenStream::QueuedTimes>> queued;
    std::map<uint32_t, int64_t> taken, passed;
};

// The host's stream, noting when the pump takes each frame.
class TimedStream : public ScreenStream {
public:
    TimedStream(std::shared_ptr<ScreenStream> inner, std::shared_ptr<EncodeRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    StreamRead nextFrame(int64_t timeoutMs) override {
        {
            // The pump is back for more: the last frame's send and the rest of its pass are done.
            std::lock_guard<std::mutex> guard(record_->mu);
            if (last_ && record_->recording) record_->passed[*last_] = steadyUs();
            last_.reset();
        }
        StreamRead read = inner_->nextFrame(timeoutMs);
        if (read.isFrame()) {
            std::lock_guard<std::mutex> guard(record_->mu);
            if (record_->recording) record_->taken[read.frame.timestamp] = steadyUs();
            last_ = read.frame.timestamp;
        }
        return read;
    }
    void reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) override { inner_->reconfigure(fps, bitrate); }
    void requestKeyframe() override { inner_->requestKeyframe(); }
    void repairRegions(const std::vector<MaskPixels>& rects) override { inner_->repairRegions(rects); }
    int64_t defaultBitrate() const override { return inner_->defaultBitrate(); }
    bool usingHardware() const override { return inner_->usingHardware(); }
    int64_t frameCount() const override { return inner_->frameCount(); }
    JSON::Value stats() const override { return inner_->stats(); }
    void close() override { inner_->close(); }
    void setMask(const std::vector<MaskRect>& rects) override { inner_->setMask(rects); }

private:
    std::shared_ptr<ScreenStream> inner_;
    std::shared_ptr<EncodeRecord> record_;
    std::optional<uint32_t> last_;  // the pump's thread only, under the record's lock
};

// The real Linux platform, its software encoder allowed 60 fps, its streams reporting encode times.
class BenchPlatform : public LinuxAgentPlatform {
public:
    BenchPlatform(std::string display, std::unique_ptr<X11Connection> conn, std::shared_ptr<EncodeRecord> record)
        : LinuxAgentPlatform(display, std::move(conn)), display_(std::move(display)), record_(std::move(record)) {}

    JSON::Value encoderInfo(const std::string& mode) override {
        JSON::Value info = LinuxAgentPlatform::encoderInfo(mode);
        info.set("fpsMax", 60);
        return info;
    }
    std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions& options) override {
        X11ScreenStream::Hooks hooks;
        hooks.onQueued = [record = record_](const X11ScreenStream::QueuedTimes& t) {
            std::lock_guard<std::mutex> guard(record->mu);
            if (!record->recording) return;
            record->encodeMs.push_back(double(t.encode) / 1000.0);
            record->queued[t.stamp] = {steadyUs(), t};
        };
        std::string error;
        auto stream = X11ScreenStream::open(options, display_, error, hooks);
        if (!stream) {
            Log::write("[bench] no screen stream: " + error);
            return nullptr;
        }
        return std::make_shared<TimedStream>(stream, record_);
    }

private:
    const std::string display_;
    std::shared_ptr<EncodeRecord> record_;
};

const char* kShim =
    "window.webkit = {messageHandlers: {ruel: {postMessage: (m) => window.__ruelPost(JSON.stringify(m))}}};";

// The page's decoder timed from each decode call to its frame's output, each video message's
// arrival on the page's WebSocket, and after every video frame that reached the viewer's canvas
// (drawn, or converted to pixels and put there): the counter read back from the canvas (-1 when its
// cells do not read as a value and its complement). A sample: value, stamp, absolute page-clock ms
// right after the frame reached the canvas, the drawing's (or conversion's and putting's) and the
// reading's own ms, decode ms (-1 when unknown), and the absolute ms of the decode call, the
// decoder's output, the drawing's start and the message's arrival (-1 when unknown).
const char* kReaderScript = R"JS(
window.__g2g = [];
(() => {
  const abs = () => performance.timeOrigin + performance.now();
  const arrivals = new Map();
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 13) return;
        const bytes = new DataView(event.data);
        if (bytes.getUint8(0) !== 18) return;
        if (arrivals.size > 512) arrivals.clear();
        arrivals.set(bytes.getUint32(9), abs());
      });
    }
  };
  const decodeAt = new Map();
  const outputs = new Map();  // frame stamp: [decode call, output]
  const Native = window.VideoDecoder;
  if (typeof Native === "function") {
    window.VideoDecoder = class extends Native {
      constructor(init) {
        super({
          output: (frame) => {
            const t = decodeAt.get(frame.timestamp);
            if (outputs.size > 256) outputs.clear();
            outputs.set(frame.timestamp, [t === undefined ? -1 : t, abs()]);
            decodeAt.delete(frame.timestamp);
            init.output(frame);
          },
          error: init.error,
        });
      }
      decode(chunk) {
        if (decodeAt.size > 256) decodeAt.clear();
        decodeAt.set(chunk.timestamp, abs());
        return super.decode(chunk);
      }
    };
  }
  // The counter in the canvas's top cells, right after a frame reached it.
  const readBack = (context, stamp, start, drawn) => {
    const w = context.canvas.width, cellW = Math.floor(w / COLUMNS);
    const y = Math.floor(Math.floor(context.canvas.height / 10) / 2);
    const d = context.getImageData(0, y - 2, w, 4).data;
    let value = 0, check = 0;
    for (let bit = 0; bit < CELLS; bit++) {
      const x0 = (bit + 1) * cellW + Math.floor(cellW / 2) - 2;
      let sum = 0;
      for (let dy = 0; dy < 4; dy++) for (let dx = 0; dx < 4; dx++) sum += d[(dy * w + x0 + dx) * 4 + 1];
      const on = sum / 16 > 128 ? 1 : 0;
      if (bit < BITS) value = value * 2 + on; else check = check * 2 + on;
    }
    const [decodeCall, output] = outputs.get(stamp) || [-1, -1];
    outputs.delete(stamp);
    const decodeMs = decodeCall >= 0 ? output - decodeCall : -1;
    const arrived = arrivals.has(stamp) ? arrivals.get(stamp) : -1;
    arrivals.delete(stamp);
    window.__g2g.push([(value ^ check) === 0xFFFF ? value : -1, stamp, drawn, drawn - start, abs() - drawn, decodeMs,
                       decodeCall, output, start, arrived]);
  };
  const isScreen = (context) => context.canvas.id === "screen";
  // A frame converted to pixels and put on the canvas: the pixels' buffer names the frame.
  const copies = new WeakMap();
  if (typeof VideoFrame === "function") {
    const copyTo = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function (destination, ...rest) {
      copies.set(destination.buffer || destination, [this.timestamp, abs()]);
      return copyTo.call(this, destination, ...rest);
    };
  }
  {
    const proto = CanvasRenderingContext2D.prototype;
    const draw = proto.drawImage;
    proto.drawImage = function (image, ...rest) {
      const start = abs();
      const result = draw.call(this, image, ...rest);
      if (typeof VideoFrame === "function" && image instanceof VideoFrame && isScreen(this)) readBack(this, image.timestamp, start, abs());
      return result;
    };
    const put = proto.putImageData;
    proto.putImageData = function (image, ...rest) {
      const result = put.call(this, image, ...rest);
      const copy = copies.get(image.data.buffer);
      if (copy && isScreen(this)) {
        copies.delete(image.data.buffer);
        readBack(this, copy[0], copy[1], abs());
      }
      return result;
    };
  }
})();
)JS";

std::string readerScript() {
    std::string script = kReaderScript;
    const auto put = [&script](const std::string& name, int value) {
        for (size_t at = script.find(name); at != std::string::npos; at = script.find(name, at)) {
            script.replace(at, name.size(), std::to_string(value));
        }
    };
    put("COLUMNS", kCellColumns);
    put("CELLS", kCells);
    put("BITS", kBits);
    return script;
}

struct Sample {
    int value;
    uint32_t stamp;
    double pageMs;   // right after the drawing
    double drawMs;   // the drawing itself
    double readMs;   // the bench's own reading of the canvas, after the drawing
    double decodeMs; // from the decode call to the frame's output; -1 when unknown
    // Absolute page-clock ms, -1 when unknown.
    double decodeCallMs, outputMs, drawStartMs, arrivedMs;
};

struct World {
    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<CounterPainter> painter;
    std::shared_ptr<EncodeRecord> record = std::make_shared<EncodeRecord>();
    std::unique_ptr<test::ChromiumPage> page;
    std::unique_ptr<test::TwoInstances> pair;
    std::string error;

    ~World() {
        if (pair) pair->a().platform->setEventSink(nullptr);
        if (page) page->stop();
        pair.reset();  // the hosts and their streams, before the painter and the server
        painter.reset();
        server.reset();
    }

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    // Both instances, B on the private display, paired; A's page showing B's picture.
    bool start(int width, int height) {
        server = test::XvfbServer::start(width, height);
        if (!server) return fail("Xvfb did not start");
        painter = std::make_unique<CounterPainter>(server->display(), width, height);
        auto conn = X11Connection::open(server->display());
        if (!painter->started() || !conn) return fail("no connection to the private display");
        std::filesystem::copy(QXVELL_UI_DIR, dir / "ui", std::filesystem::copy_options::recursive);
        page = std::make_unique<test::ChromiumPage>(dir / "browser");
        pair = std::make_unique<test::TwoInstances>();
        pair->b().realAgent = std::make_shared<BenchPlatform>(server->display(), std::move(conn), record);
        pair->setUiDirectoryA(dir / "ui");
        if (!pair->startSignedIn(true, true) || !pair->waitReady()) return fail(pair->error());
        const std::string bLan = JSON::string(pair->hostB().lan()->status(), "id", "");
        const std::string code = JSON::string(pair->hostB().lan()->status(), "code", "");
        if (!page->started() || !page->attach()) return fail("no browser: " + page->error());
        auto router = pair->hostA().router();
        test::ChromiumPage* p = page.get();
        page->addBinding("__ruelPost", [p, router](const std::string&, const std::string& text) {
            const auto message = JSON::parseObjectText(text);
            if (!message) return;
            const int64_t id = JSON::int_(*message, "id", 0);
            if (JSON::string(*message, "name", "") != "bridge") {
                p->fire("window.__ruelReply(" + std::to_string(id) + ",null)");
                return;
            }
            router->handle(JSON::dict(*message, "args").value_or(JSON::Value::object()), [p, id](JSON::Value reply) {
                p->fire("window.__ruelReply(" + std::to_string(id) + "," + JSON::text(reply) + ")");
            });
        });
        page->addStartScript(kShim);
        page->addStartScript(readerScript());
        pair->a().platform->setEventSink([p](const std::string& window, const std::string& name, const JSON::Value& payload) {
            if (window != "main") return;
            p->fire("window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" +
                    JSON::text(JSON::Value::object({{"type", name}, {"payload", payload}})) + "}))");
        });
        page->navigate("http://127.0.0.1:" + std::to_string(pair->hostA().uiPort()) + "/index.html");
        // Paired the way a user pairs, on the page: it opens only a host it saw paired (a code the
        // core merely holds is no proof), and the pairing is kept as known.
        std::string why;
        if (!test::ViewerPage::pairByCode(*page, bLan, code, false, why)) {
            const auto shown = page->evaluate("String(document.querySelector('#guest-devices')?.outerHTML).slice(0, 600) + ' ' + location.href");
            return fail(why + ": " + (shown ? JSON::text(*shown) : page->error()));
        }
        test::ViewerPage::open(*page, bLan);
        if (!page->waitFor("window.__g2g.filter((s) => s[0] >= 0).length > 60", 60000)) {
            const auto shown = page->evaluate("JSON.stringify(window.__g2g.slice(-5))");
            return fail("no counter read back from the canvas: " + (shown ? JSON::text(*shown) : page->error()));
        }
        return true;
    }

    // Page time minus this process's steady time, in ms, from the round trip with the least delay.
    std::optional<double> pageClockOffset() {
        double best = 1e9, offset = 0;
        for (int i = 0; i < 15; ++i) {
            const int64_t before = steadyUs();
            const auto v = page->evaluate("performance.timeOrigin + performance.now()");
            const int64_t after = steadyUs();
            if (!v) continue;
            const double trip = double(after - before) / 1000.0;
            if (trip < best) {
                best = trip;
                offset = JSON::toDouble(*v, 0) - double(before + after) / 2000.0;
            }
        }
        if (best > 50) return std::nullopt;
        return offset;
    }

    std::vector<Sample> takeSamples() {
        std::vector<Sample> out;
        const auto v = page->evaluate("window.__g2g.splice(0)");
        if (!v) return out;
        for (const auto& row : v->elements()) {
            const auto cells = row.elements();
            if (cells.size() != 10) continue;
            const auto at = [&cells](size_t i) { return JSON::toDouble(cells[i], -1); };
            out.push_back(Sample{int(at(0)), uint32_t(int64_t(at(1))), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9)});
        }
        return out;
    }

    double pageNumber(const std::string& expression) {
        const auto v = page->evaluate(expression);
        return v ? JSON::toDouble(*v, 0) : 0;
    }
};

// The machine's load average over the last minute, as the run saw it.
double loadAverage() {
    double load = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    return load;
}

// The headless page's g2g p50 and p95 per picture height, from this run: the own window's
// reference.
std::map<int, std::pair<double, double>>& headlessFigures() {
    static std::map<int, std::pair<double, double>> figures;
    return figures;
}

void glassToGlass(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    if (test::ChromiumPage::findChromium().empty()) {
        state.SkipWithError("chromium is not installed");
        return;
    }
    // Discovery on a loaded machine sometimes misses: a fresh pair of instances gets two more tries.
    std::unique_ptr<World> made;
    std::string why;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        made = std::make_unique<World>();
        if (!made->start(width, height)) {
            why = made->error;
            made.reset();
        }
    }
    if (!made) {
        state.SkipWithError(why.c_str());
        return;
    }
    World& w = *made;
    sleepMs(3000);  // past the first key frame, the decoder's start and the encoder's ramp
    for (auto _ : state) {
        const auto offsetBefore = w.pageClockOffset();
        w.takeSamples();
        const double skipsBefore = w.pageNumber("Number(document.querySelector('#view-stats').dataset.skips || 0)");
        {
            std::lock_guard<std::mutex> guard(w.record->mu);
            w.record->encodeMs.clear();
            w.record->queued.clear();
            w.record->taken.clear();
            w.record->passed.clear();
            w.record->recording = true;
        }
        const int64_t started = steadyUs();
        std::vector<Sample> samples;
        std::vector<double> pageLatency;
        for (int second = 0, n = measureSeconds(); second < n; ++second) {
            sleepMs(1000);
            for (const auto& s : w.takeSamples()) samples.push_back(s);
            pageLatency.push_back(w.pageNumber("Number(document.querySelector('#view-stats').dataset.latency || 0)"));
        }
        const double seconds = double(steadyUs() - started) / 1e6;
        std::vector<double> encodeMs;
        std::map<uint32_t, std::pair<int64_t, X11ScreenStream::QueuedTimes>> queued;
        std::map<uint32_t, int64_t> taken, passed;
        {
            std::lock_guard<std::mutex> guard(w.record->mu);
            w.record->recording = false;
            encodeMs = w.record->encodeMs;
            queued.swap(w.record->queued);
            taken.swap(w.record->taken);
            passed.swap(w.record->passed);
        }
        const double skips = w.pageNumber("Number(document.querySelector('#view-stats').dataset.skips || 0)") - skipsBefore;
        const auto offsetAfter = w.pageClockOffset();
        if (!offsetBefore || !offsetAfter) {
            state.SkipWithError("the page's clock could not be read");
            return;
        }
        const double offset = (*offsetBefore + *offsetAfter) / 2;

        std::vector<double> drawnToPainted, submittedToPainted, firstHalf, secondHalf, decodeMs;
        int unreadable = 0;
        double readMs = 0, drawMs = 0;
        for (const auto& s : samples) {
            readMs += s.readMs / double(samples.size());
            drawMs += s.drawMs / double(samples.size());
            if (s.decodeMs >= 0) decodeMs.push_back(s.decodeMs);
        }
        const double middle = double(started) / 1000.0 + seconds * 500.0;
        for (const auto& s : samples) {
            const double paintedMs = s.pageMs - offset;
            const int64_t drawnUs = s.value < 0 ? -1 : w.painter->drawnAt(uint32_t(s.value), int64_t(paintedMs * 1000.0));
            if (drawnUs < 0) {
                ++unreadable;
                continue;
            }
            const double g2g = paintedMs - double(drawnUs) / 1000.0;
            drawnToPainted.push_back(g2g);
            (paintedMs < middle ? firstHalf : secondHalf).push_back(g2g);
            const double sinceStamp =
                double(int32_t(uint32_t(int64_t(paintedMs)) - s.stamp)) + (paintedMs - std::floor(paintedMs));
            submittedToPainted.push_back(sinceStamp);
        }
        // Where a frame's time went: the host and the link up to the message's arrival, the wait
        // for the decode call, the decode, the wait for the drawing, the drawing.
        std::vector<double> toArrival, toDecodeCall, toDrawStart;
        for (const auto& s : samples) {
            if (s.arrivedMs >= 0) {
                const double arrived = s.arrivedMs - offset;
                toArrival.push_back(double(int32_t(uint32_t(int64_t(arrived)) - s.stamp)) + (arrived - std::floor(arrived)));
                if (s.decodeCallMs >= 0) toDecodeCall.push_back(s.decodeCallMs - s.arrivedMs);
            }
            if (s.outputMs >= 0 && s.drawStartMs >= 0) toDrawStart.push_back(s.drawStartMs - s.outputMs);
        }
        // The host's stages of the painted frames: from the counter's drawing to the grab's
        // request, the read from the server, the conversion, the hand-off to the capture queue,
        // the wait for the encoder, the encoding, the wait for the pump to take the frame, the
        // pump's send and the rest of its pass, and from the take to the message's arrival on the
        // page's socket.
        enum { kGrabWait, kRead, kConvert, kHandOff, kEncoderWait, kEncode, kToPump, kSend, kPumpToPage, kStages };
        static const char* const kStageNames[kStages] = {"grab_wait", "read",    "nv12", "hand_off",    "enc_wait",
                                                         "encode",    "to_pump", "send", "pump_to_page"};
        std::vector<double> stages[kStages];
        for (const auto& s : samples) {
            const auto q = queued.find(s.stamp);
            if (q == queued.end() || s.value < 0) continue;
            const auto& [queuedUs, t] = q->second;
            const int64_t grabbedUs = queuedUs - t.total;
            const int64_t drawnUs = w.painter->drawnAt(uint32_t(s.value), grabbedUs);
            if (drawnUs >= 0) stages[kGrabWait].push_back(double(grabbedUs - drawnUs) / 1000.0);
            stages[kRead].push_back(double(t.grab) / 1000.0);
            stages[kConvert].push_back(double(t.convert) / 1000.0);
            stages[kHandOff].push_back(double(t.handOff) / 1000.0);
            stages[kEncoderWait].push_back(double(t.wait) / 1000.0);
            stages[kEncode].push_back(double(t.encode) / 1000.0);
            const auto p = taken.find(s.stamp);
            if (p == taken.end()) continue;
            stages[kToPump].push_back(double(p->second - queuedUs) / 1000.0);
            if (const auto back = passed.find(s.stamp); back != passed.end())
                stages[kSend].push_back(double(back->second - p->second) / 1000.0);
            if (s.arrivedMs >= 0) stages[kPumpToPage].push_back(s.arrivedMs - offset - double(p->second) / 1000.0);
        }
        std::sort(pageLatency.begin(), pageLatency.end());
        const double arrivalToPaint = pageLatency.empty() ? 0 : pageLatency[pageLatency.size() / 2];
        const double encodeMean = mean(encodeMs), decodeMean = mean(decodeMs);
        const double budget = encodeMean + decodeMean + drawMs + 2 * kFrameIntervalMs;
        const double p95 = bench::percentile(drawnToPainted, 95);

        state.SetIterationTime(seconds);
        state.counters["g2g_p50_ms"] = bench::percentile(drawnToPainted, 50);
        state.counters["g2g_p95_ms"] = p95;
        state.counters["g2g_p95_1st_half"] = bench::percentile(firstHalf, 95);
        state.counters["g2g_p95_2nd_half"] = bench::percentile(secondHalf, 95);
        state.counters["submit_p50_ms"] = bench::percentile(submittedToPainted, 50);
        state.counters["submit_p95_ms"] = bench::percentile(submittedToPainted, 95);
        state.counters["page_fps"] = double(samples.size()) / seconds;
        state.counters["encoded_fps"] = double(encodeMs.size()) / seconds;
        state.counters["encode_ms_mean"] = encodeMean;
        state.counters["encode_ms_p95"] = bench::percentile(encodeMs, 95);
        state.counters["decode_ms_mean"] = decodeMean;
        state.counters["decode_ms_p95"] = bench::percentile(decodeMs, 95);
        state.counters["draw_ms_mean"] = drawMs;
        state.counters["stage_arrival_p50"] = bench::percentile(toArrival, 50);
        state.counters["stage_arrival_p95"] = bench::percentile(toArrival, 95);
        state.counters["stage_to_decode_p50"] = bench::percentile(toDecodeCall, 50);
        state.counters["stage_to_decode_p95"] = bench::percentile(toDecodeCall, 95);
        state.counters["decode_ms_p50"] = bench::percentile(decodeMs, 50);
        state.counters["stage_to_draw_p50"] = bench::percentile(toDrawStart, 50);
        state.counters["stage_to_draw_p95"] = bench::percentile(toDrawStart, 95);
        for (int i = 0; i < kStages; ++i) {
            state.counters[std::string("host_") + kStageNames[i] + "_p50"] = bench::percentile(stages[i], 50);
            state.counters[std::string("host_") + kStageNames[i] + "_p95"] = bench::percentile(stages[i], 95);
        }
        state.counters["page_arrival_to_paint_ms"] = arrivalToPaint;
        state.counters["budget_ms"] = budget;
        state.counters["p95_over_budget"] = budget > 0 ? p95 / budget : 0;
        state.counters["skips"] = skips;
        state.counters["unreadable"] = unreadable;
        state.counters["read_ms"] = readMs;
        state.counters["painter_ms"] = w.painter->meanPeriodMs();
        state.counters["clock_drift_ms"] = *offsetAfter - *offsetBefore;
        state.counters["load_1m"] = loadAverage();
        headlessFigures()[height] = {bench::percentile(drawnToPainted, 50), p95};
    }
}

BENCHMARK(glassToGlass)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

#ifdef QXVELL_PROGRAM
// Own window: A is the program itself (a developer build, for its script endpoint and data folder)
// on a private desktop with a window manager, showing B in its own window, where the shell's own
// decoder draws the video behind the page. The counter is read from that desktop's pixels where the
// page's canvas sits, about every 1-2 ms: a frame counts as shown when its value first shows there.
// Everything runs in a network namespace of the bench's own holding only its loopback, so that the
// program's LAN scan reaches nothing outside.

// A's main page through the program's script endpoint; typed text is put into the field by script.
class OwnWindowPage : public test::PageDriver {
public:
    explicit OwnWindowPage(test::QXVellWindow& window) : window_(window) {}
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs) override {
        const auto answer = window_.eval("return (" + expression + ");", "", timeoutMs);
        if (!answer) return error_ = "no answer from the endpoint", std::nullopt;
        if (answer->status != 200) return error_ = JSON::text(answer->document), std::nullopt;
        return answer->document.get("result");
    }
    bool typeText(const std::string& text) override {
        return evaluate("(() => { const f = document.activeElement; f.value = " + JSON::text(JSON::Value(text)) +
                            "; f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()",
                        30000)
            .has_value();
    }
    std::string error() const override { return error_; }

    // Numbers of a page expression that answers an array of them; none for anything else.
    std::optional<std::vector<double>> numbers(const std::string& expression, size_t count) {
        const auto v = evaluate(expression, 30000);
        if (!v || !v->isArray() || v->size() != count) return std::nullopt;
        std::vector<double> out;
        for (size_t i = 0; i < count; ++i) out.push_back(JSON::toDouble(v->at(i), 0));
        return out;
    }

private:
    test::QXVellWindow& window_;
    std::string error_;
};

// The counter's cells of a picture of `width` x `height` shown in the root rectangle (x, y, w, h)
// of a display, read from its own thread; each new value and when it first showed (steady µs).
class ScreenReader {
public:
    struct Seen {
        uint32_t value;
        int64_t atUs;
    };
    ScreenReader(const std::string& display, int width, int height, double x, double y, double w, double h)
        : x_(display) {
        // The painter's cells in the picture's pixels, scaled as the view scales the picture.
        const double sx = w / width, sy = h / height;
        const int cellW = width / kCellColumns, cellH = height / 10;
        row_ = int(std::lround(y + cellH * sy / 2));
        for (int bit = 0; bit < kCells; ++bit) columns_[size_t(bit)] = int(std::lround(x + ((bit + 1) * cellW + cellW / 2.0) * sx));
        // The box may be off by a pixel or two (fractional layout): a shift of under a quarter of
        // a cell still reads each cell inside itself, where a larger one could read a neighbour
        // (the value shifted by one bit is often a valid value too).
        reachX_ = std::max(1, int(cellW * sx / 4));
        reachY_ = std::max(1, int(cellH * sy / 4));
        x_.start([this] { run(); });
    }

    bool started() const { return x_.connected(); }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> guard(mu_);
        return std::exchange(seen_, {});
    }
    // Values seen since the start.
    int64_t values() const { return values_; }
    int64_t reads() const { return reads_; }
    int64_t unreadable() const { return unreadable_; }
    // Where it reads and what the cells showed at the last read, for a failure message.
    std::string describe() {
        std::lock_guard<std::mutex> guard(mu_);
        std::string out = "row " + std::to_string(row_ + dy_) + (settled_ ? "" : " (no shift read a value)") + ":";
        for (size_t i = 0; i < columns_.size(); ++i) out += " " + std::to_string(columns_[i] + dx_) + "=" + std::to_string(lastGreen_[i]);
        return out;
    }

private:
    // The value in `image` (whose top left is the root point `x0`, `y0`) at the cells shifted by
    // `dx`, `dy`; -1 when its cells do not read as a value and its complement.
    int64_t valueIn(XImage* image, int x0, int y0, int dx, int dy, std::array<int, kCells>* green) const {
        uint32_t value = 0, check = 0;
        const int y = row_ + dy - y0;
        if (y < 0 || y >= image->height) return -1;
        for (int bit = 0; bit < kCells; ++bit) {
            const int x = columns_[size_t(bit)] + dx - x0;
            if (x < 0 || x >= image->width) return -1;
            const int level = int((XGetPixel(image, x, y) >> 8) & 0xFF);
            if (green) (*green)[size_t(bit)] = level;
            const uint32_t on = level > 128 ? 1 : 0;
            if (bit < kBits) value = value * 2 + on; else check = check * 2 + on;
        }
        return (value ^ check) == 0xFFFF ? int64_t(value) : -1;
    }

    XImage* grab(Window root, int x0, int y0, int x1, int y1) {
        return XGetImage(x_.display(), root, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
    }

    // The shift nearest to the computed place at which the cells read as a value; waits for the
    // surface's first pictures there.
    bool settle(Window root) {
        std::vector<std::pair<int, int>> shifts;
        for (int dy = -reachY_; dy <= reachY_; ++dy)
            for (int dx = -reachX_; dx <= reachX_; ++dx) shifts.emplace_back(dx, dy);
        std::stable_sort(shifts.begin(), shifts.end(), [](const auto& a, const auto& b) {
            return std::abs(a.first) + std::abs(a.second) < std::abs(b.first) + std::abs(b.second);
        });
        const int x0 = std::max(0, columns_.front() - reachX_), y0 = std::max(0, row_ - reachY_);
        while (x_.running()) {
            if (XImage* image = grab(root, x0, y0, columns_.back() + reachX_ + 1, row_ + reachY_ + 1)) {
                std::array<int, kCells> green{};
                valueIn(image, x0, y0, 0, 0, &green);
                for (const auto& [dx, dy] : shifts) {
                    if (valueIn(image, x0, y0, dx, dy, nullptr) < 0) continue;
                    XDestroyImage(image);
                    std::lock_guard<std::mutex> guard(mu_);
                    dx_ = dx;
                    dy_ = dy;
                    settled_ = true;
                    return true;
                }
                XDestroyImage(image);
                std::lock_guard<std::mutex> guard(mu_);
                lastGreen_ = green;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void run() {
        const Window root = DefaultRootWindow(x_.display());
        if (!settle(root)) return;
        const int x0 = columns_.front() + dx_, x1 = columns_.back() + dx_ + 1, y0 = row_ + dy_;
        int64_t last = -1;
        while (x_.running()) {
            // One row through the cells' middles: the X server also serves the program's
            // painting, so each look is kept small.
            XImage* image = grab(root, x0, y0, x1, y0 + 1);
            const int64_t at = steadyUs();
            if (image) {
                std::array<int, kCells> green{};
                const int64_t value = valueIn(image, x0, y0, dx_, dy_, &green);
                XDestroyImage(image);
                ++reads_;
                std::lock_guard<std::mutex> guard(mu_);
                lastGreen_ = green;
                if (value < 0) {
                    ++unreadable_;
                } else if (value != last) {
                    last = value;
                    ++values_;
                    seen_.push_back(Seen{uint32_t(value), at});
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(kLookEveryUs));
        }
    }

    static constexpr int kLookEveryUs = 1000;
    int row_ = 0, reachX_ = 1, reachY_ = 1;
    std::array<int, kCells> columns_{};
    // Written once by the reading thread before it reads; under mu_ for describe().
    int dx_ = 0, dy_ = 0;
    bool settled_ = false;
    std::array<int, kCells> lastGreen_{};
    std::atomic<int64_t> reads_{0}, unreadable_{0}, values_{0};
    std::mutex mu_;
    std::vector<Seen> seen_;
    DisplayThread x_;
};

// Keeps the newest figures of the shell's surface that the page's own polls bring back (once a
// second), for the bench to read: the page asks, the shell answers through window.__ruelReply.
const char* kSurfaceFigures = R"JS((() => {
  if (window.__g2gSurface !== undefined) return true;
  window.__g2gSurface = null;
  const reply = window.__ruelReply;
  window.__ruelReply = function (id, value) {
    if (value && Array.isArray(value.surfaces) && value.surfaces[0]) window.__g2gSurface = value.surfaces[0];
    return reply.apply(this, arguments);
  };
  return true;
})())JS";

// The surface's counts at one moment: pictures decoded, handed to the view, dropped, and the
// decoder's total time so far (its mean times its count).
struct SurfaceFigures {
    double decoded = 0, enqueued = 0, drops = 0, decodeTotalMs = 0;
};

struct OwnWindowWorld {
    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> server;  // B's screen
    std::unique_ptr<CounterPainter> painter;
    std::shared_ptr<EncodeRecord> record = std::make_shared<EncodeRecord>();
    std::unique_ptr<test::DesktopSession> desktop;  // A's
    std::unique_ptr<test::TwoInstances> pair;
    std::unique_ptr<test::QXVellWindow> window;
    std::unique_ptr<OwnWindowPage> page;
    std::unique_ptr<ScreenReader> reader;
    double scale = 0;  // the view's size over the picture's
    std::string error;

    ~OwnWindowWorld() {
        reader.reset();
        page.reset();
        window.reset();
        pair.reset();  // B's host and its streams, before the painter and the server
        painter.reset();
        server.reset();
    }

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    double pageNumber(const std::string& expression) {
        const auto v = page->evaluate(expression, 30000);
        return v ? JSON::toDouble(*v, 0) : 0;
    }

    std::optional<SurfaceFigures> surface() {
        const auto v = page->numbers("(() => { const s = window.__g2gSurface; return s ? [s.decoded, s.enqueued, s.drops, "
                                     "s.decoded * s.decodeMs] : []; })()",
                                     4);
        if (!v) return std::nullopt;
        return SurfaceFigures{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
    }

    // Where the program's pictures spent their time over its last few seconds (p50, p95 each, ms):
    // from a packet's arrival to its picture handed to the view (decoding, conversion), how far
    // ahead of that it was due (the pacing), from its due time to its painting, the painting, and
    // the X server's answer to the frame; then the share of pictures painted at their wake rather
    // than by the frame clock.
    std::optional<std::vector<double>> stages() {
        return page->numbers("(() => { const s = window.__g2gSurface; const v = s && s.view; if (!v) return []; "
                             "const d = v.paintedDirect + v.paintedOnClock; return [s.toViewP50Ms, s.toViewP95Ms, "
                             "v.aheadMs.p50, v.aheadMs.p95, v.dueToPaintMs.p50, v.dueToPaintMs.p95, v.paintMs.p50, "
                             "v.paintMs.p95, v.serverMs.p50, v.serverMs.p95, d > 0 ? v.paintedDirect / d : 0]; })()",
                             11);
    }

    // `fit`: the window is made large enough to show the picture at its own size, on a desktop
    // larger than it; else it keeps the program's own size on a 1920x1080 desktop, scaled to fit.
    // `keepPage`: the program keeps the page's pixels between pictures (its default), or draws the
    // page again with every picture (the way before, for comparison).
    // `atWake`: the program paints a picture when it is due (its default), or leaves it to the
    // frame clock's next tick (the way before, for comparison).
    bool start(int width, int height, bool fit, bool keepPage, bool atWake) {
        constexpr int64_t kWait = 120000;
        server = test::XvfbServer::start(width, height);
        if (!server) return fail("Xvfb did not start");
        painter = std::make_unique<CounterPainter>(server->display(), width, height);
        auto conn = X11Connection::open(server->display());
        if (!painter->started() || !conn) return fail("no connection to the private display");
        test::DesktopSession::Options options;
        if (fit) {
            options.width = std::max(options.width, width + 320);
            options.height = std::max(options.height, height + 240);
        }
        desktop = test::DesktopSession::start(options);
        if (!desktop) return fail("no private desktop for A");
        pair = std::make_unique<test::TwoInstances>();
        pair->b().realAgent = std::make_shared<BenchPlatform>(server->display(), std::move(conn), record);
        // A signs in through its data folder and scans B's discovery port.
        const auto prepare = [this, keepPage, atWake](const std::filesystem::path& data, std::vector<std::string>& env, std::string& why) {
            pair->setAOutside(data, HeadlessHostPlatform::linuxMachineId());
            if (!pair->startSignedIn(true, true)) return why = pair->error(), false;
            env.push_back("QXVELL_API=" + pair->services().apiBase());
            env.push_back(std::string("QXVELL_KEEP_PAGE_LAYER=") + (keepPage ? "1" : "0"));
            env.push_back(std::string("QXVELL_VIDEO_ON_CLOCK=") + (atWake ? "0" : "1"));
            env.push_back("QXVELL_LAN_PORTS=" + std::to_string(pair->discoveryPortB()) + ",47777");
            return true;
        };
        std::string why;
        window = test::QXVellWindow::start(*desktop, QXVELL_PROGRAM, kWait, &why, prepare);
        if (!window) return fail("the program did not come up (a developer build is needed): " + why);
        if (!pair->waitReady(kWait)) return fail(pair->error());
        page = std::make_unique<OwnWindowPage>(*window);
        if (!page->waitFor("document.documentElement.dataset.ready === '1'", kWait)) return fail("the page did not start");
        auto shown = desktop->waitForMapped("QXVell", int(kWait));
        if (!shown) return fail("no main window");
        page->evaluate(kSurfaceFigures, 30000);
        const std::string bLan = JSON::string(pair->hostB().lan()->status(), "id", "");
        const std::string code = JSON::string(pair->hostB().lan()->status(), "code", "");
        if (!test::ViewerPage::pairByCode(*page, bLan, code, false, why)) return fail(why);
        test::ViewerPage::open(*page, bLan);
        if (!page->waitFor("document.documentElement.dataset.nativeVideo === 'shown'", kWait)) {
            return fail("the shell's video never showed: " + test::ViewerPage::state(*page));
        }
        if (!page->waitFor("document.querySelector('#screen').width === " + std::to_string(width), kWait)) {
            return fail("the canvas never took the stream's size");
        }
        const std::string canvasBox =
            "(() => { const r = document.querySelector('#screen').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()";
        if (fit) {
            // The stage takes what the window has beyond the bar: the window grows by what the
            // stage lacks, and the canvas then shows the picture at its own size.
            const auto sizes = page->numbers(
                "(() => { const s = document.querySelector('#stage').getBoundingClientRect(); return [innerWidth, innerHeight, s.width, s.height]; })()",
                4);
            if (!sizes) return fail("no stage size: " + page->error());
            const int w = int(std::ceil((*sizes)[0] + std::max(0.0, width - (*sizes)[2])));
            const int h = int(std::ceil((*sizes)[1] + std::max(0.0, height - (*sizes)[3])));
            desktop->moveResize(shown->id, 40, 60, w, h);
            const std::string wanted = "(() => { const r = document.querySelector('#screen').getBoundingClientRect(); return r.width === " +
                                       std::to_string(width) + " && r.height === " + std::to_string(height) + "; })()";
            if (!page->waitFor(wanted, kWait)) return fail("the window did not grow to show the picture at its size");
            shown = desktop->waitForMapped("QXVell", int(kWait));
            if (!shown) return fail("no main window after the resize");
        }
        const auto box = page->numbers(canvasBox, 4);
        if (!box) return fail("no canvas box: " + page->error());
        scale = (*box)[2] / width;
        reader = std::make_unique<ScreenReader>(desktop->display(), width, height, shown->x + (*box)[0], shown->y + (*box)[1],
                                                (*box)[2], (*box)[3]);
        if (!reader->started()) return fail("no connection to A's desktop");
        // Half a second of pictures read back.
        for (int64_t until = steadyUs() + kWait * 1000; steadyUs() < until;) {
            if (reader->values() >= 30) return true;
            sleepMs(100);
        }
        return fail("no counter read back from A's screen (" + reader->describe() + ", window at " + std::to_string(shown->x) +
                    "," + std::to_string(shown->y) + ", canvas " + JSON::text(page->evaluate(canvasBox, 30000).value_or(JSON::Value())) +
                    "): " + test::ViewerPage::state(*page));
    }
};

void glassToGlassOwnWindow(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool fit = state.range(2) != 0;
    const bool keepPage = state.range(3) != 0;
    const bool atWake = state.range(4) != 0;
    if (auto why = lab::labUnavailable(false, false)) {
        state.SkipWithError(why->c_str());
        return;
    }
    lab::Namespaces namespaces;
    std::string nsError;
    const auto ns = namespaces.add("g2g", &nsError);
    if (!ns) {
        state.SkipWithError(nsError.c_str());
        return;
    }
    for (auto _ : state) {
        std::string skipped;
        double seconds = 1;
        lab::callIn(*ns, [&] {
            // Discovery on a loaded machine sometimes misses: a fresh world gets two more tries.
            std::unique_ptr<OwnWindowWorld> made;
            for (int attempt = 0; attempt < 3 && !made; ++attempt) {
                made = std::make_unique<OwnWindowWorld>();
                if (!made->start(width, height, fit, keepPage, atWake)) {
                    skipped = made->error;
                    Log::write("[bench] own window, attempt " + std::to_string(attempt + 1) + ": " + skipped);
                    made.reset();
                }
            }
            if (!made) return;
            skipped.clear();
            OwnWindowWorld& w = *made;
            sleepMs(3000);  // past the first key frames and the encoder's ramp
            const auto surfaceBefore = w.surface();
            w.reader->take();
            const int64_t readsBefore = w.reader->reads(), unreadableBefore = w.reader->unreadable();
            {
                std::lock_guard<std::mutex> guard(w.record->mu);
                w.record->encodeMs.clear();
                w.record->queued.clear();
                w.record->taken.clear();
                w.record->recording = true;
            }
            const int64_t started = steadyUs();
            sleepMs(measureSeconds() * 1000);
            const std::vector<ScreenReader::Seen> seen = w.reader->take();
            seconds = double(steadyUs() - started) / 1e6;
            std::vector<double> encodeMs;
            std::map<uint32_t, std::pair<int64_t, X11ScreenStream::QueuedTimes>> queued;
            std::map<uint32_t, int64_t> taken;
            {
                std::lock_guard<std::mutex> guard(w.record->mu);
                w.record->recording = false;
                encodeMs = w.record->encodeMs;
                queued.swap(w.record->queued);
                taken.swap(w.record->taken);
            }
            const auto surfaceAfter = w.surface();
            const auto stages = w.stages();
            const bool stillShown = w.pageNumber("document.documentElement.dataset.nativeVideo === 'shown' ? 1 : 0") == 1;

            // The first encoded frame that held each drawing of the counter: when it was queued for
            // the pump, and its stamp.
            std::map<int64_t, std::pair<int64_t, uint32_t>> firstQueued;
            for (const auto& [stamp, entry] : queued) {
                const auto& [queuedUs, t] = entry;
                const int64_t n = w.painter->drawingAt(queuedUs - t.total);
                if (n < 0) continue;
                const auto [it, added] = firstQueued.emplace(n, std::pair{queuedUs, stamp});
                if (!added && queuedUs < it->second.first) it->second = {queuedUs, stamp};
            }
            // A shown frame's time: from the drawing to its frame queued for the pump (the grab's
            // wait, the grab, the conversion and the encoding), to the pump's take, and from there
            // to the screen (the send, the link, A's program and its painting).
            std::vector<double> g2g, firstHalf, secondHalf, toQueued, toPump, pumpToShown;
            int unmatched = 0;
            const int64_t middle = started + int64_t(seconds * 500000.0);
            for (const auto& s : seen) {
                const int64_t n = w.painter->drawingOf(s.value, s.atUs);
                if (n < 0) {
                    ++unmatched;
                    continue;
                }
                const int64_t drawn = w.painter->drawnAtIndex(n);
                const double ms = double(s.atUs - drawn) / 1000.0;
                g2g.push_back(ms);
                (s.atUs < middle ? firstHalf : secondHalf).push_back(ms);
                const auto q = firstQueued.find(n);
                if (q == firstQueued.end() || q->second.first > s.atUs) continue;
                toQueued.push_back(double(q->second.first - drawn) / 1000.0);
                if (const auto p = taken.find(q->second.second); p != taken.end() && p->second <= s.atUs) {
                    toPump.push_back(double(p->second - q->second.first) / 1000.0);
                    pumpToShown.push_back(double(s.atUs - p->second) / 1000.0);
                }
            }
            SurfaceFigures during;
            if (surfaceBefore && surfaceAfter) {
                during = SurfaceFigures{surfaceAfter->decoded - surfaceBefore->decoded, surfaceAfter->enqueued - surfaceBefore->enqueued,
                                        surfaceAfter->drops - surfaceBefore->drops,
                                        surfaceAfter->decodeTotalMs - surfaceBefore->decodeTotalMs};
            }
            const double encodeMean = mean(encodeMs);
            const double decodeMean = during.decoded > 0 ? during.decodeTotalMs / during.decoded : 0;
            // The view's painting is not reported by the surface: the budget leaves it out.
            const double budget = encodeMean + decodeMean + 2 * kFrameIntervalMs;
            const double p95 = bench::percentile(g2g, 95);
            for (const auto& [name, values] : {std::pair{"g2g", &g2g}, {"to_queued", &toQueued}, {"to_pump", &toPump},
                                               {"pump_to_shown", &pumpToShown}}) {
                state.counters[std::string(name) + "_p50_ms"] = bench::percentile(*values, 50);
                state.counters[std::string(name) + "_p95_ms"] = bench::percentile(*values, 95);
            }
            state.counters["g2g_p95_1st_half"] = bench::percentile(firstHalf, 95);
            state.counters["g2g_p95_2nd_half"] = bench::percentile(secondHalf, 95);
            state.counters["shown_fps"] = double(seen.size()) / seconds;
            state.counters["surface_fps"] = during.enqueued / seconds;
            state.counters["surface_decoded_fps"] = during.decoded / seconds;
            state.counters["surface_drops"] = during.drops;
            state.counters["surface_decode_ms_mean"] = decodeMean;
            state.counters["encoded_fps"] = double(encodeMs.size()) / seconds;
            state.counters["encode_ms_mean"] = encodeMean;
            state.counters["encode_ms_p95"] = bench::percentile(encodeMs, 95);
            state.counters["budget_ms"] = budget;
            state.counters["p95_over_budget"] = budget > 0 ? p95 / budget : 0;
            state.counters["unmatched"] = unmatched;
            state.counters["screen_reads_per_s"] = double(w.reader->reads() - readsBefore) / seconds;
            state.counters["unreadable_reads"] = double(w.reader->unreadable() - unreadableBefore);
            state.counters["still_native"] = stillShown ? 1 : 0;
            state.counters["view_scale"] = w.scale;
            state.counters["load_1m"] = loadAverage();
            // Pictures the screen showed against those the surface decoded (the goal: within 5 %).
            state.counters["shown_over_decoded"] = during.decoded > 0 ? double(seen.size()) / during.decoded : 0;
            // Beside the headless page of the same run at the same size, where it ran first.
            if (const auto ref = headlessFigures().find(height); ref != headlessFigures().end()) {
                state.counters["headless_g2g_p50_ms"] = ref->second.first;
                state.counters["headless_g2g_p95_ms"] = ref->second.second;
                state.counters["window_adds_p50_ms"] = bench::percentile(g2g, 50) - ref->second.first;
                state.counters["window_adds_p95_ms"] = p95 - ref->second.second;
            }
            state.counters["painter_ms"] = w.painter->meanPeriodMs();
            if (stages) {
                const char* names[] = {"a_to_view", "a_ahead", "a_due_to_paint", "a_paint", "a_server"};
                for (size_t i = 0; i < 5; ++i) {
                    state.counters[std::string(names[i]) + "_p50"] = (*stages)[2 * i];
                    state.counters[std::string(names[i]) + "_p95"] = (*stages)[2 * i + 1];
                }
                state.counters["a_painted_at_wake"] = (*stages)[10];
            }
        });
        if (!skipped.empty()) {
            state.SkipWithError(skipped.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// The stream's size, and whether A's window shows it at its own size (1) or keeps the program's
// own window size, scaled to fit (0); whether the program keeps the page's pixels between pictures
// (1, its default) or draws the page again with each (0, as before); whether it paints a picture
// when it is due (1, its default) or at the frame clock's next tick (0, as before).
BENCHMARK(glassToGlassOwnWindow)
    ->Args({1280, 720, 1, 1, 1})
    ->Args({1280, 720, 1, 1, 0})
    ->Args({1280, 720, 1, 0, 1})
    ->Args({1920, 1080, 1, 1, 1})
    ->Args({1920, 1080, 1, 1, 0})
    ->Args({1920, 1080, 1, 0, 1})
    ->Args({1920, 1080, 0, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Log::resetForTesting();
    return 0;
}
