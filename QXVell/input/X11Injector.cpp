#include "QXVell/input/X11Injector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <thread>

#include "QXVell/input/InjectSink.h"
#include "QXVell/input/X11KeyMap.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/link/DisplayGeometry.h"

namespace qxvell {

namespace {

constexpr int64_t kTrustCacheMs = 2000;
constexpr int kSpins = 200;
constexpr int64_t kRectsCacheMs = 1000;
constexpr uint32_t kCapsLockKeysym = 0xffe5;  // XK_Caps_Lock
constexpr uint32_t kShiftKeysym = 0xffe1;     // XK_Shift_L
// Record buttons 0..4 (left, right, middle, back, forward) as X numbers them.
constexpr uint32_t kXButton[5] = {1, 3, 2, 8, 9};

int64_t roundAway(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

void X11Injector::TicketLock::lock() {
    std::unique_lock<std::mutex> guard(mu_);
    const uint64_t ticket = next_++;
    if (serving_.load() == ticket) return;
    guard.unlock();
    // A batch lets a waiter in between two records, microseconds away: a short spin takes the
    // turn without the sleep and wake-up of a blocked thread.
    for (int i = 0; i < kSpins; ++i) {
        if (serving_.load() == ticket) return;
        std::this_thread::yield();
    }
    guard.lock();
    turn_.wait(guard, [&] { return serving_.load() == ticket; });
}

void X11Injector::TicketLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        ++serving_;
    }
    turn_.notify_all();
}

bool X11Injector::TicketLock::contended() {
    std::lock_guard<std::mutex> guard(mu_);
    return next_ - serving_ > 1;
}

X11Injector::X11Injector(std::unique_ptr<InjectSink> sink) : sink_(std::move(sink)) {}

X11Injector::~X11Injector() {
    std::lock_guard<TicketLock> guard(lock_);
    if (!trusted_ || sink_->lost()) return;
    releaseAllLocked();
    // Keycodes the map had left empty are handed back empty.
    std::vector<InjectSink::KeyMapping> empty;
    for (const Scratch& s : scratch_)
        if (s.syms[0] != 0 || s.syms[1] != 0) empty.push_back({s.code, 0, 0});
    mapScratch(empty);
    sink_->flush();
}

bool X11Injector::checkConnection() {
    const int64_t now = sink_->now();
    // A connection that broke is looked at again at once; the cache spares the reconnecting.
    if (now - trustedAt_ < kTrustCacheMs && !(trusted_ && sink_->lost())) return trusted_;
    trustedAt_ = now;
    const bool was = trusted_;
    const InjectSink::Link link = sink_->connect();
    trusted_ = link != InjectSink::Link::Missing;
    if (link == InjectSink::Link::Fresh) startConnection();
    if (trusted_ && !was && warned_) {
        Log::write("[被控] XTEST 可用了，开始注入键鼠");
    } else if (!trusted_ && was) {
        warned_ = true;
        Log::write("[被控] X 显示断了：键鼠丢掉");
    } else if (!trusted_ && !warned_) {
        warned_ = true;
        Log::write("[被控] 没有 XTEST（或连不上 X 显示）：收到的键鼠全部丢掉");
    }
    return trusted_;
}

void X11Injector::startConnection() {
    // A new connection holds nothing yet, and its keymap decides the scratch keycodes.
    heldKeys_.clear();
    heldModifiers_.clear();
    heldMedia_.clear();
    heldButtons_.clear();
    repeatStopped_.clear();
    levels_.reset();
    lastPosted_.reset();
    monitors_.clear();
    scratch_.clear();
    epoch_ = 1;
    pressedInEpoch_ = false;
    handled_ = mapEpoch_ = pingToken_ = 0;
    for (uint32_t code : sink_->emptyKeycodes()) {
        if (static_cast<int>(scratch_.size()) == kScratchKeycodes) break;
        scratch_.push_back(Scratch{code, {0, 0}, -1000000, false});
    }
    capsOn_ = sink_->capsLock();
}

bool X11Injector::letOthersIn(Guard& guard) {
    // No flush: what is posted stays in order on the one connection, and whoever comes in
    // flushes it with its own.
    guard.unlock();
    guard.lock();
    // Others may have pressed keys or changed locks meanwhile.
    levels_.reset();
    return checkConnection();
}

bool X11Injector::waitForKeycode(Guard& guard, int64_t readyAt) {
    sink_->flush();
    const uint64_t token = pingToken_;
    guard.unlock();
    sink_->sleepUntilAnswer(readyAt, token);
    guard.lock();
    // Waking this late, the clients that read the map are as starved for the processor: the next
    // waits are longer by a few times as much, and shorten again while wake-ups are on time.
    const int64_t late = std::max<int64_t>(0, sink_->now() - readyAt);
    lateMs_ = std::min<int64_t>(kMaxLateMs, std::max(late, lateMs_ / 2));
    levels_.reset();
    return checkConnection();
}

void X11Injector::apply(ByteView records, const MonitorInfo& monitor) {
    Guard guard(lock_);
    if (!checkConnection()) return;
    levels_.reset();
    if (sink_->refreshKeymap()) {
        // A keycode someone else mapped since is no longer ours to use.
        std::erase_if(scratch_, [this](const Scratch& s) {
            const uint32_t now = sink_->keysymAt(s.code);
            return !s.held && now != s.syms[0];
        });
    }
    for (size_t off = 0; off + 12 <= records.size(); off += 12) {
        if (off > 0 && lock_.contended() && !letOthersIn(guard)) return;
        const ByteView r = records.subspan(off, 12);
        const uint8_t kind = r[0];
        const uint8_t flags = r[1];
        const uint16_t code = Data::readU16BE(r, 2);
        const int64_t x = static_cast<int32_t>(Data::readU32BE(r, 4));
        const int64_t y = static_cast<int32_t>(Data::readU32BE(r, 8));
        switch (kind) {
            case 1: {
                const bool down = (flags & 0x01) != 0;
                if ((flags & 0x04) != 0 && (code == 20 || (code >= 65 && code <= 90))) {
                    // The record carries the viewer's Caps Lock: bring the host's in line first.
                    if (!down) {
                        if (code == 20) break;
                    } else {
                        capsOn_ = sink_->capsLock();
                        if (((flags & 0x08) != 0) != capsOn_) toggleCapsLock();
                        if (code == 20) break;
                    }
                }
                while (const int64_t readyAt = key(code, static_cast<uint32_t>(x), down, (flags & 0x02) != 0))
                    if (!waitForKeycode(guard, readyAt)) return;
                break;
            }
            case 2:
                moveTo(x, y, monitor);
                break;
            case 3:
                moveBy(x, y);
                break;
            case 4:
                button(code, (flags & 0x01) != 0);
                break;
            case 5:
                wheel(x, true);
                break;
            case 6:
                wheel(x, false);
                break;
            case 7:
                releaseAllLocked();
                break;
            case 9:
                if (const auto cp = textCodePoint(code)) {
                    while (const int64_t readyAt = typeText(*cp, records, off + 12))
                        if (!waitForKeycode(guard, readyAt)) return;
                }
                break;
            default:
                break;
        }
    }
    sink_->flush();
}

int64_t X11Injector::key(uint32_t vk, uint32_t scan, bool down, bool extended) {
    const uint32_t keysym = X11KeyMap::keysym(vk, scan, extended);
    if (keysym == 0) return 0;
    levels_.reset();
    if (keysym == kCapsLockKeysym) {
        if (down) toggleCapsLock();
        return 0;
    }
    const bool modifier = X11KeyMap::isModifier(keysym);
    Held& held = modifier ? heldModifiers_ : X11KeyMap::isMedia(keysym) ? heldMedia_ : heldKeys_;
    const auto it = held.find(keysym);
    if (down) {
        if (it != held.end()) {
            if (modifier) return 0;
            // X drops a second press of a key that is down; clients see autorepeat as release, press.
            sink_->key(it->second, false);
            sink_->key(it->second, true);
            touch(it->second, std::nullopt);
            return 0;
        }
        int64_t readyAt = 0;
        const uint32_t code = keycodeFor(keysym, true, readyAt);
        if (code == 0) return readyAt;
        held[keysym] = code;
        // Off before the press: the server decides at the press whether the key will repeat.
        stopRepeat(code);
        sink_->key(code, true);
        return 0;
    }
    if (it == held.end()) return 0;
    const uint32_t code = it->second;
    held.erase(it);
    // Back on before the release, so that whoever sees the release sees the host's setting: the
    // server starts repeating a key only when it goes down.
    restoreRepeat(code);
    sink_->key(code, false);
    touch(code, false);
    return 0;
}

bool X11Injector::holding(uint32_t code) const {
    for (const Held* held : {&heldKeys_, &heldModifiers_, &heldMedia_})
        for (const auto& [keysym, c] : *held)
            if (c == code) return true;
    return false;
}

void X11Injector::stopRepeat(uint32_t code) {
    // A stalled network between a viewer's key-down and key-up must not type a run of characters.
    if (repeatStopped_.contains(code) || !sink_->keyRepeats(code)) return;
    repeatStopped_.insert(code);
    // Noted before the server has it, so that a crash while the key is held is repaired.
    if (noteRepeat_) noteRepeat_(repeatStopped_);
    sink_->setKeyRepeat(code, false);
}

void X11Injector::restoreRepeat(uint32_t code) {
    // Two keysyms can share a key ("," and "<"): it repeats again once neither holds it.
    if (!repeatStopped_.contains(code) || holding(code)) return;
    sink_->setKeyRepeat(code, true);
    repeatStopped_.erase(code);
    if (noteRepeat_) noteRepeat_(repeatStopped_);
}

void X11Injector::noteRepeatIn(std::function<void(const std::set<uint32_t>&)> note) {
    std::lock_guard<TicketLock> guard(lock_);
    noteRepeat_ = std::move(note);
}

void X11Injector::toggleCapsLock() {
    levels_.reset();
    capsOn_ = !capsOn_;
    sink_->setCapsLock(capsOn_);
}

int64_t X11Injector::reuseMs() const { return kScratchReuseMs + kLateFactor * lateMs_; }

void X11Injector::stamp(Scratch& s) {
    s.usedAt = sink_->now();
    s.epoch = epoch_;
    pressedInEpoch_ = true;
}

void X11Injector::checkPing() {
    if (pingToken_ == 0) return;
    if (sink_->answered(pingToken_)) {
        handled_ = epoch_ - 1;  // the ping ended that epoch
        pingToken_ = 0;
    } else if (sink_->now() >= pingedAt_ + InjectSink::kPingWaitMs) {
        pingToken_ = 0;  // a client that does not answer leaves the reuse time as the guess
    }
}

int64_t X11Injector::pingOr(int64_t readyAt) {
    if (pingToken_ == 0 && pressedInEpoch_) {
        if (const uint64_t token = sink_->ping()) {
            pingToken_ = token;
            pingedAt_ = sink_->now();
            ++epoch_;
            pressedInEpoch_ = false;
        }
    }
    // Its answer, or the time given for it, decides: a client that answers is never guessed at.
    return pingToken_ != 0 ? pingedAt_ + InjectSink::kPingWaitMs : readyAt;
}

X11Injector::Scratch* X11Injector::scratchOf(uint32_t code) {
    for (Scratch& s : scratch_)
        if (s.code == code) return &s;
    return nullptr;
}

void X11Injector::touch(uint32_t code, std::optional<bool> held) {
    Scratch* s = scratchOf(code);
    if (!s) return;
    stamp(*s);
    if (held) s->held = *held;
}

uint32_t X11Injector::keycodeFor(uint32_t keysym, bool hold, int64_t& readyAt) {
    // The host's own key first, so its layout decides what the key types.
    if (const uint32_t mapped = sink_->keycodeOf(keysym)) return mapped;
    Scratch* s = scratchFor(keysym, readyAt);
    if (!s) return 0;
    s->held = hold;
    stamp(*s);
    return s->code;
}

X11Injector::Scratch* X11Injector::scratchFor(uint32_t keysym, int64_t& readyAt) {
    for (Scratch& s : scratch_)
        if (s.syms[0] == keysym && s.syms[1] == keysym) return &s;
    Scratch* pick = nullptr;
    for (Scratch& s : scratch_)
        if (!s.held && (!pick || s.usedAt < pick->usedAt)) pick = &s;
    if (!pick) return nullptr;
    // Clients read the map again after each change; a keycode changed again before they did would
    // type the later keysym for the earlier press. The caller waits, without the lock, and asks again.
    checkPing();
    const int64_t ready = std::max(pick->usedAt, mappedAt_) + reuseMs();
    if (sink_->now() < ready && !(pick->epoch <= handled_ && handled_ >= mapEpoch_)) {
        readyAt = pingOr(ready);
        return nullptr;
    }
    mapScratch({{pick->code, keysym, keysym}});
    return pick;
}

void X11Injector::mapScratch(const std::vector<InjectSink::KeyMapping>& mappings) {
    if (mappings.empty()) return;
    mappedAt_ = sink_->now();
    mapEpoch_ = epoch_;
    std::set<uint32_t> inUse = scratchNoted_;
    for (const InjectSink::KeyMapping& m : mappings) {
        Scratch* s = scratchOf(m.keycode);
        if (!s) continue;
        s->syms[0] = m.level1;
        s->syms[1] = m.level2;
        stamp(*s);
        if (m.level1 != 0 || m.level2 != 0) {
            inUse.insert(m.keycode);
        } else {
            inUse.erase(m.keycode);
        }
    }
    // A keycode is noted before the server has it, and let go of only once it is empty again.
    const bool grows = !std::includes(scratchNoted_.begin(), scratchNoted_.end(), inUse.begin(), inUse.end());
    if (grows) {
        scratchNoted_.insert(inUse.begin(), inUse.end());
        if (noteScratch_) noteScratch_(scratchNoted_);
    }
    sink_->mapKeycodes(mappings);
    if (inUse != scratchNoted_) {
        scratchNoted_ = std::move(inUse);
        if (noteScratch_) noteScratch_(scratchNoted_);
    }
}

void X11Injector::noteScratchIn(std::function<void(const std::set<uint32_t>&)> note) {
    std::lock_guard<TicketLock> guard(lock_);
    noteScratch_ = std::move(note);
}

std::optional<uint32_t> X11Injector::textCodePoint(uint16_t unit) {
    uint32_t cp = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (pendingHigh_ == 0) return std::nullopt;
        cp = 0x10000 + ((static_cast<uint32_t>(pendingHigh_) - 0xD800) << 10) + (unit - 0xDC00u);
        pendingHigh_ = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        pendingHigh_ = unit;
        return std::nullopt;
    } else {
        pendingHigh_ = 0;
        cp = unit;
    }
    const bool afterCr = lastWasCr_;
    lastWasCr_ = cp == 0x0D;
    if (cp == 0x0A && afterCr) return std::nullopt;
    return cp;
}

