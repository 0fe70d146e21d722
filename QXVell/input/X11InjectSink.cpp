#include "QXVell/input/X11InjectSink.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <algorithm>

#include "QXVell/capture/X11Connection.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

X11InjectSink::X11InjectSink(std::string displayName) : displayName_(std::move(displayName)) {}

X11InjectSink::~X11InjectSink() = default;

bool X11InjectSink::live() const { return conn_ && !conn_->lost(); }

bool X11InjectSink::lost() const { return !live(); }

InjectSink::Link X11InjectSink::connect() {
    if (live()) return Link::Same;
    {
        std::lock_guard<std::mutex> guard(pongMu_);
        pongs_.reset();
        lastPing_ = {};
        answeredToken_ = 0;
    }
    silent_.clear();
    conn_.reset();
    ours_.clear();
    auto conn = X11Connection::open(displayName_);
    if (!conn) return Link::Missing;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(conn->display(), &event, &error, &major, &minor)) return Link::Missing;
    // Input still gets through while another client holds a grab of the whole server.
    XTestGrabControl(conn->display(), True);
    conn_ = std::move(conn);
    readKeymap();
    Display* d = conn_->display();
    wmProtocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
    netWmPing_ = XInternAtom(d, "_NET_WM_PING", False);
    // Without it, text waits the reuse time as it did before pings.
    if (auto pongs = X11Connection::open(displayName_)) {
        std::lock_guard<std::mutex> guard(pongMu_);
        pongs_ = std::move(pongs);
        listening_ = false;
    }
    return Link::Fresh;
}

void X11InjectSink::readKeymap() {
    map_.clear();
    Display* d = conn_->display();
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (!syms || per < 1) {
        if (syms) XFree(syms);
        minCode_ = maxCode_ = perCode_ = 0;
        byKeysym_.clear();
        typed_.clear();
        return;
    }
    minCode_ = static_cast<uint32_t>(minCode);
    maxCode_ = static_cast<uint32_t>(maxCode);
    perCode_ = static_cast<uint32_t>(per);
    const size_t n = static_cast<size_t>(maxCode - minCode + 1) * static_cast<size_t>(per);
    map_.resize(n);
    for (size_t i = 0; i < n; ++i) map_[i] = static_cast<uint32_t>(syms[i]);
    XFree(syms);
    index();
}

void X11InjectSink::index() {
    byKeysym_.clear();
    // First levels first, then the lowest keycode: the key a keysym is typed with unshifted.
    for (uint32_t level = 0; level < perCode_; ++level) {
        for (uint32_t code = minCode_; code <= maxCode_ && perCode_ > 0; ++code) {
            if (ours_.contains(code)) continue;
            const uint32_t ks = map_[(code - minCode_) * perCode_ + level];
            if (ks != 0) byKeysym_.emplace(ks, code);
        }
    }
    // The core map's first two entries of a key are its first layout's two levels.
    typed_.clear();
    for (uint32_t level = 0; level < std::min<uint32_t>(perCode_, 2); ++level) {
        for (uint32_t code = minCode_; code <= maxCode_; ++code) {
            if (ours_.contains(code)) continue;
            const uint32_t* syms = &map_[(code - minCode_) * perCode_];
            if (syms[level] == 0) continue;
            TypedKey key{code, level == 1, false};
            if (perCode_ > 1 && syms[0] != syms[1] && syms[1] != 0) {
                KeySym lower = 0, upper = 0;
                XConvertCase(syms[0], &lower, &upper);
                key.letter = lower == syms[0] && upper == syms[1];
            }
            typed_.emplace(syms[level], key);
        }
    }
}

bool X11InjectSink::refreshKeymap() {
    if (!live()) return false;
    Display* d = conn_->display();
    bool changed = false;
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify && ev.xmapping.request != MappingPointer) changed = true;
    }
    if (changed) readKeymap();
    return changed;
}

uint32_t X11InjectSink::keycodeOf(uint32_t keysym) {
    const auto it = byKeysym_.find(keysym);
    return it == byKeysym_.end() ? 0 : it->second;
}

uint32_t X11InjectSink::keysymAt(uint32_t keycode) {
    if (perCode_ == 0 || keycode < minCode_ || keycode > maxCode_) return 0;
    return map_[(keycode - minCode_) * perCode_];
}

std::optional<InjectSink::TypedKey> X11InjectSink::typedKey(uint32_t keysym) {
    const auto it = typed_.find(keysym);
    if (it == typed_.end()) return std::nullopt;
    return it->second;
}

