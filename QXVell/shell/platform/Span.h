#pragma once
// Stretching the main window over every monitor: the monitors as the span sees them, and the
// geometry the span works out from them. The arithmetic is free of the toolkit so that it can be
// checked on monitor layouts no X server here has.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

namespace Span {

// Root coordinates, in the toolkit's units (device pixels divided by the scale).
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    Rect frame;
    double scale = 1;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

// The frames in display order, for telling whether the arrangement changed under a span.
std::vector<Rect> frames(const std::vector<Monitor>& monitors);

// The union of every monitor; an empty rectangle without monitors.
Rect allScreens(const std::vector<Monitor>& monitors);

// Monitors of different scales cannot show one window at one size: the span then takes one
// window per monitor. Needs two monitors at least.
bool wantsSplit(const std::vector<Monitor>& monitors);

// The monitor that holds most of the window, else the primary one, else the first; none without
// monitors.
std::optional<size_t> monitorOf(const Rect& window, const std::vector<Monitor>& monitors);

// The monitor list as the page lays out a span: each monitor relative to the top-left of the
// window's content, in device pixels of the window's scale, rounded half away from zero, sorted by
// x and then y. In the split form the window's own monitor shrinks to the part the window covers.
JSON::Value monitorList(const std::vector<Monitor>& monitors, const Rect& content, const Rect& window,
                        double windowScale, bool split);

}  // namespace Span

// Where the monitors come from: the X server's in the program, a list of the test's own in tests.
class MonitorProvider {
public:
    // Alive while the change is watched.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    virtual ~MonitorProvider() = default;
    // GUI thread.
    virtual std::vector<Span::Monitor> monitors() = 0;
    // `changed` runs on the GUI thread when monitors come, go or move, until the watch is dropped.
    virtual std::unique_ptr<Watch> watch(std::function<void()> changed) = 0;

    // The RandR monitors of the default display.
    static std::shared_ptr<MonitorProvider> randr();
};

// The windows that show the spanned page on the other monitors in the split form. GUI thread.
class MirrorWindows {
public:
    virtual ~MirrorWindows() = default;
    // Replaces earlier windows by one on every monitor except `excluded`.
    virtual void open(const Span::Monitor& excluded, bool keepAbove) = 0;
    virtual void close() = 0;
    virtual void setCells(const std::vector<JSON::Value>& cells) = 0;
    virtual void resend(const std::string& window) = 0;
    virtual void setLevel(bool keepAbove) = 0;
};

}  // namespace qxvell