int64_t X11Injector::typeText(uint32_t cp, ByteView records, size_t next) {
    const uint32_t keysym = X11KeyMap::textKeysym(cp);
    if (keysym == 0 || typeOnHostKey(keysym) || typeOnScratch(keysym)) return 0;
    if (const int64_t readyAt = mapText(keysym, records, next)) return readyAt;
    typeOnScratch(keysym);
    return 0;
}

uint32_t X11Injector::textShiftKey() {
    // The second level is typed with a Shift of our own, pressed and released around the key: only
    // while nobody holds one, which could not be lifted for it.
    if (!levels_) levels_ = sink_->levels();
    if (levels_->shift) return 0;
    const uint32_t shift = sink_->keycodeOf(kShiftKeysym);
    return shift != 0 && !holding(shift) ? shift : 0;
}

bool X11Injector::typeableOn(const Scratch& s, uint32_t keysym) {
    // A scratch keycode carries the character on the level the keyboard's state gives it: without
    // Shift, with the Shift it presses itself, or on both levels. Caps Lock turns none of them over.
    if (s.held || (s.syms[0] != keysym && s.syms[1] != keysym)) return false;
    if (!levels_) levels_ = sink_->levels();
    if (s.syms[0] == s.syms[1] || (s.syms[0] == keysym) != levels_->shift) return true;
    return s.syms[1] == keysym && textShiftKey() != 0;
}

