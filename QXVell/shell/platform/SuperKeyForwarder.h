#pragma once
// Sends the Super key, and every key typed while it is down, from a viewer window straight to the
// controlled device instead of the page. While forwarding is bound to a window that has the focus,
// the keyboard is grabbed on it, so that what the window manager would take for itself (Super
// combinations, Alt+Tab, Control+Alt+arrows) reaches the window; keys without Super still go on to
// the page. Everything sent as pressed is released when Super goes up, when the window loses the
// focus and when forwarding is bound again. GUI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "QXVellCore/foundation/Bytes.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class SuperKeyForwarder {
public:
    using Send = std::function<void(const Bytes& record)>;
    using Now = std::function<int64_t()>;  // milliseconds
    static constexpr int64_t kNotifyGapMs = 250;

    // Told, at most every 250 ms, that a forwarded key went down.
    std::function<void()> onKeySent;

    explicit SuperKeyForwarder(Now now = nullptr);
    // Lets the keyboard go; held keys are not sent up (the send function may be gone).
    ~SuperKeyForwarder();
    SuperKeyForwarder(const SuperKeyForwarder&) = delete;
    SuperKeyForwarder& operator=(const SuperKeyForwarder&) = delete;

    // Releases what is held through the previous send function, then forwards the keys of
    // `window` to `send`; without either nothing is forwarded from the window.
    void attach(GtkWidget* window, Send send);
    // Sends the release of every held key, in ascending key order, and forgets them.
    void releaseHeld();

    // One key of the bound window that has the focus, by its unshifted keysym: true when it was
    // forwarded (the page must not see it), false when it goes on as usual.
    bool handleKey(uint32_t keysym, bool down, bool capsLock);

    // The 12-byte key record of an unshifted keysym; none for a key without a virtual-key code.
    // Either Super key is the left Windows key.
    static std::optional<Bytes> keyRecord(uint32_t keysym, bool down, bool capsLock);

    bool bound() const { return window_ && send_; }
    bool grabbing() const { return grabbed_; }

private:
    struct Binding;  // the window's signal handlers and the display's event filter
    friend struct SuperKeyEvents;

    void send(const Bytes& record);
    void keyWentDown();
    // Takes or lets go of the keyboard to match the window's focus.
    void updateGrab();
    void ungrab();
    void unbind();
    // The window manager made another client active.
    bool activeElsewhere() const;

    Now now_;
    GtkWidget* window_ = nullptr;  // referenced while bound
    Send send_;
    std::unique_ptr<Binding> binding_;
    std::set<uint32_t> held_;
    bool super_ = false;
    bool grabbed_ = false;
    int64_t lastNotifyMs_ = 0;
};

}  // namespace qxvell
