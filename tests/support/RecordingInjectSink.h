#pragma once
// An injector sink without an X server: a small keymap, a virtual clock, and a record of what was
// posted and what the "server" holds down, for unit tests and fuzzing.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVell/input/InjectSink.h"

namespace qxvell::test {

class RecordingInjectSink : public InjectSink {
public:
    struct Posted {
        char what = 'k';  // 'k' key, 'b' button, 'm' motion, 'c' caps, 'r' remap, '2' its second level
        int64_t a = 0, b = 0;
        int64_t at = 0;
        bool operator==(const Posted&) const = default;
    };

    // A map with 'a'..'z' on keycodes 38.. ('A'..'Z' shifted), "1" and "!" on 10, Return, Tab and
    // BackSpace, the modifiers and Shift_R, and keycodes 200..219 empty.
    RecordingInjectSink() {
        for (uint32_t i = 0; i < 26; ++i) {
            map[38 + i] = 'a' + i;
            shifted[38 + i] = 'A' + i;
        }
        map[10] = '1';
        shifted[10] = '!';
        map[36] = 0xff0d;  // Return
        map[23] = 0xff09;  // Tab
        map[22] = 0xff08;  // BackSpace
        map[50] = 0xffe1;       // Shift_L
        map[62] = 0xffe2;       // Shift_R
        map[37] = 0xffe3;       // Control_L
        map[105] = 0xffe4;      // Control_R
        map[66] = 0xffe5;       // Caps_Lock
        map[121] = 0x1008ff12;  // XF86AudioMute
        for (uint32_t c = 200; c < 220; ++c) map[c] = 0;
        monitorList = {X11Displays::Info{1, 0, 0, 1920, 1080, 60, "A", true},
                       X11Displays::Info{2, 1920, 0, 1920, 1080, 60, "B", false}};
    }

    Link connect() override {
        if (!available) return Link::Missing;
        if (connected) return Link::Same;
        connected = true;
        return Link::Fresh;
    }
    bool lost() const override { return !connected; }
    bool refreshKeymap() override { return false; }
    uint32_t keycodeOf(uint32_t keysym) override {
        for (const auto& [code, ks] : map)
            if (ks == keysym && !ours.contains(code)) return code;
        return 0;
    }
    uint32_t keysymAt(uint32_t keycode) override {
        const auto it = map.find(keycode);
        return it == map.end() ? 0 : it->second;
    }
    std::optional<TypedKey> typedKey(uint32_t keysym) override {
        for (const auto& [code, ks] : map)
            if (ks == keysym && !ours.contains(code)) return TypedKey{code, false, shifted.contains(code) && code >= 38};
        for (const auto& [code, ks] : shifted)
            if (ks == keysym && !ours.contains(code)) return TypedKey{code, true, code >= 38};
        return std::nullopt;
    }
    std::vector<uint32_t> emptyKeycodes() override {
        std::vector<uint32_t> out;
        for (const auto& [code, ks] : map)
            if (ks == 0) out.push_back(code);
        return out;
    }
    // Posts 'r' (keycode, first level) for each keycode, and '2' (keycode, second level) when
    // the second level differs.
    void mapKeycodes(const std::vector<KeyMapping>& mappings) override {
        ++mapCalls;
        changedAt.push_back(clock);
        for (const KeyMapping& m : mappings) {
            map[m.keycode] = m.level1;
            if (m.level2 != m.level1) {
                shifted[m.keycode] = m.level2;
            } else {
                shifted.erase(m.keycode);
            }
            if (m.level1 != 0 || m.level2 != 0) {
                ours.insert(m.keycode);
            } else {
                ours.erase(m.keycode);
            }
            posted.push_back({'r', m.keycode, m.level1, clock});
            if (m.level2 != m.level1) posted.push_back({'2', m.keycode, m.level2, clock});
        }
    }
    // Letters of Latin-1, Latin Extended, Greek and Cyrillic have a case; the rest (CJK) not.
    bool caseless(uint32_t keysym) override {
        const uint32_t cp = keysym >= 0x01000000 ? keysym - 0x01000000 : keysym;
        const bool ascii = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
        const bool latin1 = cp >= 0xC0 && cp <= 0xFE && cp != 0xD7 && cp != 0xF7;
        return !(ascii || latin1 || (cp >= 0x100 && cp <= 0x24F) || (cp >= 0x370 && cp <= 0x52F));
    }
    void key(uint32_t keycode, bool down) override {
        if (down) {
            keysDown.insert(keycode);
        } else {
            keysDown.erase(keycode);
        }
        posted.push_back({'k', keycode, down, clock});
    }
    void button(uint32_t button, bool down) override {
        if (down) {
            buttonsDown.insert(button);
        } else {
            buttonsDown.erase(button);
        }
        posted.push_back({'b', button, down, clock});
    }
    void motion(int64_t x, int64_t y) override {
        pointerAt = {static_cast<double>(x), static_cast<double>(y)};
        posted.push_back({'m', x, y, clock});
    }
    std::optional<std::pair<double, double>> pointer() override { return pointerAt; }
    bool capsLock() override { return caps; }
    void setCapsLock(bool on) override {
        caps = on;
        posted.push_back({'c', on, 0, clock});
    }
    Levels levels() override {
        ++levelReads;
        Levels out = levelsNow;
        out.capsLock = out.capsLock || caps;
        return out;
    }
    bool keyRepeats(uint32_t keycode) override { return !noRepeat.contains(keycode); }
    void setKeyRepeat(uint32_t keycode, bool on) override {
        if (on) {
            noRepeat.erase(keycode);
        } else {
            noRepeat.insert(keycode);
        }
    }
    std::vector<X11Displays::Info> monitors() override { return monitorList; }
    void flush() override { ++flushes; }
    int64_t now() override { return clock; }
    void sleepUntil(int64_t ms) override { clock = std::max(clock, ms); }
    // The client taking the keys answers each ping pongAfterMs after it, when set.
    uint64_t ping() override {
        if (!pongAfterMs) return 0;
        // As the X sink: a window that left its last ping unanswered gets no more.
        if (!pingedAt.empty() && answerAt(pingedAt.size()) > clock && clock >= pingedAt.back() + kPingWaitMs) return 0;
        pingedAt.push_back(clock);
        return pingedAt.size();
    }
    bool answered(uint64_t token) override { return answerAt(token) <= clock; }
    void sleepUntilAnswer(int64_t ms, uint64_t token) override { sleepUntil(std::min(ms, answerAt(token))); }
    int64_t answerAt(uint64_t token) const {
        if (!pongAfterMs || token == 0 || token > pingedAt.size()) return INT64_MAX;
        return pingedAt[token - 1] + *pongAfterMs;
    }