bool X11Injector::typeOnScratch(uint32_t keysym) {
    for (Scratch& s : scratch_) {
        if (!typeableOn(s, keysym)) continue;
        if (s.syms[0] == s.syms[1] || (s.syms[0] == keysym) != levels_->shift) {
            sink_->key(s.code, true);
            sink_->key(s.code, false);
        } else {
            const uint32_t shift = textShiftKey();
            sink_->key(shift, true);
            sink_->key(s.code, true);
            sink_->key(s.code, false);
            sink_->key(shift, false);
        }
        stamp(s);
        return true;
    }
    return false;
}

int64_t X11Injector::mapText(uint32_t keysym, ByteView records, size_t next) {
    // The characters ahead in the same batch that need keycodes too go on them in the same change:
    // clients read the map once for all of them. Keycodes whose characters come soonest stay.
    constexpr size_t kNever = SIZE_MAX;
    struct Wanted {
        uint32_t keysym;
        size_t at;  // characters from here
    };
    std::vector<Wanted> ahead{{keysym, 0}};
    std::map<uint32_t, size_t> staying;  // characters ahead already on a keycode: where first
    uint16_t high = 0;
    bool afterCr = lastWasCr_;
    size_t at = 0;
    for (size_t off = next; off + 12 <= records.size() && ahead.size() < 4 * scratch_.size(); off += 12) {
        const ByteView r = records.subspan(off, 12);
        if (r[0] != 9) break;
        const uint16_t unit = Data::readU16BE(r, 2);
        uint32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high == 0) continue;
            cp = 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) + (unit - 0xDC00u);
        }
        high = 0;
        const bool lineFeedAfterCr = cp == 0x0A && afterCr;
        afterCr = cp == 0x0D;
        if (lineFeedAfterCr) continue;
        ++at;
        const uint32_t ks = X11KeyMap::textKeysym(cp);
        if (ks == 0 || sink_->typedKey(ks) || staying.contains(ks) ||
            std::any_of(ahead.begin(), ahead.end(), [&](const Wanted& w) { return w.keysym == ks; }))
            continue;
        if (std::any_of(scratch_.begin(), scratch_.end(), [&](const Scratch& s) { return typeableOn(s, ks); })) {
            staying.emplace(ks, at);
        } else {
            ahead.push_back({ks, at});
        }
    }
    const int64_t now = sink_->now();
    // Changes come as one burst, and the next burst only once clients read the last: an Xlib client
    // that is still reading the map for one change when the next arrives forgets the next, and
    // types nothing for its keycodes until they change again. A client that answered a ping sent
    // after the burst's keys has read it and handled them: no need to guess how long it takes.
    checkPing();
    const int64_t reuse = reuseMs();
    if (now < mappedAt_ + reuse && handled_ < mapEpoch_) return pingOr(mappedAt_ + reuse);
    struct Candidate {
        Scratch* scratch;
        size_t neededAt;
    };
    std::vector<Candidate> free;
    int64_t readyAt = 0;
    for (Scratch& s : scratch_) {
        if (s.held) continue;
        if (now < s.usedAt + reuse && s.epoch > handled_) {
            if (readyAt == 0 || s.usedAt + reuse < readyAt) readyAt = s.usedAt + reuse;
            continue;
        }
        size_t neededAt = kNever;
        for (uint32_t ks : s.syms)
            if (const auto it = staying.find(ks); it != staying.end()) neededAt = std::min(neededAt, it->second);
        free.push_back({&s, neededAt});
    }
    if (free.empty()) return readyAt == 0 ? 0 : pingOr(readyAt);  // 0 when every keycode is held: the character is dropped
    // Keycodes whose characters come last (or never) go first, the lowest first among those never
    // needed: adjacent ones change in one request.
    std::sort(free.begin(), free.end(), [](const Candidate& a, const Candidate& b) {
        return a.neededAt != b.neededAt ? a.neededAt > b.neededAt : a.scratch->code < b.scratch->code;
    });
    const bool levels = textShiftKey() != 0;
    std::vector<uint32_t> cased, paired;
    for (const Wanted& w : ahead) {
        // A letter with a case and another keysym on one key would make it a key Caps Lock turns over.
        auto& list = levels && sink_->caseless(w.keysym) ? paired : cased;
        list.push_back(w.keysym);
        const size_t keycodes = cased.size() + (paired.size() + 1) / 2;
        // Not a keycode whose character comes before this one.
        if (keycodes > free.size() || (keycodes > 1 && free[keycodes - 1].neededAt <= w.at)) {
            list.pop_back();
            break;
        }
    }
    std::vector<InjectSink::KeyMapping> mappings;
    size_t taken = 0;
    for (uint32_t ks : cased) mappings.push_back({free[taken++].scratch->code, ks, ks});
    const size_t half = (paired.size() + 1) / 2;
    for (size_t i = 0; i < half; ++i) {
        const uint32_t second = half + i < paired.size() ? paired[half + i] : paired[i];
        mappings.push_back({free[taken++].scratch->code, paired[i], second});
    }
    mapScratch(mappings);
    return 0;
}