std::vector<uint32_t> X11InjectSink::emptyKeycodes() {
    std::vector<uint32_t> out;
    for (uint32_t code = minCode_; code <= maxCode_ && perCode_ > 0; ++code) {
        const auto first = map_.begin() + static_cast<ptrdiff_t>((code - minCode_) * perCode_);
        if (std::all_of(first, first + perCode_, [](uint32_t ks) { return ks == 0; })) out.push_back(code);
    }
    return out;
}

void X11InjectSink::mapKeycodes(const std::vector<KeyMapping>& mappings) {
    if (!live() || perCode_ == 0) return;
    std::vector<KeyMapping> sorted;
    for (const KeyMapping& m : mappings)
        if (m.keycode >= minCode_ && m.keycode <= maxCode_) sorted.push_back(m);
    std::sort(sorted.begin(), sorted.end(), [](const KeyMapping& a, const KeyMapping& b) { return a.keycode < b.keycode; });
    std::vector<KeySym> syms;
    for (size_t first = 0; first < sorted.size();) {
        size_t end = first + 1;
        while (end < sorted.size() && sorted[end].keycode == sorted[end - 1].keycode + 1) ++end;
        syms.clear();
        for (size_t i = first; i < end; ++i) {
            syms.push_back(sorted[i].level1);
            syms.push_back(sorted[i].level2);
        }
        XChangeKeyboardMapping(conn_->display(), static_cast<int>(sorted[first].keycode), 2, syms.data(),
                               static_cast<int>(end - first));
        first = end;
    }
    for (const KeyMapping& m : sorted) {
        const auto row = map_.begin() + static_cast<ptrdiff_t>((m.keycode - minCode_) * perCode_);
        std::fill(row, row + perCode_, 0u);
        if (m.level1 != 0 || m.level2 != 0) {
            row[0] = m.level1;
            if (perCode_ > 1) row[1] = m.level2;
            ours_.insert(m.keycode);
        } else {
            ours_.erase(m.keycode);
        }
    }
    index();
}

bool X11InjectSink::caseless(uint32_t keysym) {
    KeySym lower = 0, upper = 0;
    XConvertCase(keysym, &lower, &upper);
    return lower == keysym && upper == keysym;
}

void X11InjectSink::key(uint32_t keycode, bool down) {
    if (live()) XTestFakeKeyEvent(conn_->display(), keycode, down ? True : False, CurrentTime);
}

void X11InjectSink::button(uint32_t button, bool down) {
    if (live()) XTestFakeButtonEvent(conn_->display(), button, down ? True : False, CurrentTime);
}

void X11InjectSink::motion(int64_t x, int64_t y) {
    if (!live()) return;
    const auto fit = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -32768, 32767)); };
    XTestFakeMotionEvent(conn_->display(), DefaultScreen(conn_->display()), fit(x), fit(y), CurrentTime);
}

std::optional<std::pair<double, double>> X11InjectSink::pointer() {
    if (!live()) return std::nullopt;
    Display* d = conn_->display();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return std::make_pair(static_cast<double>(rx), static_cast<double>(ry));
}

bool X11InjectSink::capsLock() {
    if (!live()) return false;
    XkbStateRec state{};
    if (XkbGetState(conn_->display(), XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}

void X11InjectSink::setCapsLock(bool on) {
    if (live()) XkbLockModifiers(conn_->display(), XkbUseCoreKbd, LockMask, on ? LockMask : 0);
}

InjectSink::Levels X11InjectSink::levels() {
    Levels out;
    if (!live()) return out;
    XkbStateRec state{};
    if (XkbGetState(conn_->display(), XkbUseCoreKbd, &state) != Success) {
        out.other = true;  // unknown: nothing is typed on a host key
        return out;
    }
    out.shift = (state.mods & ShiftMask) != 0;
    out.capsLock = (state.mods & LockMask) != 0;
    // The third level's modifier is Mod5 in the layouts X ships.
    out.other = (state.mods & Mod5Mask) != 0 || state.group != 0;
    return out;
}

bool X11InjectSink::keyRepeats(uint32_t keycode) {
    if (!live() || keycode > 255) return false;
    XKeyboardState state{};
    XGetKeyboardControl(conn_->display(), &state);
    return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[keycode / 8] & (1u << (keycode % 8))) != 0;
}

void X11InjectSink::setKeyRepeat(uint32_t keycode, bool on) {
    if (!live() || keycode < minCode_ || keycode > maxCode_) return;
    XKeyboardControl control{};
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(conn_->display(), KBKey | KBAutoRepeatMode, &control);
}

std::vector<X11Displays::Info> X11InjectSink::monitors() {
    if (!live()) return {};
    return X11Displays::query(conn_->display());
}

void X11InjectSink::flush() {
    if (live()) XFlush(conn_->display());
}

int64_t X11InjectSink::now() { return Clock::ms(); }

void X11InjectSink::sleepUntil(int64_t ms) {
    const int64_t wait = ms - Clock::ms();
    if (wait > 0) sleepMs(std::min<int64_t>(wait, 1000));
}

namespace {

constexpr int kMaxWindowDepth = 64;

}  // namespace

bool X11InjectSink::takesPings(unsigned long window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(conn_->display(), window, &protocols, &count) || !protocols) return false;
    const bool takes = std::find(protocols, protocols + count, netWmPing_) != protocols + count;
    XFree(protocols);
    return takes;
}

