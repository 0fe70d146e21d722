#pragma once
// Where the injector's input goes: an X server through XTEST, or a recording stand-in. Called
// only under the injector's lock (sleepUntil alone without it); keys are keycodes, buttons X
// button numbers.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "QXVell/capture/X11Displays.h"

namespace qxvell {

class InjectSink {
public:
    enum class Link { Missing, Same, Fresh };
    // A host key that types a keysym: on its first level, or on its second (shifted).
    struct TypedKey {
        uint32_t code = 0;
        bool shifted = false;
        bool letter = false;  // a lower/upper case pair, which Caps Lock turns over
    };
    // What decides the level a pressed key types at.
    struct Levels {
        bool shift = false;
        bool capsLock = false;
        bool other = false;  // a third level or another layout group is in force
    };

    virtual ~InjectSink() = default;

    // Keeps a live connection that has XTEST, or opens a new one (Fresh: nothing of the last one
    // holds any more). Missing when input cannot be posted.
    virtual Link connect() = 0;
    // The connection broke since connect.
    virtual bool lost() const = 0;
    // Takes the server's pending notices; true when the keyboard map changed and was read again.
    virtual bool refreshKeymap() = 0;
    // The keycode that carries a keysym, first-level matches first; 0 when none does.
    virtual uint32_t keycodeOf(uint32_t keysym) = 0;
    // The keysym on a keycode's first level, 0 when none.
    virtual uint32_t keysymAt(uint32_t keycode) = 0;
    // The host key that types a keysym at the first layout's first or second level, first
    // levels first; none when no host key does (keycodes the sink mapped itself never count).
    virtual std::optional<TypedKey> typedKey(uint32_t keysym) = 0;
    // Keycodes the map leaves entirely empty.
    virtual std::vector<uint32_t> emptyKeycodes() = 0;
    // What a keycode of ours types without Shift and with it; 0 on both empties it.
    struct KeyMapping {
        uint32_t keycode = 0;
        uint32_t level1 = 0, level2 = 0;
        bool operator==(const KeyMapping&) const = default;
    };
    // Changes the keycodes, one request (and one notice to every client) per run of adjacent
    // keycodes.
    virtual void mapKeycodes(const std::vector<KeyMapping>& mappings) = 0;
    // A keysym without an upper or lower case: Caps Lock and the server's choice of key type leave
    // it alone on whichever level of a key it is.
    virtual bool caseless(uint32_t keysym) = 0;

    virtual void key(uint32_t keycode, bool down) = 0;
    virtual void button(uint32_t button, bool down) = 0;
    virtual void motion(int64_t x, int64_t y) = 0;
    // Where the pointer is, none when it cannot be asked.
    virtual std::optional<std::pair<double, double>> pointer() = 0;
    // Caps Lock as the keyboard's locked modifiers have it.
    virtual bool capsLock() = 0;
    virtual void setCapsLock(bool on) = 0;
    // The keyboard's modifiers and group as they stand, held keys and locks included.
    virtual Levels levels() = 0;
    // Whether the server repeats a key held down, and turning that off and on again per key.
    virtual bool keyRepeats(uint32_t keycode) = 0;
    virtual void setKeyRepeat(uint32_t keycode, bool on) = 0;
    virtual std::vector<X11Displays::Info> monitors() = 0;
    // Sends what was posted.
    virtual void flush() = 0;

    // The clock the injector waits on, in ms.
    virtual int64_t now() = 0;
    virtual void sleepUntil(int64_t ms) = 0;

    // Asks the client whose window takes the keys to answer once it has handled every event sent
    // before this call (the window manager's ping, which toolkits answer as they come to it).
    // A token, or 0 when no client that takes part is known, or when the last ping to the same
    // window went unanswered for kPingWaitMs.
    virtual uint64_t ping() { return 0; }
    // The answer to that ping came.
    virtual bool answered(uint64_t token) {
        (void)token;
        return false;
    }
    // sleepUntil, woken early by the answer to `token` (0: none awaited).
    virtual void sleepUntilAnswer(int64_t ms, uint64_t token) {
        (void)token;
        sleepUntil(ms);
    }
    static constexpr int64_t kPingWaitMs = 1000;
};

}  // namespace qxvell