bool X11Injector::typeOnHostKey(uint32_t keysym) {
    const auto typed = sink_->typedKey(keysym);
    if (!typed || holding(typed->code)) return false;
    if (!levels_) levels_ = sink_->levels();
    if (levels_->other) return false;
    // Caps Lock turns a letter key over; Shift turns it back.
    const bool wantShift = typed->shifted != (levels_->capsLock && typed->letter);
    if (wantShift == levels_->shift) {
        sink_->key(typed->code, true);
        sink_->key(typed->code, false);
        return true;
    }
    // A Shift held by someone else cannot be lifted for one character.
    if (!wantShift) return false;
    const uint32_t shift = sink_->keycodeOf(kShiftKeysym);
    if (shift == 0 || holding(shift)) return false;
    sink_->key(shift, true);
    sink_->key(typed->code, true);
    sink_->key(typed->code, false);
    sink_->key(shift, false);
    return true;
}

const std::vector<X11Displays::Info>& X11Injector::monitors() {
    const int64_t now = sink_->now();
    if (monitors_.empty() || now - monitorsAt_ > kRectsCacheMs) {
        monitorsAt_ = now;
        monitors_ = sink_->monitors();
    }
    return monitors_;
}

std::optional<X11Displays::Info> X11Injector::displayFor(const MonitorInfo& monitor) {
    const auto& all = monitors();
    for (const auto& m : all)
        if (m.id == monitor.platformId) return m;
    if (all.empty()) return std::nullopt;
    return all.front();
}