    bool available = true;
    bool connected = false;
    bool caps = false;
    int64_t clock = 0;
    int flushes = 0;
    int mapCalls = 0;
    std::vector<int64_t> changedAt;  // when each mapKeycodes came
    std::optional<int64_t> pongAfterMs;
    std::vector<int64_t> pingedAt;
    std::map<uint32_t, uint32_t> map;
    std::map<uint32_t, uint32_t> shifted;  // second levels
    Levels levelsNow;
    int levelReads = 0;
    std::set<uint32_t> noRepeat;  // keys the server does not repeat
    std::set<uint32_t> ours;
    std::set<uint32_t> keysDown, buttonsDown;
    std::pair<double, double> pointerAt{0, 0};
    std::vector<X11Displays::Info> monitorList;
    std::vector<Posted> posted;
};

// Hands every call to a recording sink that the test owns, so that what the injector does as it
// ends can still be read.
class SharedInjectSink : public InjectSink {
public:
    explicit SharedInjectSink(std::shared_ptr<RecordingInjectSink> to) : to_(std::move(to)) {}
    Link connect() override { return to_->connect(); }
    bool lost() const override { return to_->lost(); }
    bool refreshKeymap() override { return to_->refreshKeymap(); }
    uint32_t keycodeOf(uint32_t keysym) override { return to_->keycodeOf(keysym); }
    uint32_t keysymAt(uint32_t keycode) override { return to_->keysymAt(keycode); }
    std::optional<TypedKey> typedKey(uint32_t keysym) override { return to_->typedKey(keysym); }
    std::vector<uint32_t> emptyKeycodes() override { return to_->emptyKeycodes(); }
    void mapKeycodes(const std::vector<KeyMapping>& mappings) override { to_->mapKeycodes(mappings); }
    bool caseless(uint32_t keysym) override { return to_->caseless(keysym); }
    void key(uint32_t keycode, bool down) override { to_->key(keycode, down); }
    void button(uint32_t button, bool down) override { to_->button(button, down); }
    void motion(int64_t x, int64_t y) override { to_->motion(x, y); }
    std::optional<std::pair<double, double>> pointer() override { return to_->pointer(); }
    bool capsLock() override { return to_->capsLock(); }
    void setCapsLock(bool on) override { to_->setCapsLock(on); }
    Levels levels() override { return to_->levels(); }
    bool keyRepeats(uint32_t keycode) override { return to_->keyRepeats(keycode); }
    void setKeyRepeat(uint32_t keycode, bool on) override { to_->setKeyRepeat(keycode, on); }
    std::vector<X11Displays::Info> monitors() override { return to_->monitors(); }
    void flush() override { to_->flush(); }
    int64_t now() override { return to_->now(); }
    void sleepUntil(int64_t ms) override { to_->sleepUntil(ms); }
    uint64_t ping() override { return to_->ping(); }
    bool answered(uint64_t token) override { return to_->answered(token); }
    // Through this sink's own sleepUntil, which a test may have made late.
    void sleepUntilAnswer(int64_t ms, uint64_t token) override { sleepUntil(std::min(ms, to_->answerAt(token))); }

private:
    std::shared_ptr<RecordingInjectSink> to_;
};

}  // namespace qxvell::test
