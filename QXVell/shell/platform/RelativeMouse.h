#pragma once
// Relative pointer capture of one of the program's windows: while it is on, the pointer is grabbed
// and held where it was, the cursor is blank, and the pointer's motion goes to `onMove` in whole
// pixels instead of moving the pointer here. Shift+Control+Alt or the window losing the focus ends
// it by itself and says why through `onRelease`. GUI thread only.
#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class RelativeMouse {
public:
    // Why a capture ended by itself.
    static constexpr int64_t kReleaseChord = 1;
    static constexpr int64_t kReleaseFocus = 2;

    std::function<void(int64_t dx, int64_t dy)> onMove;
    std::function<void(int64_t reason)> onRelease;
    bool active = false;
    bool cursorHidden = false;
    // Window units to pixels; taken from the window at each capture.
    double scale = 2.0;
    // Fractions not yet reported, with their sign.
    double remX = 0, remY = 0;

    RelativeMouse();
    // Ends a capture still on.
    ~RelativeMouse();
    RelativeMouse(const RelativeMouse&) = delete;
    RelativeMouse& operator=(const RelativeMouse&) = delete;

    // Starts capturing for a toplevel that has the focus; true when capture is on (also when it was
    // already). False, and nothing grabbed, for a window without the focus or when another client
    // holds the pointer.
    bool begin(GtkWidget* window);
    // Ungrabs, shows the cursor again and drops the fractions; nothing when not capturing.
    void end();
    // A movement in window units: scaled to pixels, whole pixels reported, the rest kept.
    void handleMove(double dx, double dy);
    // Root coordinates the pointer is held at while capturing.
    void holdAt(int x, int y);

    // Whether motion is read from the server's raw pointer events (else from the pointer's
    // position, warped back to the window's centre after each move). Raw events are used when the
    // server has them unless a caller turned them off before `begin`.
    void allowRawMotion(bool allowed) { rawAllowed_ = allowed; }
    bool rawMotion() const;

private:
    struct Capture;  // what an active capture holds of the toolkit and the X server
    friend struct RelativeMouseEvents;

    std::unique_ptr<Capture> capture_;
    bool rawAllowed_ = true;
};

}  // namespace qxvell