void X11Injector::moveTo(int64_t x, int64_t y, const MonitorInfo& monitor) {
    const auto info = displayFor(monitor);
    if (!info) return;
    const DisplayGeometry g{static_cast<double>(info->x), static_cast<double>(info->y), 1.0, static_cast<int>(info->w),
                            static_cast<int>(info->h)};
    const auto clampPos = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 65535)); };
    postMove(g.point(clampPos(x), clampPos(y)));
}

void X11Injector::moveBy(int64_t dx, int64_t dy) {
    if (dx == 0 && dy == 0) return;
    // X screens have one pixel per point: the step is the delta itself, with nothing left over.
    std::pair<double, double> base{0, 0};
    if (lastPosted_ && sink_->now() - lastPostedAt_ < 20) {
        base = *lastPosted_;
    } else if (const auto p = sink_->pointer()) {
        base = *p;
    }
    postMove(clampToDisplays({base.first + static_cast<double>(dx), base.second + static_cast<double>(dy)}));
}

std::pair<double, double> X11Injector::clampToDisplays(std::pair<double, double> p) {
    const auto& rects = monitors();
    if (rects.empty()) return p;
    std::optional<std::pair<double, double>> best;
    double bestDist = 0;
    for (const auto& r : rects) {
        const double minX = static_cast<double>(r.x), minY = static_cast<double>(r.y);
        const double maxX = static_cast<double>(r.x + r.w) - 1, maxY = static_cast<double>(r.y + r.h) - 1;
        const std::pair<double, double> c{std::clamp(p.first, minX, std::max(minX, maxX)),
                                          std::clamp(p.second, minY, std::max(minY, maxY))};
        if (c == p) return p;
        const double d = (c.first - p.first) * (c.first - p.first) + (c.second - p.second) * (c.second - p.second);
        if (!best || d < bestDist) {
            best = c;
            bestDist = d;
        }
    }
    return *best;
}

