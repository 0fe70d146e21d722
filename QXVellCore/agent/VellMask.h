#pragma once
// The display mask: where this machine's own UI shows a viewing device's picture, that device must
// not see it again in the frames it receives. The UI reports, per window, the page rectangles that
// show a device (tagged with its id); the mask turns them into screen points through the window's
// placement and into fractions of one display for each viewing session's stream.
//
// Reports come from the local web API, evaluations from the sessions' pump threads. `lock` guards
// the stored reports only; placement and display queries and all geometry run outside it.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class VellHost;

// One reported rectangle (page units) and the device it shows.
struct MaskItem {
    std::string id;
    MaskRect rect;
    bool operator==(const MaskItem&) const = default;
};

class VellMask {
public:
    static constexpr size_t kMaxRects = 96;
    static constexpr size_t kMaxIdCharacters = 64;
    static constexpr double kDprMin = 0.25, kDprMax = 8;

    // What one report says, as kept: the page's pixel ratio and its rectangles, trimmed at the
    // page's top and left edges, bad entries left out.
    struct Report {
        double dpr = 1;
        std::vector<MaskItem> rects;
        bool operator==(const Report&) const = default;
    };
    using WindowRects = std::vector<std::pair<std::string, std::vector<MaskRect>>>;

    explicit VellMask(VellHost& host);
    VellMask(const VellMask&) = delete;
    VellMask& operator=(const VellMask&) = delete;

    static Report parseReport(const JSON::Value& body);

    // The UI is a web page, this is no login-window agent, and both platforms can mask and control.
    bool supported();
    // Stores one window's report ("main" or empty for the main window); {"success": true, "rects": n}.
    JSON::Value setRects(const JSON::Value& body, const std::string& window);
    void clearWindow(const std::string& window);
    bool reported();
    bool active();
    // The page rectangles showing `id`: the main window's, then the other windows' by ascending
    // name (windows without one left out).
    std::pair<std::vector<MaskRect>, WindowRects> rectsWithId(const std::string& id);
    // Those rectangles in global screen points, where they can be seen.
    std::vector<MaskRect> screenRects(const std::string& id);
    // ... and as fractions of one display.
    std::vector<MaskRect> displayRects(const std::string& id, const MonitorInfo& monitor);
    // The diagnostics document; `peer` adds that device's screen rectangles.
    JSON::Value status(const std::string& peer);

    std::mutex lock;
    double dpr = 1.0;                                      // under lock
    std::vector<MaskItem> items;                           // under lock
    std::map<std::string, std::vector<MaskItem>> others;   // under lock
    bool reportedFlag = false;                             // under lock

private:
    VellHost& host_;
};

}  // namespace qxvell