unsigned long X11InjectSink::pingWindow() {
    Display* d = conn_->display();
    const Window root = DefaultRootWindow(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None) return None;
    // The windows keys may go to, innermost first: the focus window and its ancestors, or with the
    // focus on the root, the windows under the pointer.
    std::vector<Window> chain;
    if (focus == PointerRoot || focus == root) {
        Window at = root;
        for (int depth = 0; depth < kMaxWindowDepth; ++depth) {
            Window r = None, child = None;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(d, at, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
            chain.insert(chain.begin(), child);
            at = child;
        }
    } else {
        Window at = focus;
        for (int depth = 0; depth < kMaxWindowDepth && at != None && at != root; ++depth) {
            chain.push_back(at);
            Window r = None, parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, at, &r, &parent, &children, &count)) break;
            if (children) XFree(children);
            at = parent;
        }
    }
    for (Window w : chain)
        if (takesPings(w)) return w;
    return None;
}

void X11InjectSink::takeAnswers() {
    if (!pongs_ || pongs_->lost()) return;
    Display* d = pongs_->display();
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != ClientMessage || ev.xclient.format != 32 || ev.xclient.message_type != wmProtocols_ ||
            static_cast<unsigned long>(ev.xclient.data.l[0]) != netWmPing_)
            continue;
        // The window manager's own pings are answered here too: only ours count.
        const auto stamp = static_cast<uint32_t>(ev.xclient.data.l[1]);
        if (lastPing_.token != 0 && static_cast<unsigned long>(ev.xclient.data.l[2]) == lastPing_.window &&
            stamp == static_cast<uint32_t>(lastPing_.token))
            answeredToken_ = lastPing_.token;
    }
    // Listening to the root window hears every top-level window's changes: only while an answer
    // is awaited, or a connection nobody reads would fill with them.
    const bool awaited = answeredToken_ < lastPing_.token && Clock::ms() < lastPing_.at + kPingWaitMs;
    if (listening_ && !awaited) listen(false);
}

void X11InjectSink::listen(bool on) {
    Display* d = pongs_->display();
    XSelectInput(d, DefaultRootWindow(d), on ? SubstructureNotifyMask : NoEventMask);
    // Listening before the ping goes out, so that its answer is not missed.
    XSync(d, False);
    listening_ = on;
}

uint64_t X11InjectSink::ping() {
    if (!live()) return 0;
    {
        std::lock_guard<std::mutex> guard(pongMu_);
        if (!pongs_ || pongs_->lost()) return 0;
        takeAnswers();
        if (lastPing_.token != 0 && answeredToken_ < lastPing_.token && Clock::ms() >= lastPing_.at + kPingWaitMs)
            silent_.insert(lastPing_.window);
    }
    const Window w = pingWindow();
    if (w == None || silent_.contains(w)) return 0;
    const uint64_t token = ++nextToken_;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = wmProtocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(netWmPing_);
    ev.xclient.data.l[1] = static_cast<long>(static_cast<uint32_t>(token));
    ev.xclient.data.l[2] = static_cast<long>(w);
    {
        std::lock_guard<std::mutex> guard(pongMu_);
        if (!pongs_ || pongs_->lost()) return 0;
        if (!listening_) listen(true);
        lastPing_ = {w, token, Clock::ms()};
    }
    // After the keys on the same connection: the client gets it behind them.
    XSendEvent(conn_->display(), w, False, NoEventMask, &ev);
    XFlush(conn_->display());
    return token;
}

bool X11InjectSink::answered(uint64_t token) {
    std::lock_guard<std::mutex> guard(pongMu_);
    takeAnswers();
    return token != 0 && answeredToken_ >= token;
}

void X11InjectSink::sleepUntilAnswer(int64_t ms, uint64_t token) {
    if (token == 0) return sleepUntil(ms);
    {
        std::unique_lock<std::mutex> guard(pongMu_);
        while (pongs_ && !pongs_->lost()) {
            takeAnswers();
            if (answeredToken_ >= token) return;
            const int64_t left = ms - Clock::ms();
            if (left <= 0) return;
            pollfd p{ConnectionNumber(pongs_->display()), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        }
    }
    // The answers' connection broke: the rest of the wait is slept.
    sleepUntil(ms);
}

}  // namespace qxvell