void X11Injector::postMove(std::pair<double, double> target) {
    sink_->motion(roundAway(target.first), roundAway(target.second));
    lastPosted_ = target;
    lastPostedAt_ = sink_->now();
}

void X11Injector::button(uint32_t number, bool down) {
    if (number > 4) return;
    if (down == heldButtons_.contains(number)) return;
    sink_->button(kXButton[number], down);
    if (down) {
        heldButtons_.insert(number);
    } else {
        heldButtons_.erase(number);
    }
}

void X11Injector::wheel(int64_t amount, bool vertical) {
    if (amount == 0) return;
    int64_t& rest = vertical ? wheelScaleRestV_ : wheelScaleRestH_;
    int64_t value = 0;
    bool lines = false;
    if (wheelSpeedPct_ == 100) {
        rest = 0;
        value = amount;
        lines = amount % 120 == 0;
    } else {
        if ((rest < 0 && amount > 0) || (rest > 0 && amount < 0)) rest = 0;
        const int64_t h = amount * wheelSpeedPct_ + rest;
        const int64_t scaled = h / 100;
        rest = h - scaled * 100;
        if (h >= -99 && h <= 99) return;
        value = scaled;
        lines = scaled % 120 == 0;
    }
    int64_t clicks = 0;
    if (lines) {
        clicks = value / 120;
    } else {
        // A notch is 30 pixels; pixels add up to whole clicks.
        int64_t& residual = vertical ? wheelResidual_ : hwheelResidual_;
        int64_t& pixels = vertical ? wheelPixels_ : hwheelPixels_;
        const int64_t v = value * 30 + residual;
        const int64_t px = v / 120;
        residual = v - px * 120;
        if (px == 0) return;
        pixels = std::clamp<int64_t>(pixels + px, -30 * kMaxWheelClicks, 30 * kMaxWheelClicks);
        clicks = pixels / 30;
        pixels -= clicks * 30;
    }
    clicks = std::clamp<int64_t>(clicks, -kMaxWheelClicks, kMaxWheelClicks);
    const uint32_t b = vertical ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
    for (int64_t i = 0; i < std::abs(clicks); ++i) {
        sink_->button(b, true);
        sink_->button(b, false);
    }
}

