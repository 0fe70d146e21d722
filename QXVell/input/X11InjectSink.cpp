#include "QXVell/input/X11InjectSink.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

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

}  // namespace qxvell
