#pragma once
// Where one of the program's windows shows its page on the screen, for the host's display mask:
// the page's top-left in root points, its zoom, whether the window can be seen, and which other
// programs' windows lie over it. Core threads ask repeatedly and get the last answer at once; a
// request 100 ms or more after the previous refresh ended starts the next one on the tracker's
// own queue, which looks at the window on the GUI thread and reads the stacking on an X
// connection of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class SerialQueue;

class X11MaskTracker {
public:
    static constexpr int64_t kRefreshMs = 100;

    // One look at the window.
    struct Seen {
        uint32_t number = 0;              // the window's X id
        double originX = 0, originY = 0;  // the view's top-left, root points
        double width = 0, height = 0;     // the view, points
        double scale = 1;                 // the page zoom
        double unit = 1;                  // device pixels per point
        bool visible = false;             // mapped, neither iconified nor hidden
    };
    struct Hooks {
        std::function<std::optional<Seen>()> observe;              // on the queue; none: the window is gone
        std::function<std::vector<MaskRect>(const Seen&)> covers;  // on the queue, front to back
        std::function<bool()> shieldUp;                            // the privacy cover stands
        std::function<int64_t()> clock;                            // milliseconds
    };
    // The tracked window and its page's view, looked up anew at each look; none once gone.
    struct Target {
        GtkWidget* window = nullptr;
        GtkWidget* view = nullptr;
    };
    using TargetGetter = std::function<std::optional<Target>()>;

    // GUI thread: a tracker looking at the target on the GUI thread and reading the stacking of
    // the target's display.
    static std::unique_ptr<X11MaskTracker> create(TargetGetter target);
    // Missing hooks: no window, no covers, no cover, Clock::ms.
    explicit X11MaskTracker(Hooks hooks);
    // A refresh under way ends first (from the GUI thread without waiting for it).
    ~X11MaskTracker();
    X11MaskTracker(const X11MaskTracker&) = delete;
    X11MaskTracker& operator=(const X11MaskTracker&) = delete;

    // Any thread, never waits: none before the first refresh has ended or when the window was gone
    // at the last one.
    std::optional<MaskPlacement> placement();

    // GUI thread: the target as the default hooks see it; zoom outside 0.1..10 counts as 1.
    static std::optional<Seen> look(const Target& target);
    // The covers of a seen window on that display (empty: $DISPLAY), read over a connection of
    // the function's own, made at its first call; one thread at a time.
    static std::function<std::vector<MaskRect>(const Seen&)> stackCovers(const std::string& display);
    // GUI thread: where the target's page is while it can be seen; none otherwise.
    static std::optional<ScreenWinGeometry> geometry(const Target& target);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qxvell