void X11Injector::releaseAll() {
    std::lock_guard<TicketLock> guard(lock_);
    if (!trusted_ || sink_->lost()) return;
    releaseAllLocked();
    sink_->flush();
}

void X11Injector::releaseAllLocked() {
    for (uint32_t code : repeatStopped_) sink_->setKeyRepeat(code, true);
    if (!repeatStopped_.empty() && noteRepeat_) noteRepeat_({});
    repeatStopped_.clear();
    for (const auto& [keysym, code] : heldKeys_) {
        sink_->key(code, false);
        touch(code, false);
    }
    heldKeys_.clear();
    for (const auto& [keysym, code] : heldMedia_) {
        sink_->key(code, false);
        touch(code, false);
    }
    heldMedia_.clear();
    for (uint32_t b : heldButtons_) sink_->button(kXButton[b], false);
    heldButtons_.clear();
    while (!heldModifiers_.empty()) {
        const auto it = heldModifiers_.begin();
        const uint32_t code = it->second;
        heldModifiers_.erase(it);
        sink_->key(code, false);
        touch(code, false);
    }
    levels_.reset();
}

int64_t X11Injector::wheelSpeed() {
    std::lock_guard<TicketLock> guard(lock_);
    return wheelSpeedPct_;
}

void X11Injector::setWheelSpeed(int64_t percent) {
    std::lock_guard<TicketLock> guard(lock_);
    wheelSpeedPct_ = std::clamp<int64_t>(percent, 20, 300);
}

void X11Injector::modifyWheelSpeed(const std::function<void(int64_t&)>& change) {
    std::lock_guard<TicketLock> guard(lock_);
    int64_t value = wheelSpeedPct_;
    change(value);
    wheelSpeedPct_ = std::clamp<int64_t>(value, 20, 300);
}

bool X11Injector::holdsNothing() {
    std::lock_guard<TicketLock> guard(lock_);
    return heldKeys_.empty() && heldModifiers_.empty() && heldMedia_.empty() && heldButtons_.empty();
}

}  // namespace qxvell
